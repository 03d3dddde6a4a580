// Entry point of the desktop application: everything happens in run().
#include "app/run.h"

int main(int argc, char** argv) { return norvelta::app::run(argc, argv); }
