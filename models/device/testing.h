// Test doubles of the device model's neighbours: the device handler and the
// shipped firmware versions.
#ifndef ZEL_MODELS_DEVICE_TESTING_H_
#define ZEL_MODELS_DEVICE_TESTING_H_

#include <fmt/format.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "device/handler.h"
#include "utils/version/version.h"

namespace models::device::testing {

// Installs a configuration with the database environment and admin switch
// given (paths that do not exist).
inline void InstallConfigs(const std::string& dbEnv = "production", bool adminApisEnabled = false) {
  config::ConfigStruct::Defaults defaults;
  defaults.data_path = "/nonexistent-data";
  defaults.install_path = "/nonexistent-install";
  defaults.lib_path = "/nonexistent-lib";
  defaults.db_env = dbEnv;
  defaults.admin_apis_enabled = adminApisEnabled;
  config::InstallConfigs(std::make_shared<config::ConfigStruct>(defaults));
}

// Answers as told and records every call as a line.
class FakeHandler : public ::device::IDeviceHandler {
 public:
  base::Error DeployApplication(std::int64_t pid, const std::string&) override {
    Record(fmt::format("deploy-application {}", pid));
    return {};
  }
  base::Error DeployMacros(std::int64_t pid, const std::vector<domains::MacroBindingWithEvents>&) override {
    Record(fmt::format("deploy-macros {}", pid));
    return {};
  }
  base::Error DeployToDevice(std::int64_t pid, const std::string&, const std::vector<domains::MacroBindingWithEvents>&,
                             const std::vector<domains::ZelCommandBinding>&, bool, bool) override {
    Record(fmt::format("deploy {}", pid));
    return {};
  }
  base::Error PlayMacro(std::int64_t pid, const std::vector<::device::driver::DeviceEvent>&) override {
    Record(fmt::format("play {}", pid));
    return {};
  }
  base::Result<::device::FirmwareVersion> ReadDeviceFirmwareVersion(std::int64_t pid) override {
    Record(fmt::format("version {}", pid));
    return ::device::FirmwareVersion{version, compatible};
  }
  base::Error SetDeviceType(std::int64_t pid, std::uint8_t typeId) override {
    Record(fmt::format("type {} {}", pid, typeId));
    return {};
  }
  base::Result<std::uint8_t> GetCachedTypeId(std::int64_t pid) override {
    Record(fmt::format("cached-type {}", pid));
    return cachedTypeId;
  }
  base::Result<std::string> EvalDeviceFunction(std::int64_t pid, const std::string& name) override {
    // The answer is taken with the record, under the lock: a test that has
    // seen the call recorded may then let this double go, while the call
    // (often on a connection's own task) is still returning.
    std::function<base::Result<std::string>(std::int64_t, const std::string&)> answer;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(fmt::format("function {} {}", pid, name));
      answer = onFunction;
    }
    if (answer) return answer(pid, name);
    return {{}, base::Error("no such function")};
  }
  base::Result<std::string> ExecuteCommand(std::int64_t pid, const std::string& command) override {
    Record(fmt::format("command {} {}", pid, command));
    return std::string("{}");
  }
  base::Result<std::string> ExecuteWriteCommand(std::int64_t pid, const std::string& command) override {
    Record(fmt::format("write {} {}", pid, command));
    return std::string("{}");
  }
  base::Error UpdateFirmware(std::int64_t pid, const std::string& path) override {
    Record(fmt::format("flash {} {}", pid, path));
    return {};
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::size_t Count(const std::string& call) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c == call ? 1 : 0;
    return n;
  }

  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  std::string version = "1.0.0";
  bool compatible = true;
  std::uint8_t cachedTypeId = 0;
  std::function<base::Result<std::string>(std::int64_t, const std::string&)> onFunction;

 protected:
  // For doubles that record more of a call than the pid.
  void Record(std::string line) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(line));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// The firmware shipped for every product id: `version`, at "/fw/<pid>".
class FakeVersions : public utils::version::IVersionUtils {
 public:
  base::Result<std::map<std::string, std::string>> AppVersionInfo() override { return {}; }
  std::string FirmwareFilePath(std::int64_t pid) override { return fmt::format("/fw/{}", pid); }
  std::string FirmwareVersion(std::int64_t) override { return version; }
  base::Result<std::string> GuidInfo() override { return std::string(); }
  base::Error SaveGuidInfo(const std::string&) override { return {}; }
  std::string version = "1.0.0";
};

}  // namespace models::device::testing

#endif  // ZEL_MODELS_DEVICE_TESTING_H_
