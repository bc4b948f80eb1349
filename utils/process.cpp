/*
 * Starts child processes with posix_spawn and follows each through a state shared by its Process
 * handle and a detached reaper thread. The reaper waits for the end and publishes the status under
 * the state's mutex, where Wait, Running and Kill look for it. A failed start still yields a
 * Process, already ended and carrying its error, so callers can use it like any other. Captured
 * output stays in a pipe until ReadAllStdout takes it.
 */
#include "utils/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

extern char** environ;

namespace utils {

// mu guards stdout_fd, ended and status; pid and start_error are set before the state is shared
// and stay fixed. The reaper holds its own reference, so the state lives on when the Process is
// dropped first.
struct Process::State {
  int pid = 0;
  base::Error start_error;
  int stdout_fd = -1;
  mutable std::mutex mu;
  std::condition_variable ended_cv;
  bool ended = false;
  int status = 0;  // as waitpid reports it

  ~State() {
    if (stdout_fd >= 0) ::close(stdout_fd);
  }

  // Runs on a task of its own: waits for the end without collecting it,
  // then collects it under the lock, so Kill, which takes the lock, only
  // ever signals our own child.
  void Reap() {
    // WNOWAIT leaves the ended child uncollected, so its pid cannot pass to another process before
    // the lock is taken.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu);
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
    status = r == pid ? st : 0;
    ended = true;
    ended_cv.notify_all();
  }
};

struct ProcessStarter {
  static std::shared_ptr<Process> Make(std::shared_ptr<Process::State> state) {
    return std::shared_ptr<Process>(new Process(std::move(state)));
  }
};

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A status of 0 gives the empty error, 768 (3 << 8) gives "exit status 3", and 9 gives the
// signal's name.
base::Error StatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return base::Error::Format("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    return base::Error::Format("signal: {}", name != nullptr ? name : "unknown");
  }
  return base::Error("process ended abnormally");
}

// Writes text to fd and closes it. A child that does not read all of it
// (EPIPE) is not our failure; the signal that would come with it is kept
// away from the process.
void FeedAndClose(int fd, const std::string& text) {
  sigset_t pipe_only, old_mask;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  const char* p = text.data();
  std::size_t left = text.size();
  bool broken = false;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      broken = errno == EPIPE;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The pending SIGPIPE is taken out first, because restoring the mask would deliver it. The zero
  // timeout makes the call return at once if none is pending.
  if (broken && !sigismember(&old_mask, SIGPIPE)) {
    timespec zero{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

}  // namespace

Process::Process(std::shared_ptr<State> state) : state_(std::move(state)) {}

Process::~Process() = default;

std::shared_ptr<Process> Process::NotStarted(base::Error error) {
  auto state = std::make_shared<State>();
  state->start_error = std::move(error);
  state->ended = true;
  return ProcessStarter::Make(std::move(state));
}

// Puts the code where waitpid would: 3 becomes 768 and Wait reports "exit status 3". Only the low
// 8 bits count, so 256 reads as success.
std::shared_ptr<Process> Process::Exited(int exit_code) {
  auto state = std::make_shared<State>();
  state->ended = true;
  state->status = (exit_code & 0xff) << 8;
  return ProcessStarter::Make(std::move(state));
}

int Process::pid() const { return state_->pid; }

bool Process::Running() const {
  std::lock_guard lock(state_->mu);
  return !state_->ended;
}

base::Error Process::Wait() {
  std::unique_lock lock(state_->mu);
  state_->ended_cv.wait(lock, [&] { return state_->ended; });
  if (state_->start_error.failed()) return state_->start_error;
  return StatusError(state_->status);
}

// While ended is false under the lock, the child is uncollected and the pid is still its own. The
// pid check matters because kill with 0 would signal our whole process group.
base::Error Process::Kill() {
  std::lock_guard lock(state_->mu);
  if (state_->start_error.failed()) return state_->start_error;
  if (state_->ended || state_->pid <= 0) return {};
  if (::kill(state_->pid, SIGKILL) != 0) return base::Error::Format("kill: {}", std::strerror(errno));
  return {};
}

// The descriptor is taken out under the lock, so a second call returns an empty text. Reading can
// block until the last write end closes, so it happens without the lock that Reap and Kill need.
std::string Process::ReadAllStdout() {
  std::string out;
  int fd;
  {
    std::lock_guard lock(state_->mu);
    fd = state_->stdout_fd;
    state_->stdout_fd = -1;
  }
  if (fd < 0) return out;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A command with a slash is returned unchecked; a missing file then shows up as a spawn error.
// Otherwise the first executable regular file in the listed folders wins.
base::Result<std::string> LookPath(const std::string& command) {
  if (command.empty()) return base::Error("exec: no command");
  if (command.find('/') != std::string::npos) return command;
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env != nullptr ? path_env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // An empty entry would mean the working folder; programs are not run
    // from wherever the service happens to stand.
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + command;
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return base::Error::Format("exec: \"{}\": executable file not found in $PATH", command);
}

base::Result<std::shared_ptr<Process>> StartProcess(const std::string& command, const std::vector<std::string>& args,
                                                    const SpawnOptions& options) {
  auto found = LookPath(command);
  if (!found.ok()) return {Process::NotStarted(found.error), found.error};
  const std::string& program = found.value;

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  auto close_pipes = [&] {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  // Close-on-exec keeps these ends out of other children, where a stray write end would hold back
  // end of file. The copies that dup2 makes on 0 and 1 lack the flag and survive the exec.
  if ((options.stdin_text && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (options.capture_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0)) {
    base::Error error = base::Error::Format("pipe: {}", std::strerror(errno));
    close_pipes();
    return {Process::NotStarted(error), error};
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_text) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.capture_stdout) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Descriptors that other modules opened without close-on-exec stay ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The actions run before the exec, so a relative program path is resolved from the new folder.
  if (options.working_folder) posix_spawn_file_actions_addchdir_np(&actions, options.working_folder->c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  // Blocked and ignored signals are inherited through exec; these two settings start the child
  // with neither.
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &all_signals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);

  if (rc != 0) {
    close_pipes();
    base::Error error = base::Error::Format("fork/exec {}: {}", program, std::strerror(rc));
    return {Process::NotStarted(error), error};
  }

  auto state = std::make_shared<Process::State>();
  state->pid = pid;
  // Our copy of the write end has to go: while it is open, ReadAllStdout would not see end of
  // file.
  if (options.capture_stdout) {
    ::close(out_pipe[1]);
    state->stdout_fd = out_pipe[0];
  }
  std::thread([state] { state->Reap(); }).detach();
  // With our copy of the read end closed, writing to a child that has exited fails with EPIPE
  // instead of filling the pipe and blocking.
  if (options.stdin_text) {
    ::close(in_pipe[0]);
    FeedAndClose(in_pipe[1], *options.stdin_text);
  }
  return ProcessStarter::Make(std::move(state));
}

}  // namespace utils
