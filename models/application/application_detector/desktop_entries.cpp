/*
 * Finds a display entry and a PNG icon for a program that is known by its path. The environment
 * gives an ordered list of folders; FindDesktopEntryFor reads the entries in them, parses each and
 * compares the program it names with the path, and FindPngIcon then turns an entry's icon value
 * into a file. Folder order is precedence throughout: the first match ends a search. Unreadable
 * files and missing folders are passed over without an error.
 */
#include "models/application/application_detector/desktop_entries.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace models::application::application_detector {

namespace fs = std::filesystem;

namespace {

// Keeps absolute parts only, so "bin:/usr/bin::/bin" gives /usr/bin and /bin. An unset variable
// gives an empty list, which FromEnvironment uses to choose its defaults.
std::vector<std::string> SplitColons(const char* value) {
  std::vector<std::string> out;
  if (value == nullptr) return out;
  std::string_view rest(value);
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view part = rest.substr(0, colon);
    if (!part.empty() && part.front() == '/') out.emplace_back(part);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

// The carriage return is dropped at the end only, which lets files with CRLF line ends parse. The
// result points into the caller's text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool IsRegularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Both sides with their links followed; equal texts when either cannot be.
bool SameFile(const fs::path& a, const fs::path& b) {
  // canonical fails for a path that does not exist; the fallback then compares spellings, so
  // "/a/./b" still equals "/a/b".
  std::error_code ea, eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  if (ea || eb) return a.lexically_normal() == b.lexically_normal();
  return ca == cb;
}

bool Names(const std::string& word, const std::string& path, const XdgFolders& folders) {
  if (word.empty()) return false;
  if (word.front() == '/') return SameFile(word, path);
  // A relative path with a folder has no known base here, so it matches nothing.
  if (word.find('/') != std::string::npos) return false;
  for (const std::string& dir : folders.searchPath) {
    const fs::path candidate = fs::path(dir) / word;
    // The first hit decides, as when a shell runs the word: with "tool" in both /usr/local/bin and
    // /usr/bin, in that order, the second is not matched unless both lead to the same file.
    if (IsRegularFile(candidate)) return SameFile(candidate, path);
  }
  return false;
}

std::optional<std::string> ReadSmallFile(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  const auto size = fs::file_size(p, ec);
  if (ec || size > kMaxDesktopEntryBytes) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the limit is requested, so a file that grew after its size was read is
  // noticed and refused, not cut short.
  std::string text(kMaxDesktopEntryBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxDesktopEntryBytes) return std::nullopt;
  return text;
}

// Keeps a theme icon name a single path component, so joining it to an icon folder cannot lead
// elsewhere.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

XdgFolders XdgFolders::FromEnvironment() {
  XdgFolders f;
  // A relative or empty XDG_DATA_HOME counts as unset, and HOME is tried in its place.
  if (const char* home = std::getenv("XDG_DATA_HOME"); home != nullptr && home[0] == '/') {
    f.dataDirs.emplace_back(home);
  } else if (const char* user = std::getenv("HOME"); user != nullptr && user[0] == '/') {
    f.dataDirs.push_back(std::string(user) + "/.local/share");
  }
  std::vector<std::string> dirs = SplitColons(std::getenv("XDG_DATA_DIRS"));
  if (dirs.empty()) dirs = {"/usr/local/share", "/usr/share"};
  f.dataDirs.insert(f.dataDirs.end(), dirs.begin(), dirs.end());
  f.searchPath = SplitColons(std::getenv("PATH"));
  return f;
}

DesktopEntry ParseDesktopEntry(std::string_view text) {
  DesktopEntry e;
  bool inGroup = false;
  bool haveName = false, haveTryExec = false, haveExec = false, haveIcon = false;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = Trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other header closes the group, so a Name or Exec under an action group is not taken
      // for the program's own.
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inGroup) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, eq));
    // The split is at the first equals sign, so "Exec=env A=1 tool" keeps "env A=1 tool". The
    // flags below record that a key was seen, so an empty first value still wins over a later one.
    const std::string value(Trim(line.substr(eq + 1)));
    // The first of a key counts; localised keys ("Name[de]") are other keys.
    if (key == "Name" && !haveName) {
      e.name = value;
      haveName = true;
    } else if (key == "TryExec" && !haveTryExec) {
      e.tryExec = value;
      haveTryExec = true;
    } else if (key == "Exec" && !haveExec) {
      e.exec = value;
      haveExec = true;
    } else if (key == "Icon" && !haveIcon) {
      e.icon = value;
      haveIcon = true;
    }
  }
  return e;
}

// Backslashes are handled inside quotes only: "/opt/My App/run" in quotes gives the whole path,
// and a backslash there yields the character after it. Unquoted text ends at the first space or
// tab.
std::string FirstExecWord(std::string_view exec) {
  exec = Trim(exec);
  std::string word;
  if (!exec.empty() && exec.front() == '"') {
    for (std::size_t i = 1; i < exec.size(); ++i) {
      if (exec[i] == '\\' && i + 1 < exec.size()) {
        word += exec[++i];
      } else if (exec[i] == '"') {
        return word;
      } else {
        word += exec[i];
      }
    }
    return {};  // an unterminated quote names nothing
  }
  const std::size_t end = exec.find_first_of(" \t");
  return std::string(exec.substr(0, end));
}

std::optional<DesktopEntry> FindDesktopEntryFor(const std::string& path, const XdgFolders& folders) {
  for (const std::string& dir : folders.dataDirs) {
    const fs::path apps = fs::path(dir) / "applications";
    std::error_code ec;
    std::vector<fs::path> files;
    // A missing folder sets the error code at once, so the loop body does not run and the next
    // data folder is tried.
    for (fs::directory_iterator it(apps, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".desktop") files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());  // the same answer on every run
    for (const fs::path& file : files) {
      auto text = ReadSmallFile(file);
      if (!text) continue;
      DesktopEntry e = ParseDesktopEntry(*text);
      // Exec is consulted only when TryExec is empty; a TryExec naming another program rules the
      // entry out even if its Exec would match.
      const std::string word = !e.tryExec.empty() ? e.tryExec : FirstExecWord(e.exec);
      if (Names(word, path, folders)) return e;
    }
  }
  return std::nullopt;
}

std::string FindPngIcon(const std::string& icon, const XdgFolders& folders) {
  if (icon.empty() || icon.find('\0') != std::string::npos) return {};
  if (icon.front() == '/') {
    // An absolute value is final: when it does not qualify, the theme folders are not searched.
    if (icon.size() > 4 && icon.compare(icon.size() - 4, 4, ".png") == 0 && IsRegularFile(icon)) return icon;
    return {};
  }
  if (!IsPlainName(icon)) return {};
  static const char* const kSizes[] = {"512x512", "256x256", "192x192", "128x128", "96x96", "64x64", "48x48"};
  // Folders are the outer loop, so a 48x48 icon in an earlier data folder wins over a 512x512 one
  // in a later folder.
  for (const std::string& dir : folders.dataDirs) {
    for (const char* size : kSizes) {
      const fs::path p = fs::path(dir) / "icons" / "hicolor" / size / "apps" / (icon + ".png");
      if (IsRegularFile(p)) return p.string();
    }
  }
  const fs::path pixmap = fs::path(folders.pixmaps) / (icon + ".png");
  if (IsRegularFile(pixmap)) return pixmap.string();
  return {};
}

}  // namespace models::application::application_detector
