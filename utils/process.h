// Child processes, started directly (never through a shell) with an
// argument list.
#ifndef ZEL_UTILS_PROCESS_H_
#define ZEL_UTILS_PROCESS_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace utils {

// A handle on a started child. A task of its own collects the child's end,
// so a child is never left as a zombie and Kill never reaches a process that
// reused the number.
class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // A handle for a start that failed: Wait answers the start error.
  static std::shared_ptr<Process> NotStarted(base::Error error);
  // A handle for a child that ended with the given status (test doubles).
  static std::shared_ptr<Process> Exited(int exit_code);

  // 0 when the child was never started.
  int pid() const;
  bool Running() const;
  // Waits for the end. The error: the start error, "exit status N" for a
  // non-zero status, "signal: <name>" for a child ended by a signal.
  base::Error Wait();
  // Ends the child with SIGKILL; nothing when it has ended already.
  base::Error Kill();
  // Reads the child's standard output to its end when it was captured.
  std::string ReadAllStdout();

  struct State;  // shared with the task that collects the child's end

 private:
  explicit Process(std::shared_ptr<State> state);
  friend struct ProcessStarter;
  std::shared_ptr<State> state_;
};

struct SpawnOptions {
  // Standard output through a pipe, read with Process::ReadAllStdout;
  // otherwise discarded.
  bool capture_stdout = false;
  // Text written to the child's standard input, which is then closed;
  // otherwise the child reads from /dev/null.
  std::optional<std::string> stdin_text;
  // The child leads a session of its own, so it outlives the service's
  // terminal and is not hit by signals sent to the service's group.
  bool new_session = false;
  // The child's working folder; the caller's own never changes.
  std::optional<std::string> working_folder;
};

// The program file a command names: the command itself when it holds a
// "/", else the first executable file of that name in the folders of PATH.
// Error: exec: "<command>": executable file not found in $PATH.
base::Result<std::string> LookPath(const std::string& command);

// Starts command (looked up with LookPath) with args. Standard error is
// discarded. The handle is returned in every case; the error is the start
// error ("fork/exec <path>: <reason>" or the lookup error).
base::Result<std::shared_ptr<Process>> StartProcess(const std::string& command, const std::vector<std::string>& args,
                                                    const SpawnOptions& options = {});

}  // namespace utils

#endif  // ZEL_UTILS_PROCESS_H_
