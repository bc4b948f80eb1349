// The handlers of the front-end API's routes, grouped as the route table
// lists them. Each returns the answer key, the value and the error that the
// envelope turns into the answer; the few registered without a wrapper
// (two path groups) take their groups as texts and answer by themselves.
//
// Handlers act for the current user, read anew on every request; they keep
// no state. After a change that the cloud account holds, they queue a sync
// and do not wait for it.
#ifndef ZEL_FRONTEND_HANDLERS_H_
#define ZEL_FRONTEND_HANDLERS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/driver/driver.h"
#include "domains/application.h"
#include "domains/application_setting.h"
#include "domains/cloud_setting.h"
#include "domains/configuration.h"
#include "domains/device_command.h"
#include "domains/feature_splash_info.h"
#include "domains/keyboard_layout.h"
#include "domains/macro.h"
#include "domains/macro_recording_options.h"
#include "domains/user_credentials.h"
#include "domains/zel_command.h"
#include "frontend/envelope.h"
#include "models/configuration/configuration_model.h"

namespace frontend {

// The answer of GET / for any client.
Answer getRootMessage();

// ---- Settings, locale, cloud and account ----------------------------------------
HandlerResult getCurrentUser();
HandlerResult LoginHandler(domains::UserCredentials& credentials);
HandlerResult logoutCurrentUser();
HandlerResult forceSync();
HandlerResult getSignUpResetPasswordAndAccountUrls();
HandlerResult getCloudSettings();
HandlerResult saveCloudSetting(domains::CloudSetting& setting);
HandlerResult getCloudSyncInfo();
HandlerResult getApplicationSettings();
HandlerResult setApplicationSetting(domains::ApplicationSetting& setting);
Answer locale();
HandlerResult getSupportedLocales();
HandlerResult getOSKeyboardRegion();
HandlerResult setOSKeyboardRegion(domains::KeyboardLayout& layout);
HandlerResult getAppInfo();
HandlerResult getFeatureSplashInfos();
HandlerResult setFeatureSplashInfo(domains::FeatureSplashInfo& info);
HandlerResult allColorSequences();
HandlerResult allBreatheSequences();
HandlerResult startClient();

// ---- Admin ----------------------------------------------------------------------------
// Input events to hand to a running macro recording.
struct DeviceEvents {
  std::vector<device::driver::DeviceEvent> Events;
};

template <typename J>
void to_json(J& j, const DeviceEvents& d) {
  j = J::object();
  J events = J::array();
  for (const device::driver::DeviceEvent& e : d.Events) {
    J event = J::object();
    event["type"] = e.Function;
    event["page"] = e.Page;
    event["code"] = e.Code;
    event["extraData"] = e.Data;
    event["timestamp"] = e.Timestamp;
    events.push_back(std::move(event));
  }
  j["events"] = std::move(events);
}

template <typename J>
void from_json(const J& j, DeviceEvents& d) {
  d.Events.clear();
  auto it = j.find("events");
  if (it == j.end() || it->is_null()) return;
  for (const J& event : it->template get<std::vector<J>>()) {
    device::driver::DeviceEvent e;
    e.Function = event.value("type", std::uint8_t{0});
    e.Page = event.value("page", std::uint8_t{0});
    e.Code = event.value("code", std::uint16_t{0});
    e.Data = event.value("extraData", std::uint32_t{0});
    e.Timestamp = event.value("timestamp", std::uint32_t{0});
    d.Events.push_back(e);
  }
}

// 500 "Server Error", changing nothing, for a device without a record or
// without a physical device.
Answer adminConnectDevice(std::int64_t id);
HandlerResult adminDisconnectDevice(std::int64_t id);
HandlerResult adminMacroEvents(DeviceEvents& events);
Answer resetDatabase();

// ---- Devices ----------------------------------------------------------------
HandlerResult userDevices();
HandlerResult userDevice(std::int64_t id);
HandlerResult hideDeviceFromCurrentUser(std::int64_t id);
Answer optimizeForChildDevice(const std::string& deviceId, const std::string& childId);
HandlerResult clearFirstPluginDeviceFromCurrentUser(std::int64_t id);
HandlerResult updateFirmware(std::int64_t id);
HandlerResult executeDeviceCommand(domains::DeviceCommand& command);
HandlerResult executeDeviceWriteCommand(domains::DeviceCommand& command);
Answer executeDeviceFunction(const std::string& deviceId, const std::string& functionName);
Answer executeReadFromDevice(const std::string& deviceId, const std::string& apiName);
HandlerResult searchApps();

// ---- Configurations ---------------------------------------------------------------
HandlerResult createConfiguration(domains::Configuration& body);
HandlerResult createConfigurationWithoutDeploy(domains::Configuration& body);
HandlerResult saveConfiguration(const std::string& id, domains::Configuration& body);
HandlerResult saveAndDeployConfiguration(const std::string& id, domains::Configuration& body);
HandlerResult deployConfiguration(const std::string& id);
HandlerResult deleteConfiguration(const std::string& id);
HandlerResult getConfiguration(const std::string& id);
HandlerResult liveDeploy(domains::Configuration& body);
HandlerResult validateConfiguration(domains::Configuration& body);
HandlerResult configurationsForDevice(std::int64_t id);
HandlerResult readConfigurationsForDevice(std::int64_t id);

// The process-wide configuration model; an error while none is installed.
base::Result<std::shared_ptr<models::configuration::IConfigurationModel>> ConfigurationModel();

// ---- Applications -----------------------------------------------------------------
HandlerResult allApplications();
HandlerResult createApplication(domains::Application& body);
HandlerResult deployConfigsForApp(domains::Application& body);
Answer associateConfiguration(const std::string& applicationId, const std::string& configId);
Answer dissociateConfiguration(const std::string& applicationId, const std::string& configId);
HandlerResult deleteApplication(std::int64_t id);
HandlerResult applicationIcon(domains::Application& body);

// ---- Macros and recording -------------------------------------------------------
// Longest wait for the next recorded event; a longer time-out is cut to it.
inline constexpr std::int64_t kMaxRecordingTimeoutSeconds = 86'400;

HandlerResult findAllMacrosByUser();
HandlerResult getNewMacros();
HandlerResult clearNewMacrosFlags();
HandlerResult startMacroRecording(domains::MacroRecordingOptions& options);
HandlerResult stopMacroRecording();
HandlerResult createMacro(domains::Macro& macro);
HandlerResult updateMacro(const std::string& id, domains::Macro& macro);
HandlerResult deleteMacro(const std::string& id);
HandlerResult validateMacro(domains::Macro& macro);
HandlerResult getMacro(const std::string& id);
HandlerResult getConfigsByMacro(const std::string& id);

// ---- User commands ------------------------------------------------------------
HandlerResult findAllZelCommandsByUser();
HandlerResult createZelCommand(domains::ZelCommand& command);
HandlerResult deleteZelCommand(const std::string& id);
HandlerResult getZelCommand(const std::string& id);
HandlerResult updateZelCommand(const std::string& id, domains::ZelCommand& command);

}  // namespace frontend

#endif  // ZEL_FRONTEND_HANDLERS_H_
