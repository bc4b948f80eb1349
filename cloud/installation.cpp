/*
 * Talks to the cloud about this installation: it asks whether a newer app version exists and
 * reports the installed app, its devices and the operating system. A report is gathered from the
 * key-value store, the current user's devices and the version model, turned into JSON and posted;
 * an update check goes the other way, decoding the answer into a struct. Both take their URL from
 * GetEnvironmentModel and send through CloudInstance. The version model sits in a slot shared by
 * all callers and guarded by version_mutex, so tests can swap it.
 */
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "cloud/cloud.h"
#include "db/device.h"
#include "db/keyvalue_datastore/keyvalue_datastore.h"
#include "utils/services.h"

namespace cloud {

namespace {

// Where this platform states its name and version.
constexpr const char* kOsReleasePath = "/etc/os-release";

class linuxVersionModel : public IVersionModel {
 public:
  // Reads the file anew on each call. NAME="Foo" and VERSION_ID="12" give "Foo 12"; an absent key
  // adds an empty text, while only a failed read is an error.
  base::Result<std::string> GetOSVersion() override {
    auto text = utils::IOUtils->ReadFile(kOsReleasePath);
    if (text.error.failed()) return base::Result<std::string>(std::string(), text.error);
    auto values = extractOsRelease(std::string(text.value.begin(), text.value.end()));
    return values["NAME"] + " " + values["VERSION_ID"];
  }
};

std::mutex version_mutex;
// Hands out a reference to the shared pointer itself, so callers must hold version_mutex while
// they read or swap it. The platform model is created on the first call.
std::shared_ptr<IVersionModel>& VersionSlot() {
  static std::shared_ptr<IVersionModel> instance = SetVersionModelForPlatform();
  return instance;
}

// A member of the expected type, or an error naming it.
template <typename T>
base::Error Member(const Json& j, const char* key, T& into) {
  auto it = j.find(key);
  // A missing or null member counts as success and leaves the target's earlier value in place.
  if (it == j.end() || it->is_null()) return {};
  try {
    into = it->template get<T>();
  } catch (const nlohmann::json::exception&) {
    return base::Error::Format("cannot decode \"{}\" of the answer", key);
  }
  return {};
}

}  // namespace

Json ToJson(const InstallationInfo& info) {
  // Starts as an array so that a user without devices is reported as [] and not as null.
  Json devices = Json::array();
  for (const DeviceInfo& d : info.Devices) devices.push_back(Json{{"device", d.Device}, {"firmware", d.Firmware}});
  return Json{{"client_id", info.GUID},
              {"version", info.AppVersion},
              {"timestamp", info.Timestamp},
              {"devices", devices},
              {"os", info.Platform}};
}

base::Result<std::map<std::string, std::string>> extractVersionMap(const std::string& output) {
  std::map<std::string, std::string> values;
  // The key is the word right before the first colon and the value is the rest of that line, so
  // "Time: 10:15" gives Time the value "10:15". A repeated key keeps its last value.
  static const std::regex pattern(R"((\w+)\s*:\s*(.*))");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), pattern); it != std::sregex_iterator(); ++it) {
    values[(*it)[1].str()] = (*it)[2].str();
  }
  return values;
}

std::map<std::string, std::string> extractOsRelease(const std::string& text) {
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline still counts; end + 1 then lies past the text and ends the
    // loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    std::size_t eq = line.find('=');
    if (eq == std::string::npos || line.empty() || line[0] == '#') continue;
    std::string value = line.substr(eq + 1);
    // Quotes are removed only as a matching pair. The size check keeps a lone quote from being
    // taken for both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    values[line.substr(0, eq)] = value;
  }
  return values;
}

std::shared_ptr<IVersionModel> SetVersionModelForPlatform() { return std::make_shared<linuxVersionModel>(); }

std::shared_ptr<IVersionModel> OSVersionModel() {
  std::lock_guard<std::mutex> lock(version_mutex);
  return VersionSlot();
}

std::shared_ptr<IVersionModel> SetOSVersionModelForTesting(std::shared_ptr<IVersionModel> model) {
  std::lock_guard<std::mutex> lock(version_mutex);
  // After the swap the parameter holds the former model, which the caller gets back and can
  // reinstall later.
  std::swap(VersionSlot(), model);
  return model;
}

base::Result<CloudAppUpdate> CheckForAppUpdate(const std::string& currentVersion) {
  std::string url = GetEnvironmentModel().AppUpdateCheckUrl;
  const std::string placeholder = "#CURRENT_VERSION#";
  // The search resumes behind the inserted version, so a version that itself contains the
  // placeholder cannot make the loop endless. With "1.2.0" the path becomes
  // /versions/1.2.0/upgrade.
  for (std::size_t at = url.find(placeholder); at != std::string::npos;
       at = url.find(placeholder, at + currentVersion.size())) {
    url.replace(at, placeholder.size(), currentVersion);
  }
  Json answer;
  CloudAppUpdate update;
  base::Error err = CloudInstance()->SubmitRequest("GET", url, nullptr, &answer);
  // The answer is decoded even when the request failed, so the caller can receive the update
  // fields along with the error. The request's own error takes precedence over a decoding error,
  // and an answer that is still null after a successful request yields an empty update without
  // error.
  if (answer.is_object()) {
    base::Error decoded = Member(answer, "download_URL", update.DownloadUrl);
    if (decoded.ok()) decoded = Member(answer, "value", update.NewVersion);
    if (decoded.ok()) decoded = Member(answer, "upgrade_required", update.UpdateRequired);
    if (err.ok()) err = decoded;
  } else if (err.ok() && !answer.is_null()) {
    err = base::Error("the update check's answer is not a JSON object");
  }
  return base::Result<CloudAppUpdate>(update, err);
}

// Stops at the first source that fails and returns its error, so a report is either complete or
// not made at all.
base::Result<InstallationInfo> GetInstallationInfo() {
  InstallationInfo info;
  auto version = db::keyvalue_datastore::GetAppVersion();
  if (version.error.failed()) return version.error;
  info.AppVersion = version.value;
  auto uuid = db::keyvalue_datastore::GetAppUUID();
  if (uuid.error.failed()) return uuid.error;
  info.GUID = uuid.value;
  auto user = models::user::Current();
  if (user.error.failed()) return user.error;
  auto devices = db::UserDevices(user.value.Id);
  if (devices.error.failed()) return devices.error;
  for (const domains::Device& d : devices.value) {
    DeviceInfo entry{d.Name, ""};
    // Only the first physical device supplies the firmware version; a device without one is listed
    // with an empty text.
    if (d.PhysicalDevices && !d.PhysicalDevices->empty()) entry.Firmware = d.PhysicalDevices->front().Firmware.Version;
    info.Devices.push_back(entry);
  }
  auto os = OSVersionModel()->GetOSVersion();
  if (os.error.failed()) return os.error;
  info.Platform = os.value;
  info.Timestamp = utils::TimeUtils->GetUTC();
  return info;
}

base::Error PostInstallationInfo() {
  auto info = GetInstallationInfo();
  if (info.error.failed()) return info.error;
  Json body = ToJson(info.value);
  return CloudInstance()->SubmitRequest("POST", GetEnvironmentModel().AppInstallPostUrl, &body, nullptr);
}

}  // namespace cloud
