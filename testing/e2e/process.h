// The one way end-to-end tests start the project's executables: a child
// process with a clean environment, its standard streams in files of a
// folder, and a bounded wait for its end.
//
// Thread-safety: a Process belongs to the test thread that made it.
#ifndef ZEL_TESTING_E2E_PROCESS_H_
#define ZEL_TESTING_E2E_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing::e2e {

// How long a process that is expected to end may take: a bound on a hang,
// not a speed test. Sanitizer builds under a full parallel test run start
// several times slower than a release build alone.
inline constexpr std::chrono::milliseconds kEndsWithin{30000};

// An executable of the build's bin folder: ZEL_BINARY_DIR/bin/NAME when the
// variable is set (CTest sets it), else beside the tests folder the running
// test executable lives in.
std::string Tool(const std::string& name);

// The repository's folder (for packaging/ and test data).
std::filesystem::path SourceFolder();

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& content);

// The variables the service and the device library read: taken out of the
// inherited environment, so that only what a test gives counts.
const std::vector<std::string>& ServiceVariables();

struct Launch {
  std::string binary;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // over the cleaned inherited environment
  // The working folder; standard output and error go to NAME.out and
  // NAME.err in it.
  std::filesystem::path folder;
  std::string name = "run";
  // Standard input: the file (opened read-write, so that a named pipe opens
  // at once), or, when input_fd is not negative, that descriptor.
  std::string input = "/dev/null";
  int input_fd = -1;
};

class Process {
 public:
  explicit Process(Launch launch);
  ~Process();  // kills the process if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit status, or nothing when the process still runs after `timeout`
  // (-signal when a signal ended it; -1000 when it never started).
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Signal(int sig);
  // Signals it and waits for its end: the status, or nothing when it did not
  // end in time (then it is killed).
  std::optional<int> Stop(int sig, std::chrono::milliseconds timeout = kEndsWithin);
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }
  const std::filesystem::path& out_path() const { return out_; }
  const std::filesystem::path& err_path() const { return err_; }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs the launch to its end (bounded by kEndsWithin, then killed): its
// status (-1 when it had to be killed) and output.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};
Outcome Run(Launch launch);

}  // namespace testing::e2e

#endif  // ZEL_TESTING_E2E_PROCESS_H_
