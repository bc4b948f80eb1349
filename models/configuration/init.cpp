// The set-up of a device's configurations for a user: the factory set on
// first use, later only the templates added since.
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "db/bindings.h"
#include "db/configuration.h"
#include "models/configuration/configuration.h"

namespace models::configuration {

namespace {

// One lock per (user, device): a first set-up reads "no configurations
// yet" and then creates the factory set, which must not happen twice.
// Locks are never removed; there is one per device model a user has.
class SetupLocks {
 public:
  // mu_ guards the map alone and is released on return. The caller then locks the mutex it got, so
  // a slow set-up for one pair does not hold up another pair.
  std::shared_ptr<std::mutex> For(std::int64_t userId, std::int64_t deviceId) {
    std::lock_guard lock(mu_);
    // A new key gets a null pointer here, filled in on the next line. Both steps happen under mu_,
    // so two simultaneous callers for the same pair receive the same mutex.
    auto& slot = locks_[{userId, deviceId}];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::int64_t, std::int64_t>, std::shared_ptr<std::mutex>> locks_;
};

// Allocated once and never deleted, so the locks stay usable while other statics are being
// destroyed at exit.
SetupLocks& Locks() {
  static auto* const locks = new SetupLocks();
  return *locks;
}

}  // namespace

// Holds the pair's lock through the whole set-up, so the existence check and the creation act as
// one step. The mutex is not recursive: calling this again on the same thread for the same pair
// from inside the set-up would deadlock.
base::Result<bool> ConfigurationModel::InitConfigsforDevice(std::int64_t userId, std::int64_t deviceId) {
  auto mu = Locks().For(userId, deviceId);
  std::lock_guard lock(*mu);
  return initConfigsforDeviceLocked(userId, deviceId);
}

// The value is true when configurations already existed and false when this call went through the
// first set-up. False is therefore no sign of failure; the error alone tells that.
base::Result<bool> ConfigurationModel::initConfigsforDeviceLocked(std::int64_t userId, std::int64_t deviceId) {
  if (db::DoesConfigurationExistsForDevice(userId, deviceId)) {
    auto later = InitUnprocessedInitialConfigsForDevice(userId, deviceId);
    return {true, later.error};
  }
  // Read before the first configuration is created, so a failure here leaves the device without a
  // partial set. The bindings are used further down for the "Default" configuration.
  auto defaultBindings = db::LoadInitialBindingsForDevice(userId, deviceId);
  if (defaultBindings.error.failed()) return {false, defaultBindings.error};

  auto immutables = InitImmutableConfigsForDevice(userId, deviceId);
  if (immutables.error.failed()) return {false, immutables.error};
  auto initials = InitInitialConfigsForDevice(userId, deviceId);
  if (initials.error.failed()) return {false, initials.error};

  // A null pointer means no initial bindings and becomes an empty list.
  const std::vector<domains::Binding> bindings =
      defaultBindings.value ? *defaultBindings.value : std::vector<domains::Binding>{};
  auto fallback = Create(userId, deviceId, "Default", 0, "", "", "", {}, bindings);
  if (fallback.error.failed()) return {false, fallback.error};

  std::vector<domains::Configuration> created{fallback.value};
  for (const auto& i : immutables.value) created.push_back(i.Config);
  // Maps a template's id to the id of the configuration made from it. If template 7 became
  // configuration "abc", initialIds[7] is "abc".
  std::map<std::int64_t, std::string> initialIds;
  for (const auto& i : initials.value) {
    created.push_back(i.Config);
    initialIds[i.InitialConfigurationId] = i.Config.Id;
  }
  // Has to come last: it is given the complete set of new configurations, the id of "Default" and
  // the id map, which exist once all the creating is done.
  base::Error rewritten =
      db::UpdateZelCommandParamsForConfigurationSet(userId, deviceId, created, fallback.value.Id, initialIds);
  return {false, rewritten};
}

base::Result<std::vector<domains::ImmutableConfiguration>> ConfigurationModel::InitImmutableConfigsForDevice(
    std::int64_t userId, std::int64_t deviceId) {
  auto templates = db::GetImmutableConfigurationsForDevice(userId, deviceId);
  if (templates.error.failed()) return templates.error;
  std::vector<domains::ImmutableConfiguration> result;
  base::Error last;
  for (domains::ImmutableConfiguration t : templates.value) {
    // c refers into t, so its fields must be used before t.Config is replaced below; after that c
    // would show the new copy instead of the template.
    const domains::Configuration& c = t.Config;
    const std::vector<domains::Binding> bindings = c.Bindings ? *c.Bindings : std::vector<domains::Binding>{};
    auto copy = CreateImmutable(t.ImmutableConfigurationUUID, userId, deviceId, c.Name, 0, c.Settings,
                                c.UndeployedSettings, c.ConfigPageModalLocalizationKey, bindings);
    last = copy.error;
    // The template's fields stay in the entry while its Config becomes the user's own copy. When
    // the copy fails, the entry carries an empty configuration.
    t.Config = copy.error.ok() ? std::move(copy.value) : domains::Configuration();
    result.push_back(std::move(t));
  }
  return {std::move(result), last};
}

// Common to the first set-up, which takes all templates, and the later one, which passes
// onlyUnprocessed as true. Copies are made with CreateWithoutDeploy, whereas "Default" goes
// through Create.
base::Result<std::vector<domains::InitialConfiguration>> ConfigurationModel::initInitialConfigs(
    std::int64_t userId, std::int64_t deviceId, bool onlyUnprocessed) {
  auto templates = db::GetInitialConfigurationsForDevice(userId, deviceId, onlyUnprocessed);
  std::vector<domains::InitialConfiguration> result;
  if (templates.error.ok()) {
    for (domains::InitialConfiguration t : templates.value) {
      const domains::Configuration& c = t.Config;
      const std::vector<domains::Binding> bindings = c.Bindings ? *c.Bindings : std::vector<domains::Binding>{};
      auto made = CreateWithoutDeploy(userId, deviceId, c.Name, 0, c.Settings, c.UndeployedSettings,
                                      c.ConfigPageModalLocalizationKey, {}, bindings);
      t.Config = made.error.ok() ? std::move(made.value) : domains::Configuration();
      result.push_back(std::move(t));
    }
  }
  // Marking follows the loop, so an exit before this point, such as an exception while copying,
  // leaves the templates unmarked.
  base::Error marked = db::MarkInitialConfigurationsForDeviceProcessed(deviceId);
  return {std::move(result), marked};
}

base::Result<std::vector<domains::InitialConfiguration>> ConfigurationModel::InitInitialConfigsForDevice(
    std::int64_t userId, std::int64_t deviceId) {
  return initInitialConfigs(userId, deviceId, false);
}

base::Result<std::vector<domains::InitialConfiguration>> ConfigurationModel::InitUnprocessedInitialConfigsForDevice(
    std::int64_t userId, std::int64_t deviceId) {
  return initInitialConfigs(userId, deviceId, true);
}

}  // namespace models::configuration
