/*
 * Decodes raw HID input reports into keyboard, pointer and scroll events. Starting lays every
 * field's remembered values end to end in one array and sorts the fields by how they are read, so
 * handling a report needs only table lookups. Each report then has its fields read in order: keys
 * are compared with the remembered values and dispatched at once, while buttons, axes and wheel
 * are gathered in motion_ and sent after the last field. A successful start must come before any
 * report is read.
 */
#include "kext/kx/hid_event_driver.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace kext::kx {

namespace {

// Usage 0 marks an empty place, and the consumer page's AC Pan is a scroll amount, so neither may
// become a key event.
bool IsKeyUsage(Usage usage) {
  std::uint16_t page = UsagePage(usage);
  return UsageId(usage) != 0 && (page == kPageKeyboard || (page == kPageConsumer && UsageId(usage) != kUsageAcPan));
}

// The keyboard page's error codes: a keyboard that reports more keys than it
// has places fills its array with them, and the keys it held stay held.
bool IsKeyboardError(Usage usage) {
  return UsagePage(usage) == kPageKeyboard && UsageId(usage) >= 1 && UsageId(usage) <= 3;
}

bool Contains(const std::uint32_t* values, std::uint32_t count, std::uint32_t value) {
  return std::find(values, values + count, value) != values + count;
}

// Motion is summed in 64 bits, but events carry 32, so a sum outside that range sticks at the
// nearest limit instead of wrapping.
std::int32_t Clamp32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Whether a field can move the pointer or press buttons 1 to 8.
bool IsPointerField(const ReportDescriptor& descriptor, const InputField& field) {
  for (std::uint32_t r = field.usageBegin; r < field.usageEnd; ++r) {
    const UsageRange& range = descriptor.usages[r];
    // This is an overlap test: a range of buttons 1 to 3 or 5 to 12 counts, 9 to 16 does not.
    if (range.first <= MakeUsage(kPageButton, 8) && range.last >= MakeUsage(kPageButton, 1)) return true;
    // Absolute axes do not count, matching ReadVariableField, which adds X and Y only for relative
    // fields.
    if (field.isRelative) {
      for (Usage axis : {MakeUsage(kPageGenericDesktop, kUsageX), MakeUsage(kPageGenericDesktop, kUsageY)}) {
        if (range.first <= axis && axis <= range.last) return true;
      }
    }
  }
  return false;
}

// Whether every value of a field is a one-bit key.
bool IsKeyBitmapField(const ReportDescriptor& descriptor, const InputField& field) {
  if (field.isArray || field.bitSize != 1 || field.usageBegin == field.usageEnd) return false;
  for (std::uint32_t r = field.usageBegin; r < field.usageEnd; ++r) {
    const UsageRange& range = descriptor.usages[r];
    std::uint16_t page = UsagePage(range.first);
    // A range must stay on one key page, since only its two ends are looked at here.
    if (UsagePage(range.last) != page || (page != kPageKeyboard && page != kPageConsumer)) return false;
    // One AC Pan bit rules out the whole field: the bitmap reader dispatches keys only and would
    // lose the pan.
    if (page == kPageConsumer && range.first <= MakeUsage(kPageConsumer, kUsageAcPan) &&
        MakeUsage(kPageConsumer, kUsageAcPan) <= range.last) {
      return false;
    }
  }
  return true;
}

}  // namespace

Ref<HidInterface> HidInterface::Create(std::vector<std::uint8_t> reportDescriptor) {
  return Ref<HidInterface>::Adopt(new HidInterface(std::move(reportDescriptor)));
}

bool HidEventDriver::init(const Properties*) { return true; }

bool HidEventDriver::start(HidInterface* provider) {
  if (provider == nullptr) {
    startError_ = base::Error("no HID interface to start on");
    return false;
  }
  // Parsed into a local first, so a failed start leaves the current descriptor and tables as they
  // were.
  base::Result<ReportDescriptor> parsed = ParseReportDescriptor(provider->reportDescriptor());
  if (parsed.error.failed()) {
    startError_ = parsed.error;
    return false;
  }
  if (parsed.value.fields.empty()) {
    startError_ = base::Error("report descriptor: no input fields");
    return false;
  }
  descriptor_ = std::move(parsed.value);
  stateBegin_.assign(descriptor_.fields.size(), 0);
  keyBitmap_.assign(descriptor_.fields.size(), false);
  std::uint32_t total = 0;
  std::uint32_t widest = 0;
  pointerReport_.fill(false);
  for (std::size_t i = 0; i < descriptor_.fields.size(); ++i) {
    const InputField& field = descriptor_.fields[i];
    // Each field begins where the one before it ended: counts of 8 and 6 give beginnings 0 and 8
    // and a total of 14. A key bitmap field needs only one word per 32 keys but gets the same
    // room.
    stateBegin_[i] = total;
    total += field.count;
    widest = std::max(widest, field.count);
    if (IsPointerField(descriptor_, field)) pointerReport_[field.reportId] = true;
    keyBitmap_[i] = IsKeyBitmapField(descriptor_, field);
  }
  // All zero means that no key is held, so the first report dispatches a press for each key it
  // shows down.
  fieldState_.assign(total, 0);
  // As wide as the widest field, so that ReadArrayField never has to allocate or check its size.
  scratch_.assign(widest, 0);
  lastButtons_ = 0;
  provider_ = Ref<HidInterface>::Retain(provider);
  startError_ = {};
  return true;
}

std::uint32_t HidEventDriver::ReportIdOf(std::span<const std::uint8_t> report) const {
  return descriptor_.usesReportIds && !report.empty() ? report[0] : 0;
}

void HidEventDriver::handleInterruptReport(std::uint64_t timestamp, std::span<const std::uint8_t> report,
                                           ReportType type, std::uint32_t) {
  // start refuses a descriptor without input fields, so an empty list here means that no start has
  // succeeded yet.
  if (type != ReportType::kInput || descriptor_.fields.empty()) return;
  std::uint8_t id = 0;
  if (descriptor_.usesReportIds) {
    if (report.empty()) return;
    id = report[0];
    // Field offsets count from the byte after the id, so the id must be cut off before any field
    // is read.
    report = report.subspan(1);
  }
  if (!descriptor_.HasInputReport(id)) return;
  ReadInputReport(timestamp, id, report);
}

void HidEventDriver::ReadInputReport(std::uint64_t timestamp, std::uint8_t id, std::span<const std::uint8_t> data) {
  // Buttons are rebuilt from zero for every report; a release is simply a bit that no field sets
  // again.
  motion_ = Motion{};
  // Without this flag, a keyboard report arriving under another id while a mouse button is held
  // would have buttons 0, differ from lastButtons_, and send a false release.
  motion_.hasPointer = pointerReport_[id];
  for (std::uint32_t i = descriptor_.reportBegin[id]; i < descriptor_.reportEnd[id]; ++i) {
    const InputField& field = descriptor_.fields[i];
    std::uint32_t* state = fieldState_.data() + stateBegin_[i];
    if (field.isArray) {
      ReadArrayField(timestamp, field, state, data);
    } else if (keyBitmap_[i]) {
      ReadKeyBitmapField(timestamp, field, state, data);
    } else {
      ReadVariableField(timestamp, field, state, data);
    }
  }
  // Checked after all fields, so X, Y and buttons from separate fields make one event. Held
  // buttons without movement send nothing.
  if (motion_.hasPointer && (motion_.dx != 0 || motion_.dy != 0 || motion_.buttons != lastButtons_)) {
    lastButtons_ = motion_.buttons;
    dispatchRelativePointerEvent(timestamp, Clamp32(motion_.dx), Clamp32(motion_.dy), motion_.buttons, 0);
  }
  if (motion_.wheel != 0 || motion_.pan != 0) {
    dispatchScrollWheelEvent(timestamp, Clamp32(motion_.wheel), Clamp32(motion_.pan), 0, 0);
  }
}

void HidEventDriver::ReadVariableField(std::uint64_t timestamp, const InputField& field, std::uint32_t* state,
                                       std::span<const std::uint8_t> data) {
  for (std::uint32_t i = 0; i < field.count; ++i) {
    Usage usage = descriptor_.UsageAt(field, i);
    std::uint16_t page = UsagePage(usage);
    std::uint16_t id = UsageId(usage);
    if (IsKeyUsage(usage)) {
      // Any nonzero value counts as down, so wider fields give the same 0 or 1 as one-bit fields.
      std::uint32_t down = ReadFieldValue(data, field, i) != 0 ? 1 : 0;
      if (state[i] != down) {
        state[i] = down;
        dispatchKeyboardEvent(timestamp, page, id, down, 0);
      }
    } else if (page == kPageButton) {
      // Button n becomes bit n - 1: buttons 1 and 8 together give 0x81. Higher buttons are
      // dropped.
      if (id >= 1 && id <= 8 && ReadFieldValue(data, field, i) != 0) motion_.buttons |= 1u << (id - 1);
    } else if (page == kPageGenericDesktop) {
      if (id == kUsageX && field.isRelative) motion_.dx += ReadFieldValue(data, field, i);
      if (id == kUsageY && field.isRelative) motion_.dy += ReadFieldValue(data, field, i);
      if (id == kUsageWheel) motion_.wheel += ReadFieldValue(data, field, i);
    } else if (usage == MakeUsage(kPageConsumer, kUsageAcPan)) {
      motion_.pan += ReadFieldValue(data, field, i);
    }
  }
}

void HidEventDriver::ReadKeyBitmapField(std::uint64_t timestamp, const InputField& field, std::uint32_t* state,
                                        std::span<const std::uint8_t> data) {
  // Word w covers keys 32w to 32w + 31; a field of 40 keys is read as widths 32 and 8.
  for (std::uint32_t word = 0, first = 0; first < field.count; ++word, first += 32) {
    std::uint32_t width = std::min<std::uint32_t>(32, field.count - first);
    std::uint32_t bits = ReadReportBits(data, field.bitOffset + first, width);
    // Only the keys that differ from the last report are left set, whether pressed or released.
    std::uint32_t changed = bits ^ state[word];
    state[word] = bits;
    while (changed != 0) {
      int bit = std::countr_zero(changed);
      // Clears the lowest set bit, so the loop runs once per changed key, in ascending order: 1010
      // becomes 1000, then 0.
      changed &= changed - 1;
      Usage usage = descriptor_.UsageAt(field, first + bit);
      if (IsKeyUsage(usage)) dispatchKeyboardEvent(timestamp, UsagePage(usage), UsageId(usage), (bits >> bit) & 1, 0);
    }
  }
}

// Each place holds the index of a key that is down, and a key may change places between reports.
// Old and new places are therefore compared as sets, not place by place.
void HidEventDriver::ReadArrayField(std::uint64_t timestamp, const InputField& field, std::uint32_t* state,
                                    std::span<const std::uint8_t> data) {
  const std::uint32_t count = field.count;
  std::uint32_t* now = scratch_.data();
  for (std::uint32_t i = 0; i < count; ++i) {
    std::int64_t value = ReadFieldValue(data, field, i);
    Usage usage = 0;
    // The value is an index counted from the logical minimum: with minimum 1, value 1 selects the
    // first usage. Values outside the range stay usage 0, no key.
    if (value >= field.logicalMinimum && value <= field.logicalMaximum) {
      usage = descriptor_.UsageAt(field, static_cast<std::uint64_t>(value - field.logicalMinimum));
    }
    // Leaves before state is touched or anything is dispatched, so the next good report is
    // compared with the keys held before the error.
    if (IsKeyboardError(usage)) return;
    now[i] = usage;
  }
  // Releases go out before presses. The search of the earlier places makes a usage listed twice
  // send one event.
  for (std::uint32_t i = 0; i < count; ++i) {
    Usage usage = state[i];
    if (IsKeyUsage(usage) && !Contains(now, count, usage) && !Contains(state, i, usage)) {
      dispatchKeyboardEvent(timestamp, UsagePage(usage), UsageId(usage), 0, 0);
    }
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    Usage usage = now[i];
    if (IsKeyUsage(usage) && !Contains(state, count, usage) && !Contains(now, i, usage)) {
      dispatchKeyboardEvent(timestamp, UsagePage(usage), UsageId(usage), 1, 0);
    }
    // Set whether or not the button is new, because motion_.buttons starts at zero for each
    // report.
    if (UsagePage(usage) == kPageButton && UsageId(usage) >= 1 && UsageId(usage) <= 8) {
      motion_.buttons |= 1u << (UsageId(usage) - 1);
    }
  }
  // Copied last, since both loops above need the old places.
  std::copy(now, now + count, state);
}

void HidEventDriver::dispatchKeyboardEvent(std::uint64_t timestamp, std::uint32_t usagePage, std::uint32_t usage,
                                           std::uint32_t value, std::uint32_t options) {
  if (sink_ != nullptr) sink_->KeyboardEvent(timestamp, usagePage, usage, value, options);
}

void HidEventDriver::dispatchRelativePointerEvent(std::uint64_t timestamp, std::int32_t dx, std::int32_t dy,
                                                  std::uint32_t buttons, std::uint32_t options) {
  if (sink_ != nullptr) sink_->RelativePointerEvent(timestamp, dx, dy, buttons, options);
}

void HidEventDriver::dispatchScrollWheelEvent(std::uint64_t timestamp, std::int32_t delta1, std::int32_t delta2,
                                              std::int32_t delta3, std::uint32_t options) {
  if (sink_ != nullptr) sink_->ScrollWheelEvent(timestamp, delta1, delta2, delta3, options);
}

Status HidEventDriver::setSystemProperties(const Properties& properties) {
  // Merges into what is kept: a repeated key takes the new value, and keys not named here keep
  // theirs.
  for (const auto& [key, value] : properties) systemProperties_[key] = value;
  return kStatusSuccess;
}

ThreadFactory& HidEventDriver::threadFactory() const {
  // Never destroyed: a driver still running at exit must not make the
  // process wait for its threads.
  static StdThreadFactory* const fallback = new StdThreadFactory();
  return threadFactory_ != nullptr ? *threadFactory_ : *fallback;
}

void HidEventDriver::free() {
  provider_ = nullptr;
  Object::free();
}

}  // namespace kext::kx
