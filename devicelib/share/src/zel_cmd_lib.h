// The driver client: finds the driver instances serving a device, calls the
// driver's methods by selector through the driver port (macros, command
// bindings, mouse acceleration and smoothing, CPI, defaults), and passes
// the driver's command-binding notifications to callback kind 5 from its
// listener thread.
//
// Thread-safety: calls may come from any thread; each opens and closes its
// own connections. The listener is joined by Shutdown (and the destructor).
#ifndef ZEL_DEVICELIB_SHARE_SRC_ZEL_CMD_LIB_H_
#define ZEL_DEVICELIB_SHARE_SRC_ZEL_CMD_LIB_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "devicelib/share/inc/ZELdevice.h"
#include "devicelib/share/inc/driver_port.h"
#include "devicelib/share/src/bootloader.h"
#include "devicelib/share/src/callback_slot.h"
#include "devicelib/share/src/hid_lib.h"

namespace devicelib {

// Driver selectors.
enum DriverSelector : uint32_t {
  kSelectorAddMacro = 1,
  kSelectorClearMacros = 2,
  kSelectorSmoothingFactor = 3,
  kSelectorSmoothingThreshold = 4,
  kSelectorAcceleration = 5,
  kSelectorDeceleration = 6,
  kSelectorCpiLevels = 7,
  kSelectorActiveCpi = 8,
  kSelectorRestoreDefaults = 9,
  kSelectorCpiToggleMask = 10,
  kSelectorCommandBindingCallback = 11,
  kSelectorPlayMacro = 13,
};

// A macro record: 8-byte trigger, u32 step count, 256 steps of 8 bytes.
inline constexpr size_t kMacroRecordSize = 2060;
inline constexpr uint32_t kMacroMaxSteps = 256;
// Every driver call ends within this time.
inline constexpr std::chrono::milliseconds kDriverCallTimeout{2000};

struct MouseCurve {
  uint32_t on = 0;
  uint32_t step = 0;
  std::array<uint32_t, 10> thresholds{};
};

// The acceleration or deceleration curve from the step base a, the
// threshold base b and the level (tenths; 0 switches the curve off).
MouseCurve MouseCalculations(uint32_t step_base, uint32_t threshold_base, uint8_t level, bool acceleration);

class ZELCmdLib final : public ZELCmdLibBase {
 public:
  ZELCmdLib(std::unique_ptr<driver::DriverPort> port, HIDLib* hid, CallbackSlot<DeviceLibCallback>& on_command);
  ~ZELCmdLib() override;

  // Starts the listener thread (once).
  void Initialize();
  // Stops the notification port and joins the listener.
  void Shutdown();

  uint32_t AddMacro(uint32_t handle, const uint8_t* record);  // a 2060-byte record, or null
  uint32_t ClearMacros(uint32_t handle);
  uint32_t PlayMacro(uint32_t handle, const uint8_t* record);
  uint32_t AddZELCommand(uint32_t handle, const uint8_t trigger[8], uint32_t command_id);
  uint32_t ClearZELCommands(uint32_t) { return 0; }
  uint32_t SetMouseAccelDecel(uint32_t handle, uint32_t step_base, uint32_t threshold_base, bool acceleration,
                              uint8_t level);
  uint32_t SetMouseSmoothing(uint32_t handle, uint32_t factor, uint32_t threshold);
  uint32_t SetMouseCPILevels(uint32_t handle, uint32_t value);
  uint32_t SetMouseActiveCPI(uint32_t handle, uint32_t value);
  uint32_t SetMouseCPIToggleButtonMask(uint32_t handle, uint32_t value);
  uint32_t RestoreDriverDefaults();

  // Handle 0 addresses every instance. 0 also when no instance matched.
  uint32_t CallDriverMethod(uint32_t handle, uint32_t selector, const uint32_t* scalars, uint32_t scalar_count,
                            const void* structure, size_t structure_size, bool first_only = false);
  uint32_t SetCommandBindingCallbackForDevice(uint32_t handle);
  // Calls kind 5 with the first record of the product (or null) and the id.
  void NotifyZELCommandCallback(uint32_t product_id, uint32_t command_id);

 private:
  static void OnNotification(void* refcon, uint64_t reference_value, int32_t result, const uint64_t* arguments,
                             uint32_t count);
  // The product id for a handle: 0 for handle 0; false when unknown.
  bool ProductFor(uint32_t handle, uint32_t& product);
  void Listen();

  std::unique_ptr<driver::DriverPort> port_;
  CallbackSlot<DeviceLibCallback>& on_command_;
  std::once_flag started_;
  std::mutex thread_mutex_;
  std::thread listener_;
};

}  // namespace devicelib

#endif  // ZEL_DEVICELIB_SHARE_SRC_ZEL_CMD_LIB_H_
