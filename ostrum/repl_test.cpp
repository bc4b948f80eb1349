/*
 * Checks `quit` outside the loop, the farewell table and the history file through direct calls,
 * never entering Repl(), whose end of input would end the test process.
 */
#include "ostrum/repl.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>

#include "ostrum/flags.h"
#include "ostrum/runtime_testing.h"

namespace ostrum {
namespace repl_test {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ReplTest, QuitOutsideTheLoopDoesNothing) {
  // Fatal on purpose: with the flag set, `quit` would go on to end the whole test process.
  ASSERT_FALSE(IsInteractive.load());
  EXPECT_EQ(runtime_testing::Evaluate("(list (quit) 1)"), "(() 1)");
  // The argument count is checked before the body runs, so this fails even where `quit` does
  // nothing.
  EXPECT_EQ(runtime_testing::Evaluate("(quit 1)"),
            "error: \nEvaling (quit 1). Wrong number of args to quit. Expected 0 but got 1.\n");
}

TEST(ReplTest, FarewellsAreThirteenDistinctPhrases) {
  std::set<std::string_view> distinct(goodbyes.begin(), goodbyes.end());
  EXPECT_EQ(distinct.size(), 13u);
  EXPECT_EQ(goodbyes.front(), "goodbye");
  EXPECT_EQ(goodbyes.back(), "namárië");
}

TEST(ReplTest, HistoryFileIsLibeditsOwnAndPrivate) {
  std::string dir = ::testing::TempDir() + "/ostrum_history_XXXXXX";
  // mkdtemp rewrites the X's in place; in a new directory the file's mode comes from
  // WriteHistoryToFile's exclusive open.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::string path = dir + "/history";
  AddHistory("(+ 1 2)");
  AddHistory("  ");
  WriteHistoryToFile(path);
  std::string text = Slurp(path);
  EXPECT_TRUE(text.starts_with("_HiStOrY_V2_\n")) << text;
  // Only the end is compared, as the process shares one history; each space is stored as \040.
  EXPECT_TRUE(text.ends_with("(+\\0401\\0402)\n\\040\\040\n")) << text;
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  // A missing file is passed over silently.
  LoadHistoryFromFile(dir + "/missing");
  WriteHistoryToFile(dir + "/no/such/dir/history");
}

}  // namespace repl_test
}  // namespace ostrum
