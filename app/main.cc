// The program's entry point: saves the command line, starts up and runs the main loop.
#include "app/setup.h"
#include "app/util.h"

int main(int argc, char** argv) {
  bramlo_util_set_args(argc, argv);
  bramlo_setup_initialize();
  bramlo_setup_run();
  return 1;
}
