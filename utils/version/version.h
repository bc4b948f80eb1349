// The service's own version, the firmware versions shipped with it, the
// installation identifier and the firmware image files.
//
//   <install>/version.json                     {"version": "...", ...}
//   <data>/guid.json                           {"guid":"..."}
//   <install>/firmware/<pid>/version.json      {"firmware_version": "..."}
//   <install>/firmware/<pid>/firmware*         the image (first by name)
//
// The product id in a path is decimal without leading zeros.
#ifndef ZEL_UTILS_VERSION_VERSION_H_
#define ZEL_UTILS_VERSION_VERSION_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"

namespace utils::version {

class IVersionUtils {
 public:
  virtual ~IVersionUtils() = default;
  // Every member of the installation's "version.json"; all must be texts.
  virtual base::Result<std::map<std::string, std::string>> AppVersionInfo() = 0;
  // Absolute path of the product's firmware image, or empty.
  virtual std::string FirmwareFilePath(std::int64_t product_id) = 0;
  // The product's shipped firmware version, or empty (a read failure is
  // logged at error level).
  virtual std::string FirmwareVersion(std::int64_t product_id) = 0;
  // The installation identifier; empty with no error when the file has none.
  virtual base::Result<std::string> GuidInfo() = 0;
  // Replaces "guid.json" with the identifier.
  virtual base::Error SaveGuidInfo(const std::string& guid) = 0;
};

// The implementation over the installed configuration's folders.
class versionUtilsModel : public IVersionUtils {
 public:
  base::Result<std::map<std::string, std::string>> AppVersionInfo() override;
  std::string FirmwareFilePath(std::int64_t product_id) override;
  std::string FirmwareVersion(std::int64_t product_id) override;
  base::Result<std::string> GuidInfo() override;
  base::Error SaveGuidInfo(const std::string& guid) override;
};

// The process-wide helper, set by Initialize (and by tests).
IVersionUtils& VersionUtils();
void SetVersionUtils(std::shared_ptr<IVersionUtils> utils);
// The module's start-up: installs versionUtilsModel.
void Initialize();

}  // namespace utils::version

#endif  // ZEL_UTILS_VERSION_VERSION_H_
