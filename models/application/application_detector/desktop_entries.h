// Names and icons of programs that are not application bundles, from the
// desktop entries of the XDG data folders (applications/*.desktop). Only
// the "[Desktop Entry]" group is read; no Exec= line is ever run. Entries
// over 64 KiB are skipped.
#ifndef ZEL_MODELS_APPLICATION_APPLICATION_DETECTOR_DESKTOP_ENTRIES_H_
#define ZEL_MODELS_APPLICATION_APPLICATION_DETECTOR_DESKTOP_ENTRIES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace models::application::application_detector {

inline constexpr std::size_t kMaxDesktopEntryBytes = 64u << 10;

struct DesktopEntry {
  std::string name;     // Name=
  std::string tryExec;  // TryExec=
  std::string exec;     // Exec=
  std::string icon;     // Icon=
};

// Where entries and icons are looked for.
struct XdgFolders {
  // $XDG_DATA_HOME first, then each of $XDG_DATA_DIRS.
  std::vector<std::string> dataDirs;
  std::string pixmaps = "/usr/share/pixmaps";
  // $PATH, for programs named without a folder.
  std::vector<std::string> searchPath;

  // From the environment, with the XDG defaults.
  static XdgFolders FromEnvironment();
};

DesktopEntry ParseDesktopEntry(std::string_view text);

// The first word of an Exec= line, with its quotes removed.
std::string FirstExecWord(std::string_view exec);

// The first entry whose TryExec=, or else first Exec= word, names the
// program at `path` (a bare word is looked up in the search path; links
// are followed on both sides). None when no entry does.
std::optional<DesktopEntry> FindDesktopEntryFor(const std::string& path, const XdgFolders& folders);

// The PNG file of an Icon= value: an absolute path to a ".png" file, or a
// theme name found in the hicolor theme at 48x48 or larger (the largest
// first), then in the pixmaps folder. Empty when there is none.
std::string FindPngIcon(const std::string& icon, const XdgFolders& folders);

}  // namespace models::application::application_detector

#endif  // ZEL_MODELS_APPLICATION_APPLICATION_DETECTOR_DESKTOP_ENTRIES_H_
