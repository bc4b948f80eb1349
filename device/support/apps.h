// Companion applications: programs shipped in the install folder that
// belong to devices, declared by `app` forms in description files, started
// and stopped by settings writes ({"running": 1} / {"running": 0}), and fed
// their settings as packed structures over named pipes. They take ids from
// the product-id space and stand beside devices in the registry `__APPS__`.
//
// An application is started directly, by its path inside the install folder
// (no shell, no search of PATH), with the install folder as its working
// folder; the service's own working folder never changes. A name that is
// absolute or climbs out with ".." is refused.
//
// The registry and pipe services are those of utils/services.h; on this
// platform they are stubs (no registry key is ever present, pipe writes
// fail), and the rules below hold with them as written.
#ifndef ZEL_DEVICE_SUPPORT_APPS_H_
#define ZEL_DEVICE_SUPPORT_APPS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "device/support/declarations.h"
#include "device/support/forms.h"
#include "ostrum/data.h"

namespace device::support {

inline constexpr std::string_view kAppDeclarationType = "AppDeclaration";
inline constexpr std::string_view kAppPipeType = "AppPipe";

struct AppPipe {
  const ostrum::Text* Name = nullptr;      // the structure that describes its data
  const ostrum::Text* PipeName = nullptr;  // the system's name of the pipe
  ostrum::SymbolTableFrame* Env = nullptr;
};

class AppDeclaration final : public IDeclaration {
 public:
  const ostrum::Text* Name = nullptr;  // also the program, relative to the install folder
  std::uint32_t ID = 0;
  GcVector<std::uint32_t> RequireDevicePIDs;
  ostrum::SymbolTableFrame* Env = nullptr;
  NameMap<DeviceStructure*> Structures;
  NameMap<ExpandedDeviceStructure*> ExpandedStructures;
  NameMap<AppPipe*> Pipes;
  std::uint32_t StartDelay = 0;  // milliseconds
  const ostrum::Text* RequireRegistry = nullptr;
  const ostrum::Text* SoftwareRegistry = nullptr;
  const ostrum::Text* SoftwareURL = nullptr;
  ostrum::Data* DeviceCardApp = nullptr;  // forms, or none
  bool IsOld = false;

  std::string_view name() const { return Name->view(); }

  void AddStructure(DeviceStructure* structure) override;
  base::Error Expand() override;
  DeviceApi* GetApiNamed(std::string_view) const override { return nullptr; }
  ostrum::SymbolTableFrame* GetEnv() const override { return Env; }
  DeviceStructure* GetStructureNamed(std::string_view name) const override;
  void AddPipe(AppPipe* pipe);
  AppPipe* GetPipeNamed(std::string_view name) const;
  ExpandedDeviceStructure* GetExpandedStructureNamed(std::string_view name) const;

  // Starts (run true: when connected and not running) or stops (run false:
  // when running) the application. Returns the start failure.
  base::Error RunApplication(bool run);
  bool Running() const;
};

struct AppStatus {
  bool connected = false;
  std::string update_url;
  std::string device_card;
};

AppDeclaration* GetAppWithID(std::uint32_t id);
std::vector<std::uint32_t> GetAppsWithDevicePID(std::uint32_t pid);
AppStatus GetAppStatus(std::int64_t id);
std::vector<AppDeclaration*> GetNewInstalledApps();
// "running" members first (start or stop), then each other member to its
// pipe; settings for an application that does not run are dropped.
base::Error WriteToApp(AppDeclaration* app, std::string_view settings_json);
// The pipe's system name and its message: the payload length (u32, little
// endian) and the packed structure.
base::Result<std::pair<std::string, std::vector<std::uint8_t>>> SerializeAppSettings(AppDeclaration* app,
                                                                                     std::string_view name,
                                                                                     ostrum::Data* value);
// Stops every running application (shut-down).
void StopAllApplications();

// ---- Forms (registered by RegisterLanguage) ----------------------------------

FormResult DefApp(ostrum::Data* args, Env* env);
FormResult DefPipe(ostrum::Data* args, Env* env);
FormResult DefRequireDevice(ostrum::Data* args, Env* env);
FormResult DefStartDelay(ostrum::Data* args, Env* env);
FormResult DefRequireRegistry(ostrum::Data* args, Env* env);
FormResult DefSoftwareRegistry(ostrum::Data* args, Env* env);
FormResult DefSoftwareUrl(ostrum::Data* args, Env* env);
FormResult DefDeviceCardApp(ostrum::Data* args, Env* env);
FormResult DefRegistryGet(ostrum::Data* args, Env* env);

}  // namespace device::support

#endif  // ZEL_DEVICE_SUPPORT_APPS_H_
