// Configuration routes: create, store, validate, deploy and read the
// configurations of the current user's devices, through the configuration
// model.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/models/account/synchronizer.h"
#include "db/device.h"
#include "device/handler.h"
#include "frontend/handlers.h"
#include "models/configuration/configuration_model.h"
#include "models/device/device.h"
#include "models/user/user.h"

namespace frontend {

// Turns a missing model into an error, so a caller that has checked ok() may use the pointer
// without a null test of its own. The routes below get the model through this function on each
// call and do not keep it.
base::Result<std::shared_ptr<models::configuration::IConfigurationModel>> ConfigurationModel() {
  std::shared_ptr<models::configuration::IConfigurationModel> model = models::configuration::Model();
  // A start that has not installed the model yet fails every step instead
  // of crashing.
  if (!model) return base::Error("the configuration model is not installed");
  return model;
}

namespace {

// Keeps the order of the applications and any repeated names; only the names are passed on to the
// model.
std::vector<std::string> ApplicationNames(const domains::Configuration& configuration) {
  std::vector<std::string> names;
  for (const domains::Application& application : configuration.Applications) names.push_back(application.Name);
  return names;
}

// A configuration without bindings gives an empty list, so the model cannot tell it from one whose
// list is present but empty.
std::vector<domains::Binding> Bindings(const domains::Configuration& configuration) {
  return configuration.Bindings ? *configuration.Bindings : std::vector<domains::Binding>{};
}

// Queues one configuration for the user's cloud synchronisation. The result is dropped on purpose:
// a failure to queue does not change the answer of the route, whose own work is already done.
void EnqueueConfigSync(const models::user::User& user, const std::string& configId) {
  (void)cloud::models::account::AccountSynchronizer()->EnqueueConfigSync(user, {configId});
}

// Lets the two create routes name their choice where a bare bool would be hard to read.
enum class Deploy { kYes, kNo };

// Shared body of both create routes. The user and the model are fetched first, so a failure of
// either leaves nothing created.
HandlerResult Create(domains::Configuration& body, Deploy deploy) {
  base::Result<models::user::User> user = models::user::Current();
  if (!user.ok()) return Failure(user.error);
  auto model = ConfigurationModel();
  if (!model.ok()) return Failure(model.error);
  const std::vector<std::string> names = ApplicationNames(body);
  const std::vector<domains::Binding> bindings = Bindings(body);
  // Both calls take the same arguments in the same order; a change to one has to be made to the
  // other.
  base::Result<domains::Configuration> created =
      deploy == Deploy::kYes
          ? model.value->Create(user.value.Id, body.DeviceId, body.Name, 0, body.Settings, body.UndeployedSettings,
                                "", names, bindings)
          : model.value->CreateWithoutDeploy(user.value.Id, body.DeviceId, body.Name, 0, body.Settings,
                                             body.UndeployedSettings, "", names, bindings);
  if (!created.ok()) return Failure(created.error);
  // Uses the id the model returned, because the id in the request body plays no part in creating.
  EnqueueConfigSync(user.value, created.value.Id);
  return Value("configuration", created.value);
}

}  // namespace

HandlerResult createConfiguration(domains::Configuration& body) { return Create(body, Deploy::kYes); }

HandlerResult createConfigurationWithoutDeploy(domains::Configuration& body) { return Create(body, Deploy::kNo); }

// Needs no current user and queues no sync, unlike the route that also deploys.
HandlerResult saveConfiguration(const std::string& id, domains::Configuration& body) {
  auto model = ConfigurationModel();
  if (!model.ok()) return Failure(model.error);
  // The id of the route replaces whatever id the body carries, so a request cannot name one
  // configuration and update another.
  body.Id = id;
  base::Error e = model.value->Update(body);
  return e.failed() ? Failure(e) : NoValue();
}

HandlerResult saveAndDeployConfiguration(const std::string& id, domains::Configuration& body) {
  base::Result<models::user::User> user = models::user::Current();
  if (!user.ok()) return Failure(user.error);
  auto model = ConfigurationModel();
  if (!model.ok()) return Failure(model.error);
  body.Id = id;
  if (base::Error e = model.value->UpdateAndDeploy(user.value.Id, body); e.failed()) return Failure(e);
  // Reached only when both the update and the deployment went through; after a failure nothing is
  // queued.
  EnqueueConfigSync(user.value, id);
  return NoValue();
}

// Deploys a configuration by its id alone, so the model works from what it has stored and not from
// a request body.
HandlerResult deployConfiguration(const std::string& id) {
  base::Result<models::user::User> user = models::user::Current();
  if (!user.ok()) return Failure(user.error);
  auto model = ConfigurationModel();
  if (!model.ok()) return Failure(model.error);
  base::Error e = model.value->DeployConfiguration(id, user.value.Id, 1);
  return e.failed() ? Failure(e) : NoValue();
}

HandlerResult deleteConfiguration(const std::string& id) {
  auto model = ConfigurationModel();
  if (!model.ok()) return Failure(model.error);
  if (base::Error e = model.value->DeleteConfiguration(id); e.failed()) return Failure(e);
  // The user is looked up after the deletion because only the sync needs one. Without a user the
  // configuration is still deleted, the sync is skipped and the route reports success.
  base::Result<models::user::User> user = models::user::Current();
  if (user.ok()) EnqueueConfigSync(user.value, id);
  return NoValue();
}

HandlerResult getConfiguration(const std::string& id) {
  auto model = ConfigurationModel();
  if (!model.ok()) return Failure(model.error);
  base::Result<domains::Configuration> configuration = model.value->Find(id);
  // Value and error are handed over together, and Result makes the answer out of the pair.
  return Result("configuration", configuration.value, configuration.error);
}

// Sends the configuration in the body to its device, then runs the device's post-live-deploy
// function. No user is needed.
HandlerResult liveDeploy(domains::Configuration& body) {
  auto model = ConfigurationModel();
  if (!model.ok()) return Failure(model.error);
  if (base::Error e = model.value->DeployToDevice(body, false, false); e.failed()) return Failure(e);
  // The device record is read for its ConnectedProductId, which the device handler needs to find
  // the function's target. From here on a failure is reported although the configuration has
  // already gone to the device; nothing is rolled back.
  base::Result<domains::Device> device = db::FindDeviceById(body.DeviceId);
  if (!device.ok()) return Failure(device.error);
  base::Result<std::string> value =
      device::Handler().EvalDeviceFunction(device.value.ConnectedProductId, "post-live-deploy");
  // Only success or failure matters; the text the function returns is not passed on.
  return value.ok() ? NoValue() : Failure(value.error);
}

// Checks the configuration exactly as it stands in the body, on behalf of the current user. No
// sync is queued, and the body's id is left alone.
HandlerResult validateConfiguration(domains::Configuration& body) {
  base::Result<models::user::User> user = models::user::Current();
  if (!user.ok()) return Failure(user.error);
  auto model = ConfigurationModel();
  if (!model.ok()) return Failure(model.error);
  auto validations = model.value->ValidateConfiguration(user.value.Id, body);
  return Result("validation", validations.value, validations.error);
}

HandlerResult configurationsForDevice(std::int64_t id) {
  base::Result<models::user::User> user = models::user::Current();
  if (!user.ok()) return Failure(user.error);
  auto model = ConfigurationModel();
  if (!model.ok()) return Failure(model.error);
  // The user id comes first and the device id second; take care when editing, as swapped ids of
  // the same type would still compile.
  auto configurations = model.value->ConfigurationsForDevice(user.value.Id, id);
  return Result("configurations", configurations.value, configurations.error);
}

}  // namespace frontend
