/*
 * Stores and reads configurations together with their applications and bindings, and reads the
 * templates that first configurations come from. Most reads build on kSelect and pass through Rows
 * and transformToConfiguration; applications and bindings are then added by further queries,
 * either per record or, for a whole device, in one statement each. Writes that take several
 * statements run inside InTransaction and return at the first error they check. Since users can
 * hold copies with the same id, statements that go by id also name an owner, often through the
 * current user subquery.
 */
#include "db/configuration.h"

#include <map>

#include "db/application.h"
#include "db/bindings.h"
#include "db/statements.h"
#include "db/zel_command.h"
#include "logger/logger.h"

namespace db {

namespace {

// transformToConfiguration scans these twelve columns by position, so a column added, removed or
// moved here needs the same change there and in the select list that ConfigurationsForApplication
// spells out.
const std::string kColumns =
    "id, device_id, name, active, settings, undeployedsettings, last_deployed, mutable, cloud_last_updated_at, "
    "is_deleted, on_deploy_zel_command_id, config_page_modal_localization_key";
const std::string kSelect = "select " + kColumns + " from configurations ";
// A std::string, because statements below join it to a plain literal with +, which two character
// pointers do not allow.
const std::string kCurrentUser = kCurrentUserId;

// Any sql passed in must select the columns of kColumns in that order, whatever tables it joins.
base::Result<std::vector<domains::Configuration>> Rows(const std::string& sql, const Values& values) {
  return QueryRows<domains::Configuration>(sql, values, transformToConfiguration);
}

// The first row with its applications; an empty record when none.
base::Result<domains::Configuration> configAndAssociatedApps(base::Result<std::vector<domains::Configuration>> rows) {
  // The error is checked before the empty case, so a failed read is not mistaken for a missing
  // row.
  if (rows.error.failed()) return base::Result<domains::Configuration>(domains::Configuration(), rows.error);
  if (rows.value.empty()) return domains::Configuration();
  domains::Configuration c = std::move(rows.value.front());
  auto apps = findApplicationsForConfig(c.Id);
  c.Applications = std::move(apps.value);
  // The record goes back together with the error of the applications query, so a caller that
  // checks the error sees a failure even though the row itself was read.
  return base::Result<domains::Configuration>(std::move(c), apps.error);
}

}  // namespace

base::Result<domains::Configuration> transformToConfiguration(const Row& row) {
  domains::Configuration c;
  // Applications and Bindings are not columns of the row; they stay at their defaults until a
  // caller fills them.
  base::Error err = row.Scan(c.Id, c.DeviceId, c.Name, c.Active, c.Settings, c.UndeployedSettings, c.LastDeployed,
                             c.Mutable, c.CloudLastUpdatedAt, c.IsDeleted, c.OnDeployZelCommandId,
                             c.ConfigPageModalLocalizationKey);
  return base::Result<domains::Configuration>(std::move(c), err);
}

// Unlike the last deployed and last active reads, a missing row is an error here.
// UpdateConfiguration and UpdateConfigurationCloudLastUpdatedTime depend on that to stop before
// they write.
base::Result<domains::Configuration> FindConfigurationById(const std::string& id, bool excludeDeleted) {
  auto rows = Rows(kSelect + "where id = ? and user_id = " + kCurrentUser + (excludeDeleted ? " and is_deleted = 0" : ""),
                   Params(id));
  if (rows.value.empty()) {
    return base::Result<domains::Configuration>(domains::Configuration(),
                                                base::Error(kNoResultsFromFindConfigurationById));
  }
  auto c = configAndAssociatedApps(std::move(rows));
  // When the applications fail, the bindings are not queried and the record comes back with that
  // error.
  if (c.error.failed()) return c;
  auto bindings = BindingsForConfig(c.value.Id);
  c.value.Bindings = std::move(bindings.value);
  return base::Result<domains::Configuration>(std::move(c.value), bindings.error);
}

// Without a match the result is an empty record, so callers must look at its Id and not only at
// the error. Should several rows match, the first one the database yields is taken.
// SetConfigToBeLastDeployed clears the old mark before it sets a new one, which keeps this to one
// row per user and device.
base::Result<domains::Configuration> LastDeployedConfigurationFor(std::int64_t deviceId, std::int64_t userId) {
  return configAndAssociatedApps(
      Rows(kSelect + "where device_id = ? and user_id = ? and is_deleted = 0 and last_deployed = 1",
           Params(deviceId, userId)));
}

// Works like LastDeployedConfigurationFor, but on the active flag that SetConfigToActive
// maintains.
base::Result<domains::Configuration> LastActiveConfigurationFor(std::int64_t deviceId, std::int64_t userId) {
  return configAndAssociatedApps(
      Rows(kSelect + "where device_id = ? and user_id = ? and is_deleted = 0 and active = 1", Params(deviceId, userId)));
}

// Returns the bare row, without applications or bindings, and treats a missing one as an error.
// The user comes before the device here, the reverse of the two functions above; both are
// integers, so swapped arguments would still compile.
base::Result<domains::Configuration> GetDefaultConfigFor(std::int64_t userId, std::int64_t deviceId) {
  auto rows = Rows(kSelect + "where user_id = ? and device_id = ? and name = ?", Params(userId, deviceId, "Default"));
  if (rows.error.failed()) return base::Result<domains::Configuration>(domains::Configuration(), rows.error);
  if (rows.value.empty()) {
    return base::Result<domains::Configuration>(
        domains::Configuration(),
        base::Error::Format("No configuration named \"Default\" for device {} of user {}", deviceId, userId));
  }
  return std::move(rows.value.front());
}

namespace {

// The user's configurations of the device with their bindings and, when
// asked, their applications.
base::Result<std::vector<domains::Configuration>> ConfigurationsOfDevice(std::int64_t deviceId, std::int64_t userId,
                                                                         bool includeDeleted, bool withApplications) {
  // This condition is used twice, in the main select and inside the subquery below. Its two
  // placeholders take the device and then the user, so each use needs both values in that order.
  const std::string which =
      "where device_id = ? and user_id = ?" + std::string(includeDeleted ? "" : " and is_deleted = 0");
  auto rows = Rows(kSelect + which, Params(deviceId, userId));
  if (rows.error.failed()) return base::Result<std::vector<domains::Configuration>>({}, rows.error);
  // With no configurations there is nothing to attach, so the two further statements are skipped.
  if (rows.value.empty()) return std::move(rows.value);

  // Bindings and applications of all these configurations in one statement
  // each, grouped by configuration, instead of two statements per row.
  const std::string ids = "(select id from configurations " + which + ")";
  std::map<std::string, std::vector<domains::Binding>> bindings;
  // The first userId belongs to the bindings' own user_id condition; deviceId and the second
  // userId fill the placeholders inside ids. The condition on the owner is needed because another
  // user's copy may have the same config_id.
  auto all_bindings = QueryRows<domains::Binding>(SELECT_BINDING_QUERY + "where user_id = ? and config_id in " + ids,
                                                  Params(userId, deviceId, userId), transformToBinding);
  if (all_bindings.error.ok()) {
    for (auto& b : all_bindings.value) {
      // Bindings that IsUsableBinding rejects are dropped. The rest are grouped by configuration:
      // rows for A, B, A give A two entries and B one, in the order read. The map copies the key
      // before push_back moves the binding.
      if (IsUsableBinding(b)) bindings[b.ConfigId].push_back(std::move(b));
    }
  }
  std::map<std::string, std::vector<domains::Application>> apps;
  // substr(7) cuts the leading "select " (six letters and a space) from the shared query, so that
  // config_id can go in front of the application columns. The grouping needs that id, which the
  // shared column list does not supply. Without withApplications an empty error stands in and no
  // statement runs.
  auto all_apps = !withApplications ? base::Error() : ForEachRow(
      "select apps_configs.config_id, " + SELECT_APPLICATION_QUERY.substr(7) +
          "from applications, apps_configs where applications.id == apps_configs.app_id and apps_configs.user_id = ? "
          "and apps_configs.config_id in " +
          ids,
      Params(userId, deviceId, userId), [&](const Row& row, bool&) -> base::Error {
        std::string config_id;
        domains::Application a;
        // config_id is scanned first because the select puts it first; the five application fields
        // follow in the order of the shared query.
        if (auto err = row.Scan(config_id, a.Id, a.Name, a.Path, a.ImagePath, a.LastPid); err.failed()) return err;
        apps[config_id].push_back(std::move(a));
        return {};
      });
  (void)all_apps;  // applications that cannot be read leave the lists empty

  std::vector<domains::Configuration> out;
  out.reserve(rows.value.size());
  // A row whose bindings cannot be read is left out.
  if (all_bindings.error.failed()) return out;
  for (auto& c : rows.value) {
    // A configuration without an entry in a map keeps the default its record was made with. The
    // result keeps the order of the main select.
    if (auto it = apps.find(c.Id); it != apps.end()) c.Applications = it->second;
    if (auto it = bindings.find(c.Id); it != bindings.end()) c.Bindings = std::move(it->second);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

base::Result<std::vector<domains::Configuration>> ConfigurationsForDevice(std::int64_t deviceId, std::int64_t userId,
                                                                          bool includeDeleted) {
  return ConfigurationsOfDevice(deviceId, userId, includeDeleted, true);
}

// Finds the undeleted configurations linked to one application, then loads the full application
// list of each with a query of its own. Bindings are not loaded. The match on user_id matters
// because copies share ids: if users 1 and 2 both hold a configuration T, a link made by user 1
// would otherwise return both rows.
base::Result<std::vector<domains::Configuration>> ConfigurationsForApplication(std::int64_t appId) {
  // The application's owner owns the configurations associated with it.
  auto rows = Rows(
      "select c.id, c.device_id, c.name, c.active, c.settings, c.undeployedsettings, c.last_deployed, c.mutable, "
      "c.cloud_last_updated_at, c.is_deleted, c.on_deploy_zel_command_id, c.config_page_modal_localization_key from "
      "configurations c, apps_configs ac where ac.app_id = ? and ac.config_id = c.id and ac.user_id = c.user_id and "
      "c.is_deleted = 0",
      Params(appId));
  if (rows.error.failed()) return base::Result<std::vector<domains::Configuration>>({}, rows.error);
  std::vector<domains::Configuration> out;
  for (auto& c : rows.value) {
    // The inner select looks up the owner of appId, so the list holds only that user's
    // applications even where another user has a configuration with the same id.
    auto apps = QueryRows<domains::Application>(
        SELECT_APPLICATION_QUERY +
            "from applications, apps_configs where applications.id == apps_configs.app_id and apps_configs.config_id "
            "= ? and apps_configs.user_id = applications.user_id and applications.user_id = (select user_id from "
            "applications where id = ?)",
        Params(c.Id, appId), transformToApplication);
    // A configuration whose applications cannot be read is left out; the others are still
    // returned, without an error.
    if (apps.error.failed()) continue;
    c.Applications = std::move(apps.value);
    out.push_back(std::move(c));
  }
  return out;
}

base::Result<std::vector<domains::ConfigurationMetaData>> ConfigurationsMetaDataForDevice(std::int64_t deviceId,
                                                                                          std::int64_t userId) {
  // The metadata needs no applications.
  auto configs = ConfigurationsOfDevice(deviceId, userId, false, false);
  if (configs.error.failed()) return base::Result<std::vector<domains::ConfigurationMetaData>>({}, configs.error);
  std::vector<domains::ConfigurationMetaData> out;
  out.reserve(configs.value.size());
  for (const auto& c : configs.value) out.push_back(c.MetaData());
  return out;
}

base::Result<std::map<std::int64_t, std::vector<domains::ConfigurationMetaData>>> ConfigurationsMetaDataForDevices(
    const std::vector<std::int64_t>& deviceIds, std::int64_t userId) {
  using Out = base::Result<std::map<std::int64_t, std::vector<domains::ConfigurationMetaData>>>;
  std::map<std::int64_t, std::vector<domains::ConfigurationMetaData>> out;
  if (deviceIds.empty()) return out;
  // Each device takes a placeholder of its own, so the number of devices is limited before the
  // statement is built.
  if (deviceIds.size() > kMaxIdsPerStatement) return Out({}, base::Error("too many devices for one statement"));
  // The user goes first because its placeholder stands before the in list: user 7 with devices 3
  // and 5 binds 7, 3, 5.
  Values values{Value(userId)};
  values.insert(values.end(), deviceIds.begin(), deviceIds.end());
  // The index on (user_id, device_id) gives each device's rows in the order
  // the one-device read gives them.
  auto rows = Rows(kSelect + "where user_id = ? and is_deleted = 0 and device_id in (" + Placeholders(deviceIds.size()) +
                       ")",
                   values);
  if (rows.error.failed()) return Out({}, rows.error);
  // The metadata is made straight from the rows. No bindings are read here, so they cannot cause a
  // row to be left out as in the read for one device.
  for (const auto& c : rows.value) out[c.DeviceId].push_back(c.MetaData());
  return out;
}

// Built on ConfigurationsForApplication, so a configuration skipped there is absent here as well.
base::Result<std::vector<domains::ConfigurationMetaData>> ConfigurationsMetaDataForApplication(std::int64_t appId) {
  auto configs = ConfigurationsForApplication(appId);
  if (configs.error.failed()) return base::Result<std::vector<domains::ConfigurationMetaData>>({}, configs.error);
  std::vector<domains::ConfigurationMetaData> out;
  for (const auto& c : configs.value) out.push_back(c.MetaData());
  return out;
}

// Not limited to a user or a device: active rows of all owners are returned, without applications
// or bindings.
base::Result<std::vector<domains::Configuration>> FindAllActiveConfigurations() {
  return QueryList<domains::Configuration>(kSelect + "where is_deleted = 0 and active = 1", {},
                                           transformToConfiguration);
}

namespace {

// A template row on its way to an ImmutableConfiguration or InitialConfiguration. The number in id
// is the template's key, used to load its bindings, and is not the text id of a configuration.
// Only immutable templates fill uid.
struct Template {
  std::int64_t id = 0;
  domains::Configuration config;
  std::string uid;
};

// with_uid must agree with the sql: true needs uid as a sixth and last column, false needs the
// five columns alone.
base::Result<std::vector<Template>> Templates(const std::string& sql, const Values& values, bool with_uid) {
  return QueryRows<Template>(sql, values, [with_uid](const Row& row) {
    Template t;
    domains::Configuration& c = t.config;
    base::Error err = with_uid ? row.Scan(t.id, c.Name, c.Settings, c.UndeployedSettings,
                                          c.ConfigPageModalLocalizationKey, t.uid)
                               : row.Scan(t.id, c.Name, c.Settings, c.UndeployedSettings,
                                          c.ConfigPageModalLocalizationKey);
    return base::Result<Template>(std::move(t), err);
  });
}

}  // namespace

base::Result<std::vector<domains::ImmutableConfiguration>> GetImmutableConfigurationsForDevice(std::int64_t userId,
                                                                                              std::int64_t deviceId) {
  auto templates = Templates(
      "select id, name, settings, undeployedSettings, config_page_modal_localization_key, uid from "
      "immutable_configurations where device_id = ?",
      Params(deviceId), true);
  if (templates.error.failed()) {
    return base::Result<std::vector<domains::ImmutableConfiguration>>({}, templates.error);
  }
  std::vector<domains::ImmutableConfiguration> out;
  for (auto& t : templates.value) {
    auto bindings = LoadInitialBindingsForImmutableConfig(userId, t.id);
    // A template whose bindings cannot be read stays in the list with Bindings unset, which
    // differs from an empty list; the call as a whole still succeeds.
    t.config.Bindings = bindings.error.failed() ? std::nullopt : std::move(bindings.value);
    out.push_back({t.id, t.uid, std::move(t.config)});
  }
  return out;
}

// With onlyUnprocessed, only templates flagged added_later_and_unprocessed are returned.
// MarkInitialConfigurationsForDeviceProcessed clears that flag for the device, so it belongs after
// the templates have been used.
base::Result<std::vector<domains::InitialConfiguration>> GetInitialConfigurationsForDevice(std::int64_t userId,
                                                                                          std::int64_t deviceId,
                                                                                          bool onlyUnprocessed) {
  auto templates = Templates(
      "select id, name, settings, undeployedSettings, config_page_modal_localization_key from initial_configurations "
      "where device_id = ?" +
          std::string(onlyUnprocessed ? " and added_later_and_unprocessed = 1" : ""),
      Params(deviceId), false);
  if (templates.error.failed()) return base::Result<std::vector<domains::InitialConfiguration>>({}, templates.error);
  std::vector<domains::InitialConfiguration> out;
  for (auto& t : templates.value) {
    // As with immutable templates, a failure here costs only this template's bindings.
    auto bindings = LoadInitialBindingsForInitialConfig(userId, t.id);
    t.config.Bindings = bindings.error.failed() ? std::nullopt : std::move(bindings.value);
    out.push_back({t.id, std::move(t.config)});
  }
  return out;
}

base::Result<std::string> AssociatedConfigurationIdFor(std::int64_t appId, std::int64_t deviceId) {
  auto r = QueryRows<std::string>("select config_id from apps_configs where app_id = ? and device_id = ?",
                                  Params(appId, deviceId), TransformToString);
  if (r.error.failed()) return base::Result<std::string>(std::string(), r.error);
  // No association gives an empty string without an error; with several, the first row wins.
  return r.value.empty() ? std::string() : r.value.front();
}

bool DoesConfigurationExistsForDevice(std::int64_t userId, std::int64_t deviceId) {
  std::int64_t count = 0;
  // A count yields a row even when nothing matches, so an error here means that the read failed
  // and not that there are no configurations.
  base::Error err = QueryRow(
      "select count(*) from configurations where user_id = ? and device_id = ? and is_deleted = 0",
      Params(userId, deviceId), count);
  if (err.failed()) {
    logger::Error("Could not count the configurations of device {} for user {}, taking them as present: {}\r\n",
                  deviceId, userId, err.message());
    return true;
  }
  return count > 0;
}

// The configuration's own id is left out of the count, so saving it under its present name is
// allowed. Case is ignored: "gaming" is taken if another configuration of the same user and device
// is called "Gaming". Deleted configurations do not hold on to their names. On a failed count the
// value is false and the error is set.
base::Result<bool> IsConfigNameAvailable(const std::string& name, std::int64_t deviceId, const std::string& configId,
                                         std::int64_t userId) {
  std::int64_t count = 0;
  base::Error err = QueryRow(
      "select count(*) from configurations where lower(name) = lower(?) and device_id = ? and id != ? and user_id = ? "
      "and is_deleted = 0",
      Params(name, deviceId, configId, userId), count);
  return base::Result<bool>(err.ok() && count == 0, err);
}

// Names another undeleted configuration of the same user and device that is linked to the
// application; an empty string means there is none.
base::Result<std::string> GetConfigAlreadyUsingApplication(std::int64_t appId, const std::string& configId,
                                                           std::int64_t deviceId, std::int64_t userId) {
  std::string name;
  base::Error err = QueryRow(
      "select name from configurations c, apps_configs ac where ac.app_id = ? and ac.config_id = c.id and ac.user_id "
      "= c.user_id and c.id != ? and c.device_id = ? and c.user_id = ? and is_deleted = 0",
      Params(appId, configId, deviceId, userId), name);
  // QueryRow reports an empty result as an error, and only its text tells it from a real failure.
  // If that wording changed, an unused application would be reported as an error.
  if (err.failed() && err.message().find("no rows") != std::string::npos) return std::string();
  return base::Result<std::string>(std::move(name), err);
}

// The caller passes no id; the one for the new row comes back from InsertUID. The statement does
// not name the mutable column, so the table's default decides it. The values are bound in column
// order, which starts with the device and so differs from the parameter order.
base::Result<std::string> CreateMutableConfiguration(const std::string& name, std::int64_t userId,
                                                     std::int64_t deviceId, std::int64_t active,
                                                     const std::string& settings,
                                                     const std::string& undeployedSettings, std::int64_t isDeleted,
                                                     const std::string& onDeployZelCommandId,
                                                     const std::string& modalLocalizationKey) {
  return InsertUID(
      "insert into configurations(device_id, name, user_id, active, settings, undeployedSettings, is_deleted, "
      "on_deploy_zel_command_id, config_page_modal_localization_key) values (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      Params(deviceId, name, userId, active, settings, undeployedSettings, isDeleted, onDeployZelCommandId,
             modalLocalizationKey));
}

// Here the caller supplies the id, which is returned unchanged after a successful insert. The
// eleven columns take ten bound values and a literal 0 for mutable, and that 0 is what makes the
// last statement of UpdateConfiguration pass over the row.
base::Result<std::string> CreateImmutableConfiguration(const std::string& uid, const std::string& name,
                                                       std::int64_t userId, std::int64_t deviceId,
                                                       std::int64_t active, const std::string& settings,
                                                       const std::string& undeployedSettings, std::int64_t isDeleted,
                                                       const std::string& onDeployZelCommandId,
                                                       const std::string& modalLocalizationKey) {
  auto r = Insert(
      "insert into configurations(id, device_id, name, user_id, active, settings, undeployedSettings, is_deleted, "
      "on_deploy_zel_command_id, config_page_modal_localization_key, mutable) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "0)",
      Params(uid, deviceId, name, userId, active, settings, undeployedSettings, isDeleted, onDeployZelCommandId,
             modalLocalizationKey));
  if (r.error.failed()) return base::Result<std::string>(std::string(), r.error);
  return uid;
}

base::Error UpdateConfiguration(const domains::Configuration& c) {
  return InTransaction([&]() -> base::Error {
    // Deleted configurations are found too, so their is_deleted flag can be changed back. A
    // missing row ends the update before anything is written.
    auto stored = FindConfigurationById(c.Id, false);
    if (stored.error.failed()) return stored.error;
    if (dissociateAllAppsForConfig(c.Id).ok()) {
      for (const auto& app : c.Applications) {
        // The device comes from the stored row and not from the caller's record, so a wrong or
        // unset DeviceId in c cannot end up in the association.
        if (auto err = AssociateAppToConfig(app.Id, c.Id, stored.value.DeviceId); err.failed()) return err;
      }
    }
    // A record with Bindings unset is handled like one with an empty list, so callers that want to
    // keep bindings must load them first.
    if (auto err = setBindingsForConfig(c.Id, c.Bindings.value_or(std::vector<domains::Binding>{})); err.failed()) {
      return err;
    }
    // For a configuration with mutable = 0 no row matches, which is not an error; the associations
    // and bindings handled above are not subject to this condition.
    return UpdateQuery(
        "update configurations set name = ?, active = ?, settings = ?, undeployedsettings = ?, is_deleted = ? where "
        "mutable = 1 and id = ? and user_id = " +
            kCurrentUser,
        Params(c.Name, c.Active, c.Settings, c.UndeployedSettings, c.IsDeleted, c.Id));
  });
}

base::Error DeleteConfiguration(const std::string& id) {
  return InTransaction([&]() -> base::Error {
    if (auto err = dissociateAllAppsForConfig(id); err.failed()) return err;
    if (auto err = deleteBindingsForConfig(id); err.failed()) return err;
    if (auto err = DeleteFromZelCommandsReferencesForConfig(id); err.failed()) return err;
    // The row is marked and not removed, so FindConfigurationById with excludeDeleted false and
    // GetDefaultConfigFor can still return it. The mark comes last, so a failure in the cleanup
    // returns before it is set.
    return UpdateQuery("update configurations set is_deleted = 1 where id = ? and user_id = " + kCurrentUser,
                       Params(id));
  });
}

base::Error SetConfigToBeLastDeployed(const std::string& id, std::int64_t userId, std::int64_t deviceId) {
  return InTransaction([&]() -> base::Error {
    // Clearing has to come first, because it covers all of the user's rows for the device and
    // would otherwise wipe the new mark. With A marked and B passed in, both are 0 after this
    // statement and B alone is 1 after the next.
    if (auto err = UpdateQuery("update configurations set last_deployed = 0 where user_id = ? and device_id = ?",
                               Params(userId, deviceId));
        err.failed()) {
      return err;
    }
    return UpdateQuery("update configurations set last_deployed = 1 where id = ? and user_id = ?", Params(id, userId));
  });
}

// Clears and then sets, in that order for the same reason as SetConfigToBeLastDeployed. The row to
// activate must match the record's Id and DeviceId as well as the current user.
base::Error SetConfigToActive(const domains::Configuration& c) {
  return InTransaction([&]() -> base::Error {
    if (auto err = UpdateQuery("update configurations set active = 0 where device_id = ?", Params(c.DeviceId));
        err.failed()) {
      return err;
    }
    return UpdateQuery(
        "update configurations set active = 1 where id = ? and device_id = ? and user_id = " + kCurrentUser,
        Params(c.Id, c.DeviceId));
  });
}

// The new id is bound first because set stands before where; both are strings, so a swap would
// compile and look for the wrong row.
base::Error ReplaceConfigurationId(const std::string& oldId, const std::string& newId) {
  return UpdateQuery("update configurations set id = ? where id = ? and user_id = " + kCurrentUser,
                     Params(newId, oldId));
}

base::Error UpdateConfigurationCloudLastUpdatedTime(const std::string& id, const std::string& stamp) {
  // An update that matches no row is not an error in itself, so this lookup is what reports an
  // unknown id. Deleted configurations pass it and get the stamp too. It also loads applications
  // and bindings, and a failure there stops the update.
  if (auto found = FindConfigurationById(id, false); found.error.failed()) return found.error;
  return UpdateQuery("update configurations set cloud_last_updated_at = ? where id = ? and user_id = " + kCurrentUser,
                     Params(stamp, id));
}

// Covers the device's templates as a whole and not one user's, since the table is addressed by
// device alone.
base::Error MarkInitialConfigurationsForDeviceProcessed(std::int64_t deviceId) {
  return UpdateQuery("update initial_configurations set added_later_and_unprocessed = 0 where device_id = ?",
                     Params(deviceId));
}

}  // namespace db
