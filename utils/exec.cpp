/*
 * Runs programs and launches applications through one replaceable start function, so the same
 * methods serve real children and test doubles. The methods differ in what follows the start: wait
 * for the end, read the output and then wait, or hand the process back. A launch first asks
 * PlanLaunch, which looks at the file system, and waits only when the plan says so.
 */
#include "utils/exec.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace utils {

base::Result<LaunchPlan> PlanLaunch(const std::string& application, const std::vector<std::string>& args) {
  if (application.empty()) return base::Error("no application to launch");
  // A name without a slash goes only to the lookup: "notes.txt" is tried as a program even if such
  // a file lies in the current directory, while "./notes.txt" reaches stat below.
  if (application.find('/') == std::string::npos) {
    auto program = LookPath(application);
    if (!program.ok()) return program.error;
    return LaunchPlan{program.value, args, false};
  }
  struct stat st {};
  if (::stat(application.c_str(), &st) != 0) {
    return base::Error::Format("stat {}: {}", application, std::strerror(errno));
  }
  // Directories usually carry the execute bit too, meaning search permission, so access alone
  // would take a folder for a program.
  if (S_ISREG(st.st_mode) && ::access(application.c_str(), X_OK) == 0) {
    return LaunchPlan{application, args, false};
  }
  if (!args.empty()) {
    return base::Error::Format("cannot pass arguments to {}: it is not an executable program", application);
  }
  return LaunchPlan{"xdg-open", {application}, true};
}

ExecModel::ExecModel(ProcessStarterFunction start) : start_(std::move(start)) {
  // Calling an empty std::function throws, so the real StartProcess takes its place.
  if (!start_) start_ = [](const std::string& c, const std::vector<std::string>& a, const SpawnOptions& o) {
    return StartProcess(c, a, o);
  };
}

base::Error ExecModel::ExecuteCommand(const std::string& command, const std::vector<std::string>& args) {
  auto started = start_(command, args, {});
  if (!started.ok()) return started.error;
  return started.value->Wait();
}

base::Result<std::shared_ptr<Process>> ExecModel::ExecuteCommandWithCmdReturned(const std::string& command,
                                                                               const std::vector<std::string>& args) {
  auto started = start_(command, args, {});
  // The caller gets a handle even after a failed start; the error stays in the result beside it.
  if (started.value == nullptr) started.value = Process::NotStarted(started.error);
  return started;
}

base::Result<std::string> ExecModel::ExecuteCommandWithOutput(const std::string& command,
                                                              const std::vector<std::string>& args) {
  SpawnOptions options;
  options.capture_stdout = true;
  auto started = start_(command, args, options);
  if (!started.ok()) return started.error;
  // Read before waiting: a child blocked on a full pipe would never exit.
  std::string output = started.value->ReadAllStdout();
  base::Error ended = started.value->Wait();
  // A failed end discards the text already read.
  if (ended.failed()) return ended;
  return output;
}

base::Error ExecModel::LaunchApplication(const std::string& application, const std::vector<std::string>& args) {
  auto plan = PlanLaunch(application, args);
  if (!plan.ok()) return plan.error;
  SpawnOptions options;
  options.new_session = !plan.value.wait;
  auto started = start_(plan.value.program, plan.value.args, options);
  if (!started.ok()) return started.error;
  // Without the wait only a failure to start is reported, not how the application later ends.
  if (plan.value.wait) return started.value->Wait();
  return {};
}

}  // namespace utils
