/*
 * Adjusts mouse input on its way through the driver. Eight-byte reports first yield the extra
 * buttons, a wheel override and the CPI switch; parsed movement then passes through FilterLocked,
 * which measures hand speed, applies the acceleration curves and smooths the result. The setters,
 * the report handler and the dispatch methods share this state under stateLock, and FilterLocked
 * and its helpers expect it to be held. The lock is released before an event goes on to a base
 * class.
 */
#include "kext/vd_mouse.h"

#include <algorithm>
#include <limits>
#include <mutex>

namespace kext {

namespace rf = report_forms;

namespace {

std::int32_t Sign(std::int64_t value) { return value > 0 ? 1 : value < 0 ? -1 : 0; }

std::int32_t Clamp16(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int16_t>::min(),
                                                            std::numeric_limits<std::int16_t>::max()));
}

}  // namespace

// Newton's method from a fixed first guess, ending when the estimate repeats or swings between two
// values. For 100 it goes 15, 10, 10. For 8 it reaches 3, 2, 3 and returns 3, so the result may be
// rounded up. Zero is answered first because the estimate would sink to 0 and then divide by it.
std::uint64_t intSqrt(std::uint64_t n) {
  if (n == 0) return 0;
  std::uint64_t x = 15;
  std::uint64_t previous = 0;
  while (true) {
    std::uint64_t y = (x + n / x) / 2;
    if (y == x || y == previous) return y;
    previous = x;
    x = y;
  }
}

bool VDMouse::start(kx::HidInterface* provider) {
  if (!ZELHIDEventDriver::start(provider)) return false;
  // Announces the keyboard and consumer pages with a key that is no key.
  const std::uint64_t now = clock().AbsoluteTime();
  // Naming the base class goes past the macro layer's own dispatch, so these two events are not
  // treated as real keys.
  kx::HidEventDriver::dispatchKeyboardEvent(now, 7, 0, 0, 0);
  kx::HidEventDriver::dispatchKeyboardEvent(now, 12, 0, 0, 0);
  return true;
}

kx::Status VDMouse::restoreDriverDefaults() {
  ZELHIDEventDriver::restoreDriverDefaults();
  std::lock_guard<kx::Lock> hold(stateLock());
  SetDefaultsLocked();
  return kx::kStatusSuccess;
}

// The caller holds stateLock. The extra buttons and wheel override are left alone, since the next
// eight-byte report sets them anew. A lastTick_ of 0 marks that no movement has been timed yet.
void VDMouse::SetDefaultsLocked() {
  smoothingThreshold_ = 3;
  smoothingHistory_.fill(0);
  smoothingWindow_ = 0;
  historyCount_ = 0;
  historyWriteIndex_ = 0;
  cpiLevel1_ = 1500;
  cpiLevel2_ = 3000;
  activeCPI_ = 1;
  cpiButtonMask_ = 0;
  lastTick_ = 0;
  tickDelta_ = 10;
  accelEnabled_ = false;
  decelEnabled_ = false;
  accelStep_ = 0;
  decelStep_ = 0;
  accelThresholds_.fill(0);
  decelThresholds_.fill(0);
  remainderX_ = 0;
  remainderY_ = 0;
  movingX_ = false;
  movingY_ = false;
  signX_ = previousSignX_ = signY_ = previousSignY_ = 0;
  handSpeed_ = 0;
}

void VDMouse::setMouseAccel(bool enabled, std::uint32_t step, const std::array<std::uint32_t, 10>& thresholds) {
  SetCurve(accelEnabled_, accelStep_, accelThresholds_, enabled, step, thresholds);
}

void VDMouse::setMouseDecel(bool enabled, std::uint32_t step, const std::array<std::uint32_t, 10>& thresholds) {
  SetCurve(decelEnabled_, decelStep_, decelThresholds_, enabled, step, thresholds);
}

void VDMouse::SetCurve(bool& enabledField, std::uint32_t& stepField, std::array<std::uint32_t, 10>& thresholdsField,
                       bool enabled, std::uint32_t step, const std::array<std::uint32_t, 10>& thresholds) {
  std::lock_guard<kx::Lock> hold(stateLock());
  enabledField = enabled;
  stepField = step;
  thresholdsField = thresholds;
  // The remainders are fractions left over from the old curve and must not leak into the new one.
  remainderX_ = 0;
  remainderY_ = 0;
}

void VDMouse::setSmoothingFactor(std::int32_t factor) {
  std::lock_guard<kx::Lock> hold(stateLock());
  // Each step of the factor adds three samples: factor 2 averages 6 events, and 0 turns smoothing
  // off. The history restarts because its write position belongs to the old window.
  smoothingWindow_ = 3 * std::clamp(factor, 0, kMaxSmoothingFactor);
  historyCount_ = 0;
  historyWriteIndex_ = 0;
}

void VDMouse::setSmoothingThreshold(std::int32_t threshold) {
  std::lock_guard<kx::Lock> hold(stateLock());
  smoothingThreshold_ = threshold;
}

void VDMouse::setMouseCPILevels(std::uint32_t levels) {
  std::lock_guard<kx::Lock> hold(stateLock());
  // The upper 16 bits are level 1 and the lower 16 level 2: 0x05DC0BB8 gives 1500 and 3000.
  cpiLevel1_ = levels >> 16;
  cpiLevel2_ = levels & 0xFFFF;
}

void VDMouse::setMouseActiveCPI(std::uint32_t cpi) {
  std::lock_guard<kx::Lock> hold(stateLock());
  activeCPI_ = cpi;
}

void VDMouse::setCPIButtonMask(std::uint32_t mask) {
  std::lock_guard<kx::Lock> hold(stateLock());
  cpiButtonMask_ = static_cast<std::uint8_t>(mask & 0xFF);
}

void VDMouse::handleInterruptReport(std::uint64_t timestamp, std::span<const std::uint8_t> report,
                                    kx::ReportType type, std::uint32_t reportId) {
  std::span<const std::uint8_t> bytes = report;
  if (reportId != 0 && !bytes.empty()) bytes = bytes.subspan(1);
  if (type == kx::ReportType::kInput && bytes.size() == 8) {
    const std::uint8_t b0 = bytes[0], b5 = bytes[5], b6 = bytes[6], b7 = bytes[7];
    std::lock_guard<kx::Lock> hold(stateLock());
    // Buttons set in byte 0 but not in byte 6: 0x05 and 0x01 leave 0x04. The wheel byte counts
    // only when bytes 5 and 7 differ, and is signed, so 0xFF is -1.
    extraButtons_ = static_cast<std::uint8_t>(b0 & ~b6);
    wheelOverride_ = b5 != b7 ? static_cast<std::int8_t>(b5) : 0;
    if ((b6 & ~b0) != 0 && cpiButtonMask_ != 0) activeCPI_ = activeCPI_ == 1 ? 2 : 1;
  }
  // Called after the block has released the lock, which the dispatch methods take themselves, and
  // after the state is set, so events from this report already see it.
  ZELHIDEventDriver::handleInterruptReport(timestamp, report, type, reportId);
}

void VDMouse::dispatchRelativePointerEvent(std::uint64_t timestamp, std::int32_t dx, std::int32_t dy,
                                           std::uint32_t buttons, std::uint32_t options) {
  {
    std::lock_guard<kx::Lock> hold(stateLock());
    if (driverReady()) FilterLocked(dx, dy);
    // Extra buttons are taken out of the event here; MergedPointerReport puts them back into the
    // merged report.
    if (extraButtons_ != 0) buttons &= ~std::uint32_t{extraButtons_};
  }
  ZELHIDEventDriver::dispatchRelativePointerEvent(timestamp, dx, dy, buttons, options);
}

void VDMouse::FilterLocked(std::int32_t& dx, std::int32_t& dy) {
  // The pointer report holds 16 bits a direction; so does the filter.
  dx = Clamp16(dx);
  dy = Clamp16(dy);
  const kx::Microtime time = clock().SystemMicrotime();
  // Counts in units of 100 microseconds: 2 s and 345678 us give 23456. The difference is held to
  // at least 1, so the first event, two events in one unit or a clock that steps back cannot cause
  // a division by zero.
  const std::uint64_t now = std::uint64_t{time.seconds} * 10000 + time.microseconds / 100;
  if (lastTick_ == 0) lastTick_ = now;
  tickDelta_ = now > lastTick_ ? now - lastTick_ : 1;
  lastTick_ = now;

  // Saved before the new signs are set, because Accelerate and Smooth compare the two to notice a
  // reversal.
  previousSignX_ = signX_;
  previousSignY_ = signY_;
  signX_ = Sign(dx);
  signY_ = Sign(dy);

  const std::uint32_t cpi = activeCPI_ == 1 ? cpiLevel1_ : cpiLevel2_;
  if (cpi != 0 && tickDelta_ != 0) {
    // 64-bit: the square of a fast movement does not wrap.
    const std::uint64_t square =
        (static_cast<std::uint64_t>(std::int64_t{dx} * dx) + static_cast<std::uint64_t>(std::int64_t{dy} * dy)) * 100;
    // The factor 100 under the root keeps one decimal digit of the distance. At 1500 CPI, a
    // movement of 3 and 4 over 10 units gives 666 * 50 / 10 = 3330. With a CPI of 0 the last speed
    // stays.
    const std::uint64_t speed = (1000000 / cpi) * intSqrt(square) / tickDelta_;
    handSpeed_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(speed, std::numeric_limits<std::uint32_t>::max()));
  }
  Point point{dx, dy};
  if ((dx != 0 || dy != 0) && (accelEnabled_ || decelEnabled_)) point = Accelerate(point);
  point = Smooth(point);
  // Clamped again, since the curve can carry a 16-bit movement out of range.
  dx = Clamp16(point.x);
  dy = Clamp16(point.y);
}

VDMouse::Point VDMouse::Accelerate(Point in) {
  // The factor is a percentage. Acceleration thresholds rise: the last one not above the speed
  // counts, so the fourth with a step of 50 gives 100 + 4 * 50 / 10 = 120. Below the first
  // threshold nothing is added.
  std::int64_t factor = 100;
  if (accelEnabled_) {
    for (std::size_t i = 0; i < 10; ++i) {
      if (accelThresholds_[i] <= handSpeed_ && (i == 9 || handSpeed_ < accelThresholds_[i + 1])) {
        factor = 100 + static_cast<std::int64_t>((i + 1) * std::uint64_t{accelStep_} / 10);
        break;
      }
    }
  }
  // These thresholds fall instead, so a slower hand matches a later entry and loses more, up to
  // the whole step at the tenth. Both curves may act on the same event.
  if (decelEnabled_) {
    for (std::size_t j = 0; j < 10; ++j) {
      if (handSpeed_ <= decelThresholds_[j] && (j == 9 || handSpeed_ > decelThresholds_[j + 1])) {
        factor -= static_cast<std::int64_t>((j + 1) * std::uint64_t{decelStep_} / 10);
        break;
      }
    }
  }
  // Held so that a steep curve neither reverses nor runs away.
  factor = std::clamp<std::int64_t>(factor, 0, kMaxAccelFactor);
  // After a pause of 1000 units (100 ms) or a reversal on either axis, the leftover fractions no
  // longer belong to this movement.
  if (tickDelta_ >= 1000 || (signX_ != 0 && signX_ + previousSignX_ == 0) ||
      (signY_ != 0 && signY_ + previousSignY_ == 0)) {
    remainderX_ = remainderY_ = 0;
    movingX_ = movingY_ = false;
  }
  // Hundredths that do not make a whole count carry over: 3 counts at 150 give 4 with 50 left, and
  // the next 3 give 5 with none left. Division truncates toward zero, so the remainder keeps the
  // sign of the sum.
  const std::int64_t sx = in.x * factor + remainderX_;
  std::int64_t outX = sx / 100;
  remainderX_ = sx - outX * 100;
  const std::int64_t sy = in.y * factor + remainderY_;
  std::int64_t outY = sy / 100;
  remainderY_ = sy - outY * 100;
  outX = SmallestMovement(outX, signX_, movingX_, remainderX_);
  outY = SmallestMovement(outY, signY_, movingY_, remainderY_);
  return {outX, outY};
}

// A slow movement moves one count at every other event instead of none.
std::int64_t VDMouse::SmallestMovement(std::int64_t out, std::int32_t sign, bool& moving, std::int64_t& remainder) {
  if (out != 0) {
    moving = true;
  } else if (moving) {
    moving = false;
    remainder = 0;
  } else if (sign != 0) {
    // With 1 count at 30 percent, the first event comes here and moves 1, the second finds moving
    // set and gives 0, and the third moves 1 again. The remainder is dropped each time, so the
    // forced count is not paid twice.
    out = sign;
    remainder = 0;
    moving = true;
  } else {
    moving = false;
  }
  return out;
}

VDMouse::Point VDMouse::Smooth(Point in) {
  if (smoothingWindow_ == 0) return in;
  // Only a reversal on both axes at once empties the history; the current sample is then the whole
  // average.
  if (signX_ != 0 && signX_ == -previousSignX_ && signY_ != 0 && signY_ == -previousSignY_) {
    historyCount_ = 0;
    historyWriteIndex_ = 0;
  }
  // The history is a ring of x, y pairs. While it fills, the count grows; once full, the write
  // position wraps at twice the window, so with a window of 3 the fourth sample overwrites the
  // first.
  if (historyCount_ < smoothingWindow_) {
    ++historyCount_;
  } else if (historyWriteIndex_ >= 2 * static_cast<std::uint32_t>(smoothingWindow_)) {
    historyWriteIndex_ = 0;
  }
  if (historyWriteIndex_ + 1 < smoothingHistory_.size()) {
    smoothingHistory_[historyWriteIndex_] = static_cast<std::int32_t>(in.x);
    smoothingHistory_[historyWriteIndex_ + 1] = static_cast<std::int32_t>(in.y);
    historyWriteIndex_ += 2;
  }
  const std::int64_t n = historyCount_;
  if (n <= 0) return {0, 0};
  std::int64_t sumX = 0;
  std::int64_t sumY = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    sumX += smoothingHistory_[2 * i];
    sumY += smoothingHistory_[2 * i + 1];
  }
  // Rounds to the nearest count on both sides of zero: 5 / 3 gives 2 and -5 / 3 gives -2. An exact
  // half goes toward zero, so 3 / 6 gives 0.
  auto mean = [n](std::int64_t sum) {
    std::int64_t out = sum / n;
    std::int64_t rest = (sum < 0 ? -sum : sum) % n;
    if (rest > n / 2) out += Sign(sum);
    return out;
  };
  return {mean(sumX), mean(sumY)};
}

void VDMouse::dispatchScrollWheelEvent(std::uint64_t timestamp, std::int32_t delta1, std::int32_t delta2,
                                       std::int32_t delta3, std::uint32_t options) {
  std::int32_t override = 0;
  {
    std::lock_guard<kx::Lock> hold(stateLock());
    override = wheelOverride_;
  }
  if (override != 0) {
    // An override replaces the first delta and goes straight to the HID base class, past the macro
    // layer's scroll handling.
    kx::HidEventDriver::dispatchScrollWheelEvent(timestamp, override, delta2, delta3, options);
  } else {
    ZELHIDEventDriver::dispatchScrollWheelEvent(timestamp, delta1, delta2, delta3, options);
  }
}

rf::mouse_report_t VDMouse::MergedPointerReport() const {
  rf::mouse_report_t merged = ZELHIDEventDriver::MergedPointerReport();
  merged.buttons = static_cast<std::uint8_t>(merged.buttons | extraButtons_);
  return merged;
}

VDMouse::Settings VDMouse::TakeSettings() const {
  // One hold of the lock covers the whole copy, so the settings all belong to the same moment.
  std::lock_guard<kx::Lock> hold(stateLock());
  Settings settings;
  settings.smoothingThreshold = smoothingThreshold_;
  settings.smoothingWindow = smoothingWindow_;
  settings.cpiLevel1 = cpiLevel1_;
  settings.cpiLevel2 = cpiLevel2_;
  settings.activeCPI = activeCPI_;
  settings.cpiButtonMask = cpiButtonMask_;
  settings.extraButtons = extraButtons_;
  settings.wheelOverride = wheelOverride_;
  settings.accelEnabled = accelEnabled_;
  settings.decelEnabled = decelEnabled_;
  settings.accelStep = accelStep_;
  settings.decelStep = decelStep_;
  settings.accelThresholds = accelThresholds_;
  settings.decelThresholds = decelThresholds_;
  settings.handSpeed = handSpeed_;
  settings.tickDelta = tickDelta_;
  return settings;
}

}  // namespace kext
