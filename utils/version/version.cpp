/*
 * Reads version and identifier files below the installation and data folders, and finds firmware
 * images. The paths are built from config::Configs() on each call, so the configuration must be
 * installed first. AppVersionInfo and GuidInfo share ReadWholeFile and DecodeTextObject and return
 * errors, while the firmware methods return an empty text on failure. Callers reach the methods
 * through VersionUtils(), which hands out one shared helper guarded by a mutex.
 */
#include "utils/version/version.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "config/config.h"
#include "logger/logger.h"

namespace utils::version {

namespace {

// Lower-cases the first letter so that the text reads on after a prefix, as in "open <path>: no
// such file or directory".
std::string ErrnoText(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error::Format("open {}: {}", path, ErrnoText(errno));
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file is no read error: it sets a fail state on `text`, not on `in`, and comes back as
  // an empty text.
  if (in.bad()) return base::Error::Format("read {}: {}", path, ErrnoText(errno));
  return text.str();
}

// A JSON object whose members must all be texts ("null" reads as empty).
base::Result<std::map<std::string, std::string>> DecodeTextObject(const std::string& text,
                                                                  const std::string& path) {
  // With exceptions off, a syntax error yields a discarded value, which the next line turns into
  // an error.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Error::Format("{}: not valid JSON", path);
  std::map<std::string, std::string> members;
  if (doc.is_null()) return members;
  if (!doc.is_object()) return base::Error::Format("{}: not a JSON object", path);
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it.value().is_string()) {
      return base::Error::Format("{}: member \"{}\" is not a text", path, it.key());
    }
    members[it.key()] = it.value().get<std::string>();
  }
  return members;
}

std::string FirmwareFolder(std::int64_t product_id) {
  return config::JoinPath(
      {config::Configs().InstallDirPath(), "firmware", std::to_string(product_id)});
}

std::mutex g_mutex;
std::shared_ptr<IVersionUtils> g_utils;

}  // namespace

base::Result<std::map<std::string, std::string>> versionUtilsModel::AppVersionInfo() {
  std::string path = config::JoinPath({config::Configs().InstallDirPath(), "version.json"});
  auto text = ReadWholeFile(path);
  if (!text.ok()) return text.error;
  return DecodeTextObject(text.value, path);
}

base::Result<std::string> versionUtilsModel::GuidInfo() {
  std::string path = config::JoinPath({config::Configs().DataPath(), "guid.json"});
  auto text = ReadWholeFile(path);
  // Built from both parts, so a failed result still carries an empty value.
  if (!text.ok()) return base::Result<std::string>(std::string(), text.error);
  auto members = DecodeTextObject(text.value, path);
  if (!members.ok()) return base::Result<std::string>(std::string(), members.error);
  auto it = members.value.find("guid");
  return it == members.value.end() ? std::string() : it->second;
}

base::Error versionUtilsModel::SaveGuidInfo(const std::string& guid) {
  std::string path = config::JoinPath({config::Configs().DataPath(), "guid.json"});
  std::string content = nlohmann::json{{"guid", guid}}.dump();
  // The mode counts only when the file is created, and the umask can narrow it further; an
  // existing file keeps its mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Error::Format("open {}: {}", path, ErrnoText(errno));
  std::size_t written = 0;
  while (written < content.size()) {
    // write may take only part of the content, so the loop continues from `written` and retries
    // after a signal.
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is formed before the file is closed, because close may change errno.
      base::Error error = base::Error::Format("write {}: {}", path, ErrnoText(errno));
      ::close(fd);
      return error;
    }
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return base::Error::Format("close {}: {}", path, ErrnoText(errno));
  return {};
}

// Only a failed read is logged. Broken JSON, a missing member or one that is not a text gives an
// empty result silently. Other members may have any type, unlike in DecodeTextObject.
std::string versionUtilsModel::FirmwareVersion(std::int64_t product_id) {
  std::string path = config::JoinPath({FirmwareFolder(product_id), "version.json"});
  auto text = ReadWholeFile(path);
  if (!text.ok()) {
    logger::Log(logger::Level::kError, text.error.message() + "\r\n");
    return {};
  }
  nlohmann::json doc = nlohmann::json::parse(text.value, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  auto it = doc.find("firmware_version");
  if (it == doc.end()) return {};
  if (!it->is_string()) return {};
  return it->get<std::string>();
}

std::string versionUtilsModel::FirmwareFilePath(std::int64_t product_id) {
  namespace fs = std::filesystem;
  std::string folder = FirmwareFolder(product_id);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified; sorting makes the choice repeatable, with "firmware_a.hex"
  // before "firmware_b.bin".
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // Matches at position 0 only, so "afirmware" is passed over.
    if (name.rfind("firmware", 0) != 0) continue;
    fs::path full = fs::absolute(fs::path(folder) / name, ec);
    if (ec) return {};
    return config::CleanPath(full.string());
  }
  return {};
}

// Creates the default helper on first use if none is set. The returned reference does not share
// ownership, so it must not be used after SetVersionUtils has replaced the helper.
IVersionUtils& VersionUtils() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_utils) g_utils = std::make_shared<versionUtilsModel>();
  return *g_utils;
}

void SetVersionUtils(std::shared_ptr<IVersionUtils> utils) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_utils = std::move(utils);
}

void Initialize() { SetVersionUtils(std::make_shared<versionUtilsModel>()); }

}  // namespace utils::version
