#include "models/user_device/user_device.h"

#include <mutex>
#include <utility>

#include "db/device.h"
#include "frontend/outgoing/outgoing.h"
#include "logger/logger.h"
#include "models/configuration/configuration_model.h"

namespace models::user_device {

namespace {

std::mutex g_mu;
ConfigSyncQueue g_sync_queue;
ConnectedDevicesSource g_connected_source;

ConfigSyncQueue SyncQueue() {
  std::lock_guard lock(g_mu);
  return g_sync_queue;
}

ConnectedDevicesSource ConnectedSource() {
  std::lock_guard lock(g_mu);
  return g_connected_source;
}

void LogStep(const char* prefix, const base::Error& err) {
  if (err.failed()) logger::Error("{}{}", prefix, err.message());
}

// Whether the user has a link (hidden or not) to the device; a link that
// cannot be read counts as none.
bool IsLinked(const user::User& u, std::int64_t deviceId) {
  auto links = db::AllUserDevices(u.Id);
  for (const domains::UserDevice& link : links.value) {
    if (link.DeviceId == deviceId) return true;
  }
  return false;
}

const base::Error& NoConfigurationModel() {
  static const base::Error err("the configuration model is not available");
  return err;
}

}  // namespace

ConfigSyncQueue SetConfigSyncQueue(ConfigSyncQueue queue) {
  std::lock_guard lock(g_mu);
  std::swap(g_sync_queue, queue);
  return queue;
}

ConnectedDevicesSource SetConnectedDevicesSource(ConnectedDevicesSource source) {
  std::lock_guard lock(g_mu);
  std::swap(g_connected_source, source);
  return source;
}

base::Error AddDeviceToUser(const user::User& u, const domains::Device& d) {
  const bool linked_before = IsLinked(u, d.Id);
  LogStep("Internal error (adding device to user):", u.AddDevice(d));

  bool was_hidden = u.IsDeviceHidden(d.Id);
  LogStep("Internal error (unhiding device):", u.UnhideDevice(d.Id));
  if (was_hidden) (void)frontend::outgoing::Model()->Connected(d.Id);

  auto configurations = configuration::Model();
  if (configurations == nullptr) {
    // A build without the configuration model: there is nothing to set up,
    // to sync or to deploy, and nothing went wrong.
    logger::Debug("No configuration model in this build: device {} keeps its settings\r\n", d.Id);
    return NoConfigurationModel();
  }
  base::Result<bool> had_configs = configurations->InitConfigsforDevice(u.Id, d.Id);
  LogStep("Internal error (initializing default config):", had_configs.error);
  // Configurations made now are a change the cloud should hear of: for a new
  // link even when their set-up failed part-way. For a device that was
  // already the user's, a failed set-up changed nothing, and a sync queued
  // for it would come back here (every sync hands the user to the account
  // device watcher, which attaches the connected devices again) and queue
  // the next one, for ever.
  if (!had_configs.value && (!linked_before || had_configs.error.ok())) {
    if (auto queue = SyncQueue()) queue(u, d.Id);
  }

  base::Error deployed = configurations->DeployLastDeployedConfiguration(d.Id, u.Id);
  LogStep("Internal error (deploying last config):", deployed);
  return deployed;
}

base::Error AddConnectedDevicesToUser(const user::User& u) {
  auto source = ConnectedSource();
  auto devices = source ? source() : db::GetConnectedDevices();
  if (devices.error.failed()) return devices.error;
  for (const auto& d : devices.value) (void)AddDeviceToUser(u, d);
  return {};
}

}  // namespace models::user_device
