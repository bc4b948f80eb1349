// The command service: running programs and launching applications.
#ifndef ZEL_UTILS_EXEC_H_
#define ZEL_UTILS_EXEC_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "utils/process.h"

namespace utils {

class IExec {
 public:
  virtual ~IExec() = default;
  // Runs the program and waits for it; an error when it cannot be started
  // or ends with a non-zero status.
  virtual base::Error ExecuteCommand(const std::string& command, const std::vector<std::string>& args) = 0;
  // Starts the program and returns at once with a handle on the child
  // (returned even when starting failed) and the start error.
  virtual base::Result<std::shared_ptr<Process>> ExecuteCommandWithCmdReturned(const std::string& command,
                                                                               const std::vector<std::string>& args) = 0;
  // Runs the program, waits, and returns what it wrote to standard output;
  // on any failure the empty text and the error.
  virtual base::Result<std::string> ExecuteCommandWithOutput(const std::string& command,
                                                             const std::vector<std::string>& args) = 0;
  // Starts an application (a program path or a name found in PATH) with
  // the arguments, or opens a document with the desktop's opener; returns
  // once the application has been asked to start.
  virtual base::Error LaunchApplication(const std::string& application, const std::vector<std::string>& args) = 0;
};

// How an application is launched on this platform.
struct LaunchPlan {
  std::string program;
  std::vector<std::string> args;
  // Wait for the program (the document opener returns once it has handed
  // the document on); an application itself is left running on its own.
  bool wait = false;

  friend bool operator==(const LaunchPlan&, const LaunchPlan&) = default;
};

// An executable file (a path, or a name found in PATH) runs directly with
// the arguments in a session of its own. Any other existing path (a
// document, a folder) goes to "xdg-open"; it cannot take arguments, so
// arguments for it are an error rather than silently dropped.
base::Result<LaunchPlan> PlanLaunch(const std::string& application, const std::vector<std::string>& args);

// Starts processes; replaced by a recording double in tests.
using ProcessStarterFunction = std::function<base::Result<std::shared_ptr<Process>>(
    const std::string& command, const std::vector<std::string>& args, const SpawnOptions& options)>;

// The implementation on this platform: programs run directly, never
// through a shell, with no standard input and with standard error (and
// standard output, unless it is the result) discarded.
class ExecModel : public IExec {
 public:
  explicit ExecModel(ProcessStarterFunction start = nullptr);

  base::Error ExecuteCommand(const std::string& command, const std::vector<std::string>& args) override;
  base::Result<std::shared_ptr<Process>> ExecuteCommandWithCmdReturned(const std::string& command,
                                                                       const std::vector<std::string>& args) override;
  base::Result<std::string> ExecuteCommandWithOutput(const std::string& command,
                                                     const std::vector<std::string>& args) override;
  base::Error LaunchApplication(const std::string& application, const std::vector<std::string>& args) override;

 private:
  ProcessStarterFunction start_;
};

}  // namespace utils

#endif  // ZEL_UTILS_EXEC_H_
