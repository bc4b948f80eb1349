/*
 * Carries a sync request from the caller's thread to one background consumer and applies the
 * cloud's answer to the local database. The Enqueue methods push onto a bounded queue, monitor
 * pops one item at a time, and doTheThing uploads the account and picks a full sync or the
 * narrower stamp updates. Outcomes are recorded through writeSyncInfoToDB, which also ends the
 * sync for the front end that uploadAccount announced. The queue, the mailbox, the clock and the
 * configuration steps are process-wide and each has its own mutex. InitializeModule has to run
 * first, since without the consumer a full queue blocks its callers.
 */
#include "cloud/models/account/synchronizer.h"

#include <atomic>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "cloud/cloud.h"
#include "db/bindings.h"
#include "db/cloud_setting.h"
#include "db/configuration.h"
#include "db/device.h"
#include "db/macro.h"
#include "frontend/outgoing/outgoing.h"
#include "logger/logger.h"
#include "models/cloud_setting/cloud_setting.h"
#include "models/user_device/user_device.h"
#include "utils/panic.h"

namespace cloud::models::account {

namespace {

using ::models::user::User;

// Never destroyed: the consumer and the watcher wait on them for the life
// of the process, and destroying a condition variable that a task waits on
// would hang the exit.
SyncQueue& Queue() {
  static SyncQueue* queue = new SyncQueue;
  return *queue;
}

// The count of handled items, which the consumer task bumps after each one.
// Never destroyed either: the task may be bumping it while the process exits.
struct HandledCount {
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t count = 0;
};
HandledCount& HandledCounter() {
  static HandledCount* handled = new HandledCount;
  return *handled;
}

// Guards clock_fn, which tests may replace while the consumer reads it.
std::mutex clock_mutex;
Clock clock_fn;

// The replacement clock runs with clock_mutex held, so it must not call SetClockForTesting or it
// would deadlock.
std::string Now() {
  {
    std::lock_guard<std::mutex> lock(clock_mutex);
    if (clock_fn) return clock_fn();
  }
  return LocalTimeText(std::time(nullptr));
}

// The steps in use until others are installed. Listing and validation succeed, so a cloud
// configuration can still be stored; deploying and making immutable copies report an error, which
// the callers here log or pass over without failing the sync.
class DatabaseSteps : public ISyncConfigurationSteps {
 public:
  base::Result<std::vector<domains::Configuration>> ConfigurationsForDevice(std::int64_t userId,
                                                                            std::int64_t deviceId) override {
    // The database call takes the device before the user, the reverse of this method's own order.
    // Both are 64-bit integers, so the compiler would not notice a swap.
    return db::ConfigurationsForDevice(deviceId, userId, false);
  }
  base::Error ValidateConfiguration(std::int64_t, const domains::Configuration&) override { return {}; }
  base::Error DeployConfiguration(const std::string&, std::int64_t, std::int64_t) override { return Missing(); }
  base::Error DeployDefaultIfNothingDeployed(std::int64_t) override { return Missing(); }
  base::Result<std::vector<domains::ImmutableConfiguration>> InitImmutableConfigsForDevice(std::int64_t,
                                                                                          std::int64_t) override {
    return Missing();
  }

 private:
  static base::Error Missing() { return base::Error("no configuration model in this build"); }
};

// The configuration model's own steps.
class ModelSteps : public ISyncConfigurationSteps {
 public:
  explicit ModelSteps(std::shared_ptr<::models::configuration::IConfigurationModel> model)
      : model_(std::move(model)) {}
  base::Result<std::vector<domains::Configuration>> ConfigurationsForDevice(std::int64_t userId,
                                                                            std::int64_t deviceId) override {
    return model_->ConfigurationsForDevice(userId, deviceId);
  }
  base::Error ValidateConfiguration(std::int64_t userId, const domains::Configuration& configuration) override {
    // Passes on the error alone. What the validation found is dropped, so a configuration with
    // findings is still stored.
    return model_->ValidateConfiguration(userId, configuration).error;
  }
  base::Error DeployConfiguration(const std::string& configId, std::int64_t userId,
                                  std::int64_t lastDeployed) override {
    return model_->DeployConfiguration(configId, userId, lastDeployed);
  }
  base::Error DeployDefaultIfNothingDeployed(std::int64_t userId) override {
    return model_->DeployDefaultIfNothingDeployed(userId);
  }
  base::Result<std::vector<domains::ImmutableConfiguration>> InitImmutableConfigsForDevice(
      std::int64_t userId, std::int64_t deviceId) override {
    return model_->InitImmutableConfigsForDevice(userId, deviceId);
  }

 private:
  const std::shared_ptr<::models::configuration::IConfigurationModel> model_;
};

std::mutex steps_mutex;
// Hands out a reference to the shared slot, so the caller must hold steps_mutex for as long as it
// uses it.
std::shared_ptr<ISyncConfigurationSteps>& StepsSlot() {
  static std::shared_ptr<ISyncConfigurationSteps> steps = std::make_shared<DatabaseSteps>();
  return steps;
}
// Returns a shared pointer by value, so steps replaced in the middle of a call stay alive until
// that call is done.
std::shared_ptr<ISyncConfigurationSteps> Steps() {
  std::lock_guard<std::mutex> lock(steps_mutex);
  return StepsSlot();
}

// Blocks the calling thread while 50 requests are waiting.
void Enqueue(Sync item) { Queue().Push(std::move(item)); }

frontend::outgoing::Data SyncInfoData(const domains::CloudSyncInfo& info) {
  frontend::outgoing::Data data = frontend::outgoing::Data::object();
  data["last_sync_at"] = info.LastSyncAt;
  data["last_sync_error_at"] = info.LastSyncErrorAt;
  data["last_sync_error_msg"] = info.LastSyncErrorMsg;
  data["cloud_last_updated_at"] = info.CloudLastUpdatedAt;
  data["full_sync"] = info.FullSync;
  return data;
}

// Records the outcome of a sync, an empty error meaning success, and sends the stored row to the
// front end as the end of the sync. The return value tells whether the row was saved, not whether
// the sync worked.
base::Error writeSyncInfoToDB(std::int64_t userId, const base::Error& err, std::int64_t fullSync) {
  std::string now = Now();
  domains::CloudSyncInfo info;
  info.FullSync = fullSync;
  if (err.failed()) {
    logger::Error("Sync failed! Reason {}\r\n", err.message());
    info.LastSyncErrorMsg = err.message();
    info.LastSyncErrorAt = now;
    // info starts blank, so the time of the last good sync is fetched from the old row before that
    // row is overwritten. The stamps are then cleared, which makes NeedToSync ask for a new sync
    // at the next poll.
    auto stored = db::GetSyncInfo(userId);
    if (stored.ok() && stored.value.exists) info.LastSyncAt = stored.value.info.LastSyncAt;
    (void)db::ResetCloudLastUpdatedAt();
  } else {
    // The error fields stay empty here, so a success replaces the message and time of an earlier
    // failure.
    info.LastSyncAt = now;
  }
  logger::Debug("Saving Cloud sync info into the DB {}\r\n", err.message());
  base::Error saved = db::UpdateSyncInfo(userId, info);
  // Read again so that the front end is told what the database holds.
  auto after = db::GetSyncInfo(userId);
  (void)frontend::outgoing::Model()->StopCloudSync(SyncInfoData(after.value.info));
  return saved;
}

// Only the exact text "false" turns auto sync off. A missing setting, another value or a failure
// to read the settings leaves it on.
bool autoSyncDisabled(std::int64_t userId) {
  auto settings = ::models::cloud_setting::GetCloudSettings(userId);
  if (settings.error.failed()) return false;
  auto it = settings.value.find(::models::cloud_setting::kAutoSync);
  return it != settings.value.end() && it->second == "false";
}

// Builds the account, sends it and returns the cloud's answer. It announces the start of a sync,
// and on failure it also records the end, so the caller can just return. On success the end is
// left to the sync function that the caller runs next.
base::Result<Account> uploadAccount(User user) {
  logger::Debug("Uploading to Cloud...\r\n");
  (void)frontend::outgoing::Model()->StartCloudSync();
  auto built = AccountFactoryInstance()->createAccount(user.Id);
  base::Error err = built.error;
  Account answer;
  if (err.ok()) {
    Json body = ToJson(built.value);
    Json reply;
    err = CloudInstance()->SubmitUserRequestWithRetry(user, "PUT", GetEnvironmentModel().AccountUploadUrl, &body,
                                                      &reply);
    if (err.ok()) {
      // A reply without a body leaves reply null. It is read as an empty object, which is a valid
      // account with nothing in it.
      auto decoded = AccountFromJson(reply.is_null() ? Json::object() : reply);
      err = decoded.error;
      answer = std::move(decoded.value);
    }
  }
  if (err.failed()) {
    // The detailed reason goes to the log only; the stored and displayed message is the fixed
    // text.
    logger::Debug("Upload failed: {}\r\n", err.message());
    (void)writeSyncInfoToDB(user.Id, base::Error(kCouldNotUploadAccount), 0);
    return err;
  }
  return answer;
}

// Makes the local macro equal to the cloud's, creating it if needed. Creation gives out an id of
// its own, so the new row is then renamed to the cloud's id, by which later syncs find it.
base::Error updateMacroInDB(std::int64_t userId, const domains::Macro& cloudMacro) {
  logger::Debug("Syncing macro: {}\r\n", cloudMacro.Id);
  auto local = db::FindMacroById(cloudMacro.Id);
  std::string localId = cloudMacro.Id;
  // A lookup that succeeds with an empty Id means there is no such macro. A lookup that fails is
  // an error and must not lead to a second copy.
  if (local.ok() && local.value.Id.empty()) {
    auto created = db::CreateMacro(userId, cloudMacro.Name, cloudMacro.Events, cloudMacro.RecordingOptions);
    if (created.error.failed()) return created.error;
    localId = created.value;
    logger::Debug("Created macro: {}\r\n", localId);
  } else if (local.error.failed()) {
    return local.error;
  }
  auto read = db::FindMacroById(localId);
  if (read.error.failed()) return read.error;
  (void)db::ReplaceMacroId(localId, cloudMacro.Id);
  // Read under the cloud's id, because the row may just have been renamed.
  auto again = db::FindMacroById(cloudMacro.Id);
  if (again.error.failed()) return again.error;
  domains::Macro m = again.value;
  m.Id = cloudMacro.Id;
  m.Name = cloudMacro.Name;
  m.Events = cloudMacro.Events;
  m.RecordingOptions = cloudMacro.RecordingOptions;
  // A macro deleted elsewhere arrives as a flag on the row; the row itself is not removed.
  m.IsDeleted = cloudMacro.IsDeleted;
  base::Error err = db::UpdateMacro(m);
  if (err.failed()) return err;
  // The stamp comes last, so a macro whose update failed is not given the new one.
  return db::UpdateMacroCloudLastUpdatedTime(cloudMacro.Id, cloudMacro.CloudLastUpdatedAt);
}

// Brings the link between user and device up to date. An existing link is simply updated. For a
// new one the immutable configurations are set up and the command parameters adjusted before the
// link is inserted.
base::Error syncUserDevice(std::int64_t userId, const Device& cloudDevice) {
  domains::UserDevice link{userId, cloudDevice.Id, cloudDevice.Hidden, cloudDevice.OptimizedFor,
                           cloudDevice.CloudLastUpdatedAt};
  logger::Debug("device info\r\n");
  auto linked = db::DoesUserHaveDevice(userId, cloudDevice.Id);
  std::string defaultId;
  for (const Configuration& c : cloudDevice.Configurations) {
    // The first configuration with exactly this name counts. Without one, defaultId stays empty.
    if (c.Name == "Default") {
      defaultId = c.Id;
      break;
    }
  }
  if (linked.ok() && linked.value) return db::UpdateUserDevice(link);
  auto immutables = Steps()->InitImmutableConfigsForDevice(userId, cloudDevice.Id);
  std::vector<domains::Configuration> configurations;
  // If the step fails, as it does with DatabaseSteps, there is nothing to copy and the device is
  // linked all the same.
  for (const auto& i : immutables.value) configurations.push_back(i.Config);
  (void)db::UpdateZelCommandParamsForConfigurationSet(userId, cloudDevice.Id, configurations, defaultId, {});
  return db::InsertUserDevice(link);
}

// Stores one cloud configuration under its cloud id, creating the row first if it is new. Fields
// the cloud does not send, such as Active, keep their local values, because the row is read and
// then changed in part.
base::Error updateConfigInDB(std::int64_t userId, std::int64_t deviceId, const Configuration& cloudConfig) {
  logger::Debug("Syncing Config: {}\r\n", cloudConfig.Id);
  auto found = db::FindConfigurationById(cloudConfig.Id, false);
  base::Error err;
  domains::Configuration local = found.value;
  if (found.value.Id.empty()) {
    // As with macros, the new row gets a local id, is renamed to the cloud's id and read back, so
    // local.Id is the cloud's id from here on.
    auto created = db::CreateMutableConfiguration(cloudConfig.Name, userId, deviceId, 0, cloudConfig.Settings,
                                                  cloudConfig.UndeployedSettings, 0, "0", "");
    err = created.error;
    if (err.ok()) {
      (void)db::ReplaceConfigurationId(created.value, cloudConfig.Id);
      auto back = db::FindConfigurationById(cloudConfig.Id, false);
      err = back.error;
      local = back.value;
    }
  } else {
    err = found.error;
  }
  if (err.failed()) {
    logger::Debug("Error {}\r\n", err.message());
    return err;
  }
  local.Name = cloudConfig.Name;
  local.Settings = cloudConfig.Settings;
  local.UndeployedSettings = cloudConfig.UndeployedSettings;
  local.Bindings = cloudConfig.Bindings;
  // The account document carries no configuration id inside a binding, so each one is tied to its
  // owner here before it is saved.
  for (domains::Binding& b : *local.Bindings) b.ConfigId = local.Id;
  local.CloudLastUpdatedAt = cloudConfig.CloudLastUpdatedAt;
  local.IsDeleted = cloudConfig.IsDeleted;
  err = Steps()->ValidateConfiguration(userId, local);
  // Stops before anything is overwritten: a configuration that cannot be checked leaves the
  // existing row as it was.
  if (err.failed()) return err;
  err = db::UpdateConfiguration(local);
  if (err.failed()) return err;
  logger::Debug("Active Configuration {}\r\n", local.Active);
  // An active configuration has just received new settings, so it is deployed again. A failed
  // deploy is logged and does not fail the sync, as the row is already saved.
  if (local.Active == 1) {
    base::Error deployed = Steps()->DeployConfiguration(local.Id, userId, 1);
    logger::Debug("Redeploying {}\r\n", deployed.message());
  }
  return db::UpdateConfigurationCloudLastUpdatedTime(local.Id, cloudConfig.CloudLastUpdatedAt);
}

// Applies the whole account and stops at the first error. Rows written before it stay, and a later
// full sync goes over them again.
base::Error syncAccount(std::int64_t userId, const Account& account) {
  logger::Debug("Syncing account\r\n");
  // Macros come first because bindings refer to them by id, and these ids are the cloud's once
  // this loop is done.
  for (const domains::Macro& m : account.Macros) {
    base::Error err = updateMacroInDB(userId, m);
    if (err.failed()) return err;
  }
  for (const Device& d : account.Devices) {
    // The device link goes before its configurations, which are stored under the same user and
    // device.
    base::Error err = syncUserDevice(userId, d);
    if (err.failed()) return err;
    for (const Configuration& c : d.Configurations) {
      err = updateConfigInDB(userId, d.Id, c);
      if (err.failed()) return err;
    }
  }
  return {};
}

// Applies everything and records it as a full sync. The cloud's stamp is stored on success alone,
// after the outcome, so an incomplete sync cannot look up to date to NeedToSync.
void syncFullAccount(std::int64_t userId, const Account& account) {
  base::Error err = syncAccount(userId, account);
  if (err.failed()) {
    (void)writeSyncInfoToDB(userId, base::Error(kCouldNotSyncAccount), 1);
  } else {
    (void)writeSyncInfoToDB(userId, base::Error(), 1);
    (void)db::StoreCloudLastUpdatedAt(userId, account.Metadata.UpdatedAt);
  }
  // Runs after a failed sync too, since one that stopped halfway may also leave the user with
  // nothing deployed.
  logger::Debug("Checking if configs are sane\r\n");
  (void)Steps()->DeployDefaultIfNothingDeployed(userId);
}

// Takes over just the stamp of one configuration, because the upload already gave the cloud the
// local contents. A configuration the answer does not mention is left alone and counts as success.
base::Error syncConfigCloudLastUpdatedAt(const std::string& id, const Account& account) {
  auto found = extractConfig(id, account);
  if (found.value.config.Id.empty()) return {};
  return db::UpdateConfigurationCloudLastUpdatedTime(id, found.value.config.CloudLastUpdatedAt);
}

// The outcome is recorded once for each id, and the first failure ends the loop. With ids a, b and
// c and a failure at b, c is not touched and the recorded error names b.
void syncConfig(std::int64_t userId, const std::vector<std::string>& ids, const Account& account) {
  logger::Debug("Syncing Config\r\n");
  for (const std::string& id : ids) {
    base::Error err = syncConfigCloudLastUpdatedAt(id, account);
    if (err.failed()) {
      logger::Error("Config Sync failed! Reason {}\r\n", err.message());
      (void)writeSyncInfoToDB(userId, base::Error::Format("Could not sync configuration: {}", id), 0);
      return;
    }
    (void)writeSyncInfoToDB(userId, base::Error(), 0);
    (void)db::StoreCloudLastUpdatedAt(userId, account.Metadata.UpdatedAt);
  }
}

// Updates the stamp of the device and of its configurations. It goes by the local list, so a
// configuration that only the cloud has is not created here; that is the work of a full sync.
void syncConfigsForDevice(std::int64_t userId, std::int64_t deviceId, const Account& account) {
  logger::Debug("Syncing Device Configs\r\n");
  auto configurations = Steps()->ConfigurationsForDevice(userId, deviceId);
  if (configurations.error.failed()) return;
  auto device = extractDevice(deviceId, account);
  // Id 0 means that the answer does not hold the device. Its own stamp is then left as it is, and
  // the configurations are still looked up one by one.
  if (device.value.Id != 0) {
    base::Error err = db::UpdateUserDeviceCloudLastUpdatedAt(userId, deviceId, device.value.CloudLastUpdatedAt);
    if (err.failed()) {
      (void)writeSyncInfoToDB(userId, base::Error::Format("Could not sync device: {}", deviceId), 0);
      return;
    }
  }
  for (const domains::Configuration& c : configurations.value) {
    base::Error err = syncConfigCloudLastUpdatedAt(c.Id, account);
    if (err.failed()) {
      (void)writeSyncInfoToDB(userId, base::Error::Format("Could not sync configuration: {}", c.Id), 0);
      return;
    }
  }
  (void)writeSyncInfoToDB(userId, base::Error(), 0);
  (void)db::StoreCloudLastUpdatedAt(userId, account.Metadata.UpdatedAt);
}

// If the answer lacks the macro, the loop changes nothing and the sync is recorded as a success.
void syncMacro(std::int64_t userId, const std::string& macroId, const Account& account) {
  for (const domains::Macro& m : account.Macros) {
    if (m.Id != macroId) continue;
    base::Error err = db::UpdateMacroCloudLastUpdatedTime(macroId, m.CloudLastUpdatedAt);
    if (err.failed()) {
      (void)writeSyncInfoToDB(userId, base::Error::Format("Could not sync macro: {}", macroId), 0);
      return;
    }
  }
  (void)writeSyncInfoToDB(userId, base::Error(), 0);
  (void)db::StoreCloudLastUpdatedAt(userId, account.Metadata.UpdatedAt);
}

// The consumer's endless loop. Each item runs under its own panic protection, so that one bad
// request does not end the service for those behind it.
void monitor() {
  for (;;) {
    Sync item = Queue().Pop();
    utils::CallWithPanicProtection([&] { doTheThing(item); }, "startSync", false);
    HandledCount& handled = HandledCounter();
    {
      std::lock_guard<std::mutex> lock(handled.mutex);
      // Counts requests that were skipped or failed as well. The change is made under the mutex so
      // that a waiter cannot miss it between testing the count and going to sleep.
      ++handled.count;
    }
    // Wakes every waiter, since each may be waiting for a different count.
    handled.cv.notify_all();
  }
}

}  // namespace

std::string LocalTimeText(std::time_t t) {
  std::tm local{};
  // localtime_r fills a buffer of the caller's own, where localtime would share one between
  // threads.
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%m/%d/%Y %H:%M", &local);
  return text;
}

// An empty function brings back the system time, because Now tests clock_fn before calling it.
void SetClockForTesting(Clock clock) {
  std::lock_guard<std::mutex> lock(clock_mutex);
  clock_fn = std::move(clock);
}

std::shared_ptr<ISyncConfigurationSteps> MakeConfigurationModelSteps(
    std::shared_ptr<::models::configuration::IConfigurationModel> model) {
  return std::make_shared<ModelSteps>(std::move(model));
}

// Installs new steps and returns the ones they replace, so a test can put them back afterwards.
// Passing null installs DatabaseSteps again.
std::shared_ptr<ISyncConfigurationSteps> SetConfigurationSteps(std::shared_ptr<ISyncConfigurationSteps> steps) {
  std::lock_guard<std::mutex> lock(steps_mutex);
  if (!steps) steps = std::make_shared<DatabaseSteps>();
  // After the swap the parameter holds the old steps, which is what gets returned.
  std::swap(StepsSlot(), steps);
  return steps;
}

void SyncQueue::Push(Sync item) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The mutex is released while waiting, so Pop can make room. With 49 items Push goes straight
  // on; with 50 it waits for a Pop.
  not_full_.wait(lock, [&] { return items_.size() < kCapacity; });
  items_.push_back(std::move(item));
  not_empty_.notify_one();
}

Sync SyncQueue::Pop() {
  std::unique_lock<std::mutex> lock(mutex_);
  not_empty_.wait(lock, [&] { return !items_.empty(); });
  Sync item = std::move(items_.front());
  items_.pop_front();
  // One item out frees one place, so waking a single pusher is enough.
  not_full_.notify_one();
  return item;
}

std::size_t SyncQueue::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.size();
}

void UserMailbox::Put(const User& user) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Overwrites a user who has not been taken yet. Put takes the lock just for this assignment,
    // so it does not wait for the reader to catch up.
    user_ = user;
  }
  cv_.notify_one();
}

User UserMailbox::Take() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return user_.has_value(); });
  User u = *user_;
  // Emptying the slot makes sure a user is handed over once and the next Take waits for a new one.
  user_.reset();
  return u;
}

std::optional<User> UserMailbox::TakeFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // wait_for gives the result of the test, so false means that the time ran out with the slot
  // still empty.
  if (!cv_.wait_for(lock, timeout, [&] { return user_.has_value(); })) return std::nullopt;
  User u = *user_;
  user_.reset();
  return u;
}

// Left undestroyed for the same reason as the queue.
UserMailbox& NeedsUserConnectedDeviceRefreshChannel() {
  static UserMailbox* mailbox = new UserMailbox;
  return *mailbox;
}

// Decides how much of the cloud's answer to apply. Requests that stop at one of the early returns
// do not reach the mailbox at the end, so the device watcher is not woken for them.
void doTheThing(const Sync& item) {
  // item.user is the copy made when the request was queued, so this is the login state of that
  // moment.
  if (!item.user.LoggedIn) {
    logger::Debug("not syncing, user not logged in\r\n");
    return;
  }
  // forceSync overrides the user's auto-sync setting but not the login check above.
  if (!item.forceSync && autoSyncDisabled(item.user.Id)) {
    logger::Debug("not syncing, auto sync disabled\r\n");
    return;
  }
  auto account = uploadAccount(item.user);
  // uploadAccount has already recorded the failure and told the front end.
  if (account.error.failed()) return;
  // The cloud asks for a full refresh, which takes the place of whatever the request named.
  if (account.value.NeedToSync) {
    logger::Debug("Not in sync with cloud, refreshing everything\r\n");
    syncFullAccount(item.user.Id, account.value);
  } else {
    // Separate tests and not a chain, because EnqueueSync can name configurations and a macro in
    // one request.
    if (!item.configIds.empty()) syncConfig(item.user.Id, item.configIds, account.value);
    if (item.deviceId != 0) syncConfigsForDevice(item.user.Id, item.deviceId, account.value);
    if (!item.macroId.empty()) syncMacro(item.user.Id, item.macroId, account.value);
    // A request that names nothing is an account sync and gets the full treatment.
    if (item.configIds.empty() && item.deviceId == 0 && item.macroId.empty()) {
      syncFullAccount(item.user.Id, account.value);
    }
  }
  NeedsUserConnectedDeviceRefreshChannel().Put(item.user);
}

// n is a total since the process started, not a number of further requests. If Handled returned 5,
// a caller that waits for two more passes 7. The result is false when the time runs out first.
bool WaitForHandled(std::uint64_t n, std::chrono::milliseconds timeout) {
  HandledCount& handled = HandledCounter();
  std::unique_lock<std::mutex> lock(handled.mutex);
  return handled.cv.wait_for(lock, timeout, [&] { return handled.count >= n; });
}

// The request being handled has already left the queue and is not counted.
std::size_t PendingSyncs() { return Queue().size(); }

std::uint64_t Handled() {
  HandledCount& handled = HandledCounter();
  std::lock_guard<std::mutex> lock(handled.mutex);
  return handled.count;
}

base::Error AccountSynchronizerStruct::EnqueueAccountSync(const User& user, bool forceSync) {
  // The fields are given in the order they are declared in Sync. No ids, device 0 and no macro
  // make doTheThing sync the full account.
  Enqueue(Sync{user, {}, 0, forceSync, ""});
  return {};
}
base::Error AccountSynchronizerStruct::EnqueueConfigSync(const User& user, const std::vector<std::string>& ids) {
  // An empty list names nothing, so it ends up as a full account sync.
  Enqueue(Sync{user, ids, 0, false, ""});
  return {};
}
base::Error AccountSynchronizerStruct::EnqueueConfigSyncForDevice(const User& user, std::int64_t deviceId) {
  // Device 0 stands for no device and would likewise turn this into a full account sync.
  Enqueue(Sync{user, {}, deviceId, false, ""});
  return {};
}
base::Error AccountSynchronizerStruct::EnqueueMacroSync(const User& user, const std::string& macroId) {
  Enqueue(Sync{user, {}, 0, false, macroId});
  return {};
}
base::Error AccountSynchronizerStruct::EnqueueSync(const User& user, const std::vector<std::string>& ids,
                                                   const std::string& macroId) {
  Enqueue(Sync{user, ids, 0, false, macroId});
  return {};
}

// Asks the cloud for its metadata on the calling thread and compares the update stamp with the
// stored one. A user who is logged out or has auto sync off gets false without a request being
// sent.
bool AccountSynchronizerStruct::NeedToSync(const User& user) {
  if (!user.LoggedIn || autoSyncDisabled(user.Id)) return false;
  User u = user;
  Json answer;
  base::Error err = CloudInstance()->SubmitUserRequestWithRetry(u, "GET", GetEnvironmentModel().AccountMetadataUrl,
                                                                nullptr, &answer);
  // If the question cannot be answered, the reply is yes. The sync that follows then tries for
  // itself and records any failure.
  if (err.failed()) return true;
  auto metadata = MetadataFromJson(answer.is_null() ? Json::object() : answer);
  if (metadata.error.failed()) return true;
  auto stored = db::GetSyncInfo(user.Id);
  // False needs a stored row with an equal stamp. A user without a row, or one whose stamps were
  // cleared, has to sync.
  return !(stored.ok() && stored.value.exists && stored.value.info.CloudLastUpdatedAt == metadata.value.UpdatedAt);
}

base::Error AccountSynchronizerStruct::Reset() { return db::ResetCloudLastUpdatedAt(); }

// The shared object has no state of its own; the requests live in the module's queue.
std::shared_ptr<AccountSynchronizerInterface> AccountSynchronizer() {
  static std::shared_ptr<AccountSynchronizerInterface> instance = std::make_shared<AccountSynchronizerStruct>();
  return instance;
}

// Creates the shared objects before the consumer starts. A second call would start a second
// consumer, and requests would no longer be handled one after the other.
void InitializeModule() {
  (void)Queue();
  (void)NeedsUserConnectedDeviceRefreshChannel();
  (void)AccountFactoryInstance();
  (void)AccountSynchronizer();
  ::models::user_device::SetConfigSyncQueue([](const User& u, std::int64_t deviceId) {
    (void)AccountSynchronizer()->EnqueueConfigSyncForDevice(u, deviceId);
  });
  // Detached, as monitor does not return and nothing joins it. This is why the objects it uses are
  // never destroyed.
  std::thread([] { utils::CallWithPanicProtection(monitor, "Sync Monitor", false); }).detach();
}

}  // namespace cloud::models::account
