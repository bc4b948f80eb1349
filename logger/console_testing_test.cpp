/*
 * Checks that WithoutConsoleRecords removes console records from mixed text and keeps the other
 * lines unchanged.
 */
#include "logger/console_testing.h"

#include <gtest/gtest.h>

namespace logger::testing {
namespace {

TEST(ConsoleTestingTest, RecordsOfEveryShapeAreTakenOutAndOtherLinesKept) {
  const std::string text =
      "==> 1\n"
      "[12/17/26 17:05:59] [EROR] Error checking for app update: refused\r\n\n"
      "==> 2\n"
      "[12/17/26 17:05:59] [DEBG] IsSingleInstance is not yet implemented on Mac\n\n"
      "[12/17/26 17:05:59] [EROR] Error devoured: x\r\nStack trace:\r\n\tf\r\n\r\n\r\n\n"
      "\n"
      "[12/17/26 17:05:59] [INFO] no line break at all\n"
      "==> 3\n"
      "[not a record] line\n";
  // The empty line after "==> 2" is the second one after the stack trace; the first closes that
  // record.
  EXPECT_EQ(WithoutConsoleRecords(text), "==> 1\n==> 2\n\n==> 3\n[not a record] line\n");
}

}  // namespace
}  // namespace logger::testing
