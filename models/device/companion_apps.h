// Companion applications as the device model and the device connector see
// them: programs shown to the user as devices of their own, tied to the
// product ids of the hardware they accompany.
//
// By default they are the device runtime's declared applications;
// SetCompanionApps puts another source in (tests).
#ifndef ZEL_MODELS_DEVICE_COMPANION_APPS_H_
#define ZEL_MODELS_DEVICE_COMPANION_APPS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace models::device {

struct AppStatus {
  bool Connected = false;
  std::string UpdateURL;
  std::string DeviceCardApp;
};

class ICompanionApps {
 public:
  virtual ~ICompanionApps() = default;
  virtual bool IsAppDeclared(std::int64_t appPid) = 0;
  virtual AppStatus GetAppStatus(std::int64_t appPid) = 0;
  // The product ids of the applications bound to the device, in order.
  virtual std::vector<std::int64_t> GetAppsWithDevicePID(std::int64_t devicePid) = 0;
  // The product ids of the applications installed since the last start.
  virtual std::vector<std::int64_t> GetNewInstalledApps() = 0;
};

// The applications the device runtime's descriptions declare.
class RuntimeCompanionApps final : public ICompanionApps {
 public:
  bool IsAppDeclared(std::int64_t appPid) override;
  AppStatus GetAppStatus(std::int64_t appPid) override;
  std::vector<std::int64_t> GetAppsWithDevicePID(std::int64_t devicePid) override;
  std::vector<std::int64_t> GetNewInstalledApps() override;
};

std::shared_ptr<ICompanionApps> CompanionApps();
std::shared_ptr<ICompanionApps> SetCompanionApps(std::shared_ptr<ICompanionApps> apps);

}  // namespace models::device

#endif  // ZEL_MODELS_DEVICE_COMPANION_APPS_H_
