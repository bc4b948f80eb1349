// Macro and recording routes: the current user's macros as stored, the
// configurations that bind a macro, and the recording of a new one, whose
// events reach the client through the outgoing model.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cloud/models/account/synchronizer.h"
#include "db/configuration.h"
#include "db/macro.h"
#include "device/support/events_recorder.h"
#include "frontend/handlers.h"
#include "frontend/outgoing/outgoing.h"
#include "logger/logger.h"
#include "models/binding/binding.h"
#include "models/device/device.h"
#include "models/user/user.h"

namespace frontend {

namespace {

// One configuration that binds a macro, with its device's name.
struct MacroConfig {
  domains::Configuration Config;
  std::string DeviceName;
};

template <typename J>
void to_json(J& j, const MacroConfig& m) {
  j = J::object();
  J config;
  to_json(config, m.Config);
  j["config"] = std::move(config);
  j["device_name"] = m.DeviceName;
}

outgoing::Data EventData(const device::driver::DeviceEvent& event) {
  outgoing::Data data = outgoing::Data::object();
  data["type"] = event.Function;
  data["page"] = event.Page;
  data["code"] = event.Code;
  data["extraData"] = event.Data;
  data["timestamp"] = event.Timestamp;
  return data;
}

}  // namespace

HandlerResult configurationsForDevice(std::int64_t id) {
  base::Result<models::user::User> user = models::user::Current();
  if (!user.ok()) return Failure(user.error);
  auto configurations = db::ConfigurationsForDevice(id, user.value.Id, false);
  return Result("configurations", configurations.value, configurations.error);
}

HandlerResult findAllMacrosByUser() {
  base::Result<models::user::User> user = models::user::Current();
  if (!user.ok()) return Failure(user.error);
  auto macros = db::MacrosForUser(user.value.Id, false);
  return Result("macros", macros.value, macros.error);
}

HandlerResult getNewMacros() {
  auto macros = db::FindNewMacros();
  return Result("macros", macros.value, macros.error);
}

HandlerResult clearNewMacrosFlags() {
  base::Error e = db::ClearNewMacroFlags();
  return e.failed() ? Failure(e) : NoValue();
}

HandlerResult startMacroRecording(domains::MacroRecordingOptions& options) {
  std::fputs("*** STARTMACRORECORDING ***\n\n", stdout);
  std::fflush(stdout);
  // A longer wait would overflow the recorder's deadline; nobody waits a day.
  const std::int64_t timeout = std::min(options.Timeout, kMaxRecordingTimeoutSeconds);
  // Bound now to the model installed now.
  std::shared_ptr<outgoing::IOutgoingModel> model = outgoing::Model();
  logger::Debug("Starting macro recording!!\r\n");
  device::support::StartRecording(
      timeout, [model](const device::driver::DeviceEvent& event) { return model->RecordedDeviceEvent(EventData(event)); },
      [model] { return model->StoppedDeviceEventRecording(); });
  return NoValue();
}

HandlerResult stopMacroRecording() {
  std::fputs("*** STOPMACRORECORDING ***\n\n", stdout);
  std::fflush(stdout);
  logger::Debug("Stopping macro recording!!\r\n");
  device::support::StopRecording();
  return NoValue();
}

HandlerResult createMacro(domains::Macro& macro) {
  base::Result<models::user::User> user = models::user::Current();
  if (!user.ok()) return Failure(user.error);
  base::Result<std::string> id = db::CreateMacro(user.value.Id, macro.Name, macro.Events, macro.RecordingOptions);
  if (!id.ok()) return Failure(id.error);
  (void)cloud::models::account::AccountSynchronizer()->EnqueueMacroSync(user.value, id.value);
  return Value("macro_id", id.value);
}

HandlerResult getMacro(const std::string& id) {
  base::Result<domains::Macro> macro = db::FindMacroById(id);
  if (!macro.ok()) return Failure(macro.error);
  // The store answers a missing id with an empty record.
  if (macro.value.Id.empty()) return Failure(base::Error("no macro with id " + id));
  return Value("macro", macro.value);
}

HandlerResult getConfigsByMacro(const std::string& id) {
  base::Result<std::vector<std::string>> configIds = models::binding::Model()->FindConfigsByMacro(id);
  if (!configIds.ok()) return Failure(configIds.error);
  std::vector<MacroConfig> configs;
  for (const std::string& configId : configIds.value) {
    base::Result<domains::Configuration> config = db::FindConfigurationById(configId, false);
    if (!config.ok()) return Failure(config.error);
    base::Result<domains::Device> device = models::device::Find(config.value.DeviceId);
    if (!device.ok()) return Failure(device.error);
    configs.push_back(MacroConfig{std::move(config.value), device.value.Name});
  }
  return Value("configs", configs);
}

}  // namespace frontend
