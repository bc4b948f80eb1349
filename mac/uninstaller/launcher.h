// The uninstaller's program: it only starts the uninstall script that is
// installed beside it, "uninstall.sh", with /bin/sh and its own arguments,
// replacing itself so that the script's exit status is the program's. The
// script is the behaviour; the program makes sure it runs the script the
// installation put there and nothing another user could have swapped in.
#ifndef ZEL_MAC_UNINSTALLER_LAUNCHER_H_
#define ZEL_MAC_UNINSTALLER_LAUNCHER_H_

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace mac::uninstaller {

inline constexpr std::string_view kScriptName = "uninstall.sh";
inline constexpr const char* kShell = "/bin/sh";

enum class ScriptCheck {
  kSafe,
  kMissing,  // nothing at the path
  // A symbolic link, not a regular file, owned by neither root nor the
  // user, or writable by group or others; or its folder is not a real
  // folder owned by root or the user and closed to writes by others.
  kUnsafe,
};

// Checks the script at `path` for the user `uid`, without following a
// symbolic link at the path. The folder holding it is checked too: whoever
// may write there could replace the script between the check and its start.
ScriptCheck CheckScript(const std::string& path, uid_t uid);

// The message and exit status for a script that may not run; empty for a
// safe one.
std::string RefusalMessage(ScriptCheck check, const std::string& path);

// The script beside the executable at `executable`.
std::string ScriptBeside(const std::string& executable);

// The path of the running executable (/proc/self/exe); empty when unknown.
std::string OwnExecutable();

// The argument vector of the shell: "sh", the script, then the program's
// arguments after its name.
std::vector<std::string> ShellArguments(const std::string& script, int argc, const char* const* argv);

// Finds, checks and runs the script. Returns only when it could not: with
// the exit status, after writing the reason to standard error.
int Run(int argc, const char* const* argv);

}  // namespace mac::uninstaller

#endif  // ZEL_MAC_UNINSTALLER_LAUNCHER_H_
