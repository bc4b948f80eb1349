// The keyboard layout of the system's input source. The front-end client
// reports the input source it sees; the service turns it into one of the
// product's own layout names ("us_english", "uk_english", "swiss", ...) and
// gives it back when asked.
//
// Two kinds of source texts are understood: input-source identifiers, which
// hold dots ("com.apple.keylayout.British"), and XKB layouts, which do not
// ("gb", "ch(de)", "de(nodeadkeys)"). Anything not recognised is
// "us_english".
//
// Thread-safety: the current layout is guarded by a mutex; calls may come
// from any request task.
#ifndef ZEL_UTILS_KEYBOARDREGION_REGION_H_
#define ZEL_UTILS_KEYBOARDREGION_REGION_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/instance_slot.h"

namespace utils::keyboardregion {

class IKeyboardRegionUtils {
 public:
  virtual ~IKeyboardRegionUtils() = default;
  // The current layout name; empty until the client first sets a region.
  virtual base::Result<std::string> GetRegion() = 0;
  virtual base::Result<std::string> GetRegionFromClient() = 0;
  // Maps the client's region text and makes it the current layout.
  virtual base::Result<std::string> SetRegionFromClient(const std::string& region) = 0;
};

// The layout name of a lower-case region text: the identifier table for a
// text with a ".", the XKB layout codes otherwise. Texts shorter than two
// characters fail with "Invalid layout string length" and an empty name.
base::Result<std::string> RegionStringToZelcoreLayoutString(std::string_view region);

class LinuxKeyboardRegionUtilsModel final : public IKeyboardRegionUtils {
 public:
  base::Result<std::string> GetRegion() override;
  base::Result<std::string> GetRegionFromClient() override;
  base::Result<std::string> SetRegionFromClient(const std::string& region) override;

 private:
  std::mutex mu_;
  std::string activeLayout_;  // guarded by mu_
};

// The process-wide service (the Linux model unless replaced).
std::shared_ptr<IKeyboardRegionUtils> KeyboardRegion();
// Installs the process-wide service; returns the one it replaces.
std::shared_ptr<IKeyboardRegionUtils> SetKeyboardRegion(std::shared_ptr<IKeyboardRegionUtils> region);

}  // namespace utils::keyboardregion

#endif  // ZEL_UTILS_KEYBOARDREGION_REGION_H_
