// VDMouse: the macro driver for the maker's mice. Before the pointer
// movement reaches the macro driver it is scaled by the user's acceleration
// and deceleration curves (which depend on the hand speed measured here),
// averaged over a short history (smoothing), and kept from vanishing when
// it is small. Two bytes of the raw 8-byte report are the device's own:
// buttons that bypass trigger recognition and a wheel value that replaces
// the parsed one; its CPI button toggles between two CPI levels.
//
// Every setting lives under the driver's state lock and returns to its
// default when the defaults are restored.
#ifndef ZEL_KEXT_VD_MOUSE_H_
#define ZEL_KEXT_VD_MOUSE_H_

#include <array>
#include <cstdint>
#include <span>

#include "kext/zel_hid_event_driver.h"

namespace kext {

// The integer square root the hand speed is measured with (Newton's
// iteration from 15, stopping at a fixed point or a two-cycle).
std::uint64_t intSqrt(std::uint64_t n);

class VDMouse final : public ZELHIDEventDriver {
 public:
  static constexpr std::int32_t kMaxSmoothingFactor = 42;  // 3 x 42 pairs fit the 128-pair history
  static constexpr std::int64_t kMaxAccelFactor = 10000;   // percent

  bool start(kx::HidInterface* provider) override;
  bool ping() override { return true; }
  kx::Status restoreDriverDefaults() override;

  void handleInterruptReport(std::uint64_t timestamp, std::span<const std::uint8_t> report, kx::ReportType type,
                             std::uint32_t reportId) override;
  void dispatchRelativePointerEvent(std::uint64_t timestamp, std::int32_t dx, std::int32_t dy, std::uint32_t buttons,
                                    std::uint32_t options) override;
  void dispatchScrollWheelEvent(std::uint64_t timestamp, std::int32_t delta1, std::int32_t delta2,
                                std::int32_t delta3, std::uint32_t options) override;

  void setMouseAccel(bool enabled, std::uint32_t step, const std::array<std::uint32_t, 10>& thresholds);
  void setMouseDecel(bool enabled, std::uint32_t step, const std::array<std::uint32_t, 10>& thresholds);
  // Held to 0 to kMaxSmoothingFactor.
  void setSmoothingFactor(std::int32_t factor);
  void setSmoothingThreshold(std::int32_t threshold);
  // Level 1 in the high 16 bits, level 2 in the low 16 bits.
  void setMouseCPILevels(std::uint32_t levels);
  void setMouseActiveCPI(std::uint32_t cpi);
  void setCPIButtonMask(std::uint32_t mask);

  struct Settings {
    std::int32_t smoothingThreshold = 0;
    std::int32_t smoothingWindow = 0;
    std::uint32_t cpiLevel1 = 0, cpiLevel2 = 0, activeCPI = 0;
    std::uint8_t cpiButtonMask = 0, extraButtons = 0;
    std::int32_t wheelOverride = 0;
    bool accelEnabled = false, decelEnabled = false;
    std::uint32_t accelStep = 0, decelStep = 0;
    std::array<std::uint32_t, 10> accelThresholds{}, decelThresholds{};
    std::uint32_t handSpeed = 0;
    std::uint64_t tickDelta = 0;
  };
  Settings TakeSettings() const;

 protected:
  report_forms::mouse_report_t MergedPointerReport() const override;

 private:
  struct Point {
    std::int64_t x = 0;
    std::int64_t y = 0;
  };
  void SetDefaultsLocked();
  // Takes the state lock.
  void SetCurve(bool& enabledField, std::uint32_t& stepField, std::array<std::uint32_t, 10>& thresholdsField,
                bool enabled, std::uint32_t step, const std::array<std::uint32_t, 10>& thresholds);
  void FilterLocked(std::int32_t& dx, std::int32_t& dy);
  Point Accelerate(Point in);
  std::int64_t SmallestMovement(std::int64_t out, std::int32_t sign, bool& moving, std::int64_t& remainder);
  Point Smooth(Point in);

  // Guarded by the state lock.
  std::int32_t smoothingThreshold_ = 0;
  std::array<std::int32_t, 256> smoothingHistory_{};
  std::int32_t smoothingWindow_ = 0;
  std::int32_t historyCount_ = 0;
  std::uint32_t historyWriteIndex_ = 0;
  std::uint32_t cpiLevel1_ = 0;
  std::uint32_t cpiLevel2_ = 0;
  std::uint32_t activeCPI_ = 0;
  std::uint8_t cpiButtonMask_ = 0;
  std::uint8_t extraButtons_ = 0;
  std::int32_t wheelOverride_ = 0;
  std::uint64_t lastTick_ = 0;
  std::uint64_t tickDelta_ = 0;
  bool accelEnabled_ = false;
  bool decelEnabled_ = false;
  std::uint32_t accelStep_ = 0;
  std::uint32_t decelStep_ = 0;
  std::array<std::uint32_t, 10> accelThresholds_{};
  std::array<std::uint32_t, 10> decelThresholds_{};
  std::int64_t remainderX_ = 0;
  std::int64_t remainderY_ = 0;
  bool movingX_ = false;
  bool movingY_ = false;
  std::int32_t signX_ = 0, previousSignX_ = 0, signY_ = 0, previousSignY_ = 0;
  std::uint32_t handSpeed_ = 0;
};

}  // namespace kext

#endif  // ZEL_KEXT_VD_MOUSE_H_
