/*
 * Turns a report of the application in front into a window title, game setup, polling and
 * deployments. A report by path sets the title and game files first, then joins the route that a
 * report by name takes from the start: read the current user, signal that user's devices, look up
 * the application and deploy per device. The free functions and the C entry points at the end
 * forward to one process-wide ApplicationDetector. What overlapping reports share inside it is the
 * title, which is read and written under mu_.
 */
#include "models/application/application_detector/application_handler.h"

#include <utility>

#include "base/instance_slot.h"
#include "db/application.h"
#include "db/user.h"
#include "logger/logger.h"
#include "models/device/device.h"
#include "utils/game_integration_endpoints/game_integration_endpoints.h"

namespace models::application::application_detector {

// A path without "/" is returned whole, and one that ends in "/" gives an empty name.
std::string ExecutableName(const std::string& appPath) {
  const std::size_t slash = appPath.rfind('/');
  return slash == std::string::npos ? appPath : appPath.substr(slash + 1);
}

// The 4 is the length of ".app", so the suffix stays in the result:
// "/Applications/Foo.app/Contents/MacOS/foo" gives "/Applications/Foo.app".
std::string BundlePath(const std::string& appPath) {
  const std::size_t at = appPath.rfind(".app");
  return at == std::string::npos ? std::string() : appPath.substr(0, at + 4);
}

DetectorStore DefaultStore() {
  DetectorStore s;
  // The id is passed on together with the read's error, so a caller must test the error before
  // using the id, as UserAfterPolling does.
  s.CurrentUserId = []() -> base::Result<std::int64_t> {
    auto user = db::ReadCurrentUser();
    return base::Result<std::int64_t>(user.value.Id, user.error);
  };
  s.UserDevices = [](std::int64_t userId) { return models::device::UserDevices(userId); };
  s.FindByPath = [](const std::string& path, std::int64_t userId) { return db::FindApplicationByPath(path, userId); };
  s.FindByName = [](const std::string& name, std::int64_t userId) { return db::FindApplicationByName(name, userId); };
  s.UpdatePid = [](std::int64_t appId, std::uint32_t pid) { return db::UpdateApplicationWithPID(appId, pid); };
  s.ConfigurationModel = [] { return models::configuration::Model(); };
  return s;
}

GameHooks GameStateFileHooks() {
  return GameHooks{utils::game_integration_endpoints::SetupCsGoEndpoint,
                   utils::game_integration_endpoints::SetupDota2Endpoint};
}

// The executor is kept by reference and must outlive the detector. The handler is used without a
// null check, so it must be set.
ApplicationDetector::ApplicationDetector(std::shared_ptr<IApplicationHandler> handler, DetectorStore store,
                                         GameHooks hooks, models::device::IJobExecutor& jobs)
    : handler_(std::move(handler)), store_(std::move(store)), hooks_(std::move(hooks)), jobs_(jobs) {}

std::string ApplicationDetector::CurrentWindowTitle() const {
  std::lock_guard lock(mu_);
  return currentWindowTitle_;
}

// For "/Applications/Foo.app/Contents/MacOS/foo" the handler is asked about
// "/Applications/Foo.app" with "foo" as the default name. A path without ".app" takes its
// executable name as the title, and the handler is not asked.
void ApplicationDetector::SetCurrentWindowTitleFromPath(const std::string& appPath) {
  const std::string executable = ExecutableName(appPath);
  std::string title = executable;
  if (appPath.find(".app") != std::string::npos) {
    title = handler_->GetApplicationName(executable, BundlePath(appPath)).value;
  }
  // The lock is taken only now, so readers of the title do not wait while the handler looks up the
  // name.
  std::lock_guard lock(mu_);
  currentWindowTitle_ = std::move(title);
}

void ApplicationDetector::CreateGameSpecificConfigsForWindow(const std::string& executable) {
  // Calling an empty std::function throws, so the hook is tested as well; a detector can thus be
  // built with either hook left out.
  if (utils::game_integration_endpoints::IsCsGoExecutable(executable) && hooks_.SetupCsGoEndpoint) {
    hooks_.SetupCsGoEndpoint();
  }
  if (utils::game_integration_endpoints::IsDota2Executable(executable) && hooks_.SetupDota2Endpoint) {
    hooks_.SetupDota2Endpoint();
  }
}

void ApplicationDetector::PollOnApplicationChange(std::int64_t userId) {
  auto devices = store_.UserDevices(userId);
  if (devices.error.failed()) return;
  for (const domains::Device& d : devices.value) jobs_.SignalDevice(d.ConnectedProductId, true);
}

// Decides for each device on its own. An associated configuration is deployed; without one, a
// device that does not persist changes goes back to its last deployed configuration, and a device
// that does persist them is left as it is.
void ApplicationDetector::DeployConfigs(std::int64_t applicationId, std::int64_t userId) {
  auto devices = store_.UserDevices(userId);
  if (devices.error.failed()) return;
  auto model = store_.ConfigurationModel();
  if (!model) return;
  for (const domains::Device& d : devices.value) {
    // Id 0 is no application: no association is looked up for it, so no
    // configuration can follow every unknown application.
    std::string configId;
    if (applicationId != 0) {
      auto associated = model->AssociatedConfigurationIdFor(applicationId, d.Id);
      // A failed lookup skips this device only. Falling through with an empty id would treat the
      // failure as "no association" and could replace what the device runs.
      if (associated.error.failed()) continue;
      configId = std::move(associated.value);
    }
    if (!configId.empty()) {
      model->DeployConfiguration(configId, userId, 0);
    } else if (!d.PersistChanges) {
      model->DeployLastDeployedIfActiveChanged(d.Id, userId);
    }
  }
}

// Polling is signalled before any application lookup, so devices are asked to poll even when the
// lookup that follows fails.
std::optional<std::int64_t> ApplicationDetector::UserAfterPolling() {
  auto user = store_.CurrentUserId();
  if (user.error.failed()) {
    logger::Error("Error reading current user: {}\r\n", user.error.message());
    return std::nullopt;
  }
  PollOnApplicationChange(user.value);
  return user.value;
}

void ApplicationDetector::ActiveApplicationPathChanged(const std::string& appPath, std::uint32_t processId) {
  // The title and the game setup need no user, so they come first and happen even when the current
  // user cannot be read.
  SetCurrentWindowTitleFromPath(appPath);
  CreateGameSpecificConfigsForWindow(ExecutableName(appPath));
  const std::optional<std::int64_t> user = UserAfterPolling();
  if (!user) return;
  auto app = store_.FindByPath(appPath, *user);
  if (app.error.failed()) return;
  // Id 0 with no error means that no stored application has this path, so there is no row to
  // update. DeployConfigs still runs with 0, which lets devices that do not persist changes return
  // to their last configuration.
  if (app.value.Id != 0) store_.UpdatePid(app.value.Id, processId);
  DeployConfigs(app.value.Id, *user);
}

// A name carries neither path nor process id, so this route leaves the window title, the game
// files and the stored pid untouched.
void ApplicationDetector::ActiveApplicationChanged(const std::string& appName) {
  const std::optional<std::int64_t> user = UserAfterPolling();
  if (!user) return;
  auto app = store_.FindByName(appName, *user);
  if (app.error.failed()) return;
  DeployConfigs(app.value.Id, *user);
}

void ApplicationDetector::StartApplicationDetection() { handler_->Start(); }

base::Result<std::string> ApplicationDetector::GetApplicationName(const std::string& defaultAppName,
                                                                  const std::string& appPath) {
  return handler_->GetApplicationName(defaultAppName, appPath);
}

// A failure is logged here and still returned whole, so a target path that came with the error
// reaches the caller.
base::Result<std::string> ApplicationDetector::CreateApplicationIcon(const std::string& appName,
                                                                     const std::string& appPath) {
  auto r = handler_->CreateApplicationIcon(appName, appPath);
  if (r.error.failed()) logger::Warn("{}\r\n", r.error.message());
  return r;
}

namespace {

base::InstanceSlot<ApplicationDetector>& Slot() {
  // The slot is allocated once and not destroyed, so calls made while other statics are torn down
  // at exit still find it.
  static auto* const slot = new base::InstanceSlot<ApplicationDetector>();
  return *slot;
}

}  // namespace

std::shared_ptr<ApplicationDetector> Detector() { return Slot().Get(); }
std::shared_ptr<ApplicationDetector> SetDetector(std::shared_ptr<ApplicationDetector> detector) {
  return Slot().Set(std::move(detector));
}

void ActiveApplicationPathChanged(const std::string& appPath, std::uint32_t processId) {
  // The local shared pointer keeps the detector alive until the call returns, even if SetDetector
  // installs another one meanwhile. The forwarders below rely on the same pattern.
  if (auto d = Detector()) d->ActiveApplicationPathChanged(appPath, processId);
}
void ActiveApplicationChanged(const std::string& appName) {
  if (auto d = Detector()) d->ActiveApplicationChanged(appName);
}
void PollOnApplicationChange(std::int64_t userId) {
  if (auto d = Detector()) d->PollOnApplicationChange(userId);
}
void StartApplicationDetection() {
  if (auto d = Detector()) d->StartApplicationDetection();
}
base::Result<std::string> GetApplicationName(const std::string& defaultAppName, const std::string& appPath) {
  if (auto d = Detector()) return d->GetApplicationName(defaultAppName, appPath);
  return base::Result<std::string>(defaultAppName, base::Error("the application detector is not started"));
}
base::Result<std::string> CreateApplicationIcon(const std::string& appName, const std::string& appPath) {
  if (auto d = Detector()) return d->CreateApplicationIcon(appName, appPath);
  return base::Error("the application detector is not started");
}
std::string CurrentWindowTitle() {
  if (auto d = Detector()) return d->CurrentWindowTitle();
  return {};
}

}  // namespace models::application::application_detector

namespace detector = models::application::application_detector;

extern "C" {

void ext_currentActiveApplicationChanged(const char* appName) {
  // Building a std::string from a null pointer is undefined, so null becomes the empty name.
  detector::ActiveApplicationChanged(appName ? appName : "");
}

void ext_currentActiveApplicationPathChanged(const char* appPath) {
  const std::string path = appPath ? appPath : "";
  logger::Info("Activating application with path: {}", path);
  // This entry point receives no process id, so 0 is passed on, and that is the pid UpdatePid gets
  // when the path belongs to a stored application.
  detector::ActiveApplicationPathChanged(path, 0);
}

void currentActiveApplicationChanged(const char* appName) { ext_currentActiveApplicationChanged(appName); }
void currentActiveApplicationPathChanged(const char* appPath) { ext_currentActiveApplicationPathChanged(appPath); }

}
