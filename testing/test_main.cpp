// The main() of every package's test executable.
#include <gtest/gtest.h>

#include "base/gc.h"

int main(int argc, char** argv) {
  base::gc::Initialize();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
