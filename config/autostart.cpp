/*
 * Turns start at login on or off by writing or deleting one desktop entry. AutostartFolder finds
 * the folder and StartAtLoginCommand the program to start; SetAutostartEntry takes such a pair,
 * builds the text with the program quoted and writes it atomically. A path that cannot be found is
 * passed along as an empty string, which SetAutostartEntry turns into an error where it needs that
 * path.
 */
#include "config/autostart.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "utils/ioutils.h"

namespace config {

namespace {

// Quoted for the Exec key: inside double quotes, '"', '`', '$' and '\' are
// escaped with a backslash; '%' starts a field code, so it is doubled.
std::string QuoteExecArgument(const std::string& argument) {
  // Two passes, one for each level of escaping: /a$b becomes "/a\$b" in the first and "/a\\$b" in
  // the second. A single backslash in the path therefore ends up as four.
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '%') {
      quoted += "%%";
    } else if (c == '\n' || c == '\r') {
      // A line break would end the key; an executable path never holds one.
      quoted += ' ';
    } else {
      quoted += c;
    }
  }
  // The key's value is itself a string value, where a backslash escapes:
  // every backslash of the quoted argument is doubled once more.
  std::string value;
  for (char c : quoted + "\"") {
    value += c;
    if (c == '\\') value += '\\';
  }
  return value;
}

// Creates each prefix of the path in turn, parents first: /home/u/.config tries /home, then
// /home/u, then the whole path.
base::Error MakeFolders(const std::string& folder) {
  std::string path;
  std::size_t start = 0;
  while (start <= folder.size()) {
    std::size_t end = folder.find('/', start);
    if (end == std::string::npos) end = folder.size();
    path = folder.substr(0, end);
    start = end + 1;
    // The leading slash of an absolute path gives an empty first prefix, which mkdir would reject.
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Error::Format("mkdir {}: {}", path, std::strerror(errno));
    }
  }
  return {};
}

}  // namespace

std::string AutostartFolder(const Getenv& getenv) {
  std::string xdg = getenv("XDG_CONFIG_HOME");
  // The base directory specification ignores relative values.
  if (!xdg.empty() && xdg[0] == '/') return JoinPath({xdg, "autostart"});
  std::string home = getenv("HOME");
  if (!home.empty() && home[0] == '/') return JoinPath({home, ".config", "autostart"});
  return {};
}

std::string AutostartEntryText(const std::string& executable) {
  // The option stands outside the quotes so that it is passed as an argument of its own and not as
  // part of the program's path.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=zel3core\n"
         "Comment=Configures and drives gaming peripherals\n"
         "Exec=" + QuoteExecArgument(executable) + " -auto\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

base::Error SetAutostartEntry(bool enabled, const std::string& folder, const std::string& executable) {
  if (folder.empty()) return base::Error("no folder for autostart entries: neither XDG_CONFIG_HOME nor HOME is set");
  const std::string path = JoinPath({folder, kAutostartEntryName});
  // Handled before the executable is checked, so the entry can be removed even when the executable
  // is unknown.
  if (!enabled) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Error::Format("remove {}: {}", path, std::strerror(errno));
    }
    return {};
  }
  if (executable.empty()) return base::Error("the service's executable could not be found");
  if (base::Error error = MakeFolders(folder); error.failed()) return error;
  return utils::WriteFileAtomically(path, AutostartEntryText(executable), 0644u);
}

std::string StartAtLoginCommand(const std::string& executable) {
  constexpr std::string_view kInstalled = "/bin/zel3core";
  if (executable.size() <= kInstalled.size() ||
      executable.compare(executable.size() - kInstalled.size(), kInstalled.size(), kInstalled) != 0) {
    return executable;
  }
  // Swaps the matched ending for the script's path: /opt/zel/bin/zel3core gives
  // /opt/zel/libexec/zel3/zel3core-session.
  const std::string session =
      executable.substr(0, executable.size() - kInstalled.size()) + "/libexec/zel3/zel3core-session";
  struct stat st {};
  // The file type is checked as well, because for a directory X_OK only means that it may be
  // searched.
  if (::stat(session.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(session.c_str(), X_OK) != 0) {
    return executable;
  }
  return session;
}

std::string OwnExecutablePath() {
  char buffer[PATH_MAX];
  // readlink does not add a terminating null, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace config
