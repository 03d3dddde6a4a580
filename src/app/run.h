#pragma once

namespace norvelta::app {

// Starts the application and runs its event loop; returns the exit status.
int run(int argc, char** argv);

}  // namespace norvelta::app
