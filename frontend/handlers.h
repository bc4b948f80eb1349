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

#include "domains/application.h"
#include "domains/configuration.h"
#include "domains/device_command.h"
#include "domains/macro.h"
#include "domains/macro_recording_options.h"
#include "domains/zel_command.h"
#include "frontend/envelope.h"
#include "models/configuration/configuration_model.h"

namespace frontend {

// The answer of GET / for any client.
Answer getRootMessage();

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
