// The account synchroniser: one queue of sync requests (room for 50) served
// by one consumer task, which uploads the account document, applies the
// cloud's answer (in full, or only the cloud time stamps of what the request
// names), records the outcome in the user's sync bookkeeping and tells the
// front end.
//
// After each request that got past the upload, the user is handed to the
// account device watcher through a mailbox that never blocks: a user not yet
// taken is replaced by the newer one. The watcher itself queues syncs, so a
// hand-over that waited for the watcher could wait for ever on a full queue.
#ifndef ZEL_CLOUD_MODELS_ACCOUNT_SYNCHRONIZER_H_
#define ZEL_CLOUD_MODELS_ACCOUNT_SYNCHRONIZER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cloud/models/account/account.h"
#include "domains/configuration.h"
#include "models/configuration/configuration_model.h"
#include "models/user/user.h"

namespace cloud::models::account {

struct Sync {
  ::models::user::User user;
  std::vector<std::string> configIds;
  std::int64_t deviceId = 0;
  bool forceSync = false;
  std::string macroId;
};

class AccountSynchronizerInterface {
 public:
  virtual ~AccountSynchronizerInterface() = default;
  virtual base::Error EnqueueAccountSync(const ::models::user::User& user, bool forceSync) = 0;
  virtual base::Error EnqueueConfigSync(const ::models::user::User& user, const std::vector<std::string>& configIds) = 0;
  virtual base::Error EnqueueConfigSyncForDevice(const ::models::user::User& user, std::int64_t deviceId) = 0;
  virtual base::Error EnqueueMacroSync(const ::models::user::User& user, const std::string& macroId) = 0;
  virtual base::Error EnqueueSync(const ::models::user::User& user, const std::vector<std::string>& configIds,
                                  const std::string& macroId) = 0;
  virtual bool NeedToSync(const ::models::user::User& user) = 0;
  virtual base::Error Reset() = 0;
};

class AccountSynchronizerStruct : public AccountSynchronizerInterface {
 public:
  base::Error EnqueueAccountSync(const ::models::user::User& user, bool forceSync) override;
  base::Error EnqueueConfigSync(const ::models::user::User& user, const std::vector<std::string>& configIds) override;
  base::Error EnqueueConfigSyncForDevice(const ::models::user::User& user, std::int64_t deviceId) override;
  base::Error EnqueueMacroSync(const ::models::user::User& user, const std::string& macroId) override;
  base::Error EnqueueSync(const ::models::user::User& user, const std::vector<std::string>& configIds,
                          const std::string& macroId) override;
  bool NeedToSync(const ::models::user::User& user) override;
  base::Error Reset() override;
};

std::shared_ptr<AccountSynchronizerInterface> AccountSynchronizer();

// A first-in first-out queue with room for a fixed number of items; Push
// waits while it is full, Pop while it is empty.
class SyncQueue {
 public:
  static constexpr std::size_t kCapacity = 50;
  void Push(Sync item);
  Sync Pop();
  std::size_t size();

 private:
  std::mutex mutex_;
  std::condition_variable not_full_, not_empty_;
  std::deque<Sync> items_;
};

// The hand-over to the account device watcher: Put never waits and keeps
// only the latest user; Take waits for one.
class UserMailbox {
 public:
  void Put(const ::models::user::User& user);
  ::models::user::User Take();
  // Take, or nothing after the time-out (tests).
  std::optional<::models::user::User> TakeFor(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<::models::user::User> user_;
};

UserMailbox& NeedsUserConnectedDeviceRefreshChannel();

// What the synchroniser needs of the configuration model. Until the model
// installs its own, configurations are read from the database and the other
// steps report that no configuration model is present.
class ISyncConfigurationSteps {
 public:
  virtual ~ISyncConfigurationSteps() = default;
  virtual base::Result<std::vector<domains::Configuration>> ConfigurationsForDevice(std::int64_t userId,
                                                                                    std::int64_t deviceId) = 0;
  // Only the error counts: it is set when validating itself fails.
  virtual base::Error ValidateConfiguration(std::int64_t userId, const domains::Configuration& configuration) = 0;
  virtual base::Error DeployConfiguration(const std::string& configId, std::int64_t userId,
                                          std::int64_t lastDeployed) = 0;
  virtual base::Error DeployDefaultIfNothingDeployed(std::int64_t userId) = 0;
  virtual base::Result<std::vector<domains::ImmutableConfiguration>> InitImmutableConfigsForDevice(
      std::int64_t userId, std::int64_t deviceId) = 0;
};
std::shared_ptr<ISyncConfigurationSteps> SetConfigurationSteps(std::shared_ptr<ISyncConfigurationSteps> steps);
// The steps through the configuration model (listing, validation that
// fails only when a check cannot run, deploys and immutable copies).
std::shared_ptr<ISyncConfigurationSteps> MakeConfigurationModelSteps(
    std::shared_ptr<::models::configuration::IConfigurationModel> model);

// Module start-up: creates the queue, starts the consumer task under panic
// protection and lets device links queue device syncs. Once per process.
void InitializeModule();

// ---- Pieces, callable directly by tests --------------------------------------

// Handles one request on the calling task.
void doTheThing(const Sync& item);
// Requests the consumer has finished (waits up to the time-out for n).
bool WaitForHandled(std::uint64_t n, std::chrono::milliseconds timeout);
std::uint64_t Handled();
// Requests waiting in the queue.
std::size_t PendingSyncs();
// The bookkeeping clock: local time as "01/02/2006 15:04".
using Clock = std::function<std::string()>;
void SetClockForTesting(Clock clock);
std::string LocalTimeText(std::time_t t);

inline constexpr const char* kCouldNotUploadAccount = "Could not upload account";
inline constexpr const char* kCouldNotSyncAccount = "Could not sync account";

}  // namespace cloud::models::account

#endif  // ZEL_CLOUD_MODELS_ACCOUNT_SYNCHRONIZER_H_
