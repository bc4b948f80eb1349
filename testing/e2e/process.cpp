/*
 * Starts a child process with posix_spawn, its output going to files, and follows it by polling
 * until it ends. The constructor builds the environment and the stream redirections, Wait collects
 * the exit status once and remembers it, and Stop, Run and the destructor build on that. The
 * remembered status also guards signalling: once the child is collected its pid may belong to
 * another process, so no signal is sent any more.
 */
#include "testing/e2e/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace testing::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Tool(const std::string& name) {
  if (const char* dir = std::getenv("ZEL_BINARY_DIR")) return std::string(dir) + "/bin/" + name;
  std::error_code ignored;
  fs::path self = fs::read_symlink("/proc/self/exe", ignored);
  // Goes up two levels from the executable: /build/tests/some_test gives /build/bin/NAME.
  return (self.parent_path().parent_path() / "bin" / name).string();
}

fs::path SourceFolder() { return ZEL_SOURCE_DIR; }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

const std::vector<std::string>& ServiceVariables() {
  static const std::vector<std::string> names = {
      "APP_DATA_PATH", "APP_INSTALL_PATH", "APP_LIB_PATH",   "APP_SCREEN_FONT", "DBENV",
      "ENABLE_ADMIN_APIS", "WEB_SERVER_ADDRESS", "ZEL_HID_SCENARIO", "ZEL_STEAM_ROOT"};
  return names;
}

Process::Process(Launch launch)
    : out_(launch.folder / (launch.name + ".out")), err_(launch.folder / (launch.name + ".err")) {
  std::vector<std::string> env_texts;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool ours = false;
    // The "=" is part of the comparison, so DBENV does not also remove a variable that merely
    // starts with those letters.
    for (const std::string& name : ServiceVariables()) ours = ours || entry.rfind(name + "=", 0) == 0;
    // Inherited entries that the launch sets itself are left out, so that no name appears twice.
    if (!ours && !launch.env.contains(entry.substr(0, entry.find('=')))) env_texts.push_back(entry);
  }
  for (const auto& [name, value] : launch.env) env_texts.push_back(name + "=" + value);
  std::vector<std::string> args = launch.args;
  args.insert(args.begin(), launch.binary);
  // These arrays point into the strings of args and env_texts, which must stay unchanged until the
  // spawn has returned.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in this order in the child, so a relative input path is resolved in the launch
  // folder.
  posix_spawn_file_actions_addchdir_np(&actions, launch.folder.c_str());
  if (launch.input_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, launch.input_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, launch.input.c_str(), O_RDWR, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    // The reason goes to the error file, so a test that prints Err() shows why nothing started.
    WriteFile(err_, "spawn " + launch.binary + ": " + std::strerror(rc) + "\n");
  }
}

Process::~Process() {
  // Without a stored status the child has not been collected yet, so it is killed and then waited
  // for, leaving no zombie.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return -1000;
  auto deadline = Clock::now() + timeout;
  while (true) {
    int status = 0;
    // Checked before the deadline, so a timeout of zero still polls once.
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // An exit with 3 gives 3; an end by SIGKILL gives -9.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Process::Stop(int sig, std::chrono::milliseconds timeout) {
  Signal(sig);
  std::optional<int> status = Wait(timeout);
  if (!status) {
    Signal(SIGKILL);
    // Collects the killed child, but the caller still gets the empty status of the first wait.
    Wait(kEndsWithin);
  }
  return status;
}

Outcome Run(Launch launch) {
  Process process(std::move(launch));
  Outcome outcome;
  std::optional<int> status = process.Wait(kEndsWithin);
  // Ends the child before its output is read; status stays empty and becomes -1 below.
  if (!status) process.Stop(SIGKILL);
  outcome.status = status.value_or(-1);
  outcome.out = process.Out();
  outcome.err = process.Err();
  return outcome;
}

}  // namespace testing::e2e
