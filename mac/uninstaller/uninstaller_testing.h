// Helpers for the uninstaller's tests: temporary folders, files with a
// mode, the built programs, and running a program with extra environment
// variables, its output collected.
#ifndef ZEL_MAC_UNINSTALLER_UNINSTALLER_TESTING_H_
#define ZEL_MAC_UNINSTALLER_UNINSTALLER_TESTING_H_

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace mac::uninstaller::testing {

namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "zel-uninstall-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fs::path();
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void WriteFile(const fs::path& path, const std::string& text, mode_t mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// True when something (a dangling link included) is at the path.
inline bool Exists(const fs::path& path) {
  std::error_code ignored;
  return fs::symlink_status(path, ignored).type() != fs::file_type::not_found;
}

// The build tree (ZEL_BINARY_DIR, else the parent of the tests folder).
inline fs::path BuildTree() {
  if (const char* dir = std::getenv("ZEL_BINARY_DIR")) return dir;
  std::error_code ignored;
  return fs::read_symlink("/proc/self/exe", ignored).parent_path().parent_path();
}

inline fs::path BuiltProgram(const std::string& name) { return BuildTree() / "bin" / name; }

struct Outcome {
  int status = -1;  // exit status; -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Starts the program with standard input from /dev/null and the two output
// streams into files; the environment is this process's with `env` laid
// over it. Returns the process id (0 when it could not start).
inline pid_t Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const fs::path& out, const fs::path& err) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::size_t eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : env) merged[key] = value;
  std::vector<std::string> entries;
  for (const auto& [key, value] : merged) entries.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> arg_pointers;
  for (std::string& arg : args) arg_pointers.push_back(arg.data());
  arg_pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child = 0;
  if (posix_spawn(&child, args[0].c_str(), &actions, nullptr, arg_pointers.data(), envp.data()) != 0) child = 0;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

// The exit status of a started process (-1 unless it exited normally).
inline int Wait(pid_t child) {
  int status = 0;
  if (child <= 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

inline Outcome Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
  TempFolder streams;
  const fs::path out = streams.path() / "out";
  const fs::path err = streams.path() / "err";
  Outcome outcome;
  outcome.status = Wait(Start(argv, env, out, err));
  outcome.out = ReadFile(out);
  outcome.err = ReadFile(err);
  return outcome;
}

}  // namespace mac::uninstaller::testing

#endif  // ZEL_MAC_UNINSTALLER_UNINSTALLER_TESTING_H_
