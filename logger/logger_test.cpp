/*
 * Tests the logger from the name and line formatting up to the filters that Initialize sets up,
 * with real files in temporary folders and a fake cloud client. The filter list and the
 * interpreter log are process-wide, so tests that use the list start from CloseAllFilters or
 * Initialize and empty it again at the end. Writers may work on tasks of their own, which is why
 * tests flush or close them before they read a file or count posts.
 */
#include "logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "logger/cloud_log_writer.h"
#include "logger/format.h"
#include "logger/interpreter_log.h"
#include "logger/recording_writer.h"
#include "logger/setup.h"
#include "logger/writers.h"

namespace logger {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zel-logger-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer of a local
    // string.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return (fs::path(path_) / name).string(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Binary mode keeps "\r\n" as written, and a missing file reads as an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits at "\n" and keeps any "\r": "a\r\n\n" gives "a\r" and "". A final line feed adds no
// further entry.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  std::string line;
  while (std::getline(s, line)) lines.push_back(line);
  return lines;
}

// 2006-01-02 15:04:05 UTC.
std::chrono::system_clock::time_point FixedTime() {
  return std::chrono::system_clock::from_time_t(1136214245);
}

// Runs a test with TZ set to UTC, since the line formats print local time. tzset makes the C
// library take up the changed variable.
class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // An unset TZ is remembered as nullopt, so that TearDown unsets it again and does not leave it
    // empty.
    saved_ = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Stands in for the cloud service and keeps the posts it gets. Block holds submissions inside
// SubmitRequest until Release, and Fail makes them return an error after they have been recorded.
class FakeCloud : public ICloudClient {
 public:
  std::string ClientErrorUrl() override { return "https://cloud.invalid/events/client-error"; }
  base::Error SubmitRequest(std::string_view method, std::string_view url, std::string_view body) override {
    std::unique_lock lock(mu_);
    // Counted before the wait, so that WaitForSubmissions also sees a submission that is blocked.
    ++entered_;
    entered_changed_.notify_all();
    // The wait gives up mu_ while blocked, so posts, Block and Release still get through.
    released_.wait(lock, [&] { return !blocked_; });
    posts_.push_back({std::string(method), std::string(url), std::string(body)});
    return fail_ ? base::Error("Get \"https://cloud.invalid\": dial tcp: network is unreachable") : base::Error();
  }
  struct Post {
    std::string method, url, body;
  };
  std::vector<Post> posts() {
    std::lock_guard lock(mu_);
    return posts_;
  }
  void Block() {
    std::lock_guard lock(mu_);
    blocked_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      blocked_ = false;
    }
    released_.notify_all();
  }
  void Fail() { fail_ = true; }
  // Waits until `count` submissions have started (a blocked one waits inside).
  bool WaitForSubmissions(int count, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return entered_changed_.wait_for(lock, timeout, [&] { return entered_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  std::condition_variable entered_changed_;
  int entered_ = 0;
  bool blocked_ = false;
  // Atomic because Fail sets it without taking mu_.
  std::atomic<bool> fail_{false};
  std::vector<Post> posts_;
};

TEST(LoggerNames, ShortNamesOfEveryLevel) {
  const std::pair<Level, std::string_view> rows[] = {
      {Level::kFinest, "FNST"}, {Level::kFine, "FINE"},    {Level::kDebug, "DEBG"}, {Level::kTrace, "TRAC"},
      {Level::kInfo, "INFO"},   {Level::kWarning, "WARN"}, {Level::kError, "EROR"}, {Level::kCritical, "CRIT"},
  };
  for (const auto& [level, name] : rows) EXPECT_EQ(ShortName(level), name) << static_cast<int>(level);
}

// Covers blanks inside template arguments, a lambda's signature, which gives the enclosing
// function, and texts with no parameter list, which come back whole.
TEST(LoggerNames, QualifiedFunctionNameOfSignatures) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"void utils::LogStack(int, int, std::string_view)", "utils::LogStack"},
      {"int main(int, char**)", "main"},
      {"std::vector<std::pair<int, int> > ns::Type::Items() const", "ns::Type::Items"},
      {"void ns::Run(const std::function<void()>&)::<lambda()>", "ns::Run"},
      {"void ns::Template<int, char>::Call(T) [with T = int]", "ns::Template<int, char>::Call"},
      {"", ""},
      {"plain", "plain"},
  };
  for (const auto& [signature, name] : rows) EXPECT_EQ(QualifiedFunctionName(signature), name) << signature;
}

TEST(LoggerNames, SourceOfALogCallNamesTheLoggingFunction) {
  auto recording = std::make_shared<RecordingWriter>();
  CloseAllFilters();
  AddFilter("rec", Level::kFinest, recording);
  // The Info call must stay on the line right after this one, or the expected number is wrong.
  const int line = __LINE__ + 1;
  Info("at {}", 1);
  CloseAllFilters();
  ASSERT_EQ(recording->records().size(), 1u);
  // "{anonymous}" is GCC's spelling of an unnamed namespace; the braces are doubled to pass
  // through fmt.
  EXPECT_EQ(recording->records()[0].Source(),
            fmt::format("logger::{{anonymous}}::LoggerNames_SourceOfALogCallNamesTheLoggingFunction_Test::"
                        "TestBody:{}",
                        line));
  EXPECT_EQ(recording->records()[0].message, "at 1");
}

class LineFormat : public UtcZone {};

TEST_F(LineFormat, ConsoleFileAndInterpreterLines) {
  Record record;
  record.level = Level::kError;
  record.time = FixedTime();
  record.function = "void ns::Fn(int)";
  record.line = 12;
  record.message = "boom\r\n";

  std::string console;
  AppendConsoleLine(record, &console);
  // The message keeps its own "\r\n" and the writer adds "\n", so an empty line follows. The
  // interpreter format adds none after "loaded\r\n".
  EXPECT_EQ(console, "[01/02/06 15:04:05] [EROR] boom\r\n\n");

  std::string file;
  AppendFileLine(record, &file);
  EXPECT_EQ(file, "[2006/01/02 15:04:05 UTC] [EROR] (ns::Fn:12) boom\r\n\n");

  EXPECT_EQ(InterpreterLine(FixedTime(), "loaded"), "2006/01/02 15:04:05 loaded\n");
  EXPECT_EQ(InterpreterLine(FixedTime(), "loaded\r\n"), "2006/01/02 15:04:05 loaded\r\n");
  EXPECT_EQ(InterpreterLine(FixedTime(), ""), "2006/01/02 15:04:05 \n");
}

TEST_F(LineFormat, ConsoleWriterWritesItsLinesToTheDescriptor) {
  TempDir dir;
  const std::string path = dir / "console.txt";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  {
    // The inner block drops the test's reference to the writer before the descriptor it writes to
    // is closed.
    auto console = std::make_shared<ConsoleWriter>(fd);
    CloseAllFilters();
    AddFilter("console", Level::kInfo, console);
    Debug("not shown");
    Info("shown {}", "once");
    Error("{} braces {{}} stay", "and");
    CloseAllFilters();
  }
  ::close(fd);
  const auto lines = Lines(ReadText(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(RE2::FullMatch(lines[0], R"(\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\] \[INFO\] shown once)"))
      << lines[0];
  EXPECT_THAT(lines[1], HasSubstr("] [EROR] and braces {} stay"));
}

// The filters for each pair of switches, checked in the files and in what
// the cloud receives.
TEST_F(LineFormat, ConfiguredFiltersPerSwitches) {
  struct Row {
    bool debug, admin;
    std::string filters;
    bool debug_file, error_file;
    std::size_t posts;  // for one error and one critical record
  };
  // Debug mode replaces stdout by stdoutDebug and debugFile; admin mode leaves out the cloud
  // filters and errorFile. Of the two records that count, the critical one passes both cloud
  // filters and the error one of them: 2 + 1 = 3 posts.
  const Row rows[] = {
      {false, false, "stdout,cloudError,cloudCritical,errorFile", false, true, 3},
      {true, true, "stdoutDebug,debugFile", true, false, 0},
      {true, false, "stdoutDebug,debugFile,cloudError,cloudCritical,errorFile", true, true, 3},
      {false, true, "stdout", false, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("debug={} admin={}", row.debug, row.admin));
    TempDir dir;
    auto cloud = std::make_shared<FakeCloud>();
    Settings settings;
    settings.log_path = dir / "logs/nested";  // missing at start
    settings.ostrum_log_file_path = dir / "logs/nested/ostrum-log.txt";
    settings.debug_logging_enabled = row.debug;
    settings.admin_apis_enabled = row.admin;
    settings.cloud_client = cloud;
    settings.installation_id = [] { return base::Result<std::string>("0f8fad5b-d9cb-469f-a165-70867728950e"); };
    Initialize(settings);
    EXPECT_EQ(FilterNames(), row.filters);
    EXPECT_TRUE(fs::is_directory(settings.log_path));

    Trace("a trace record");
    Info("an info record");
    Error("an error record");
    Critical("a critical record");
    // Waits for the cloud writers too, so both the files and the posts are complete below.
    ASSERT_TRUE(Flush(std::chrono::seconds(5)));

    const std::string debug_path = settings.log_path + "/debuglog.txt";
    const std::string error_path = settings.log_path + "/errorlog.txt";
    EXPECT_EQ(fs::exists(debug_path), row.debug_file);
    EXPECT_EQ(fs::exists(error_path), row.error_file);
    if (row.debug_file) {
      // Two lines come from "Logging initialized\r\n" and one from each of the four records, so 2
      // + 4 = 6, with the trace record at index 2 and the critical one at index 5.
      const auto lines = Lines(ReadText(debug_path));
      // "Logging initialized\r\n" keeps its own line end before the writer's.
      ASSERT_EQ(lines.size(), 6u) << ReadText(debug_path);
      EXPECT_THAT(lines[0], HasSubstr("] [DEBG] (logger::Initialize:"));
      EXPECT_THAT(lines[0], ::testing::EndsWith(") Logging initialized\r"));
      EXPECT_EQ(lines[1], "");
      EXPECT_THAT(lines[2], HasSubstr("[TRAC]"));
      EXPECT_THAT(lines[5], HasSubstr("[CRIT]"));
      EXPECT_EQ(fs::status(debug_path).permissions() & fs::perms::others_all, fs::perms::none);
    }
    if (row.error_file) {
      const auto lines = Lines(ReadText(error_path));
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_TRUE(RE2::FullMatch(
          lines[0], R"(\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d UTC\] \[EROR\] \(logger::.*TestBody:\d+\) an error record)"))
          << lines[0];
      EXPECT_THAT(lines[1], HasSubstr("[CRIT]"));
    }
    const auto posts = cloud->posts();
    ASSERT_EQ(posts.size(), row.posts);
    for (const auto& post : posts) {
      EXPECT_EQ(post.method, "POST");
      EXPECT_EQ(post.url, "https://cloud.invalid/events/client-error");
      EXPECT_THAT(post.body, ::testing::StartsWith(R"({"GUID":"0f8fad5b-d9cb-469f-a165-70867728950e","error_message":")"));
    }
    // Ends this row's filters before its TempDir is deleted and the next row calls Initialize.
    CloseAllFilters();
    Shutdown();
  }
}

// No cloud service configured: no forwarding writers, the error file all the
// same.
TEST_F(LineFormat, WithoutACloudClientNoRecordIsForwarded) {
  TempDir dir;
  Settings settings;
  settings.log_path = dir / "logs";
  settings.ostrum_log_file_path = dir / "logs/ostrum-log.txt";
  Initialize(settings);
  EXPECT_EQ(FilterNames(), "stdout,errorFile");
  Error("an error record");
  ASSERT_TRUE(Flush(std::chrono::seconds(5)));
  EXPECT_EQ(Lines(ReadText(settings.log_path + "/errorlog.txt")).size(), 1u);
  CloseAllFilters();
  Shutdown();
}

TEST(CloudLogWriter, ReportJsonMembersInOrder) {
  ClientError report{"id-1", "bad \"thing\"\r\n", "ns::Fn:3"};
  // In the raw string \r and \n are JSON escapes of two characters each, so the report stays on
  // one line.
  EXPECT_EQ(report.ToJson(), R"({"GUID":"id-1","error_message":"bad \"thing\"\r\n","error_source":"ns::Fn:3"})");
  // These two bytes are never valid UTF-8; a log message may hold such bytes, and building its
  // report must not throw.
  ClientError binary{"", std::string("\xff\xfe"), ""};
  EXPECT_NO_THROW(binary.ToJson());
}

TEST(CloudLogWriter, UnreadableInstallationIdStillReportsMessageAndSource) {
  ClientErrorFactoryStruct factory([] { return base::Result<std::string>(base::Error("no such table")); });
  ClientError report = factory.createClientError("m", "s:1");
  EXPECT_EQ(report.GUID, "");
  EXPECT_EQ(report.Message, "m");
  EXPECT_EQ(report.Source, "s:1");
}

TEST(CloudLogWriter, FullQueueDropsWithoutBlockingTheCaller) {
  auto cloud = std::make_shared<FakeCloud>();
  cloud->Block();
  auto writer = NewCloudLogWriter(cloud);
  const int kRecords = 100;
  const auto write = [&](int i) {
    auto record = std::make_shared<Record>();
    record->level = Level::kError;
    record->function = "void f()";
    record->message = fmt::format("record {}", i);
    writer->LogWrite(record);
  };
  // Record 0 is in the task's hands, its post blocked, before the rest come.
  write(0);
  // Without this wait record 0 might still take a queue slot, and the number of dropped records
  // would vary between runs.
  ASSERT_TRUE(cloud->WaitForSubmissions(1, std::chrono::seconds(10)));
  const auto start = std::chrono::steady_clock::now();
  // The cloud is still blocked here, so a LogWrite that waited for room would not return.
  for (int i = 1; i < kRecords; ++i) write(i);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // Records 1 to 32 fill the queue; the rest are dropped.
  const auto kQueued = static_cast<int>(CloudLogWriter::kQueueCapacity);
  // 100 - 1 - 32 = 67 records are dropped; record 0 and the 32 queued ones make the 33 posts
  // counted below.
  EXPECT_EQ(writer->dropped(), static_cast<std::uint64_t>(kRecords - 1 - kQueued));
  cloud->Release();
  ASSERT_TRUE(writer->Flush(std::chrono::seconds(5)));
  const auto posts = cloud->posts();
  ASSERT_EQ(posts.size(), static_cast<std::size_t>(kQueued + 1));
  // Queue order is kept.
  for (std::size_t i = 0; i < posts.size(); ++i) {
    EXPECT_THAT(posts[i].body, HasSubstr(fmt::format("\"record {}\"", i)));
  }
}

TEST(CloudLogWriter, FailedPostIsLoggedAtDebugAndNotRetried) {
  auto cloud = std::make_shared<FakeCloud>();
  cloud->Fail();
  auto recording = std::make_shared<RecordingWriter>();
  CloseAllFilters();
  AddFilter("rec", Level::kDebug, recording);
  // The failure is reported at debug, below this filter's kError, so it is not posted again and
  // cannot go round in a loop.
  AddFilter("cloudError", Level::kError, NewCloudLogWriter(cloud));
  Error("network down");
  ASSERT_TRUE(Flush(std::chrono::seconds(5)));
  CloseAllFilters();
  EXPECT_EQ(cloud->posts().size(), 1u);
  const auto records = recording->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "network down");
  EXPECT_EQ(records[1].level, Level::kDebug);
  EXPECT_THAT(records[1].message, HasSubstr("network is unreachable"));
}

TEST(CloudLogWriter, CloseStillPostsWhatWasQueued) {
  auto cloud = std::make_shared<FakeCloud>();
  cloud->Block();
  auto writer = NewCloudLogWriter(cloud);
  for (int i = 0; i < 5; ++i) {
    auto record = std::make_shared<Record>();
    // LogWrite is called directly, so no filter compares the record's default level kDebug.
    record->message = "queued";
    writer->LogWrite(record);
  }
  // Closed while the cloud is blocked, so nothing has been posted yet; the five records must
  // survive Close, and the late one is refused.
  writer->Close();
  auto late = std::make_shared<Record>();
  late->message = "after close";
  writer->LogWrite(late);
  cloud->Release();
  ASSERT_TRUE(writer->Flush(std::chrono::seconds(5)));
  EXPECT_EQ(cloud->posts().size(), 5u);
}

TEST(CloudLogWriter, LocalFlushAndShutdownDoNotWaitForTheNetwork) {
  TempDir dir;
  auto cloud = std::make_shared<FakeCloud>();
  cloud->Block();
  CloseAllFilters();
  AddFilter("errorFile", Level::kError, std::make_shared<FileWriter>(dir / "errorlog.txt"));
  AddFilter("cloudError", Level::kError, NewCloudLogWriter(cloud));
  Error("posted while the network hangs");
  const auto start = std::chrono::steady_clock::now();
  // Succeeds although a post is stuck, because FlushLocal skips CloudLogWriter.
  EXPECT_TRUE(FlushLocal(std::chrono::seconds(5)));
  Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_THAT(ReadText(dir / "errorlog.txt"), HasSubstr("posted while the network hangs"));
  // Flush does wait for the cloud writer, so it times out. It also shows that Shutdown left the
  // filters in place.
  EXPECT_FALSE(Flush(std::chrono::milliseconds(50)));
  cloud->Release();
  EXPECT_TRUE(Flush(std::chrono::seconds(5)));
  CloseAllFilters();
}

TEST_F(LineFormat, InterpreterLogFileLinesPermissionsAndShutdown) {
  TempDir dir;
  const std::string path = dir / "ostrum-log.txt";
  std::vector<InterpreterLogSink> sinks;  // stands in for the interpreter's list
  Settings settings;
  settings.log_path = dir.path();
  settings.ostrum_log_file_path = path;
  settings.admin_apis_enabled = true;
  settings.attach_interpreter_sink = [&](InterpreterLogSink sink) { sinks.push_back(std::move(sink)); };
  Initialize(settings);
  ASSERT_EQ(sinks.size(), 1u);
  sinks[0]("first");
  // Already ends in a line feed, so none is added and the file has two lines, not three.
  sinks[0]("second\n");
  Shutdown();
  // Shutdown has closed the file, so this line is dropped without an error.
  sinks[0]("after shutdown");
  CloseAllFilters();

  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const auto lines = Lines(ReadText(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(RE2::FullMatch(lines[0], R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d first)")) << lines[0];
  EXPECT_THAT(lines[1], ::testing::EndsWith(" second"));
}

TEST(InterpreterLog, UnopenableFileIsReportedAndLoggingGoesOn) {
  TempDir dir;
  Settings settings;
  settings.log_path = dir / "missing/parent/is/a/file";
  // A file where the folder should be: neither the folder nor the files can be made.
  std::ofstream(dir / "missing") << "x";
  settings.ostrum_log_file_path = settings.log_path + "/ostrum-log.txt";
  settings.admin_apis_enabled = false;
  settings.debug_logging_enabled = true;
  ::testing::internal::CaptureStdout();
  // Output is captured from before this call, because the failure to open the interpreter log is
  // printed on standard output.
  Initialize(settings);
  Error("still logging");
  Flush(std::chrono::seconds(5));
  CloseAllFilters();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("ERR CREATING OSTRUM LOG: open "));
  EXPECT_THAT(out, HasSubstr("] [EROR] still logging"));
  // The log is process-wide and a failed Open keeps an earlier file, so this relies on tests that
  // opened it having called Shutdown.
  EXPECT_FALSE(TheInterpreterLog().is_open());
}

TEST(FileWriter, ConcurrentRecordsAllArriveWhole) {
  TempDir dir;
  const std::string path = dir / "errorlog.txt";
  CloseAllFilters();
  AddFilter("errorFile", Level::kError, std::make_shared<FileWriter>(path));
  // Fewer than ten threads, since the pattern below reads the thread number as one digit.
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // The 40 x characters must match x{40} below, which shows up a line that was cut or mixed
      // with another.
      for (int i = 0; i < kEach; ++i) Error("thread {} record {} {}", t, i, std::string(40, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(Flush(std::chrono::seconds(10)));
  CloseAllFilters();
  const auto lines = Lines(ReadText(path));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  // next[t] is the record number expected from thread t; it starts at 0 and rises by one per line,
  // so a gap, repeat or swap fails.
  std::vector<int> next(kThreads, 0);
  const RE2 shape(R"(\[.*\] \[EROR\] \(.*\) thread (\d) record (\d+) x{40})");
  for (const auto& line : lines) {
    int t = 0, i = 0;
    ASSERT_TRUE(RE2::FullMatch(line, shape, &t, &i)) << line;
    // Each thread's records stay in its order.
    EXPECT_EQ(i, next[t]++);
  }
}

TEST(Filters, DisabledLevelsSkipFormattingAndRecordsGoToEveryMatchingFilter) {
  auto low = std::make_shared<RecordingWriter>();
  auto high = std::make_shared<RecordingWriter>();
  CloseAllFilters();
  AddFilter("low", Level::kInfo, low);
  AddFilter("high", Level::kCritical, high);
  // The lowest filter level is kInfo (4), so kDebug (2) is turned down before a record is made.
  EXPECT_FALSE(Enabled(Level::kDebug));
  EXPECT_TRUE(Enabled(Level::kInfo));
  Debug("dropped");
  Warn("warning");
  Critical("critical");
  // Log passes the text on without fmt, which would reject these braces as a bad placeholder.
  Log(Level::kError, "{not a format}");
  CloseAllFilters();
  // Warn, Critical and Log reach low, in that order; only Critical reaches high.
  ASSERT_EQ(low->records().size(), 3u);
  EXPECT_EQ(low->records()[2].message, "{not a format}");
  ASSERT_EQ(high->records().size(), 1u);
  EXPECT_EQ(high->records()[0].message, "critical");
  // With the list empty the minimum is 8, above kCritical (7).
  EXPECT_FALSE(Enabled(Level::kCritical));
}

}  // namespace
}  // namespace logger
