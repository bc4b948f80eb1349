// Start at login on Linux desktops: an XDG autostart entry (a desktop entry
// in $XDG_CONFIG_HOME/autostart) that starts the installed service as an
// automatic launch. The launch agent's property list says the same for the
// platform this service was designed around; this entry makes it real here.
#ifndef ZEL_CONFIG_AUTOSTART_H_
#define ZEL_CONFIG_AUTOSTART_H_

#include <string>

#include "base/error.h"
#include "config/config.h"

namespace config {

inline constexpr const char* kAutostartEntryName = "zel3core.desktop";

// $XDG_CONFIG_HOME/autostart when that is an absolute path, else
// $HOME/.config/autostart; empty when neither can be found.
std::string AutostartFolder(const Getenv& getenv = ProcessGetenv);

// The desktop entry that starts `executable` with the option -auto.
std::string AutostartEntryText(const std::string& executable);

// Writes the entry into the folder (creating it) or removes it; a missing
// entry counts as removed. The entry is written atomically, 0644.
base::Error SetAutostartEntry(bool enabled, const std::string& folder, const std::string& executable);

// The path of the running executable, empty when it cannot be found.
std::string OwnExecutablePath();

// What starts the service at login: for an installed service
// (PREFIX/bin/zel3core) the installation's session script,
// PREFIX/libexec/zel3/zel3core-session, which the systemd user unit runs
// too and which keeps the service's data out of the prefix; otherwise the
// executable itself.
std::string StartAtLoginCommand(const std::string& executable);

}  // namespace config

#endif  // ZEL_CONFIG_AUTOSTART_H_
