#include "app/run.h"

namespace norvelta::app {

int run(int, char**) { return 0; }

}  // namespace norvelta::app
