// The account document: the user's devices with their links and editable
// configurations, the user's macros, the application associations and the
// bookkeeping that tells the cloud which of its states this installation
// last saw. The service builds it from the database and uploads it; the
// cloud answers with a document of the same shape carrying its state and
// the "need_to_sync" verdict.
//
// Members are written in the order declared. Reading a document: a list
// that is null or missing reads as empty, a missing member keeps its empty
// value, unknown members are ignored, and a member of the wrong JSON type
// makes the whole reading fail.
#ifndef ZEL_CLOUD_MODELS_ACCOUNT_ACCOUNT_H_
#define ZEL_CLOUD_MODELS_ACCOUNT_ACCOUNT_H_

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "domains/binding.h"
#include "domains/configuration.h"
#include "domains/macro.h"
#include "domains/user_device.h"

namespace cloud::models::account {

using Json = nlohmann::ordered_json;

struct Configuration {
  std::string Id;
  std::string Name;
  std::string Settings;
  std::string UndeployedSettings;
  std::vector<domains::Binding> Bindings;
  std::string CloudLastUpdatedAt;
  std::int64_t IsDeleted = 0;
  friend bool operator==(const Configuration&, const Configuration&) = default;
};

struct Device {
  std::int64_t Id = 0;
  std::string Name;
  std::vector<Configuration> Configurations;
  std::int64_t Hidden = 0;
  std::int64_t OptimizedFor = 0;
  std::string CloudLastUpdatedAt;
  friend bool operator==(const Device&, const Device&) = default;
};

struct Client {
  std::string GUID;
  std::string AppVersion;
  std::string SchemaVersion;
  friend bool operator==(const Client&, const Client&) = default;
};

struct Metadata {
  std::string UpdatedAt;
  account::Client Client;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

struct Application {
  std::string Name;
  std::string ConfigId;
  std::int64_t DeviceId = 0;
  std::string DeviceName;
  friend bool operator==(const Application&, const Application&) = default;
};

struct Account {
  std::vector<Device> Devices;
  std::vector<domains::Macro> Macros;
  account::Metadata Metadata;
  // Written as null when empty.
  std::vector<Application> Applications;
  bool NeedToSync = false;
  friend bool operator==(const Account&, const Account&) = default;
};

Json ToJson(const Account& account);
Json ToJson(const Metadata& metadata);
base::Result<Account> AccountFromJson(const Json& j);
base::Result<Metadata> MetadataFromJson(const Json& j);

class AccountFactoryInterface {
 public:
  virtual ~AccountFactoryInterface() = default;
  virtual base::Result<Account> createAccount(std::int64_t userId) = 0;
};

// Builds the document from the database. Only a failure to read the device
// links is returned (with the document built without devices); other reads
// that fail leave their part empty.
class AccountFactory : public AccountFactoryInterface {
 public:
  base::Result<Account> createAccount(std::int64_t userId) override;
};

std::shared_ptr<AccountFactoryInterface> AccountFactoryInstance();
std::shared_ptr<AccountFactoryInterface> SetAccountFactoryForTesting(std::shared_ptr<AccountFactoryInterface> f);

Device transformToDevice(const domains::UserDevice& link);
std::vector<Configuration> transformToConfig(const std::vector<domains::Configuration>& configurations);
std::string getDeviceName(std::int64_t deviceId);

// The configuration with the id and the id of the device holding it; an
// empty configuration when absent (the device id then means nothing).
struct FoundConfig {
  Configuration config;
  std::int64_t deviceId = 0;
};
base::Result<FoundConfig> extractConfig(const std::string& configId, const Account& account);
// The device with the id, or an empty device (id 0).
base::Result<Device> extractDevice(std::int64_t deviceId, const Account& account);

}  // namespace cloud::models::account

#endif  // ZEL_CLOUD_MODELS_ACCOUNT_ACCOUNT_H_
