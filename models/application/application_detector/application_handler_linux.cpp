/*
 * Finds an application's display name and makes its PNG icon from the path alone. IsBundle picks
 * the route: bundles are answered from Info.plist and the Resources folder, other programs from
 * their desktop entry. CreateApplicationIcon checks the target name before either icon route
 * starts, and both routes build their target from that name without checking it again.
 * InitializeModule joins the handler to the default store and installs the resulting detector.
 */
#include "models/application/application_detector/application_handler_linux.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "config/config.h"
#include "logger/logger.h"
#include "models/application/application_detector/icon_converter.h"
#include "utils/panic.h"

namespace models::application::application_detector {

namespace fs = std::filesystem;

namespace {

// Information property lists are a few kilobytes; this bounds what a
// hostile bundle can make the service read.
constexpr std::size_t kMaxInfoPlistBytes = 1u << 20;

// Returns the list's text, or an error when the file is absent, too large, unreadable or in the
// binary format.
base::Result<std::string> ReadInfoPlist(const std::string& bundle) {
  const std::string path = bundle + "/Contents/Info.plist";
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return base::Error::Format("open {}: no such file", path);
  // On failure file_size sets ec and returns the largest possible value, so either half of the
  // test stops the read.
  if (fs::file_size(path, ec) > kMaxInfoPlistBytes || ec) {
    return base::Error::Format("{} is larger than {} bytes", path, kMaxInfoPlistBytes);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error::Format("open {}: cannot be read", path);
  // One byte more than the limit is asked for, so a file that grew after the size check shows up
  // as too large instead of being cut off unnoticed.
  std::string text(kMaxInfoPlistBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Reaching the end of a shorter file sets the stream's fail state, so the number of bytes read
  // comes from gcount() and not from the stream's state.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxInfoPlistBytes) return base::Error::Format("{} is larger than {} bytes", path, kMaxInfoPlistBytes);
  if (text.rfind("bplist", 0) == 0) {
    return base::Error::Format("{} is a binary property list; only XML property lists are read", path);
  }
  return text;
}

// Drops spaces only, so "My App" becomes "MyApp" while tabs and other white space stay.
std::string WithoutBlanks(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c != ' ') out += c;
  }
  return out;
}

// The name is appended to a folder path, so it must not be able to change the folder. A NUL is
// refused because the system calls would end the path there and open another name than the one
// checked.
base::Error CheckPlainName(const std::string& name, std::string_view what) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return base::Error::Format("the {} \"{}\" is not a plain file name", what, name);
  }
  return {};
}

// The character of a reference's body ("amp", "#38", "#x26"); 0 when it
// is not one this decodes.
char32_t ReferenceValue(std::string_view body) {
  if (body == "amp") return U'&';
  if (body == "lt") return U'<';
  if (body == "gt") return U'>';
  if (body == "quot") return U'"';
  if (body == "apos") return U'\'';
  if (body.size() < 2 || body[0] != '#') return 0;
  const bool hex = body[1] == 'x' || body[1] == 'X';
  std::string_view digits = body.substr(hex ? 2 : 1);
  // Eight digits at most keep the sum within 32 bits: the largest values are 0xFFFFFFFF and
  // 99999999, so v cannot wrap round into the valid range.
  if (digits.empty() || digits.size() > 8) return 0;
  char32_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return 0;
    }
    v = v * (hex ? 16 : 10) + static_cast<char32_t>(d);
  }
  // Surrogates and values past U+10FFFF are not characters and have no UTF-8 form. Zero is already
  // the answer for "not decoded".
  if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  return v;
}

}  // namespace

// Goes through the text once and does not scan a replacement again, so "&amp;lt;" becomes "&lt;"
// and not "<".
std::string DecodeXmlReferences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      const std::size_t semi = text.find(';', i + 1);
      // The longest reference accepted is "&#x" with eight digits and ";", where the distance is
      // 11. The limit drops no valid reference and keeps a stray "&" from being paired with a
      // distant ";".
      if (semi != std::string_view::npos && semi - i <= 12) {
        if (char32_t c = ReferenceValue(text.substr(i + 1, semi - i - 1)); c != 0) {
          utf8proc_uint8_t bytes[4];
          out.append(reinterpret_cast<const char*>(bytes),
                     static_cast<std::size_t>(utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), bytes)));
          // The loop's ++i then steps past the ";".
          i = semi;
          continue;
        }
      }
    }
    out += text[i];
  }
  return out;
}

// The key goes into the expression unescaped, so it must hold no special characters; the keys used
// here are plain letters. The value is written only on a match, and an empty string element counts
// as one.
bool FindPlistString(const std::string& text, std::string_view key, std::string& value) {
  // A key part, any run of blanks, then the tail; "." stops at a line end,
  // so the value is the rest of the line up to its last "</string".
  const RE2 expression(fmt::format("<key>{}</key>[\\s\n\t]*<string>(.*)</string", key));
  std::string captured;
  if (!RE2::PartialMatch(text, expression, &captured)) return false;
  value = DecodeXmlReferences(captured);
  return true;
}

bool IsBundle(const std::string& appPath) {
  // The length test comes first because size() - 4 would wrap on a shorter path and make compare
  // throw. The suffix alone is enough, so a missing "X.app" fails later in ReadInfoPlist and is
  // not looked up as a desktop entry.
  if (appPath.size() >= 4 && appPath.compare(appPath.size() - 4, 4, ".app") == 0) return true;
  std::error_code ec;
  return fs::exists(appPath + "/Contents/Info.plist", ec);
}

LinuxApplicationHandler::LinuxApplicationHandler(std::function<std::string()> iconsDirectory, XdgFolders folders)
    : iconsDirectory_(std::move(iconsDirectory)), folders_(std::move(folders)) {}

void LinuxApplicationHandler::Start() {
  // Nothing to start: the front-end client reports the application in front.
  utils::CallWithPanicProtection([] {}, "application handler start (linux)", false);
}

base::Result<std::string> LinuxApplicationHandler::GetApplicationName(const std::string& defaultAppName,
                                                                      const std::string& appPath) {
  if (!IsBundle(appPath)) {
    auto entry = FindDesktopEntryFor(appPath, folders_);
    if (!entry || entry->name.empty()) {
      // Value and error are returned together, so a caller that reads only the value, as the
      // window title does, still has a name to show.
      return base::Result<std::string>(defaultAppName,
                                       base::Error::Format("no desktop entry names {}", appPath));
    }
    return entry->name;
  }
  auto text = ReadInfoPlist(appPath);
  if (text.error.failed()) {
    logger::Info("{}\r\n", text.error.message());
    return base::Result<std::string>(defaultAppName, text.error);
  }
  std::string name;
  if (FindPlistString(text.value, "CFBundleDisplayName", name)) return name;
  if (FindPlistString(text.value, "CFBundleName", name)) return name;
  // The list was readable but holds neither key, so the default name is returned without an error.
  return defaultAppName;
}

base::Result<std::string> LinuxApplicationHandler::CreateApplicationIcon(const std::string& appName,
                                                                         const std::string& appPath) {
  // Blanks are removed before the check, since removal can create a refused name: " . . " turns
  // into "..".
  const std::string targetName = WithoutBlanks(appName);
  if (auto err = CheckPlainName(targetName, "icon name"); err.failed()) return err;
  return IsBundle(appPath) ? BundleIcon(appName, appPath) : DesktopIcon(appName, appPath);
}

base::Result<std::string> LinuxApplicationHandler::BundleIcon(const std::string& appName,
                                                              const std::string& appPath) {
  auto text = ReadInfoPlist(appPath);
  if (text.error.failed()) {
    logger::Warn("{}\r\n", text.error.message());
    return text.error;
  }
  std::string iconFile;
  if (FindPlistString(text.value, "CFBundleIconFile", iconFile)) {
    if (auto err = CheckPlainName(iconFile, "icon file"); err.failed()) return err;
  } else {
    iconFile = WithoutBlanks(appName);
  }
  // Added after the name check, because ".." with the extension would become "...icns" and pass as
  // a plain name.
  if (iconFile.find(".icns") == std::string::npos) iconFile += ".icns";

  const std::string resources = appPath + "/Contents/Resources/";
  const std::string source = resources + iconFile;
  std::error_code ec1, ec2;
  // A plain name can still be a link that leads elsewhere, so both paths are resolved before they
  // are compared.
  const fs::path realResources = fs::canonical(resources, ec1);
  const fs::path realSource = fs::canonical(source, ec2);
  if (ec1 || ec2) return base::Error::Format("open {}: no such file", source);
  // For a source in the folder this is just its file name; for one outside it the relative path
  // starts with "..".
  const fs::path inside = realSource.lexically_relative(realResources);
  if (inside.empty() || *inside.begin() == ".." || inside.is_absolute()) {
    return base::Error::Format("{} lies outside the bundle's Resources folder", source);
  }
  const std::string target = iconsDirectory_() + WithoutBlanks(appName) + ".png";
  // The resolved path is converted, which is the one compared above, and the target is returned
  // beside any conversion error.
  return base::Result<std::string>(target, ConvertIconFile(realSource.string(), target));
}

base::Result<std::string> LinuxApplicationHandler::DesktopIcon(const std::string& appName,
                                                               const std::string& appPath) {
  auto entry = FindDesktopEntryFor(appPath, folders_);
  if (!entry) return base::Error::Format("no desktop entry names {}", appPath);
  const std::string source = FindPngIcon(entry->icon, folders_);
  if (source.empty()) {
    return base::Error::Format("the desktop entry of {} has no PNG icon (Icon={})", appPath, entry->icon);
  }
  // The folder and the name are joined as plain text, so the folder must bring its own trailing
  // "/".
  const std::string target = iconsDirectory_() + WithoutBlanks(appName) + ".png";
  return base::Result<std::string>(target, ConvertIconFile(source, target));
}

void InitializeModule(GameHooks hooks) {
  // The icons folder is asked for again at each icon, while the XDG folders are read from the
  // environment once, here.
  auto handler = std::make_shared<LinuxApplicationHandler>(
      [] { return config::Configs().ApplicationIconsDirectory(); }, XdgFolders::FromEnvironment());
  SetDetector(std::make_shared<ApplicationDetector>(std::move(handler), DefaultStore(), std::move(hooks),
                                                    models::device::DJExecutor()));
}

}  // namespace models::application::application_detector
