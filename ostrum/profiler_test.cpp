#include "ostrum/profiler.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>

#include "ostrum/panic.h"
#include "ostrum/parser.h"

namespace ostrum {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string FreshDir() {
  std::string pattern = ::testing::TempDir() + "/ostrum_profiler_XXXXXX";
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
  return pattern;
}

TEST(ProfilerTest, WritesPairedRecordsToAFile) {
  std::string path = FreshDir() + "/calls.txt";
  {
    std::ofstream old(path);
    old << "old content that must go\n";
  }
  ProfileGUID.store(77);
  StartProfiling(path);
  EXPECT_TRUE(ProfileEnabled.load());
  std::int64_t outer = NextProfileGUID();
  ProfileEnter("func", "outer", outer);
  std::int64_t inner = NextProfileGUID();
  ProfileEnter("prim", "100%s", inner);
  ProfileExit("prim", "100%s", inner);
  ProfileExit("func", "outer", outer);
  EndProfiling();
  EXPECT_FALSE(ProfileEnabled.load());
  ProfileEnter("form", "after", NextProfileGUID());

  std::string text = Slurp(path);
  std::regex records(
      "\\{time: (\\d+) guid: 0 mode: 'enter type: 'func name: 'outer\\}\n"
      "\\{time: (\\d+) guid: 1 mode: 'enter type: 'prim name: '100%s\\}\n"
      "\\{time: (\\d+) guid: 1 mode: 'exit type: 'prim name: '100%s\\}\n"
      "\\{time: (\\d+) guid: 0 mode: 'exit type: 'func name: 'outer\\}\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(text, match, records)) << text;
  // Nanoseconds of the wall clock, never decreasing.
  EXPECT_GT(std::stoll(match[1]), 1'700'000'000'000'000'000LL);
  for (int i = 2; i <= 4; ++i) EXPECT_LE(std::stoll(match[i - 1]), std::stoll(match[i]));
  // The counter goes on after profiling ends.
  EXPECT_EQ(ProfileGUID.load(), 3);

  // Each record reads back as a frame literal.
  base::Result<CellVector> read = ParseAll(text);
  ASSERT_TRUE(read.ok()) << read.error.message();
  EXPECT_EQ(read.value.size(), 4u);

  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST(ProfilerTest, WritesToStandardOutputWithoutAName) {
  ::testing::internal::CaptureStdout();
  StartProfiling("");
  ProfileEnter("form", "when", 5);
  ProfileExit("form", "when", 5);
  EndProfiling();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(out, std::regex("\\{time: \\d+ guid: 5 mode: 'enter type: 'form name: 'when\\}\n"
                                               "\\{time: \\d+ guid: 5 mode: 'exit type: 'form name: 'when\\}\n")))
      << out;
}

TEST(ProfilerTest, AFileThatCannotBeCreatedPanicsAndLeavesProfilingOff) {
  std::string path = FreshDir() + "/missing/calls.txt";
  try {
    StartProfiling(path);
    FAIL() << "no failure";
  } catch (const LispPanic& panic) {
    EXPECT_EQ(std::string(panic.what()), "Profiler: " + path + " could not be opened.");
  }
  EXPECT_FALSE(ProfileEnabled.load());
}

}  // namespace
}  // namespace ostrum
