/*
 * Runs the profiler for real and compares the text it writes with the expected records.
 * StartProfiling, the ProfileEnter and ProfileExit pairs and EndProfiling run in that order, and
 * ProfileGUID and ProfileEnabled are process-wide state that the tests read directly. Timestamps
 * differ on each run, so MaskProfileTimes replaces them with T before the comparison.
 */
#include "ostrum/profiler.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <vector>
#include <string>

#include "ostrum/panic.h"
#include "ostrum/parser.h"
#include "ostrum/profile_testing.h"

namespace ostrum {
namespace profiler_test {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// mkdtemp overwrites the six X characters in place, so after the call the string holds the name of
// the directory that was created.
std::string FreshDir() {
  std::string pattern = ::testing::TempDir() + "/ostrum_profiler_XXXXXX";
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
  return pattern;
}

TEST(ProfilerTest, WritesPairedRecordsToAFile) {
  std::string path = FreshDir() + "/calls.txt";
  {
    // The old content shows that starting a profile replaces an existing file: the exact
    // comparison below would fail if these bytes survived.
    std::ofstream old(path);
    old << "old content that must go\n";
  }
  // A leftover count of 77 shows that StartProfiling restarts the numbering, as the first record
  // is expected to carry guid 0.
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
  // This call comes after the end, so it must write no record, yet it still draws a guid: outer
  // took 0, inner 1 and this one 2, which leaves the counter at 3.
  ProfileEnter("form", "after", NextProfileGUID());

  std::string text = Slurp(path);
  std::vector<std::int64_t> times;
  EXPECT_EQ(testing::MaskProfileTimes(text, &times),
            "{time: T guid: 0 mode: 'enter type: 'func name: 'outer}\n"
            "{time: T guid: 1 mode: 'enter type: 'prim name: '100%s}\n"
            "{time: T guid: 1 mode: 'exit type: 'prim name: '100%s}\n"
            "{time: T guid: 0 mode: 'exit type: 'func name: 'outer}\n");
  // An assertion that stops the test, because times[0] is read next.
  ASSERT_EQ(times.size(), 4u);
  // Nanoseconds of the wall clock, never decreasing.
  EXPECT_GT(times[0], 1'700'000'000'000'000'000LL);
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_LE(times[i - 1], times[i]);
  // The counter goes on after profiling ends.
  EXPECT_EQ(ProfileGUID.load(), 3);

  // Each record reads back as a frame literal.
  base::Result<CellVector> read = ParseAll(text);
  ASSERT_TRUE(read.ok()) << read.error.message();
  EXPECT_EQ(read.value.size(), 4u);

  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // umask can only be read by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 the expected mode is 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST(ProfilerTest, WritesToStandardOutputWithoutAName) {
  ::testing::internal::CaptureStdout();
  StartProfiling("");
  // The guid is the caller's own here, and both records must carry that 5 unchanged.
  ProfileEnter("form", "when", 5);
  ProfileExit("form", "when", 5);
  EndProfiling();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::MaskProfileTimes(out), "{time: T guid: 5 mode: 'enter type: 'form name: 'when}\n"
                                            "{time: T guid: 5 mode: 'exit type: 'form name: 'when}\n");
}

TEST(ProfilerTest, AFileThatCannotBeCreatedPanicsAndLeavesProfilingOff) {
  // The parent directory does not exist, so the file cannot be created.
  std::string path = FreshDir() + "/missing/calls.txt";
  try {
    StartProfiling(path);
    FAIL() << "no failure";
  } catch (const LispPanic& panic) {
    EXPECT_EQ(std::string(panic.what()), "Profiler: " + path + " could not be opened.");
  }
  EXPECT_FALSE(ProfileEnabled.load());
}

}  // namespace profiler_test
}  // namespace ostrum
