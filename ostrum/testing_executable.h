// Runs the real `ostrum` executable for end-to-end tests: `ostrum -e PROGRAM`
// with no input, its exit status and both output streams collected.
#ifndef ZEL_OSTRUM_TESTING_EXECUTABLE_H_
#define ZEL_OSTRUM_TESTING_EXECUTABLE_H_

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace ostrum::testing {

struct Outcome {
  int status = -1;  // exit status; -1 when the process did not exit normally
  std::string out;
  std::string err;
};

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string OstrumBinary() {
  const char* dir = std::getenv("ZEL_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/bin/ostrum";
}

inline Outcome RunOstrum(const std::string& program) {
  // The process id keeps test processes apart and the atomic counter keeps runs within one process
  // apart, so concurrent runs never share output files: process 812 uses /tmp/ostrum-e2e-812-0,
  // then -1.
  static std::atomic<int> runs{0};
  std::string stem = "/tmp/ostrum-e2e-" + std::to_string(getpid()) + "-" + std::to_string(runs++);
  std::string out_path = stem + ".out";
  std::string err_path = stem + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Output goes to files rather than pipes, so a child that prints a great deal cannot block on a
  // full pipe while this side sits in waitpid.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string binary = OstrumBinary();
  std::string flag = "-e";
  // argv holds raw pointers into binary, flag and program, so those strings must stay alive and
  // unchanged until posix_spawn returns.
  char* argv[] = {binary.data(), flag.data(), const_cast<char*>(program.c_str()), nullptr};
  Outcome outcome;
  pid_t child = 0;
  if (posix_spawn(&child, binary.c_str(), &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    // A failed spawn, a failed wait or death by a signal leaves status at -1, which no normal exit
    // gives, since WEXITSTATUS yields 0 to 255.
    if (waitpid(child, &status, 0) == child && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  // Read only after the wait, when the child has written all it will. A file that was never
  // created reads as empty text.
  outcome.out = ReadWhole(out_path);
  outcome.err = ReadWhole(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return outcome;
}

}  // namespace ostrum::testing

#endif  // ZEL_OSTRUM_TESTING_EXECUTABLE_H_
