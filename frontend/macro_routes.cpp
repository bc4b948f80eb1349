// Macro and recording routes: the current user's macros as stored, the
// configurations that bind a macro, and the recording of a new one, whose
// events reach the client through the outgoing model.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cloud/models/account/synchronizer.h"
#include "device/support/events_recorder.h"
#include "frontend/handlers.h"
#include "frontend/outgoing/outgoing.h"
#include "models/binding/binding.h"
#include "models/configuration/configuration_model.h"
#include "models/device/device.h"
#include "models/macro/macro_model.h"
#include "models/user/user.h"

namespace frontend {

namespace {

// One configuration that binds a macro, with its device's name.
struct MacroConfig {
  domains::Configuration Config;
  std::string DeviceName;
};

// A template, so that it serves whichever JSON type the envelope writes with. The result has the
// form {"config": {...}, "device_name": "..."}.
template <typename J>
void to_json(J& j, const MacroConfig& m) {
  j = J::object();
  J config;
  to_json(config, m.Config);
  j["config"] = std::move(config);
  j["device_name"] = m.DeviceName;
}

using models::macro::IMacroModel;

// The process-wide model; a start that has not installed one yet fails
// every step instead of crashing.
base::Result<std::shared_ptr<IMacroModel>> MacroModel() {
  // Read once into a local pointer: the check and the later use see the same model, and it stays
  // alive for the handler even if another is installed meanwhile.
  std::shared_ptr<IMacroModel> model = models::macro::Model();
  if (!model) return base::Error("the macro model is not installed");
  return model;
}

// Two members change their names on the way out: Function becomes "type" and Data becomes
// "extraData". DeviceEvents reads and writes the same five keys, so a change here has to be made
// there too.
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

// The user comes first because the search needs the id. The search's value and error go to Result
// together, which makes the one answer from them.
HandlerResult findAllMacrosByUser() {
  base::Result<models::user::User> user = models::user::Current();
  if (!user.ok()) return Failure(user.error);
  auto model = MacroModel();
  if (!model.ok()) return Failure(model.error);
  auto macros = model.value->FindAllByUser(user.value.Id);
  return Result("macros", macros.value, macros.error);
}

// The search takes no user id, so this route works without looking up the current user.
HandlerResult getNewMacros() {
  auto model = MacroModel();
  if (!model.ok()) return Failure(model.error);
  auto macros = model.value->FindNewMacros();
  return Result("macros", macros.value, macros.error);
}

HandlerResult clearNewMacrosFlags() {
  auto model = MacroModel();
  if (!model.ok()) return Failure(model.error);
  base::Error e = model.value->ClearNew();
  return e.failed() ? Failure(e) : NoValue();
}

// Returns as soon as the recording is handed over; the events follow later through the two
// callbacks. The time-out is limited only from above: 60 stays 60 and 100,000 becomes 86,400,
// while zero or a negative value passes unchanged and ends the recording at its first wait.
HandlerResult startMacroRecording(domains::MacroRecordingOptions& options) {
  std::fputs("*** STARTMACRORECORDING ***\n\n", stdout);
  std::fflush(stdout);
  // A longer wait would overflow the recorder's deadline; nobody waits a day.
  const std::int64_t timeout = std::min(options.Timeout, kMaxRecordingTimeoutSeconds);
  // Bound now to the model installed now.
  std::shared_ptr<outgoing::IOutgoingModel> outgoing = outgoing::Model();
  // Each callback holds its own shared pointer, so the outgoing model outlives this call for as
  // long as the recorder keeps the callbacks. They must not capture options, which belongs to the
  // request.
  models::macro::StartRecording(
      timeout,
      [outgoing](const device::driver::DeviceEvent& event) { return outgoing->RecordedDeviceEvent(EventData(event)); },
      [outgoing] { return outgoing->StoppedDeviceEventRecording(); });
  return NoValue();
}

// The answer does not mean that the recorder has already ended: IsRecording may stay true for a
// moment, which is why the tests poll it.
HandlerResult stopMacroRecording() {
  std::fputs("*** STOPMACRORECORDING ***\n\n", stdout);
  std::fflush(stdout);
  models::macro::StopRecording();
  return NoValue();
}

// An id in the body is ignored; the model assigns one, and the client learns it from "macro_id".
// The sync is queued only after the macro is stored, and its result is dropped, so a sync that
// cannot be queued does not turn a stored macro into a failure.
HandlerResult createMacro(domains::Macro& macro) {
  base::Result<models::user::User> user = models::user::Current();
  if (!user.ok()) return Failure(user.error);
  auto model = MacroModel();
  if (!model.ok()) return Failure(model.error);
  base::Result<std::string> id = model.value->Create(user.value.Id, macro.Name, macro.Events, macro.RecordingOptions);
  if (!id.ok()) return Failure(id.error);
  (void)cloud::models::account::AccountSynchronizer()->EnqueueMacroSync(user.value, id.value);
  return Value("macro_id", id.value);
}

HandlerResult updateMacro(const std::string& id, domains::Macro& macro) {
  auto model = MacroModel();
  if (!model.ok()) return Failure(model.error);
  // The id of the route wins over one in the body, so the body cannot redirect the update to
  // another macro.
  macro.Id = id;
  if (base::Error e = model.value->Update(macro); e.failed()) return Failure(e);
  // The user is needed only for the sync. By now the change is stored, so a failed lookup skips
  // the sync and the answer is still a success.
  base::Result<models::user::User> user = models::user::Current();
  if (user.ok()) (void)cloud::models::account::AccountSynchronizer()->EnqueueMacroSync(user.value, id);
  return NoValue();
}

HandlerResult deleteMacro(const std::string& id) {
  auto model = MacroModel();
  if (!model.ok()) return Failure(model.error);
  // Must come before the deletion, while the macro's bindings can still be found. The list then
  // tells the sync which configurations the deletion touches; if it cannot be read, nothing is
  // deleted.
  base::Result<std::vector<std::string>> configIds = models::binding::Model()->FindConfigsByMacro(id);
  if (!configIds.ok()) return Failure(configIds.error);
  if (base::Error e = model.value->Delete(id); e.failed()) return Failure(e);
  base::Result<models::user::User> user = models::user::Current();
  if (user.ok()) (void)cloud::models::account::AccountSynchronizer()->EnqueueSync(user.value, configIds.value, id);
  return NoValue();
}

// Checks the macro as posted, under the current user's id, and queues no sync. The findings are
// the answer's value; only a check that could not be carried out is an error.
HandlerResult validateMacro(domains::Macro& macro) {
  base::Result<models::user::User> user = models::user::Current();
  if (!user.ok()) return Failure(user.error);
  auto model = MacroModel();
  if (!model.ok()) return Failure(model.error);
  auto validations = model.value->ValidateMacro(user.value.Id, macro);
  return Result("macroValidation", validations.value, validations.error);
}

HandlerResult getMacro(const std::string& id) {
  auto model = MacroModel();
  if (!model.ok()) return Failure(model.error);
  base::Result<domains::Macro> macro = model.value->Find(id);
  if (!macro.ok()) return Failure(macro.error);
  // The store answers a missing id with an empty record.
  if (macro.value.Id.empty()) return Failure(base::Error("no macro with id " + id));
  return Value("macro", macro.value);
}

// Needs the configuration model, not the macro model. The answer is all or nothing: one
// configuration or device that cannot be read fails the whole request. When no configuration binds
// the macro, the loop adds nothing and "configs" is an empty list.
HandlerResult getConfigsByMacro(const std::string& id) {
  auto model = ConfigurationModel();
  if (!model.ok()) return Failure(model.error);
  base::Result<std::vector<std::string>> configIds = models::binding::Model()->FindConfigsByMacro(id);
  if (!configIds.ok()) return Failure(configIds.error);
  std::vector<MacroConfig> configs;
  for (const std::string& configId : configIds.value) {
    base::Result<domains::Configuration> config = model.value->Find(configId);
    if (!config.ok()) return Failure(config.error);
    base::Result<domains::Device> device = models::device::Find(config.value.DeviceId);
    if (!device.ok()) return Failure(device.error);
    // The configuration is moved out here, so its DeviceId has to be read before this line.
    configs.push_back(MacroConfig{std::move(config.value), device.value.Name});
  }
  return Value("configs", configs);
}

}  // namespace frontend
