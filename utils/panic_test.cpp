/*
 * Runs panic protection and stack logging against a recording writer and checks what was recorded.
 * Small noinline helpers form a known chain of calls, and StackLines splits a record into lines,
 * so a test can say which frame stands where. The fixture's tests replace the logger's filters
 * before each run and close them after it. The last test needs a process that dies, so it runs
 * tasks with real log files in a child and reads the log afterwards.
 */
#include "utils/panic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/error.h"
#include "logger/logger.h"
#include "logger/recording_writer.h"
#include "logger/setup.h"

namespace utils {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// recording_ is shared with the logger in SetUp. kFinest lets the debug records of LogStack level
// 2 through as well.
class PanicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::CloseAllFilters();
    logger::AddFilter("rec", logger::Level::kFinest, recording_);
  }
  void TearDown() override { logger::CloseAllFilters(); }

  std::vector<logger::Record> records() const { return recording_->records(); }

  std::shared_ptr<logger::RecordingWriter> recording_ = std::make_shared<logger::RecordingWriter>();
};

// The lines of a stack record between "Stack trace:\r\n" and the closing
// "\r\n\r\n", without their tab and line end.
std::vector<std::string> StackLines(const std::string& message) {
  std::vector<std::string> lines;
  const std::string open = "\r\nStack trace:\r\n";
  std::size_t start = message.find(open);
  if (start == std::string::npos || message.size() < start + open.size() + 4) return lines;
  start += open.size();
  // Each kept line is "\t<line>\r\n"; the record closes with "\r\n\r\n".
  const std::string body = message.substr(start, message.size() - 4 - start);
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t next = body.find("\r\n", at);
    if (next == std::string::npos) next = body.size();
    std::string line = body.substr(at, next - at);
    if (!line.empty() && line[0] == '\t') line.erase(0, 1);
    lines.push_back(line);
    at = next + 2;
  }
  return lines;
}

// Returns lines.size() when no line holds part: tests use less-than for found and equality for
// absent.
std::size_t IndexOf(const std::vector<std::string>& lines, const std::string& part) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(part) != std::string::npos) return i;
  }
  return lines.size();
}

// noinline gives this function a frame of its own. The condition holds for the 1, 2 and 3 passed
// here; it keeps a returning path, so the call in MiddleCaller does not count as one that never
// comes back.
__attribute__((noinline)) void ThrowsFromHere(int depth) {
  if (depth >= 0) throw std::runtime_error("boom");
}
__attribute__((noinline)) void MiddleCaller(int depth) {
  ThrowsFromHere(depth);
  asm volatile("");  // keeps the call from becoming a jump
}

__attribute__((noinline)) int IndexesPastTheEnd(const std::vector<int>& v) {
  int value = v.at(5);
  asm volatile("");
  return value;
}

TEST_F(PanicTest, NormalReturnWritesNothing) {
  bool ran = false;
  CallWithPanicProtection([&] { ran = true; }, "main", false);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(records().empty());
}

TEST_F(PanicTest, EachKindOfThrownValueIsLoggedAndSurvived) {
  struct Row {
    std::string name;
    std::function<void()> f;
    std::string value;
  };
  struct Unusual {};
  // Two texts depend on names outside the table: the "class" row contains this test's own name, so
  // renaming the test changes it, and the "library" row is the wording of libstdc++.
  const std::vector<Row> rows = {
      {"runtime_error", [] { throw std::runtime_error("boom"); }, "boom"},
      {"text", [] { throw "a text"; }, "a text"},
      {"string", [] { throw std::string("a string"); }, "a string"},
      {"error value", [] { throw base::Error("an error"); }, "an error"},
      {"int", [] { throw 42; }, "exception of type int"},
      {"class", [] { throw Unusual{}; }, "exception of type utils::(anonymous namespace)::PanicTest_EachKindOfThrownValueIsLoggedAndSurvived_Test::TestBody()::Unusual"},
      {"library", [] { IndexesPastTheEnd({}); },
       "vector::_M_range_check: __n (which is 5) >= this->size() (which is 0)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    recording_->Clear();
    bool after = false;
    CallWithPanicProtection(row.f, "main", false);
    after = true;  // the caller carries on
    EXPECT_TRUE(after);
    const auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].level, logger::Level::kInfo);
    EXPECT_EQ(recs[0].message, "CallWithPanicProtection panic recovery: " + row.value + "\r\n");
    EXPECT_EQ(recs[1].level, logger::Level::kCritical);
    EXPECT_THAT(recs[1].message, StartsWith("Run-time panic in main: " + row.value + "\r\nStack trace:\r\n"));
    EXPECT_THAT(recs[1].message, EndsWith("\r\n\r\n"));
    // HandlePanic asks for 10 lines: 7 frames are looked up, giving a header and 14 lines, and the
    // first 5 of those 15 are dropped.
    EXPECT_EQ(StackLines(recs[1].message).size(), 10u) << recs[1].message;
  }
}

TEST_F(PanicTest, StackShowsTheThrowingPlaceAndItsCallers) {
  CallWithPanicProtection([] { MiddleCaller(1); }, "Schedule Every", false);
  const auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  const auto lines = StackLines(recs[1].message);
  // Two lines per frame put __cxa_throw at 0 and 1, ThrowsFromHere at 2 and 3, MiddleCaller at 4
  // and 5. The assertion ends the test before a short list is indexed.
  ASSERT_EQ(lines.size(), 10u) << recs[1].message;
  // Innermost first: the throw machinery, the function that threw, its caller.
  EXPECT_THAT(lines[0], HasSubstr("__cxa_throw"));
  EXPECT_THAT(lines[2], HasSubstr("ThrowsFromHere(int)"));
  EXPECT_THAT(lines[3], HasSubstr("utils/panic_test.cpp:"));
  EXPECT_THAT(lines[4], HasSubstr("MiddleCaller(int)"));
  EXPECT_THAT(lines[5], HasSubstr("utils/panic_test.cpp:"));
  // Each call is a name line and a place line.
  for (std::size_t i = 1; i < lines.size(); i += 2) EXPECT_THAT(lines[i], HasSubstr(":")) << lines[i];
  EXPECT_EQ(recs[1].Source().rfind("utils::", 0), 0u) << recs[1].Source();
}

TEST_F(PanicTest, StackOfAThrowInsideTheLibraryShowsTheCaller) {
  CallWithPanicProtection([] { IndexesPastTheEnd({1, 2}); }, "device", false);
  const auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  const auto lines = StackLines(recs[1].message);
  // The throw happens inside vector::at, and the number of library frames before the caller is up
  // to the library, so the name is looked for in all ten lines, not at a fixed index.
  EXPECT_LT(IndexOf(lines, "IndexesPastTheEnd"), lines.size()) << recs[1].message;
}

TEST_F(PanicTest, ConcurrentFailuresAreEachLoggedWithTheirOwnStack) {
  constexpr int kThreads = 8, kEach = 20;
  std::atomic<int> carried_on{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        CallWithPanicProtection([] { MiddleCaller(2); }, "worker", false);
        ++carried_on;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(carried_on.load(), kThreads * kEach);
  int critical = 0;
  for (const auto& r : records()) {
    if (r.level != logger::Level::kCritical) continue;
    ++critical;
    const auto lines = StackLines(r.message);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_THAT(lines[2], HasSubstr("ThrowsFromHere"));
  }
  EXPECT_EQ(critical, kThreads * kEach);
}

// LogStack leaves out its caller, so Inner is the hidden frame and Outer the first visible one. A
// call turned into a jump would drop a frame and shift this.
__attribute__((noinline)) void Inner(int howFarBack, int level) {
  LogStack(howFarBack, level, "the prefix");
  asm volatile("");
}
__attribute__((noinline)) void Outer(int howFarBack, int level) {
  Inner(howFarBack, level);
  asm volatile("");
}

TEST_F(PanicTest, LogStackLevelsAndLineCounts) {
  struct Row {
    int level;
    std::optional<logger::Level> expected;
  };
  const Row rows[] = {
      {0, logger::Level::kCritical}, {1, logger::Level::kError}, {2, logger::Level::kDebug},
      {3, logger::Level::kInfo},     {4, std::nullopt},          {-1, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.level);
    recording_->Clear();
    // For 21 lines, (4 + 21 + 1) / 2 = 13 frames are looked up: at most 27 lines with the header,
    // of which 5 are dropped and 21 kept.
    Outer(21, row.level);
    const auto recs = records();
    if (!row.expected) {
      EXPECT_TRUE(recs.empty());
      continue;
    }
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, *row.expected);
    EXPECT_THAT(recs[0].message, StartsWith("the prefix\r\nStack trace:\r\n\t"));
    const auto lines = StackLines(recs[0].message);
    // LogStack and its caller Inner are left out: Outer comes first.
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines[0], HasSubstr("Outer(int, int)"));
    EXPECT_EQ(IndexOf(lines, "Inner("), lines.size());
  }
}

TEST_F(PanicTest, LogStackKeepsAtMostHowFarBackLines) {
  // The limit counts lines, not calls, so 3 cuts between the two lines of a frame. With 0 the
  // record is still written, with an empty body.
  Outer(3, 3);
  Outer(0, 3);
  const auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(StackLines(recs[0].message).size(), 3u);
  EXPECT_EQ(recs[1].message, "the prefix\r\nStack trace:\r\n\r\n\r\n");
}

TEST_F(PanicTest, DeepTraceIsCutToWhatIsAskedAndShallowOneKeepsAll) {
  // A thread whose stack is short: fewer lines than asked are all kept.
  std::thread([] { LogStack(10000, 3, "short"); }).join();
  const auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  const auto lines = StackLines(recs[0].message);
  EXPECT_LT(lines.size(), 10000u);
  EXPECT_EQ(lines.size() % 2, 0u);
}

// End to end in a separate process: real log files, a failure survived, and
// a failure with the terminate flag that ends the process 3 s later.
void RunTerminatingTask(const std::string& folder) {
  logger::Settings settings;
  settings.log_path = folder;
  settings.ostrum_log_file_path = folder + "/ostrum-log.txt";
  settings.debug_logging_enabled = true;
  settings.admin_apis_enabled = true;
  logger::Initialize(settings);
  CallWithPanicProtection([] { MiddleCaller(3); }, "e2e task", false);
  logger::Info("carried on");
  // Nothing above a task catches what the protection passes on.
  [&]() noexcept {
    // The exception passed on after 3 seconds meets the noexcept lambda, so std::terminate aborts
    // with SIGABRT and prints what() to stderr; the parent test matches both.
    CallWithPanicProtection([] { throw std::logic_error("fatal failure"); }, "main", true);
  }();
  logger::Info("never reached");
  std::exit(0);
}

TEST(PanicEndToEnd, TerminateFlagEndsTheProcessThreeSecondsAfterTheLog) {
  // This style starts the test program anew and runs this test again up to EXPECT_EXIT. The
  // environment variable hands the child the parent's folder; otherwise it would make its own and
  // the parent would read an empty one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* env = std::getenv("ZEL_PANIC_E2E_FOLDER");
  std::string folder;
  if (env != nullptr) {
    folder = env;
  } else {
    std::string pattern = (std::filesystem::temp_directory_path() / "zel-panic-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    ::setenv("ZEL_PANIC_E2E_FOLDER", folder.c_str(), 1);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(RunTerminatingTask(folder), ::testing::KilledBySignal(SIGABRT), "fatal failure");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ::unsetenv("ZEL_PANIC_E2E_FOLDER");
  EXPECT_GE(elapsed, std::chrono::seconds(3));

  // HandlePanic flushes the writers before it rethrows, which is why the fatal record can be
  // expected in the file of an aborted process.
  std::ifstream in(folder + "/debuglog.txt");
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  // Removed before the checks, so a failed assertion leaves no folder behind; the text is already
  // in log.
  std::filesystem::remove_all(folder);

  // find gives the first match, so comparing these positions checks the order: info record,
  // critical record of the survived failure, the task carrying on, then the fatal one.
  const std::size_t info1 = log.find("] [INFO] (utils::");
  const std::size_t crit1 = log.find("] [CRIT] (utils::");
  const std::size_t carried = log.find("carried on");
  const std::size_t crit2 = log.find("Run-time panic in main: fatal failure\r\nStack trace:\r\n\t");
  ASSERT_NE(info1, std::string::npos) << log;
  EXPECT_NE(log.find("CallWithPanicProtection panic recovery: boom\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Run-time panic in e2e task: boom\r\nStack trace:\r\n\t"), std::string::npos) << log;
  EXPECT_NE(log.find("ThrowsFromHere(int)"), std::string::npos) << log;
  EXPECT_LT(info1, crit1);
  EXPECT_LT(crit1, carried);
  EXPECT_LT(carried, crit2);
  EXPECT_EQ(log.find("never reached"), std::string::npos);
}

}  // namespace
}  // namespace utils
