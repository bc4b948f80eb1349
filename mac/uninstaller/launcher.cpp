/*
 * Derives the script's path from the running program's own, inspects the script and its folder,
 * and then hands the process over to the shell. Run drives these steps in that order, and a
 * failure at any of them ends it with a line on standard error and status 1.
 */
#include "mac/uninstaller/launcher.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace mac::uninstaller {

namespace {

bool OwnedByRootOrUser(const struct stat& st, uid_t uid) { return st.st_uid == 0 || st.st_uid == uid; }

// The owner's write bit does not count: 0755 passes, while 0775 and 0757 do not.
bool WritableByOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Gives "/a" for "/a/b", "/" for "/b", and "." for a bare "b", which lies in the working
// directory.
std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

ScriptCheck CheckScript(const std::string& path, uid_t uid) {
  struct stat st {};
  // Only ENOENT means missing. After any other failure nothing is known about the script, so it is
  // refused.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? ScriptCheck::kMissing : ScriptCheck::kUnsafe;
  if (!S_ISREG(st.st_mode) || !OwnedByRootOrUser(st, uid) || WritableByOthers(st)) return ScriptCheck::kUnsafe;

  struct stat folder {};
  if (::lstat(FolderOf(path).c_str(), &folder) != 0) return ScriptCheck::kUnsafe;
  if (!S_ISDIR(folder.st_mode) || !OwnedByRootOrUser(folder, uid) || WritableByOthers(folder)) {
    return ScriptCheck::kUnsafe;
  }
  return ScriptCheck::kSafe;
}

std::string RefusalMessage(ScriptCheck check, const std::string& path) {
  switch (check) {
    case ScriptCheck::kSafe:
      return {};
    case ScriptCheck::kMissing:
      return "Uninstall script not found: " + path;
    case ScriptCheck::kUnsafe:
      return "Refusing to run uninstall script with unsafe permissions: " + path;
  }
  return {};
}

std::string ScriptBeside(const std::string& executable) {
  return FolderOf(executable) + "/" + std::string(kScriptName);
}

std::string OwnExecutable() {
  char buffer[PATH_MAX];
  // readlink adds no terminating null, so the string below is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::vector<std::string> ShellArguments(const std::string& script, int argc, const char* const* argv) {
  // The shell gets the script as a file to read, so the script needs no execute permission.
  std::vector<std::string> arguments = {"sh", script};
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

int Run(int argc, const char* const* argv) {
  const std::string executable = OwnExecutable();
  if (executable.empty()) {
    std::fprintf(stderr, "Cannot find the uninstaller's own folder: %s\n", std::strerror(errno));
    return 1;
  }
  const std::string script = ScriptBeside(executable);
  const ScriptCheck check = CheckScript(script, ::getuid());
  if (check != ScriptCheck::kSafe) {
    std::fprintf(stderr, "%s\n", RefusalMessage(check, script).c_str());
    return 1;
  }

  std::vector<std::string> arguments = ShellArguments(script, argc, argv);
  std::vector<char*> pointers;
  pointers.reserve(arguments.size() + 1);
  // The pointers refer to the strings' own buffers, so arguments must stay alive and unchanged
  // until execv, which also needs the null entry at the end.
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  ::execv(kShell, pointers.data());
  std::fprintf(stderr, "Cannot run %s: %s\n", kShell, std::strerror(errno));
  return 1;
}

}  // namespace mac::uninstaller
