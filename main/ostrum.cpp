/*
 * Initializes the collector before handing the arguments to the runner, whose result becomes the
 * exit status.
 */
#include "base/gc.h"
#include "ostrum/runner.h"

int main(int argc, char** argv) {
  base::gc::Initialize();
  return ostrum::RunMain(argc, argv);
}
