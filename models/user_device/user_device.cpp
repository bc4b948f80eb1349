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
  LogStep("Internal error (adding device to user):", u.AddDevice(d));

  bool was_hidden = u.IsDeviceHidden(d.Id);
  LogStep("Internal error (unhiding device):", u.UnhideDevice(d.Id));
  if (was_hidden) (void)frontend::outgoing::Model()->Connected(d.Id);

  auto configurations = configuration::Model();
  base::Result<bool> had_configs(false, NoConfigurationModel());
  if (configurations) had_configs = configurations->InitConfigsforDevice(u.Id, d.Id);
  LogStep("Internal error (initializing default config):", had_configs.error);
  if (!had_configs.value) {
    if (auto queue = SyncQueue()) queue(u, d.Id);
  }

  base::Error deployed =
      configurations ? configurations->DeployLastDeployedConfiguration(d.Id, u.Id) : NoConfigurationModel();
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
