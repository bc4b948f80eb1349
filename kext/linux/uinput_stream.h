// The engine's output on Linux: every event an engine instance dispatches
// becomes input events written to its uinput device, ending in one
// SYN_REPORT, in a single write. Events come from the report path and the
// playback thread; the sink serialises them.
//
// DecodeInputEvents reads such a stream back as lines ("EV_KEY 30 1",
// "EV_REL 0 5", "EV_SYN 0 0"), for tests and diagnostics.
#ifndef ZEL_KEXT_LINUX_UINPUT_STREAM_H_
#define ZEL_KEXT_LINUX_UINPUT_STREAM_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "kext/kx/event_sink.h"

namespace kext::linux {

class UinputSink final : public kx::EventSink {
 public:
  // Writes to `fd`, which stays the caller's.
  explicit UinputSink(int fd) : fd_(fd) {}

  void KeyboardEvent(std::uint64_t timestamp, std::uint32_t usagePage, std::uint32_t usage, std::uint32_t value,
                     std::uint32_t options) override;
  void RelativePointerEvent(std::uint64_t timestamp, std::int32_t dx, std::int32_t dy, std::uint32_t buttons,
                            std::uint32_t options) override;
  void ScrollWheelEvent(std::uint64_t timestamp, std::int32_t delta1, std::int32_t delta2, std::int32_t delta3,
                        std::uint32_t options) override;

  // A write failed: the device is gone or broken.
  bool failed() const { return failed_.load(std::memory_order_acquire); }

 private:
  struct Record;
  void Write(const Record* records, std::size_t count);

  const int fd_;
  std::mutex mutex_;
  std::uint8_t lastButtons_ = 0;  // guarded by mutex_
  std::atomic<bool> failed_{false};
};

std::vector<std::string> DecodeInputEvents(std::span<const std::uint8_t> stream);

}  // namespace kext::linux

#endif  // ZEL_KEXT_LINUX_UINPUT_STREAM_H_
