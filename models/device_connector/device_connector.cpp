/*
 * Turns the device library's reports into updates of the stored rows, messages to the front-end
 * client and configuration deployments. Connection, removal and flash reports run straight through
 * on the caller's thread: the device model is updated first, then the client is told. Description
 * events become a JSON object stamped with the device row's id, which goes to the client, to the
 * core loop or to the asynchronous loop, as the type bits ask. Both loops run the same
 * key-to-deployment table. They are fed through unbuffered process-wide channels, so
 * InitializeModule has to run before an event with bit 2 or 4 is raised, or its raiser blocks.
 */
#include "models/device_connector/device_connector.h"

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/channel.h"
#include "base/gc.h"
#include "config/config.h"
#include "frontend/outgoing/outgoing.h"
#include "game_events/game_events.h"
#include "logger/logger.h"
#include "models/configuration/configuration_model.h"
#include "models/device/companion_apps.h"
#include "models/device/device.h"
#include "models/device/poll_jobs.h"
#include "models/user/user.h"
#include "models/user_device/user_device.h"
#include "utils/panic.h"

namespace models::device_connector {
namespace {

using EventMap = nlohmann::json;

// All unbuffered: a hand-over waits for the loop to take the event.
base::Channel<EventMap>& CoreEventQueue() {
  // Allocated once and not deleted, so the detached loops can still use the channel while statics
  // are destroyed at exit.
  static auto* const queue = new base::Channel<EventMap>(0);
  return *queue;
}
base::Channel<bool>& CoreEventDone() {
  // Carries one acknowledgement per core event. The loop takes no further event until the
  // acknowledgement is received, so a second raiser is still held in its Send and cannot pick up
  // the first one's answer.
  static auto* const queue = new base::Channel<bool>(0);
  return *queue;
}
base::Channel<EventMap>& AsyncCoreEventQueue() {
  static auto* const queue = new base::Channel<EventMap>(0);
  return *queue;
}

// Set on the core loop's task while it runs an event.
thread_local bool t_on_core_loop = false;

base::Error NoConfigurationModel() { return base::Error("the configuration model is not available"); }

// One row ties an event key to a configuration model call; `info` and `error` are the log prefixes
// used before and after it.
struct Action {
  const char* key;
  const char* info;
  const char* error;
  base::Error (*run)(configuration::IConfigurationModel&, std::int64_t deviceId, std::int64_t userId);
};

// Table order is execution order: an event holding several of these keys runs them from top to
// bottom, whatever their order in the JSON.
const Action kActions[] = {
    {"deployLastDeployed", "processDeviceEvent: deployLastDeployed for deviceId",
     "error in processDeviceEvent for deployLastDeployed, trying to call DeployLastDeployedConfiguration: ",
     [](configuration::IConfigurationModel& m, std::int64_t d, std::int64_t u) {
       return m.DeployLastDeployedConfiguration(d, u);
     }},
    {"forceDeployLastDeployed", "processDeviceEvent: forceDeployLastDeployed for deviceId",
     "error in processDeviceEvent for forceDeployLastDeployed, trying to call ForceDeployLastDeployedConfiguration: ",
     [](configuration::IConfigurationModel& m, std::int64_t d, std::int64_t u) {
       return m.ForceDeployLastDeployedConfiguration(d, u, true);
     }},
    {"forceDeployLastDeployedNoPostDeploy", "processDeviceEvent: forceDeployLastDeployedNoPostDeploy for deviceId",
     "error in processDeviceEvent for forceDeployLastDeployedNoPostDeploy, trying to call "
     "ForceDeployLastDeployedConfiguration: ",
     [](configuration::IConfigurationModel& m, std::int64_t d, std::int64_t u) {
       // Differs from the plain force deployment just in the last argument: false here, true
       // there.
       return m.ForceDeployLastDeployedConfiguration(d, u, false);
     }},
    {"forceDeployLastActiveNoPostDeploy", "processDeviceEvent: forceDeployLastActiveNoPostDeploy for deviceId",
     "error in processDeviceEvent for forceDeployLastActiveNoPostDeploy, trying to call "
     "ForceDeployLastActiveConfiguration: ",
     [](configuration::IConfigurationModel& m, std::int64_t d, std::int64_t u) {
       return m.ForceDeployLastActiveConfiguration(d, u, false);
     }},
};

// Runs the deployments an event names for the current user. Failures end up in the log and are not
// returned, so a waiting raiser learns that the event is over, not whether it worked.
void processDeviceEvent(const EventMap& event) {
  auto user = user::Current();
  if (user.error.failed()) {
    logger::Error("error in processDeviceEvent while trying to call user.Current(){}\r\n", user.error.message());
    return;
  }
  auto id = event.find("id");
  if (id == event.end() || !id->is_number_integer()) return;
  const std::int64_t deviceId = id->get<std::int64_t>();
  for (const Action& action : kActions) {
    // The key's presence decides and its value is not read: {"deployLastDeployed": false} still
    // deploys.
    if (!event.contains(action.key)) continue;
    logger::Info("{} {} and userId {}\r\n", action.info, deviceId, user.value.Id);
    auto model = configuration::Model();
    base::Error e = model ? action.run(*model, deviceId, user.value.Id) : NoConfigurationModel();
    if (e.failed()) {
      logger::Error("{}{}\r\n", action.error, e.message());
      // The first failure drops the actions further down the table.
      return;
    }
  }
}

void CoreLoop() {
  // Set once for the life of this thread; DeviceEvent reads it to refuse an event that would make
  // the loop wait for itself.
  t_on_core_loop = true;
  for (;;) {
    std::optional<EventMap> event = CoreEventQueue().Receive();
    if (!event) return;
    utils::CallWithPanicProtection([&] { processDeviceEvent(*event); }, "processEventChannelLoop", false);
    (void)CoreEventDone().Send(true);
  }
}

// Hands events out without waiting for them, so a raiser is held just until the pick-up and two
// events may overlap or finish out of order. Their threads leave t_on_core_loop false, so a core
// event raised from one of them is accepted.
void AsyncLoop() {
  for (;;) {
    std::optional<EventMap> event = AsyncCoreEventQueue().Receive();
    if (!event) return;
    // The event is moved into the closure because the local it comes from ends with this
    // iteration, while the detached thread may still be running.
    base::gc::StartThread([event = std::move(*event)] {
      utils::CallWithPanicProtection([&] { processDeviceEvent(event); }, "asyncProcessEventChannelLoop", false);
    }).detach();
  }
}

// For messages whose loss must not fail the device operation: the error is logged and goes no
// further.
void LogClientError(const char* what, const base::Error& e) {
  if (e.failed()) logger::Warn("Client communications error ({}):{}\r\n", what, e.message());
}

}  // namespace

DeviceConnector& Connector() {
  static auto* const connector = new DeviceConnector();
  return *connector;
}

void InitializeModule() {
  static std::once_flag started;
  std::call_once(started, [] {
    base::gc::StartThread(CoreLoop).detach();
    base::gc::StartThread(AsyncLoop).detach();
  });
}

// Stores the connection, attaches the device to the user, tells the client, then starts the poll
// job. The client therefore hears of a device whose row is already stored, but possibly before its
// poll job exists.
base::Error DeviceConnector::Connect(std::uint32_t productId, std::uint32_t connectedProductId) {
  auto connected = device::Connect(connectedProductId, productId);
  if (connected.error.failed()) return connected.error;
  // No error but nothing connected: the report ends as a success, with no user link, client
  // message or poll job.
  if (!connected.value.connected) return {};
  const domains::Device& row = connected.value.device;
  auto user = user::Current();
  if (user.error.failed()) return user.error;
  (void)user_device::AddDeviceToUser(user.value, row);
  LogClientError("device connected", frontend::outgoing::Model()->Connected(row.Id));
  // Poll jobs are keyed by the unit's own product id: the one its
  // description is declared under and the one its removal reports.
  if (!row.ConnectedPhysicalDevice().BootloaderMode) device::DJExecutor().DeviceConnected(connectedProductId);
  // Companion applications are looked up by the unit's own product id. A failed lookup ends the
  // loop with an error, and the device and the applications handled before it stay attached.
  for (std::int64_t appPid : device::CompanionApps()->GetAppsWithDevicePID(connectedProductId)) {
    auto app = device::FindByProductId(appPid);
    if (app.error.failed()) {
      std::printf("connect device %s\n", app.error.message().c_str());
      std::fflush(stdout);
      return app.error;
    }
    (void)user_device::AddDeviceToUser(user.value, app.value);
    (void)frontend::outgoing::Model()->Connected(app.value.Id);
  }
  return {};
}

// Undoes a connection by the unit's own id; `productId` serves the log line alone. If the row
// update fails, neither the game events nor the client hear of the removal.
base::Error DeviceConnector::Disconnect(std::uint32_t productId, std::uint32_t physicalDeviceId) {
  logger::Info("Disconnecting device {:x}:{:x}\r\n", productId, physicalDeviceId);
  // The poll job goes first and without waiting: this runs on the device
  // library's connection thread, which must never wait for a device.
  device::DJExecutor().DeviceDisconnected(physicalDeviceId);
  auto row = device::Disconnect(physicalDeviceId);
  if (row.error.failed()) return row.error;
  game_events::DisconnectDevice(physicalDeviceId);
  // Id 0 stands for no row to report, so the device message is skipped, yet the companion
  // applications below are still checked.
  if (row.value.Id != 0) (void)frontend::outgoing::Model()->Disconnected(row.value.Id);
  std::shared_ptr<device::ICompanionApps> apps = device::CompanionApps();
  for (std::int64_t appPid : apps->GetAppsWithDevicePID(physicalDeviceId)) {
    // The status is asked after the device's row was updated; an application that still counts as
    // connected is not reported as gone.
    if (apps->GetAppStatus(appPid).Connected) continue;
    auto app = device::FindByProductId(appPid);
    if (app.error.failed()) return app.error;
    logger::Info("Disconnecting app {}\r\n", appPid);
    (void)frontend::outgoing::Model()->Disconnected(app.value.Id);
  }
  return {};
}

// Stores the mark for the status before telling the client, so a client reading the state on
// "started" finds the update in progress. A mark that cannot be stored is logged, and the client
// is told all the same.
base::Error DeviceConnector::FirmwareUpdateProgress(std::uint32_t physicalDeviceId, std::uint32_t status,
                                                    std::uint32_t progress) {
  std::string text;
  auto failed = [&] {
    if (base::Error e = device::FirmwareUpgradeFailed(physicalDeviceId); e.failed()) {
      logger::Error("Could not mark firmware upgrade as failed for connectedProductId: {}{}\r\n", physicalDeviceId,
                    e.message());
    }
  };
  switch (status) {
    case 0:
      text = "started";
      if (base::Error e = device::FirmwareUpgradeStarting(physicalDeviceId); e.failed()) {
        logger::Error("Could not mark firmware upgrade starting for connectedProductId: {}{}\r\n", physicalDeviceId,
                      e.message());
      }
      break;
    // An intermediate step changes no mark; just the client gets the new figure.
    case 1:
      text = "progress";
      break;
    case 2:
      text = "finished";
      if (base::Error e = device::FirmwareUpgradeFinished(physicalDeviceId); e.failed()) {
        logger::Error("Could not mark firmware upgrade finished for connectedProductId: {}{}\r\n", physicalDeviceId,
                      e.message());
      }
      break;
    case 3:
      text = "error";
      failed();
      logger::Error("|ERROR| Firmware update: FAILED (0x{:x})\r\n", progress);
      break;
    default:
      failed();
      logger::Error("|ERROR| Firmware update: UNKNOWN EVENT (0x{:x})\r\n", status);
      break;
  }
  LogClientError("firmwareUpdateProgress", frontend::outgoing::Model()->FirmwareUpdateProgress(text, progress));
  return {};
}

base::Error DeviceConnector::DeviceEvent(std::uint32_t productId, std::uint32_t eventType, const std::string& json) {
  // Tested before anything is sent, so a refused event has no partial effect: type 3 (1 + 2)
  // raised on the core loop does not reach the client either.
  if ((eventType & kProcessInCore) != 0 && t_on_core_loop) {
    return base::Error::Format(
        "device-event for 0x{:x}: an event run in the core cannot wait for the core (flags {})", productId,
        eventType);
  }
  auto row = device::FindByProductId(productId);
  // An unknown product or a type with no bits is ignored and counts as success.
  if (row.error.failed() || eventType == 0) return {};
  EventMap event = nlohmann::json::parse(json, nullptr, false);
  // Parsing is told not to throw, and text that is malformed or not an object becomes an empty
  // object, so the id can be set: "[1]" for row 2 goes out as {"id":2}.
  if (event.is_discarded() || !event.is_object()) event = EventMap::object();
  // Replaces any "id" the description supplied, since processDeviceEvent picks the device to
  // deploy to by it.
  event["id"] = row.value.Id;
  if ((eventType & kDispatchToUI) != 0) {
    (void)frontend::outgoing::Model()->DeviceEvent(frontend::outgoing::Data::parse(event.dump()));
  }
  if ((eventType & kProcessInCore) != 0) {
    // The acknowledgement is awaited only if the loop took the event; after a failed Send none
    // would come.
    if (CoreEventQueue().Send(event)) (void)CoreEventDone().Receive();
  }
  if ((eventType & kProcessInCoreAsync) != 0) (void)AsyncCoreEventQueue().Send(event);
  return {};
}

void Initialize() {
  // Has to come before Open, which reports the devices already present: run afterwards, it would
  // mark those disconnected again. A failure is logged and start-up goes on.
  if (base::Error e = device::ResetAllDevices(); e.failed()) {
    logger::Error("Could not mark the devices disconnected: {}\r\n", e.message());
  }
  const config::ConfigI& c = config::Configs();
  ::device::support::Open(&Connector(), {c.DeviceSpecificationsPath(), c.SupportLispPath()});
  auto user = user::Current();
  if (user.error.failed()) return;
  // An application that cannot be found is skipped and the rest are still attached, unlike in
  // Connect, where it ends the loop.
  for (std::int64_t appPid : device::CompanionApps()->GetNewInstalledApps()) {
    auto app = device::FindByProductId(appPid);
    if (app.error.failed()) continue;
    (void)user_device::AddDeviceToUser(user.value, app.value);
    (void)frontend::outgoing::Model()->Connected(app.value.Id);
  }
}

}  // namespace models::device_connector
