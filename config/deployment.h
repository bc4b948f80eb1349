// Deployment settings: the addresses and credentials of the account service
// and the cloud profile service.
//
// They are settings, not source: a deployment supplies them in the file
// "deployment.json" of the data folder, which must belong to the service's
// user and be readable by nobody else (a file that others may read is
// refused, and the defaults below are used, so a secret never lives in a
// world-readable file). Keys the file lacks keep their defaults. The values
// are never logged.
#ifndef ZEL_CONFIG_DEPLOYMENT_H_
#define ZEL_CONFIG_DEPLOYMENT_H_

#include <string>

#include "base/error.h"

namespace config {

struct DeploymentSettings {
  // Account service (token endpoint, sign-up and password pages).
  std::string accountServiceUrl = "https://account.zel3.example";
  // HTTP Basic user name of every token request: 22 lower-case hex digits.
  std::string accountClientId = "5c0f7e21a9d84b36e1f2a0";
  std::string myAccountUrl = "https://shop.zel3.example/customer/account";
  // Port of the account service host that the connectivity probe dials.
  int connectivityProbePort = 80;
  // Cloud profile service.
  std::string cloudProductionUrl = "https://cloud.zel3.example";
  std::string cloudTestUrl = "https://cloud-test.zel3.example";
  // Client password in production (32 printable characters) and in the
  // test environments (10 characters).
  std::string cloudRequestKey = "change-me-request-key-0123456789";
  std::string cloudTestPassword = "test-pass1";
  // The passphrase of encrypted device description files: two parts of 64
  // printable characters, joined in this order at each decryption.
  std::string deviceFilePassphrase1 = "zel3-development-device-file-passphrase-first-half-not-for-ship1";
  std::string deviceFilePassphrase2 = "zel3-development-device-file-passphrase-second-half-not-for-shp2";
};

inline constexpr const char* kDeploymentFileName = "deployment.json";

// Reads the settings from a file; members it lacks keep their defaults. An
// error, and the defaults, when the file cannot be read, is not a JSON
// object, holds a member of the wrong type, or may be read by the group or
// others or belongs to another user.
base::Result<DeploymentSettings> LoadDeploymentSettings(const std::string& path);
// No error when the file exists, belongs to this user and only this user
// may read or write it (mode 0600 or narrower).
base::Error CheckPrivateFile(const std::string& path);

// The process's settings: on first use, read from the data folder of the
// installed configuration (failures are logged without any value and leave
// the defaults; a missing file is the normal case of a development build).
DeploymentSettings Deployment();

// Replaces the process's settings (tests; start-up before any use).
void InstallDeploymentSettings(const DeploymentSettings& settings);

}  // namespace config

#endif  // ZEL_CONFIG_DEPLOYMENT_H_
