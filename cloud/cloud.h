// The service's only client of the cloud profile service, a REST service
// that takes and returns JSON.
//
// Client requests are authenticated as the installation (HTTP Basic with the
// environment's client credentials); user requests carry the logged-in
// user's access token and, when the service answers 401, are sent once more
// after a token renewal. Every request is preceded by a connectivity probe
// (a TCP connection to the account service host). The environment model
// says which endpoint is used: production, test, or one named in an
// override file.
#ifndef ZEL_CLOUD_CLOUD_H_
#define ZEL_CLOUD_CLOUD_H_

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/deployment.h"
#include "logger/cloud_log_writer.h"
#include "models/app_metadata/app_metadata.h"
#include "models/user/user.h"

namespace cloud {

using Json = nlohmann::ordered_json;

struct CloudEnvironment {
  std::string AppUpdateCheckUrl;
  std::string AppUpdateCheckInterval;
  std::string CloudPollingInterval;
  std::string AccountUploadUrl;
  std::string AccountMetadataUrl;
  std::string ClientErrorUrl;
  std::string AppInstallPostUrl;
  std::string Username;
  // The client password: a secret; never log it.
  std::string Password;

  friend bool operator==(const CloudEnvironment&, const CloudEnvironment&) = default;
};

// The override file's members ("baseUrl", "appUpdateCheckInterval",
// "cloudPollingInterval").
struct environmentFileInfo {
  std::string BaseUrl;
  std::string AppUpdateCheckInterval;
  std::string CloudPollingInterval;
};

// The update-check answer: "download_URL", "value", "upgrade_required".
using CloudAppUpdate = ::models::app_metadata::CloudAppUpdate;

struct DeviceInfo {
  std::string Device;    // "device"
  std::string Firmware;  // "firmware"
};

struct InstallationInfo {
  std::string GUID;        // "client_id"
  std::string AppVersion;  // "version"
  std::int64_t Timestamp = 0;  // "timestamp"
  std::vector<DeviceInfo> Devices;  // "devices"
  std::string Platform;    // "os"
};
Json ToJson(const InstallationInfo& info);

// A user request's answer as it came, with the access token it was sent
// with (so a renewal can tell whether another task renewed meanwhile).
struct HttpResponse {
  int status = 0;
  std::string body;
  std::string accessToken;
};

class CloudInterface {
 public:
  virtual ~CloudInterface() = default;
  // A client request. postData, when given, is sent as JSON; a JSON answer
  // is decoded into response when given.
  virtual base::Error SubmitRequest(const std::string& method, const std::string& url, const Json* postData,
                                    Json* response) = 0;
  // A user request with one renewal and repeat after a 401.
  virtual base::Error SubmitUserRequestWithRetry(::models::user::User& user, const std::string& method,
                                                 const std::string& url, const Json* postData, Json* response) = 0;
  // One user request, answer unchecked.
  virtual base::Result<HttpResponse> submitUserRequest(const ::models::user::User& user, const std::string& method,
                                                       const std::string& url, const Json* postData) = 0;
};

class Cloud : public CloudInterface {
 public:
  base::Error SubmitRequest(const std::string& method, const std::string& url, const Json* postData,
                            Json* response) override;
  base::Error SubmitUserRequestWithRetry(::models::user::User& user, const std::string& method, const std::string& url,
                                         const Json* postData, Json* response) override;
  base::Result<HttpResponse> submitUserRequest(const ::models::user::User& user, const std::string& method,
                                               const std::string& url, const Json* postData) override;
};

// The process-wide client.
std::shared_ptr<CloudInterface> CloudInstance();
std::shared_ptr<CloudInterface> SetCloudInstanceForTesting(std::shared_ptr<CloudInterface> client);

// "HTTP status not ok - <status> <reason> <reply body> <method> <url> ---
// <sent body>"; long bodies are cut short (they may be whole account
// documents), headers never appear.
std::string StatusErrorText(int status, const std::string& replyBody, const std::string& method,
                            const std::string& url, const std::string& sentBody);

// The connectivity probe: a TCP connection to the account service host.
base::Error checkInternet();

// ---- Environment ----------------------------------------------------------

inline constexpr const char* kOverrideFilePath = "/usr/local/cloud.json";
inline constexpr const char* kDataFolderOverrideFile = "cloud.json";

// What the environment model is made of.
struct EnvironmentInputs {
  bool production = true;    // IsProductionEnv
  bool adminApis = false;    // AdminApisEnabled
  std::string overridePath = kOverrideFilePath;
  std::string dataPath;      // for the data folder's cloud.json
  config::DeploymentSettings deployment;
};

// Reads the first override file that can be read ("/usr/local/cloud.json",
// else cloud.json in the data folder); empty members for what it lacks or
// cannot decode.
environmentFileInfo createEnvFileInfoModel(const std::string& overridePath, const std::string& dataPath);

// The environment for the inputs. An override base URL that is neither
// https nor http to a loopback host is ignored (logged), so a planted file
// cannot send the credentials in the clear.
CloudEnvironment BuildEnvironmentModel(const EnvironmentInputs& inputs);

// The process's model, built once from the installed configuration.
CloudEnvironment GetEnvironmentModel();
// Forgets the built model (tests).
void ResetEnvironmentModelForTesting();

// ---- Ready-made requests ----------------------------------------------------

// GET of the update-check URL with "#CURRENT_VERSION#" replaced by the
// version as it is.
base::Result<CloudAppUpdate> CheckForAppUpdate(const std::string& currentVersion);
// Builds the installation info and posts it; nothing is sent when building
// fails.
base::Error PostInstallationInfo();
base::Result<InstallationInfo> GetInstallationInfo();

// ---- Operating-system name and version --------------------------------------

class IVersionModel {
 public:
  virtual ~IVersionModel() = default;
  // Product name, one blank, version ("Debian GNU/Linux 12").
  virtual base::Result<std::string> GetOSVersion() = 0;
};

// "key: value" lines (the blanks after the colon may span a line break);
// a later key replaces an earlier one.
base::Result<std::map<std::string, std::string>> extractVersionMap(const std::string& output);
// "KEY=value" lines of an os-release file, quotes removed.
std::map<std::string, std::string> extractOsRelease(const std::string& text);

// The platform's model: on Linux the os-release file's NAME and VERSION_ID.
std::shared_ptr<IVersionModel> SetVersionModelForPlatform();
std::shared_ptr<IVersionModel> OSVersionModel();
std::shared_ptr<IVersionModel> SetOSVersionModelForTesting(std::shared_ptr<IVersionModel> model);

// ---- Module start-up ---------------------------------------------------------

// Chooses the platform's version model and sets the client.
void InitializeModule();

// Whether the deployment names services to reach: an error saying which
// address is a placeholder (a reserved name that never resolves, as in a
// development build without deployment.json) when the environment's cloud
// endpoint or the account service host, which every request probes first,
// is one. Then every request would fail at once, so start-up hands the
// client to nobody and says so once.
base::Error CheckConfigured();

// Hands the application metadata its adapter to the client (update check,
// installation info).
void InstallAppMetadataClient();

// The cloud log writers' view of the client (client-error reports).
std::shared_ptr<logger::ICloudClient> NewLoggerClient();

}  // namespace cloud

#endif  // ZEL_CLOUD_CLOUD_H_
