// Device routes: the current user's devices, their per-user flags, firmware
// updates, direct reads and writes of device settings, device functions and
// the search for newly installed companion applications.
#include <fmt/format.h>

#include <string>

#include "cloud/models/account/synchronizer.h"
#include "device/support/apps.h"
#include "frontend/handlers.h"
#include "frontend/outgoing/outgoing.h"
#include "frontend/wrappers.h"
#include "logger/logger.h"
#include "models/device/device.h"
#include "models/user/user.h"
#include "models/user_device/user_device.h"

namespace frontend {

namespace {

// The JSON value a device function produced, as text; no text is no value.
base::Result<std::optional<Json>> FunctionValue(const std::string& text) {
  if (text.empty()) return std::optional<Json>();
  // Exceptions are off, so bad text gives a discarded value instead of a throw. The whole text
  // must be one JSON value: 1 2 fails, while null counts as a value, unlike empty text.
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return base::Error(fmt::format("device function answered no JSON: {:?}", text));
  return std::optional<Json>(std::move(value));
}

}  // namespace

// Answers with status 200 although the body holds an error object.
Answer getRootMessage() { return Answer(R"({"error": {"message": "Nothing here"}})", 200); }

HandlerResult userDevices() {
  base::Result<models::user::User> user = models::user::Current();
  if (!user.ok()) return Failure(user.error);
  auto devices = models::device::UserDevices(user.value.Id);
  return Result("devices", devices.value, devices.error);
}

HandlerResult userDevice(std::int64_t id) {
  base::Result<models::user::User> user = models::user::Current();
  if (!user.ok()) return Failure(user.error);
  auto device = models::device::UserDevice(user.value.Id, id);
  return Result("device", device.value, device.error);
}

HandlerResult hideDeviceFromCurrentUser(std::int64_t id) {
  base::Result<models::user::User> user = models::user::Current();
  if (!user.ok()) return Failure(user.error);
  // The sync is queued only after hiding has worked. Its own result is dropped, so the answer
  // tells only about the hiding.
  if (base::Error e = user.value.HideDevice(id); e.failed()) return Failure(e);
  (void)cloud::models::account::AccountSynchronizer()->EnqueueConfigSyncForDevice(user.value, id);
  return NoValue();
}

Answer optimizeForChildDevice(const std::string& deviceId, const std::string& childId) {
  base::Result<models::user::User> user = models::user::Current();
  if (!user.ok()) return handleResponse("", std::nullopt, user.error);
  // The ids arrive as text and are parsed in order, the first error ending the request; if both
  // are bad, the answer carries the device id's error.
  base::Result<std::int64_t> device = ParseId(deviceId);
  if (!device.ok()) return handleResponse("", std::nullopt, device.error);
  base::Result<std::int64_t> child = ParseId(childId);
  if (!child.ok()) return handleResponse("", std::nullopt, child.error);
  return handleResponse("", std::nullopt,
                        models::device::OptimizeForChildDevice(user.value.Id, device.value, child.value));
}

HandlerResult clearFirstPluginDeviceFromCurrentUser(std::int64_t id) {
  base::Result<models::user::User> user = models::user::Current();
  if (!user.ok()) return Failure(user.error);
  base::Error e = models::device::ClearFirstPluginForDevice(user.value.Id, id);
  return e.failed() ? Failure(e) : NoValue();
}

// Looks up no current user, unlike the handlers above: the device id is all that goes to the
// model.
HandlerResult updateFirmware(std::int64_t id) {
  base::Error e = models::device::UpdateFirmware(id);
  return e.failed() ? Failure(e) : NoValue();
}

// The data goes into the answer as the text it is, not parsed as in executeDeviceFunction.
HandlerResult executeDeviceCommand(domains::DeviceCommand& command) {
  base::Result<std::string> data = models::device::ExecuteCommand(command);
  return Result("command_data", data.value, data.error);
}

// Answers under the same key as executeDeviceCommand; the difference lies in the model call.
HandlerResult executeDeviceWriteCommand(domains::DeviceCommand& command) {
  base::Result<std::string> data = models::device::ExecuteWriteCommand(command);
  return Result("command_data", data.value, data.error);
}

Answer executeDeviceFunction(const std::string& deviceId, const std::string& functionName) {
  base::Result<std::int64_t> id = ParseId(deviceId);
  if (!id.ok()) return handleResponse("function_data", std::nullopt, id.error);
  base::Result<std::string> text = models::device::ExecuteFunction(id.value, functionName);
  if (!text.ok()) return handleResponse("function_data", std::nullopt, text.error);
  // Empty text comes out as no value and no error, so a function that produces nothing is not a
  // failure.
  base::Result<std::optional<Json>> value = FunctionValue(text.value);
  return handleResponse("function_data", value.value, value.error);
}

Answer executeReadFromDevice(const std::string& deviceId, const std::string& apiName) {
  base::Result<std::int64_t> id = ParseId(deviceId);
  if (!id.ok()) return handleResponse("read_data", std::nullopt, id.error);
  // The route admits only letters and underscores: the name needs no escape.
  const std::string command = "{\"" + apiName + "\": []}";
  // For the name get_dpi the command is {"get_dpi": []}, one key with an empty array.
  base::Result<std::string> data = models::device::ExecuteReadFromDevice(id.value, command);
  // Wraps the text as a JSON string without parsing it; after a failure no value goes with the
  // error.
  return handleResponse("read_data", data.error.failed() ? std::nullopt : std::optional<Json>(data.value),
                        data.error);
}

HandlerResult searchApps() {
  base::Result<models::user::User> user = models::user::Current();
  if (!user.ok()) return Failure(user.error);
  // Each device is added to the user before Connected is called for it. An app whose product id
  // finds no device ends the loop with that error, and what was done for earlier apps is not
  // undone.
  for (device::support::AppDeclaration* app : device::support::GetNewInstalledApps()) {
    base::Result<domains::Device> device = models::device::FindByProductId(app->ID);
    if (!device.ok()) return Failure(device.error);
    (void)models::user_device::AddDeviceToUser(user.value, device.value);
    (void)outgoing::Model()->Connected(device.value.Id);
  }
  return NoValue();
}

// ---- Configurations read from the store and from the device ------------------

HandlerResult readConfigurationsForDevice(std::int64_t id) {
  base::Result<domains::Device> device = models::device::Find(id);
  if (!device.ok()) {
    logger::Error("Error reading configurations for device {}, when finding device\r\n", id);
    return Failure(device.error);
  }
  // A device that is not connected is not asked, and the answer is then one without a value, not
  // an error.
  if (device.value.Connected != 1) return NoValue();
  base::Result<std::string> text = models::device::ExecuteFunction(id, "get_onboard_configs");
  // Carries a failed call over into the type FunctionValue returns, so that a device error and bad
  // JSON share one log line and one failure below.
  base::Result<std::optional<Json>> value =
      text.ok() ? FunctionValue(text.value) : base::Result<std::optional<Json>>(text.error);
  if (!value.ok()) {
    logger::Error("Error reading onboard configurations for device {}: {}\r\n", id, value.error.message());
    return Failure(value.error);
  }
  // value.value is the optional inside the result: unset for empty text, set even for a JSON null.
  if (!value.value) return NoValue();
  HandlerResult r;
  r.jsonKey = "onboard_configurations";
  r.value = std::move(*value.value);
  return r;
}

}  // namespace frontend
