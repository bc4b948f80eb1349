// The application's own metadata: once per process it settles the
// installation identifier, records the installed version and, unless the
// admin interfaces are on, schedules the update check and the
// installation-info post at the cloud environment's interval. Each check
// stores the answer, pushes it to the front end and, the first time an
// update is required, shows a localised notification through the status
// item. It also builds the application information the front end asks for.
#ifndef ZEL_MODELS_APP_METADATA_APP_METADATA_H_
#define ZEL_MODELS_APP_METADATA_APP_METADATA_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "domains/app_info.h"
#include "domains/device_metadata.h"

namespace models::app_metadata {

// The cloud service's answer to an update check.
struct CloudAppUpdate {
  std::string DownloadUrl;
  std::string NewVersion;
  bool UpdateRequired = false;
};

// What the metadata needs of the cloud service client; the client installs
// an adapter with SetCloudClient (during module initialisation). Without one
// the update check is not scheduled (it could only fail).
class ICloudClient {
 public:
  virtual ~ICloudClient() = default;
  virtual base::Result<CloudAppUpdate> CheckForAppUpdate(const std::string& version) = 0;
  virtual base::Error PostInstallationInfo() = 0;
  // The environment's update-check interval, a duration text ("24h").
  virtual std::string AppUpdateCheckInterval() = 0;
};
void SetCloudClient(std::shared_ptr<ICloudClient> client);

// The visible devices of the current user, for AppInfo; installed by the
// user and device models. Until then: no devices.
using DeviceMetadataFunc = std::function<base::Result<std::vector<domains::DeviceMetadata>>()>;
void SetDeviceMetadataSource(DeviceMetadataFunc source);

// Starts the start-up on a task of its own, under panic protection named
// "Initializing App Meta Data" (a failure ends only that task); returns at
// once. Called once, by main initialisation.
void InitializeAppMetaData();

// The stored application information with the current user's devices.
base::Result<domains::AppInfo> AppInfo();

// The identifier stored when there is none and a new one may not be made.
inline constexpr const char* kNilUUID = "00000000-0000-0000-0000-000000000000";

// ---- The pieces, callable directly by tests --------------------------------

// The start-up itself, on the calling task.
void RunStartup();
// One periodic run: the update check, then the installation-info post.
void RunPeriodicJob(const std::string& version);
// How the notification task is started; by default a task of its own.
void SetTaskStarterForTesting(std::function<void(std::function<void()>)> starter);
// Forgets that the notification was shown and restores the defaults.
void ResetForTesting();

}  // namespace models::app_metadata

#endif  // ZEL_MODELS_APP_METADATA_APP_METADATA_H_
