// The active-application detector. The front-end client reports the
// application in front (its path and process id); the detector then keeps
// that application's name as the current window title (recorded macros are
// named after it), sets up a game's state integration when the game comes to
// the front, asks the user's devices to poll, and deploys the configurations
// associated with the application, or gives devices that do not keep changes
// their last deployed configuration back. The service watches no windows of
// its own: every report runs on the reporting task.
//
// Names and icons of applications come from the platform handler
// (IApplicationHandler); on this platform LinuxApplicationHandler.
//
// Thread-safety: reports may overlap; the window title is guarded by a
// mutex, and deployment is serialised further down by the per-device deploy
// lock.
#ifndef ZEL_MODELS_APPLICATION_APPLICATION_DETECTOR_APPLICATION_HANDLER_H_
#define ZEL_MODELS_APPLICATION_APPLICATION_DETECTOR_APPLICATION_HANDLER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "domains/application.h"
#include "domains/device.h"
#include "models/configuration/configuration_model.h"
#include "models/device/poll_jobs.h"

namespace models::application::application_detector {

class IApplicationHandler {
 public:
  virtual ~IApplicationHandler() = default;
  // The path of the application's icon, converted to a 50×50 PNG file in
  // the icons folder; the path comes back also when the conversion failed.
  virtual base::Result<std::string> CreateApplicationIcon(const std::string& appName, const std::string& appPath) = 0;
  // The application's display name; the default name with the error when
  // it cannot be found.
  virtual base::Result<std::string> GetApplicationName(const std::string& defaultAppName,
                                                       const std::string& appPath) = 0;
  virtual void Start() = 0;
};

// What the detector reads and writes outside itself. The defaults
// (DefaultStore) are the database, the device model and the configuration
// model; tests give their own.
struct DetectorStore {
  std::function<base::Result<std::int64_t>()> CurrentUserId;
  std::function<base::Result<std::vector<domains::Device>>(std::int64_t userId)> UserDevices;
  std::function<base::Result<domains::Application>(const std::string& path, std::int64_t userId)> FindByPath;
  std::function<base::Result<domains::Application>(const std::string& name, std::int64_t userId)> FindByName;
  std::function<base::Error(std::int64_t appId, std::uint32_t pid)> UpdatePid;
  std::function<std::shared_ptr<models::configuration::IConfigurationModel>()> ConfigurationModel;
};
DetectorStore DefaultStore();

// The game-state integrations set up when a game comes to the front.
struct GameHooks {
  std::function<void()> SetupCsGoEndpoint;
  std::function<void()> SetupDota2Endpoint;
};
// The hooks that rewrite the games' state-integration files.
GameHooks GameStateFileHooks();

class ApplicationDetector {
 public:
  ApplicationDetector(std::shared_ptr<IApplicationHandler> handler, DetectorStore store, GameHooks hooks,
                      models::device::IJobExecutor& jobs);

  void ActiveApplicationPathChanged(const std::string& appPath, std::uint32_t processId);
  void ActiveApplicationChanged(const std::string& appName);
  void PollOnApplicationChange(std::int64_t userId);
  void StartApplicationDetection();
  base::Result<std::string> GetApplicationName(const std::string& defaultAppName, const std::string& appPath);
  base::Result<std::string> CreateApplicationIcon(const std::string& appName, const std::string& appPath);

  std::string CurrentWindowTitle() const;

 private:
  void SetCurrentWindowTitleFromPath(const std::string& appPath);
  void CreateGameSpecificConfigsForWindow(const std::string& executable);
  void DeployConfigs(std::int64_t applicationId, std::int64_t userId);
  // The current user, once the user's devices are signalled to poll; none
  // (logged) when it cannot be read.
  std::optional<std::int64_t> UserAfterPolling();

  // Constant after construction.
  const std::shared_ptr<IApplicationHandler> handler_;
  const DetectorStore store_;
  const GameHooks hooks_;
  models::device::IJobExecutor& jobs_;

  mutable std::mutex mu_;
  std::string currentWindowTitle_;  // guarded by mu_
};

// The executable name of a path: the text after its last "/".
std::string ExecutableName(const std::string& appPath);
// The bundle path of a path holding ".app": the path up to the end of its
// last ".app"; empty when there is none.
std::string BundlePath(const std::string& appPath);

// The process-wide detector, installed by the service's start-up; the
// package functions below forward to it and do nothing (or answer the
// default name) before one is installed.
std::shared_ptr<ApplicationDetector> Detector();
std::shared_ptr<ApplicationDetector> SetDetector(std::shared_ptr<ApplicationDetector> detector);
// Installs a detector on the Linux handler, the default store, the given
// game hooks and the process-wide poll-job executor.
void InitializeModule(GameHooks hooks = GameStateFileHooks());

void ActiveApplicationPathChanged(const std::string& appPath, std::uint32_t processId);
void ActiveApplicationChanged(const std::string& appName);
void PollOnApplicationChange(std::int64_t userId);
void StartApplicationDetection();
base::Result<std::string> GetApplicationName(const std::string& defaultAppName, const std::string& appPath);
base::Result<std::string> CreateApplicationIcon(const std::string& appName, const std::string& appPath);
std::string CurrentWindowTitle();

}  // namespace models::application::application_detector

// Entry points for a platform detector written in C. Nothing in the service
// calls them.
extern "C" {
void ext_currentActiveApplicationChanged(const char* appName);
void ext_currentActiveApplicationPathChanged(const char* appPath);
void currentActiveApplicationChanged(const char* appName);
void currentActiveApplicationPathChanged(const char* appPath);
}

#endif  // ZEL_MODELS_APPLICATION_APPLICATION_DETECTOR_APPLICATION_HANDLER_H_
