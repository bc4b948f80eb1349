/*
 * Converts the account document between its structs and JSON, builds it from the database and
 * searches it. Reading goes top down: AccountFromJson calls a reader per list, these call Take for
 * single members, and a ReadError thrown at any depth ends the whole reading and becomes one
 * returned error. Building starts at AccountFactory::createAccount, which turns each device link
 * into a Device with its configurations and then adds macros, application associations and
 * metadata. The member names in the readers and in the ToJson functions must stay the same, or a
 * document written here would not read back.
 */
#include "cloud/models/account/account.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "db/application.h"
#include "db/cloud_setting.h"
#include "db/configuration.h"
#include "db/device.h"
#include "db/keyvalue_datastore/keyvalue_datastore.h"
#include "db/macro.h"
#include "logger/logger.h"

namespace cloud::models::account {

namespace {

std::mutex factory_mutex;
// Returns a reference to the shared slot, so it may be used only while factory_mutex is held.
std::shared_ptr<AccountFactoryInterface>& FactorySlot() {
  static std::shared_ptr<AccountFactoryInterface> factory = std::make_shared<AccountFactory>();
  return factory;
}

// Readers throw nlohmann's type errors on a member of the wrong type; the
// public readers turn them into one error.
struct ReadError {
  // Ends up behind a prefix in the returned error, for example: cannot read the account document:
  // "name" is not a text.
  std::string what;
};

// The result points into j and is valid only while j lives unchanged. A missing member gives
// nullptr, but a member holding JSON null gives a real pointer, so callers that accept null must
// test for it themselves.
const Json* Find(const Json& j, const char* key) {
  if (!j.is_object()) throw ReadError{"not a JSON object"};
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// Checks the JSON type before converting because nlohmann's get would turn 1.5 or true into an
// integer without complaint. Thus "hidden": true fails, since Hidden is an integer. A null member
// also fails here, unlike in TakeList; a missing one leaves the target untouched.
template <typename T>
void Take(const Json& j, const char* key, T& into) {
  if (const Json* v = Find(j, key)) {
    if constexpr (std::is_same_v<T, std::string>) {
      if (!v->is_string()) throw ReadError{std::string("\"") + key + "\" is not a text"};
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v->is_boolean()) throw ReadError{std::string("\"") + key + "\" is not a boolean"};
    } else {
      if (!v->is_number_integer()) throw ReadError{std::string("\"") + key + "\" is not an integer"};
    }
    into = v->get<T>();
  }
}

template <typename T, typename Read>
void TakeList(const Json& j, const char* key, std::vector<T>& into, Read read) {
  // Cleared first, so that a missing or null list replaces earlier contents with an empty one. If
  // an item fails to read, the list is left partly filled, which is harmless because the public
  // readers then drop the whole document.
  into.clear();
  const Json* v = Find(j, key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_array()) throw ReadError{std::string("\"") + key + "\" is not a list"};
  for (const Json& item : *v) into.push_back(read(item));
}

domains::Binding ReadBinding(const Json& j) {
  domains::Binding b;
  // This key has a capital "I" while the other readers use "id"; BindingJson writes it the same
  // way, and the lookup is case-sensitive.
  Take(j, "Id", b.Id);
  Take(j, "trigger", b.TriggerData);
  Take(j, "type", b.Type);
  Take(j, "macro_id", b.MacroId);
  Take(j, "zel_command_id", b.ZelCommandId);
  Take(j, "transparent_macro_data", b.TransparentMacroData);
  Take(j, "playback_options_data", b.PlaybackOptionsData);
  Take(j, "os_macro_type", b.OSMacroType);
  Take(j, "is_passthrough", b.IsPassthrough);
  return b;
}

Configuration ReadConfiguration(const Json& j) {
  Configuration c;
  Take(j, "id", c.Id);
  Take(j, "name", c.Name);
  Take(j, "settings", c.Settings);
  Take(j, "undeployedSettings", c.UndeployedSettings);
  TakeList(j, "bindings", c.Bindings, ReadBinding);
  Take(j, "cloud_last_updated_at", c.CloudLastUpdatedAt);
  Take(j, "is_deleted", c.IsDeleted);
  return c;
}

Device ReadDevice(const Json& j) {
  Device d;
  Take(j, "id", d.Id);
  Take(j, "name", d.Name);
  TakeList(j, "configurations", d.Configurations, ReadConfiguration);
  Take(j, "hidden", d.Hidden);
  Take(j, "optimized_for", d.OptimizedFor);
  Take(j, "cloud_last_updated_at", d.CloudLastUpdatedAt);
  return d;
}

domains::Macro ReadMacro(const Json& j) {
  domains::Macro m;
  Take(j, "id", m.Id);
  Take(j, "name", m.Name);
  Take(j, "events", m.Events);
  Take(j, "recordingOptions", m.RecordingOptions);
  Take(j, "cloud_last_updated_at", m.CloudLastUpdatedAt);
  Take(j, "is_deleted", m.IsDeleted);
  return m;
}

Metadata ReadMetadata(const Json& j) {
  Metadata m;
  Take(j, "updated_at", m.UpdatedAt);
  // A client that is missing or null leaves the three texts empty, but one that is, say, a list
  // makes Find throw inside the first Take.
  if (const Json* client = Find(j, "client"); client != nullptr && !client->is_null()) {
    Take(*client, "GUID", m.Client.GUID);
    Take(*client, "app_version", m.Client.AppVersion);
    Take(*client, "schema_version", m.Client.SchemaVersion);
  }
  return m;
}

Application ReadApplication(const Json& j) {
  Application a;
  Take(j, "name", a.Name);
  Take(j, "config_id", a.ConfigId);
  Take(j, "device_id", a.DeviceId);
  Take(j, "device_name", a.DeviceName);
  return a;
}

Json BindingJson(const domains::Binding& b) {
  return Json{{"Id", b.Id},
              {"trigger", b.TriggerData},
              {"type", b.Type},
              {"macro_id", b.MacroId},
              {"zel_command_id", b.ZelCommandId},
              {"transparent_macro_data", b.TransparentMacroData},
              {"playback_options_data", b.PlaybackOptionsData},
              {"os_macro_type", b.OSMacroType},
              {"is_passthrough", b.IsPassthrough}};
}

}  // namespace

Json ToJson(const Metadata& m) {
  return Json{{"updated_at", m.UpdatedAt},
              {"client", Json{{"GUID", m.Client.GUID},
                              {"app_version", m.Client.AppVersion},
                              {"schema_version", m.Client.SchemaVersion}}}};
}

// Json is an ordered type, so members appear in the order listed here and moving a line changes
// the uploaded text. Devices, configurations, bindings and macros start as arrays and are written
// as [] when empty.
Json ToJson(const Account& account) {
  Json devices = Json::array();
  for (const Device& d : account.Devices) {
    Json configurations = Json::array();
    for (const Configuration& c : d.Configurations) {
      Json bindings = Json::array();
      for (const domains::Binding& b : c.Bindings) bindings.push_back(BindingJson(b));
      configurations.push_back(Json{{"id", c.Id},
                                    {"name", c.Name},
                                    {"settings", c.Settings},
                                    {"undeployedSettings", c.UndeployedSettings},
                                    {"bindings", bindings},
                                    {"cloud_last_updated_at", c.CloudLastUpdatedAt},
                                    {"is_deleted", c.IsDeleted}});
    }
    devices.push_back(Json{{"id", d.Id},
                           {"name", d.Name},
                           {"configurations", configurations},
                           {"hidden", d.Hidden},
                           {"optimized_for", d.OptimizedFor},
                           {"cloud_last_updated_at", d.CloudLastUpdatedAt}});
  }
  Json macros = Json::array();
  for (const domains::Macro& m : account.Macros) {
    macros.push_back(Json{{"id", m.Id},
                          {"name", m.Name},
                          {"events", m.Events},
                          {"recordingOptions", m.RecordingOptions},
                          {"cloud_last_updated_at", m.CloudLastUpdatedAt},
                          {"is_deleted", m.IsDeleted}});
  }
  // The first push_back turns this null into an array; with no associations it remains null, which
  // TakeList reads back as an empty list.
  Json apps = nullptr;
  for (const Application& a : account.Applications) {
    apps.push_back(Json{{"name", a.Name}, {"config_id", a.ConfigId}, {"device_id", a.DeviceId},
                        {"device_name", a.DeviceName}});
  }
  return Json{{"devices", devices},
              {"macros", macros},
              {"metadata", ToJson(account.Metadata)},
              {"apps", apps},
              {"need_to_sync", account.NeedToSync}};
}

base::Result<Account> AccountFromJson(const Json& j) {
  Account account;
  try {
    TakeList(j, "devices", account.Devices, ReadDevice);
    TakeList(j, "macros", account.Macros, ReadMacro);
    if (const Json* m = Find(j, "metadata"); m != nullptr && !m->is_null()) account.Metadata = ReadMetadata(*m);
    TakeList(j, "apps", account.Applications, ReadApplication);
    Take(j, "need_to_sync", account.NeedToSync);
  } catch (const ReadError& e) {
    return base::Error("cannot read the account document: " + e.what);
  }
  return account;
}

base::Result<Metadata> MetadataFromJson(const Json& j) {
  try {
    return ReadMetadata(j);
  } catch (const ReadError& e) {
    return base::Error("cannot read the account metadata: " + e.what);
  }
}

std::shared_ptr<AccountFactoryInterface> AccountFactoryInstance() {
  std::lock_guard<std::mutex> lock(factory_mutex);
  return FactorySlot();
}

std::shared_ptr<AccountFactoryInterface> SetAccountFactoryForTesting(std::shared_ptr<AccountFactoryInterface> f) {
  std::lock_guard<std::mutex> lock(factory_mutex);
  // Leaves the former factory in the parameter, to be returned so that a test can put it back.
  std::swap(FactorySlot(), f);
  return f;
}

// A device that cannot be found gets an empty name, so one missing row does not stop the document
// from being built.
std::string getDeviceName(std::int64_t deviceId) {
  auto device = db::FindDeviceById(deviceId);
  return device.error.failed() ? std::string() : device.value.Name;
}

std::vector<Configuration> transformToConfig(const std::vector<domains::Configuration>& configurations) {
  std::vector<Configuration> out;
  for (const domains::Configuration& c : configurations) {
    // Configurations with Mutable 0 are left out of the document, so of three with the values 1, 0
    // and 1 two are uploaded.
    if (c.Mutable == 0) continue;
    out.push_back(Configuration{c.Id, c.Name, c.Settings, c.UndeployedSettings,
                                c.Bindings ? *c.Bindings : std::vector<domains::Binding>{}, c.CloudLastUpdatedAt,
                                c.IsDeleted});
  }
  return out;
}

Device transformToDevice(const domains::UserDevice& link) {
  Device d;
  // The document identifies a device by the device's own id, taken from the link, which is also
  // what extractDevice compares.
  d.Id = link.DeviceId;
  d.Name = getDeviceName(link.DeviceId);
  // Only the value is used, so an error from this read is not passed on to the caller.
  d.Configurations = transformToConfig(db::ConfigurationsForDevice(link.DeviceId, link.UserId, true).value);
  d.Hidden = link.Hidden;
  d.OptimizedFor = link.OptimizedFor;
  d.CloudLastUpdatedAt = link.CloudLastUpdatedAt;
  return d;
}

// Returns the account and the error of the device link read together, so a caller must check the
// error even though a document is present.
base::Result<Account> AccountFactory::createAccount(std::int64_t userId) {
  Account account;
  auto links = db::AllUserDevices(userId);
  for (const domains::UserDevice& link : links.value) account.Devices.push_back(transformToDevice(link));
  account.Macros = db::MacrosForUser(userId, true).value;
  for (const domains::Application& app : db::ApplicationsForUser(userId).value) {
    // Makes one entry per pair of application and configuration: an application tied to two
    // configurations appears twice under the same name, and one tied to none does not appear.
    for (const domains::ConfigurationMetaData& c : app.ConfigurationMetadata) {
      account.Applications.push_back(Application{app.Name, c.Id, c.DeviceId, getDeviceName(c.DeviceId)});
    }
  }
  auto sync = db::GetSyncInfo(userId);
  // Without a stored sync row UpdatedAt keeps its empty text, the same value a row has after its
  // timestamp was cleared.
  if (sync.ok() && sync.value.exists) account.Metadata.UpdatedAt = sync.value.info.CloudLastUpdatedAt;
  account.Metadata.Client.GUID = db::keyvalue_datastore::GetAppUUID().value;
  account.Metadata.Client.AppVersion = db::keyvalue_datastore::GetAppVersion().value;
  account.Metadata.Client.SchemaVersion = db::keyvalue_datastore::GetSchemaVersion().value;
  account.NeedToSync = false;
  return base::Result<Account>(std::move(account), links.error);
}

base::Result<FoundConfig> extractConfig(const std::string& configId, const Account& account) {
  logger::Debug("Searching for Config: {}\r\n", configId);
  FoundConfig found;
  for (const Device& d : account.Devices) {
    // Set before the configurations are searched, so after a miss it holds the id of the last
    // device visited. Callers must look at config.Id to tell whether anything was found. The match
    // is copied and does not depend on the account staying alive.
    found.deviceId = d.Id;
    for (const Configuration& c : d.Configurations) {
      logger::Debug("Checking: {}\r\n", c.Id);
      if (c.Id == configId) {
        found.config = c;
        return found;
      }
    }
  }
  return found;
}

base::Result<Device> extractDevice(std::int64_t deviceId, const Account& account) {
  logger::Debug("Searching for device: {}\r\n", deviceId);
  for (const Device& d : account.Devices) {
    if (d.Id == deviceId) return d;
  }
  // A miss is not an error: the result is ok and holds a default device, so callers must compare
  // its id.
  return Device();
}

}  // namespace cloud::models::account
