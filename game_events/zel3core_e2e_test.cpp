// End to end through the service: `zel3core -repl` on the development
// install tree and its simulated mouse and keyboard, as a developer at the
// service's interactive loop would use the game layer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Builds a throwaway install tree, starts the real service binary in it with its input and output
// redirected to files, and compares the answers with the expected text. The fixture prepares the
// tree before each test and removes it afterwards. RunRepl does one complete run of the process,
// so state held in the process's memory carries from one expression to the next within a call, but
// not between calls.
extern char** environ;

namespace game_events {
namespace {

namespace fs = std::filesystem;

// Without ZEL_BINARY_DIR the tools are sought in the bin folder beside the test's own: a test at
// /b/tests/t looks for /b/bin/zel3core.
std::string Tool(const std::string& name) {
  if (const char* dir = std::getenv("ZEL_BINARY_DIR")) return std::string(dir) + "/bin/" + name;
  std::error_code ignored;
  fs::path self = fs::read_symlink("/proc/self/exe", ignored);
  return (self.parent_path().parent_path() / "bin" / name).string();
}

// A file that cannot be opened reads as an empty string.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class GameEventsReplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zel3core-games.XXXXXX").string();
    // mkdtemp writes the unique name over the X's, so it needs the string's own writable buffer.
    root_ = ::mkdtemp(pattern.data());
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "lib");
    std::string command = Tool("zel3db") + " data-folder '" + (root_ / "data").string() + "' >/dev/null";
    // A failure here ends SetUp and skips the test body, but TearDown still removes the folder.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const fs::path packaging = fs::path(ZEL_PACKAGE_DIR).parent_path() / "packaging";
    fs::copy(packaging / "install", root_, fs::copy_options::recursive);
    // Written after the copy, so it wins over a version.json that the tree may bring along.
    std::ofstream(root_ / "version.json") << R"({"version":"0.0.0-test"})";
    // The development scenario, with a bus log of the test's own.
    std::string scenario = Slurp(packaging / "sim_scenario.json");
    // Puts the log entry in right after the first brace: {"a":1} becomes
    // {"log":"<root>/bus.log","a":1}. The trailing comma means the scenario must already have at
    // least one member.
    scenario.replace(scenario.find('{'), 1, "{\"log\":\"" + (root_ / "bus.log").string() + "\",");
    std::ofstream(root_ / "scenario.json") << scenario;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Runs the loop on the input (one expression a line); its exit status and
  // the lines it answered (log records left out).
  int RunRepl(const std::string& input, std::string* answers) {
    std::ofstream(root_ / "input.lisp", std::ios::binary) << input;
    std::vector<std::string> env_texts;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      // Drops the caller's own settings, so that a developer's shell cannot point the service at
      // real data or another scenario. Those the test needs are added below with its own paths.
      if (entry.rfind("APP_", 0) == 0 || entry.rfind("WEB_SERVER_ADDRESS=", 0) == 0 ||
          entry.rfind("DBENV=", 0) == 0 || entry.rfind("ZEL_HID_SCENARIO=", 0) == 0) {
        continue;
      }
      env_texts.push_back(entry);
    }
    env_texts.push_back("APP_DATA_PATH=" + (root_ / "data").string());
    env_texts.push_back("APP_LIB_PATH=" + (root_ / "lib").string());
    env_texts.push_back("APP_INSTALL_PATH=" + root_.string());
    env_texts.push_back("ZEL_HID_SCENARIO=" + (root_ / "scenario.json").string());
    std::vector<std::string> args = {Tool("zel3core"), "-repl"};
    std::vector<char*> argv, envp;
    // The pointers are taken only once the string vectors are complete. A later push_back could
    // move the strings and leave these pointing at freed memory. Both arrays must end in a null
    // pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Applied in the child in the order added, so the service starts with the test's folder as its
    // working directory.
    posix_spawn_file_actions_addchdir_np(&actions, root_.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, (root_ / "input.lisp").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (root_ / "repl.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (root_ / "repl.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << std::strerror(rc);
    if (rc != 0) return -1;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 20 ms for up to 60 seconds, so a hung service fails the test instead of blocking
    // it. After the kill, the second waitpid collects the child so that no zombie stays behind.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::istringstream lines(Slurp(root_ / "repl.out"));
    answers->clear();
    for (std::string line; std::getline(lines, line);) {
      // A refusal is printed without the "==> " prefix, so it is picked out by its wording.
      if (line.rfind("==> ", 0) == 0 || line.find("restricted") != std::string::npos) *answers += line + "\n";
    }
    // A service ended by a signal gives -1, as do a failed start and a timeout.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path root_;
};

// Five expressions give five answers in order. The second tries to enter another sandbox from
// inside G and must be refused, and the loop must carry on with the third. The last expects no
// unhandled devices, so a length of 0. On a mismatch the raw output is printed, with the lines the
// filter left out.
TEST_F(GameEventsReplTest, SandboxesLevelsAndHandlersAtTheLoop) {
  std::string answers;
  ASSERT_EQ(RunRepl("(eval-in-game-sandbox \"G\" 'SystemDefaultLevel)\n"
                    "(eval-in-game-sandbox \"G\" '(eval-in-game-sandbox \"H\" 1))\n"
                    "(handler-with-level 3 \"G\" \"HIT\" (lambda (d) 1))\n"
                    "(eval-in-game-sandbox \"G\" '(string? (game-name: Generic-Initializer)))\n"
                    "(length (eval-in-game-sandbox \"G\" '(unhandled-device-ids)))\n",
                    &answers),
            0)
      << Slurp(root_ / "repl.out") << Slurp(root_ / "repl.err");
  EXPECT_EQ(answers,
            "==> 5\n"
            "Evaling (eval-in-game-sandbox \"H\" 1). The eval-in-game-sandbox primitive is restricted from execution "
            "in this environment\n"
            "==> \"OK\"\n"
            "==> #t\n"
            "==> 0\n")
      << Slurp(root_ / "repl.out");
}

}  // namespace
}  // namespace game_events
