// End-to-end tests of the zel3core executable: each runs the real binary
// with a temporary data folder and library folder and looks at what it
// writes, answers, prints and exits with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/core_properties.h"
#include "config/testing_http_listener.h"
#include "logger/console_testing.h"
#include "testing/e2e/service.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

using testing::e2e::kEndsWithin;
using testing::e2e::ReadFile;
using testing::e2e::WriteFile;

unsigned short FreePort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Sets the database's journal mode (unless mode is empty) and answers it.
std::string JournalMode(const std::string& path, const std::string& mode) {
  sqlite3* db = nullptr;
  std::string answer;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    std::string sql = "pragma journal_mode" + (mode.empty() ? std::string() : "=" + mode);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      answer = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return answer;
}

// zel3core in the test's folder; `input` is what it reads as its standard
// input.
class Service : public testing::e2e::Process {
 public:
  Service(const std::string& dir, std::vector<std::string> args, std::map<std::string, std::string> env,
          const std::string& name = "run", const std::string& input = "/dev/null")
      : Process({testing::e2e::Tool("zel3core"), std::move(args), std::move(env), dir, name, input}) {
    EXPECT_TRUE(started()) << Err();
  }
};

// Waits until the file holds the text (writers may be asynchronous).
bool WaitForText(const std::function<std::string()>& read, const std::string& text,
                 milliseconds timeout = kEndsWithin) {
  auto deadline = Clock::now() + timeout;
  while (read().find(text) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

class Zel3coreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<testing::e2e::Scratch>("zel3core-e2e");
    ASSERT_TRUE(scratch_->ok()) << scratch_->error();
    root_ = scratch_->root().string();
    data_ = scratch_->data().string();
    lib_ = scratch_->lib().string();
  }

  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) {
    return scratch_->Env(std::move(extra));
  }
  std::string PropsPath() const { return data_ + "/coreProps.json"; }
  std::string InterpreterLogPath() const { return data_ + "/Logs/ostrum-log.txt"; }

  // Runs `zel3core -repl` (with the extra options) on the input; the
  // finished service.
  std::unique_ptr<Service> Repl(const std::string& input, std::vector<std::string> options = {},
                                const std::string& name = "repl") {
    WriteFile(root_ + "/" + name + ".in", input);
    options.insert(options.begin(), "-repl");
    auto service = std::make_unique<Service>(root_, options, Env(), name, root_ + "/" + name + ".in");
    auto status = service->Wait(kEndsWithin);
    EXPECT_EQ(status, std::optional<int>(0)) << service->Err();
    return service;
  }

  // Waits until the core properties file holds an address that answers.
  std::string WaitUntilServing(Service& service) {
    std::string address = scratch_->WaitUntilServing(service);
    if (address.empty()) ADD_FAILURE() << "the service did not start serving; stderr:\n" << service.Err();
    return address;
  }

  std::unique_ptr<testing::e2e::Scratch> scratch_;
  std::string root_, data_, lib_;
};

TEST_F(Zel3coreTest, PublishesItsAddressServesAndStopsOnEitherSignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    fs::remove(PropsPath());
    Service service(root_, {}, Env(), "signal" + std::to_string(sig));
    std::string address = WaitUntilServing(service);
    ASSERT_FALSE(address.empty());
    EXPECT_TRUE(std::regex_match(ReadFile(PropsPath()),
                                 std::regex(R"(\{"address":"127\.0\.0\.1:[0-9]+"\})")))
        << ReadFile(PropsPath());
    EXPECT_TRUE(fs::is_directory(data_ + "/externalAppIcons"));

    auto signalled = Clock::now();
    service.Signal(sig);
    auto status = service.Wait(kEndsWithin);
    ASSERT_TRUE(status.has_value()) << "still running after signal " << sig;
    EXPECT_EQ(*status, 0) << "signal " << sig << "; stderr:\n" << service.Err();
    // The service ends at the latest 3 s after the signal (at once when its
    // listener closes); the rest is room for a loaded machine.
    EXPECT_LT(Clock::now() - signalled, milliseconds(4000)) << "signal " << sig;
    // Nothing answers there any more.
    EXPECT_FALSE(config::HttpRequestStatus(address, "GET", "/user", "", milliseconds(500)).ok());
  }
}

// Also a bare port: it is served on 127.0.0.1, the address the core
// properties file sends the client to.
TEST_F(Zel3coreTest, ConfiguredAddressIsServedAndPublishedOnLoopback) {
  for (const std::string host : {"localhost:", ""}) {
    fs::remove(PropsPath());
    unsigned short port = FreePort();
    Service service(root_, {}, Env({{"WEB_SERVER_ADDRESS", host + std::to_string(port)}}), "address" + host);
    std::string address = WaitUntilServing(service);
    EXPECT_EQ(address, "127.0.0.1:" + std::to_string(port)) << host;
    EXPECT_EQ(ReadFile(PropsPath()), R"({"address":"127.0.0.1:)" + std::to_string(port) + R"("})");
    service.Signal(SIGINT);
    EXPECT_EQ(service.Wait(kEndsWithin), std::optional<int>(0)) << host;
  }
}

TEST_F(Zel3coreTest, SecondInstanceFindsTheFirstAndEnds) {
  Service first(root_, {}, Env(), "first");
  std::string address = WaitUntilServing(first);
  ASSERT_FALSE(address.empty());
  const std::string props = ReadFile(PropsPath());

  Service second(root_, {}, Env(), "second");
  auto status = second.Wait(kEndsWithin);
  ASSERT_TRUE(status.has_value()) << "the second instance kept running";
  EXPECT_EQ(*status, 0) << second.Err();
  // Records logged before the logger is set up also reach the console.
  const std::string said =
      "\nDuplicate instance detected.  It should have started a front end, so it's shutting "
      "down\n";
  // Background tasks (the update check, say) may log on the console after it.
  const std::string out = "\n" + logger::testing::WithoutConsoleRecords(second.Out());
  EXPECT_EQ(out.substr(out.size() - std::min(out.size(), said.size())), said) << second.Out();
  EXPECT_EQ(ReadFile(PropsPath()), props);
  // The first one goes on serving.
  EXPECT_TRUE(config::HttpRequestStatus(address, "GET", "/user", "", milliseconds(1000)).ok());
  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait(kEndsWithin), std::optional<int>(0));
}

// Started at the same moment, neither finds the other's address yet: the
// lock on the data folder lets one serve and makes the other the duplicate.
TEST_F(Zel3coreTest, TwoInstancesStartedTogetherLeaveOneRunning) {
  Service first(root_, {}, Env(), "together1");
  Service second(root_, {}, Env(), "together2");
  Service* ended = nullptr;
  Service* running = nullptr;
  auto deadline = Clock::now() + kEndsWithin;
  while (ended == nullptr && Clock::now() < deadline) {
    if (first.Wait(milliseconds(0))) ended = &first, running = &second;
    else if (second.Wait(milliseconds(0))) ended = &second, running = &first;
    else std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_NE(ended, nullptr) << "both kept running";
  EXPECT_EQ(ended->Wait(milliseconds(0)), std::optional<int>(0)) << ended->Err();
  EXPECT_NE(ended->Out().find("Duplicate instance detected."), std::string::npos) << ended->Out();
  std::string address = WaitUntilServing(*running);
  EXPECT_FALSE(address.empty());
  running->Signal(SIGINT);
  EXPECT_EQ(running->Wait(kEndsWithin), std::optional<int>(0));
}

TEST_F(Zel3coreTest, APanicInTheInteractiveLoopIsReportedAndTheLoopReadsOn) {
  const std::string input = root_ + "/repl-input.lsp";
  WriteFile(input, "(panic! \"boom\")\n(+ 1 2)\n");
  Service service(root_, {"-repl"}, Env(), "repl", input);
  // A loop that stopped at the panic would go on to serve, and not end.
  auto status = service.Wait(kEndsWithin);
  ASSERT_TRUE(status.has_value()) << "still running:\n" << service.Out();
  EXPECT_EQ(*status, 0) << service.Err();
  const std::string out = service.Out();
  std::size_t panic = out.find("Don't Panic! \"boom\"");
  ASSERT_NE(panic, std::string::npos) << out;
  EXPECT_NE(out.find("==> 3", panic), std::string::npos) << out;
}

TEST_F(Zel3coreTest, SecondInstanceAsksTheRunningOneToStartItsClient) {
  config::testing::HttpListener running(404);
  const std::string props = R"({"address":")" + running.address() + R"("})";
  WriteFile(PropsPath(), props);

  Service second(root_, {}, Env());
  EXPECT_EQ(second.Wait(kEndsWithin), std::optional<int>(0)) << second.Err();
  auto requests = running.requests();
  ASSERT_GE(requests.size(), 3u);
  // Module initialisation probes once, the main sequence again and then
  // asks for the client.
  EXPECT_EQ(requests[0].method + " " + requests[0].target, "GET /user");
  EXPECT_EQ(requests[1].method + " " + requests[1].target, "GET /user");
  EXPECT_EQ(requests[2].method + " " + requests[2].target, "POST /startClient");
  EXPECT_EQ(requests[2].content_type, "text/html");
  EXPECT_EQ(ReadFile(PropsPath()), props);
}

TEST_F(Zel3coreTest, StaleCorePropertiesFileIsReplaced) {
  const std::string stale = R"({"address":"127.0.0.1:)" + std::to_string(FreePort()) + R"("})";
  WriteFile(PropsPath(), stale);
  Service service(root_, {}, Env());
  std::string address = WaitUntilServing(service);
  ASSERT_FALSE(address.empty());
  EXPECT_NE(ReadFile(PropsPath()), stale);
  EXPECT_EQ(ReadFile(PropsPath()), R"({"address":")" + address + R"("})");
  service.Signal(SIGINT);
  EXPECT_EQ(service.Wait(kEndsWithin), std::optional<int>(0));
}

TEST_F(Zel3coreTest, InitOnlyEndsWithoutServing) {
  unsigned short port = FreePort();
  Service service(root_, {"-init"}, Env({{"WEB_SERVER_ADDRESS", "127.0.0.1:" + std::to_string(port)}}));
  auto status = service.Wait(kEndsWithin);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 0) << service.Err();
  EXPECT_EQ(ReadFile(PropsPath()), R"({"address":"127.0.0.1:)" + std::to_string(port) + R"("})");
}

TEST_F(Zel3coreTest, ANonLoopbackServerAddressIsHonouredWithAWarning) {
  // Init-only, so nothing is bound on the network.
  unsigned short port = FreePort();
  Service service(root_, {"-init", "-enableDebugLog"},
                  Env({{"WEB_SERVER_ADDRESS", "0.0.0.0:" + std::to_string(port)}}));
  auto status = service.Wait(kEndsWithin);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 0) << service.Err();
  EXPECT_NE(service.Out().find("The server address 0.0.0.0:" + std::to_string(port) +
                               " is not a loopback address: the API is reachable from the network"),
            std::string::npos)
      << service.Out();
  EXPECT_EQ(ReadFile(PropsPath()), R"({"address":"127.0.0.1:)" + std::to_string(port) + R"("})");
}

TEST_F(Zel3coreTest, OptionsAndPathsThatStopTheStart) {
  struct Row {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> in_stderr;
  };
  const Row rows[] = {
      {{"-nope"}, 2, {"flag provided but not defined: -nope\n", "Usage of "}},
      {{"--shouldAutoStart"}, 2, {"flag provided but not defined: -shouldAutoStart"}},
      {{"-webServerAddress=127.0.0.1:1"}, 2, {"flag provided but not defined: -webServerAddress"}},
      {{"-auto=maybe"}, 2, {"invalid boolean value \"maybe\" for -auto: parse error"}},
      {{"-dbEnv"}, 2, {"flag needs an argument: -dbEnv"}},
      {{"-h"},
       2,
       {"  -enableDebugLog\n    \tWhether extra debug logging is enabled.  Defaults to false.\n",
        "  -setlocale string\n    \tUpdate saved setting: Language file with which to render the "
        "application\n",
        "  -locale string\n    \tLanguage file with which to render the application (default "
        "\"en_US\")\n"}},
      {{"-dataPath="}, 1, {"could not find path to Application Data directory, set APP_DATA_PATH\n"}},
      {{"-libPath", ""}, 1, {"could not find path to drivers directory, set APP_LIB_PATH\n"}},
      {{"-libPath=", "-dataPath="}, 1, {"could not find path to drivers directory, set APP_LIB_PATH\n"}},
  };
  int n = 0;
  for (const Row& row : rows) {
    fs::remove(PropsPath());
    Service service(root_, row.args, Env(), "options" + std::to_string(n++));
    auto status = service.Wait(kEndsWithin);
    std::string where = row.args[0];
    ASSERT_TRUE(status.has_value()) << where << ": still running";
    EXPECT_EQ(*status, row.status) << where;
    std::string err = service.Err();
    for (const std::string& text : row.in_stderr) {
      EXPECT_NE(err.find(text), std::string::npos) << where << ": wanted\n" << text << "\nin\n" << err;
    }
    // Nothing was written before the start stopped.
    EXPECT_FALSE(fs::exists(PropsPath())) << where;
  }
}

TEST_F(Zel3coreTest, EnvironmentVariablesReachTheStart) {
  // A data folder that does not exist: the core properties file cannot be
  // written.
  {
    auto env = Env({{"APP_DATA_PATH", root_ + "/absent"}});
    Service service(root_, {}, env, "absent");
    auto status = service.Wait(kEndsWithin);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(service.Err().rfind("Could not write core properties file for client. ", 0), 0u)
        << service.Err();
  }
  // A database environment the data folder's configuration does not name.
  {
    Service service(root_, {}, Env({{"DBENV", "staging"}}), "staging");
    auto status = service.Wait(kEndsWithin);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, 1);
    EXPECT_NE((service.Out() + service.Err()).find("staging"), std::string::npos)
        << service.Out() << service.Err();
  }
  // The same environment given as an option wins over the variable.
  {
    Service service(root_, {"-dbEnv", "test", "-init"}, Env({{"DBENV", "staging"}}), "flag");
    auto status = service.Wait(kEndsWithin);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, 0) << service.Out() << service.Err();
  }
}

TEST_F(Zel3coreTest, ADataFolderWithoutDatabaseConfigurationStopsTheStart) {
  fs::remove_all(data_ + "/db");
  Service service(root_, {}, Env());
  auto status = service.Wait(kEndsWithin);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 1);
  EXPECT_NE((service.Out() + service.Err()).find("dbconf.yml"), std::string::npos)
      << service.Out() << service.Err();
}

// The installed database may come in any journal mode; the service switches
// it to write-ahead logging as it starts.
TEST_F(Zel3coreTest, StartSwitchesTheDatabaseToWriteAheadLogging) {
  std::string database = data_ + "/db/zel3core.sqlite";
  ASSERT_EQ(JournalMode(database, "delete"), "delete");
  Service service(root_, {"-init"}, Env());
  auto status = service.Wait(kEndsWithin);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 0) << service.Err();
  EXPECT_EQ(JournalMode(database, ""), "wal");
}

// The start goes on with a database file that is not one, but says so.
TEST_F(Zel3coreTest, ADamagedDatabaseIsLoggedAsAnError) {
  std::string database = data_ + "/db/zel3core.sqlite";
  std::string content = ReadFile(database);
  ASSERT_GT(content.size(), 100u);
  WriteFile(database, "this is no database header" + content.substr(26));
  Service service(root_, {"-init"}, Env());
  auto status = service.Wait(kEndsWithin);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 0) << service.Err();
  const std::string said = service.Out() + service.Err();
  for (const char* step : {"switching to write-ahead logging failed: file is not a database",
                           "deleting orphaned user commands failed: file is not a database"}) {
    std::size_t at = said.find(step);
    ASSERT_NE(at, std::string::npos) << step << "\n" << said;
    std::size_t line = said.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    EXPECT_NE(said.substr(line, at - line).find("EROR"), std::string::npos) << "logged at error level:\n" << said;
  }
}

// The first column of the first row of a query, empty when there is none.
std::string QueryText(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string answer;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
      answer = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return answer;
}

TEST_F(Zel3coreTest, TheFirstStartSeedsTheSavedLocaleFromTheUpdateFlagAndLaterStartsKeepIt) {
  std::string database = data_ + "/db/zel3core.sqlite";
  const std::string locale = "select value from application_settings where key = 'locale'";
  ASSERT_EQ(QueryText(database, locale), "");
  for (const char* given : {"de", "fr"}) {
    Service service(root_, {"-init", "-setlocale", given}, Env());
    auto status = service.Wait(kEndsWithin);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, 0) << service.Err();
    EXPECT_EQ(QueryText(database, locale), "de");
  }
  EXPECT_EQ(QueryText(database, "select count(*) from application_settings where key = 'shouldAutoStart'"), "0");
}

TEST_F(Zel3coreTest, TheLoopRendersTextForADeviceScreenWithTheConfiguredFont) {
  const std::string input = root_ + "/input.lisp";
  WriteFile(input,
            "(length (bytearray->list (get-bw-bitpacked-icon-image-reverse-bytepacking-from-rgba-image-data "
            "(text-to-rgba-image-data \"Hi\" 128 40 26 72 0))))\n"
            "(rand-intn 1)\n"
            "(quit)\n");
  {
    Service service(root_, {"-repl"}, Env(), "font", input);
    auto status = service.Wait(kEndsWithin);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, 0) << service.Err();
    EXPECT_NE(service.Out().find("==> 640\n==> 0\n"), std::string::npos) << service.Out();
  }
  {
    Service service(root_, {"-repl"}, Env({{"APP_SCREEN_FONT", root_ + "/no-such-font.ttf"}}), "nofont", input);
    auto status = service.Wait(kEndsWithin);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, 0) << service.Err();
    EXPECT_NE(service.Out().find("text-to-rgba-image-data has no screen font to render with"), std::string::npos)
        << service.Out();
    EXPECT_NE(service.Out().find("==> 0\n"), std::string::npos) << service.Out();
  }
}

TEST_F(Zel3coreTest, ADatabaseConfigurationWithoutTheEnvironmentsEntryStopsTheStart) {
  WriteFile(data_ + "/db/dbconf.yml", "test:\n  open: zel3core.sqlite\n");
  Service service(root_, {}, Env());
  auto status = service.Wait(kEndsWithin);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 1);
  EXPECT_NE((service.Out() + service.Err()).find("no entry production.open"), std::string::npos)
      << service.Out() << service.Err();
}

TEST_F(Zel3coreTest, AnAddressThatCannotBeBoundEndsWithAFailureStatus) {
  // Something else holds the port (and answers nobody's probe: the data
  // folder has no core properties file).
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor holder(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  unsigned short port = holder.local_endpoint().port();
  Service service(root_, {}, Env({{"WEB_SERVER_ADDRESS", "127.0.0.1:" + std::to_string(port)}}));
  auto status = service.Wait(kEndsWithin);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_NE(*status, 0);
  EXPECT_GT(*status, 0) << "ended by a signal";
}

// The service's loop is the interpreter's: an expression pasted over
// several lines is read whole, and texts are UTF-8 whatever the locale.
TEST_F(Zel3coreTest, ReplReadsExpressionsOverSeveralLinesAndUtf8Whole) {
  auto service = Repl(
      "(define (twice x)\n"
      "  ;; doubles\n"
      "  (* 2 x))\n"
      "(twice\n"
      "  21)\n"
      "(string-length \"\xc3\xa9t\xc3\xa9\")\n"
      "\"\xc3\xa9\xff\"\n");
  const std::string out = service->Out();
  EXPECT_NE(out.find("==> <function: twice>\n==> 42\n==> 5\n==> \"\xc3\xa9\xef\xbf\xbd\"\n"), std::string::npos)
      << out;
  // (The service's own error records may share standard output.)
  EXPECT_EQ(out.find("Error: "), std::string::npos) << out;
  EXPECT_EQ(out.find("Error in evaluation"), std::string::npos) << out;
}

// Interpreter log lines reach standard output and the interpreter's log
// file, "ostrum-log.txt" in the logs folder, each line after its date and
// time.
TEST_F(Zel3coreTest, InterpreterLogLinesReachTheLogFile) {
  auto service = Repl("(write-log \"hello \" 42)\n(quit)\n");
  EXPECT_NE(service->Out().find("hello 42"), std::string::npos) << service->Out();
  const std::string log = ReadFile(InterpreterLogPath());
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello 42\r\n)"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \n\n\S.*\n\n$)"))) << log;
  struct stat info;
  ASSERT_EQ(::stat(InterpreterLogPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Lines logged before an interrupt are in the file when the service has
  // ended through its orderly shut-down.
  const std::string fifo = root_ + "/repl.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Service interrupted(root_, {"-repl"}, Env(), "interrupted", fifo);
  int input = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(input, 0);
  const std::string line = "(write-log \"before the signal\")\n";
  ASSERT_EQ(::write(input, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  // The loop prints the form's value once write-log has returned, that is
  // once every sink (the file among them) has the line; standard output gets
  // the line before the file does.
  const auto after_line = [&] {
    const std::string out = interrupted.Out();
    const std::size_t at = out.find("before the signal");
    return at == std::string::npos ? std::string() : out.substr(at);
  };
  ASSERT_TRUE(WaitForText(after_line, "\n==> ")) << interrupted.Out();
  interrupted.Signal(SIGINT);
  auto status = interrupted.Wait(kEndsWithin);
  ::close(input);
  ASSERT_TRUE(status.has_value()) << "still running after SIGINT";
  EXPECT_EQ(*status, 0) << interrupted.Err();
  EXPECT_NE(ReadFile(InterpreterLogPath()).find("before the signal\r\n"), std::string::npos)
      << ReadFile(InterpreterLogPath());
}

// The structure dumps print in the service exactly when its configuration
// switches debug logging on.
TEST_F(Zel3coreTest, StructureDumpsFollowTheDebugLoggingOption) {
  const std::string input =
      "(device 9700\n"
      "  (struct s (field a uint8) (field b uint16))\n"
      "  (dump-struct s)\n"
      "  (dump-expanded s))\n";
  auto on = Repl(input, {"-enableDebugLog"}, "dumps-on");
  EXPECT_NE(on->Out().find("Outgoing:    a uint8 (1 bytes)\n    b uint16 (2 bytes)\n"
                           "Incoming:    a uint8 (1 bytes)\n    b uint16 (2 bytes)\n"),
            std::string::npos)
      << on->Out();
  EXPECT_NE(on->Out().find("Outgoing:  s (4 bytes)\n"
                           "    a uint8 (offset: 0, size: 1 bytes) path: /a\n"
                           "    b uint16 (offset: 2, size: 2 bytes) path: /b\n"
                           "Incoming:  s (4 bytes)\n"),
            std::string::npos)
      << on->Out();

  auto off = Repl(input, {}, "dumps-off");
  EXPECT_NE(off->Out().find("==> "), std::string::npos) << off->Out();
  EXPECT_EQ(off->Out().find("Outgoing:"), std::string::npos) << off->Out();
}

// The start-up's debug line lists only modules this build lacks: the web
// framework, the front end and its WebSocket and outgoing-event packages
// are built and serving.
TEST_F(Zel3coreTest, TheListOfModulesNotBuiltNamesNoBuiltModule) {
  Service service(root_, {"-init", "-enableDebugLog"}, Env());
  auto status = service.Wait(kEndsWithin);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 0) << service.Err();
  const std::string out = service.Out();
  ASSERT_NE(out.find("Logging initialized"), std::string::npos) << out;
  const std::string prefix = "Modules not part of this build yet: ";
  std::size_t at = out.find(prefix);
  if (at == std::string::npos) return;  // every module is built
  at += prefix.size();
  std::string list = out.substr(at, out.find_first_of("\r\n", at) - at);
  std::vector<std::string> names;
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t comma = list.find(", ", start);
    names.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 2;
  }
  // A package of the build is a folder of the source tree with code of its
  // own (a folder holding only an interface for later work is not).
  for (const std::string& name : names) {
    std::error_code ignored;
    for (const fs::directory_entry& entry : fs::directory_iterator(testing::e2e::SourceFolder() / name, ignored)) {
      const std::string file = entry.path().filename().string();
      EXPECT_FALSE(file.ends_with(".cpp") && !file.ends_with("_test.cpp")) << name << " holds " << file << "; in: " << list;
    }
  }
}

}  // namespace
