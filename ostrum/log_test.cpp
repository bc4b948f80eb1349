/*
 * Tests the process-wide sink list: the order of output and sinks, and appends that race with
 * logging. Both tests install the same two recording sinks first and share one Recorder, so each
 * must leave it switched off and the first also empties it.
 */
#include "ostrum/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrum {
namespace {

// Sinks stay for the life of the process, so the test's sinks record only
// while a test switches them on.
struct Recorder {
  std::mutex mutex;
  bool on = false;
  std::vector<std::string> lines;
};

Recorder& Recorded() {
  // Never deleted, because the sinks that refer to it stay in the list until the process ends.
  static auto* recorder = new Recorder();
  return *recorder;
}

void InstallSinksOnce() {
  // The static initialiser runs once per process, so the second test does not append a second pair
  // and double the recorded lines.
  static bool done = [] {
    for (const char* tag : {"first:", "second:"}) {
      loggers.Append([tag](std::string_view message) {
        Recorder& r = Recorded();
        std::lock_guard lock(r.mutex);
        if (r.on) r.lines.push_back(tag + std::string(message));
      });
    }
    return true;
  }();
  (void)done;
}

TEST(LogTest, WritesToStandardOutputThenToEverySinkInOrder) {
  InstallSinksOnce();
  Recorded().on = true;
  ::testing::internal::CaptureStdout();
  LogPrintf("%s-%d\r\n", "a", 5);
  LogPrintf("no newline %s", std::string(600, 'x').c_str());  // longer than the small buffer
  // The percent sign must come through unchanged, which shows that LogText does not format.
  LogText("100%d");
  std::string out = ::testing::internal::GetCapturedStdout();
  Recorded().on = false;
  std::string long_line = "no newline " + std::string(600, 'x');
  EXPECT_EQ(out, "a-5\r\n" + long_line + "100%d");
  EXPECT_EQ(Recorded().lines, (std::vector<std::string>{"first:a-5\r\n", "second:a-5\r\n", "first:" + long_line,
                                                         "second:" + long_line, "first:100%d", "second:100%d"}));
  Recorded().lines.clear();
}

TEST(LogTest, SinksCanBeAppendedWhileOtherTasksLog) {
  InstallSinksOnce();
  std::size_t before = loggers.Count();
  std::vector<std::thread> threads;
  ::testing::internal::CaptureStdout();
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 50; ++i) {
        loggers.Append(nullptr);  // an empty sink is passed over
        LogText("");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ::testing::internal::GetCapturedStdout();
  // Four threads append 50 sinks each, and 4 * 50 = 200; a smaller count would mean a lost append.
  EXPECT_EQ(loggers.Count(), before + 200);
}

}  // namespace
}  // namespace ostrum
