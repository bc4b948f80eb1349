/*
 * Loads the deployment settings from a private JSON file and keeps one copy for the process. A
 * file passes the owner and mode check before it is opened, then each known key overrides its
 * default. Deployment() tries the load at most once and returns a copy, while
 * InstallDeploymentSettings puts its own values in place and rules out a later load. Errors carry
 * the path or the key, not the value.
 */
#include "config/deployment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config/config.h"
#include "logger/logger.h"

namespace config {

namespace {

// Guards both loaded and current, and is held during the first load, so concurrent first callers
// wait for its result.
std::mutex mutex;
bool loaded = false;
DeploymentSettings current;

// A missing key is a success that leaves the target as it was. On a wrong type, get throws before
// the assignment, so the default survives too.
template <typename T>
base::Error Take(const nlohmann::json& j, const char* key, T& into) {
  auto it = j.find(key);
  if (it == j.end()) return {};
  try {
    into = it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return base::Error::Format("deployment settings: \"{}\" has the wrong type", key);
  }
  return {};
}

}  // namespace

base::Error CheckPrivateFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Error::Format("stat {}: not found", path);
  // The mask covers all group and other bits: 0640 leaves 040 and is refused, 0600 leaves 0. stat
  // follows symbolic links, so the target's mode and owner are what count.
  if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
    return base::Error::Format("{} may be read by other users; it must be owned by this user with mode 0600", path);
  }
  return {};
}

base::Result<DeploymentSettings> LoadDeploymentSettings(const std::string& path) {
  DeploymentSettings settings;
  if (base::Error e = CheckPrivateFile(path); e.failed()) return base::Result<DeploymentSettings>(settings, e);
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Catches a failed open. An empty file gets past this and is turned down below as not being
  // JSON.
  if (!in) return base::Result<DeploymentSettings>(settings, base::Error::Format("cannot read {}", path));
  // No parse error text: it would quote the file's content.
  nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return base::Result<DeploymentSettings>(settings, base::Error::Format("{} is not a JSON object", path));
  }
  base::Error err;
  // The list is evaluated from left to right and in full, so every key is read even after a
  // failure, and the first error in this order is the one kept.
  for (base::Error e : {Take(j, "accountServiceUrl", settings.accountServiceUrl),
                        Take(j, "accountClientId", settings.accountClientId),
                        Take(j, "myAccountUrl", settings.myAccountUrl),
                        Take(j, "connectivityProbePort", settings.connectivityProbePort),
                        Take(j, "cloudProductionUrl", settings.cloudProductionUrl),
                        Take(j, "cloudTestUrl", settings.cloudTestUrl),
                        Take(j, "cloudRequestKey", settings.cloudRequestKey),
                        Take(j, "cloudTestPassword", settings.cloudTestPassword),
                        Take(j, "deviceFilePassphrase1", settings.deviceFilePassphrase1),
                        Take(j, "deviceFilePassphrase2", settings.deviceFilePassphrase2)}) {
    if (e.failed() && err.ok()) err = e;
  }
  // Returns fresh defaults, since settings may already hold the members that were read correctly.
  if (err.failed()) return base::Result<DeploymentSettings>(DeploymentSettings(), err);
  return settings;
}

DeploymentSettings Deployment() {
  std::lock_guard<std::mutex> lock(mutex);
  if (!loaded) {
    // Set before the attempt, so a refused or missing file is not tried again. A first call
    // without an installed configuration settles on the defaults for good, unless
    // InstallDeploymentSettings follows.
    loaded = true;
    if (HasConfigs()) {
      std::string path = JoinPath({Configs().DataPath(), kDeploymentFileName});
      struct stat st {};
      // A missing file is passed over quietly; only one that exists but is refused gets logged.
      if (::stat(path.c_str(), &st) == 0) {
        auto read = LoadDeploymentSettings(path);
        if (read.ok()) {
          current = read.value;
        } else {
          logger::Error("Deployment settings ignored: {}\r\n", read.error.message());
        }
      }
    }
  }
  return current;
}

void InstallDeploymentSettings(const DeploymentSettings& settings) {
  std::lock_guard<std::mutex> lock(mutex);
  // Keeps the next Deployment() call from reading the file over these values.
  loaded = true;
  current = settings;
}

}  // namespace config
