// zelkext-sim: runs a script of input reports, driver calls and passing time
// against one driver engine instance and prints what it dispatches.
#include <iostream>
#include <string>
#include <vector>

#include "kext/sim/harness.h"
#include "kext/sim/engine_classes.h"

int main(int argc, char** argv) {
  kext::sim::RegisterEngineClasses();
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return kext::sim::Main(arguments, std::cin, std::cout, std::cerr);
}
