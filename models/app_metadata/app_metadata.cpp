/*
 * Records the installation's identifier and version in the datastore, then has a scheduled job ask
 * a cloud client for updates. Startup runs on a thread of its own and schedules the job only if a
 * client is already installed, so SetCloudClient has to come before InitializeAppMetaData. Each
 * answer goes to the datastore and the frontend, and may raise one notification. AppInfo joins the
 * stored record with the device list. Client, device source and task starter sit in one
 * mutex-guarded state and are copied out before use, so none is called under the lock.
 */
#include "models/app_metadata/app_metadata.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "base/gc.h"
#include "config/config.h"
#include "db/keyvalue_datastore/keyvalue_datastore.h"
#include "frontend/outgoing/outgoing.h"
#include "logger/logger.h"
#include "utils/localization/localization.h"
#include "utils/panic.h"
#include "utils/services.h"
#include "utils/taskbar/taskbar.h"
#include "utils/uuid.h"
#include "utils/version/version.h"

namespace models::app_metadata {

namespace kv = db::keyvalue_datastore;

namespace {

// Takes the place of an absent client, so Cloud() never returns null; both requests fail with the
// same error.
class NoCloudClient : public ICloudClient {
 public:
  base::Result<CloudAppUpdate> CheckForAppUpdate(const std::string&) override { return Missing(); }
  base::Error PostInstallationInfo() override { return Missing(); }
  std::string AppUpdateCheckInterval() override { return "24h"; }

 private:
  static base::Error Missing() { return base::Error("no cloud service is configured"); }
};

struct State {
  std::mutex mu;
  std::shared_ptr<ICloudClient> cloud = std::make_shared<NoCloudClient>();
  // Tells a real client from the default one, as the pointer is set in both cases.
  bool cloud_installed = false;
  DeviceMetadataFunc devices;
  std::function<void(std::function<void()>)> starter;
};

// Never deleted, so detached threads can still use the state while the process exits.
State& S() {
  static State* state = new State();
  return *state;
}

// Shown at most once per process; claimed and tested in one step.
std::atomic<bool> appUpdateAlreadyNotified{false};

// The returned copy keeps the client alive through a call even if SetCloudClient replaces it
// meanwhile.
std::shared_ptr<ICloudClient> Cloud() {
  std::lock_guard lock(S().mu);
  return S().cloud;
}

// A starter may run the work at once on this thread, so the lock is released before calling it.
void StartTask(std::function<void()> work) {
  std::function<void(std::function<void()>)> starter;
  {
    std::lock_guard lock(S().mu);
    starter = S().starter;
  }
  if (starter) {
    starter(std::move(work));
    return;
  }
  base::gc::StartThread(std::move(work)).detach();
}

// Passes when this machine is not an image still being set up; through the
// registry service of this platform the key is always missing.
bool setupStateRegistryKeyMissingOrIsPresentAndValueIsImageStateComplete() {
  const std::string key = "SOFTWARE\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Setup\\\\State";
  if (!utils::Registry->CheckRegistryHKLM(key)) return true;
  auto state = utils::Registry->GetStringValueHKLM(key, "ImageState");
  // A failed read counts as an unfinished image.
  return state.ok() && state.value == "IMAGE_STATE_COMPLETE";
}

// An identifier already saved with the version information wins over making a new one.
void SettleInstallationIdentifier() {
  auto& versions = utils::version::VersionUtils();
  auto guid = versions.GuidInfo();
  if (guid.ok() && !guid.value.empty()) {
    (void)kv::SetAppUUID(guid.value);
    return;
  }
  // The nil identifier goes to the datastore only, so a later start finds no saved one and decides
  // again.
  if (!setupStateRegistryKeyMissingOrIsPresentAndValueIsImageStateComplete()) {
    (void)kv::SetAppUUID(kNilUUID);
    return;
  }
  (void)kv::SetAppUUID(utils::NewUUID());
  // Saves what the datastore gives back rather than the value just generated, and skips an empty
  // one.
  auto stored = kv::GetAppUUID();
  if (stored.ok() && !stored.value.empty()) (void)versions.SaveGuidInfo(stored.value);
}

void ShowUpdateNotification(const CloudAppUpdate& update) {
  utils::taskbar::SetDownloadUrl(update.DownloadUrl);
  auto& locale = utils::localization::LocaleUtils();
  std::string title = locale.GetLocalizedText("main.update.taskbarNotificationTitle").value;
  std::string text = locale.GetLocalizedText("main.update.taskbarNotificationText").value;
  const std::string placeholder = "#VERSION#";
  // The search resumes after the inserted text, so a version containing the placeholder cannot
  // loop forever. With the placeholder at 8 and version "1.2.3", it resumes at 13.
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + update.NewVersion.size())) {
    text.replace(at, placeholder.size(), update.NewVersion);
  }
  utils::taskbar::DisplayNotification(title, text);
}

void CheckForUpdate(const std::string& version) {
  auto answer = Cloud()->CheckForAppUpdate(version);
  if (!answer.ok()) {
    logger::Error("Error checking for app update: {}\r\n", answer.error.message());
    return;
  }
  // Stored and passed on even when no update is required, so an earlier offer does not linger.
  const CloudAppUpdate update = answer.value;
  (void)kv::UpdateAppInfo(update.UpdateRequired, update.NewVersion, update.DownloadUrl);
  if (auto model = frontend::outgoing::Model()) {
    (void)model->AppUpdate(update.UpdateRequired, update.NewVersion, update.DownloadUrl);
  }
  if (!update.UpdateRequired) return;
  // Claimed before the task starts, so two checks in a row show one notice.
  if (appUpdateAlreadyNotified.exchange(true)) return;
  // Captured by value because the task can outlive this call.
  StartTask([update] {
    utils::CallWithPanicProtection([&] { ShowUpdateNotification(update); }, "App update notification", false);
  });
}

}  // namespace

// Null brings back the default client. The flag is set first, since the move empties the pointer.
void SetCloudClient(std::shared_ptr<ICloudClient> client) {
  std::lock_guard lock(S().mu);
  S().cloud_installed = client != nullptr;
  S().cloud = client ? std::move(client) : std::make_shared<NoCloudClient>();
}

void SetDeviceMetadataSource(DeviceMetadataFunc source) {
  std::lock_guard lock(S().mu);
  S().devices = std::move(source);
}

void SetTaskStarterForTesting(std::function<void(std::function<void()>)> starter) {
  std::lock_guard lock(S().mu);
  S().starter = std::move(starter);
}

void ResetForTesting() {
  appUpdateAlreadyNotified = false;
  SetCloudClient(nullptr);
  SetDeviceMetadataSource(nullptr);
  SetTaskStarterForTesting(nullptr);
}

// A failed check is only logged, so the installation information is still posted.
void RunPeriodicJob(const std::string& version) {
  CheckForUpdate(version);
  if (base::Error error = Cloud()->PostInstallationInfo(); error.failed()) {
    logger::Error("Error posting installation info for app: {}\r\n", error.message());
  }
}

void RunStartup() {
  SettleInstallationIdentifier();

  auto info = utils::version::VersionUtils().AppVersionInfo();
  if (!info.ok()) {
    logger::Error("Error checking for app update: {}\r\n", info.error.message());
    return;
  }
  std::string version;
  // Without a "version" entry the empty string is stored and later sent with the checks.
  if (auto it = info.value.find("version"); it != info.value.end()) version = it->second;
  if (base::Error error = kv::SetAppVersion(version); error.failed()) {
    logger::Error("Error updating app version in db: {}\r\n", error.message());
    return;
  }
  if (config::Configs().AdminApisEnabled()) return;
  bool cloud_installed = false;
  {
    std::lock_guard lock(S().mu);
    cloud_installed = S().cloud_installed;
  }
  if (!cloud_installed) {
    // A check that can only fail would log an error every period.
    logger::Debug("The update check is not scheduled: no cloud service is configured\r\n");
    return;
  }

  // The interval is read once, here; each run fetches the current client anew.
  base::Error error =
      utils::Scheduler->ScheduleEvery([version] { RunPeriodicJob(version); }, Cloud()->AppUpdateCheckInterval());
  if (error.failed()) logger::Error("Error scheduling app update check: {}\r\n", error.message());
}

// Returns at once, so the identifier and version may not be stored yet.
void InitializeAppMetaData() {
  base::gc::StartThread([] {
    utils::CallWithPanicProtection(RunStartup, "Initializing App Meta Data", false);
  }).detach();
}

base::Result<domains::AppInfo> AppInfo() {
  auto info = kv::GetAppInfo();
  if (!info.ok()) return info;
  DeviceMetadataFunc devices;
  {
    std::lock_guard lock(S().mu);
    devices = S().devices;
  }
  if (devices) {
    auto list = devices();
    // The stored record is returned along with the error, so a caller can still use it without
    // devices.
    if (!list.ok()) return base::Result<domains::AppInfo>(info.value, list.error);
    info.value.Devices = std::move(list.value);
  }
  return info;
}

}  // namespace models::app_metadata
