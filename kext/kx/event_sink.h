// Where the events that the driver engine dispatches end: in the kernel they
// go to the system's event system; here to an EventSink. The recording sink
// keeps them for tests; FormatEvent writes one as the line the simulator
// prints ("key 7 4 1", "pointer 5 -3 1", "scroll 1 0 0").
#ifndef ZEL_KEXT_KX_EVENT_SINK_H_
#define ZEL_KEXT_KX_EVENT_SINK_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kext::kx {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void KeyboardEvent(std::uint64_t timestamp, std::uint32_t usagePage, std::uint32_t usage,
                             std::uint32_t value, std::uint32_t options) = 0;
  virtual void RelativePointerEvent(std::uint64_t timestamp, std::int32_t dx, std::int32_t dy,
                                    std::uint32_t buttons, std::uint32_t options) = 0;
  virtual void ScrollWheelEvent(std::uint64_t timestamp, std::int32_t delta1, std::int32_t delta2,
                                std::int32_t delta3, std::uint32_t options) = 0;
};

struct Event {
  enum class Kind { kKeyboard, kPointer, kScroll };
  Kind kind = Kind::kKeyboard;
  std::uint64_t timestamp = 0;
  std::uint32_t options = 0;
  // Keyboard: usage page, usage, value. Pointer: dx, dy, buttons. Scroll:
  // the three deltas.
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::int64_t c = 0;

  static Event Key(std::uint32_t page, std::uint32_t usage, std::uint32_t value);
  static Event Pointer(std::int32_t dx, std::int32_t dy, std::uint32_t buttons);
  static Event Scroll(std::int32_t delta1, std::int32_t delta2, std::int32_t delta3);
  // Equal in kind and values; timestamps and options are not compared.
  friend bool operator==(const Event& x, const Event& y) {
    return x.kind == y.kind && x.a == y.a && x.b == y.b && x.c == y.c;
  }
};

// "key <page> <usage> <value>", "pointer <dx> <dy> <buttons>" or
// "scroll <delta1> <delta2> <delta3>", in decimal.
std::string FormatEvent(const Event& event);

// Counts the events and keeps nothing; for benchmarks (one thread).
class CountingSink final : public EventSink {
 public:
  void KeyboardEvent(std::uint64_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) override { ++count; }
  void RelativePointerEvent(std::uint64_t, std::int32_t, std::int32_t, std::uint32_t, std::uint32_t) override {
    ++count;
  }
  void ScrollWheelEvent(std::uint64_t, std::int32_t, std::int32_t, std::int32_t, std::uint32_t) override { ++count; }
  std::uint64_t count = 0;
};

// Keeps every event, safe to fill from several threads.
class RecordingSink final : public EventSink {
 public:
  void KeyboardEvent(std::uint64_t timestamp, std::uint32_t usagePage, std::uint32_t usage, std::uint32_t value,
                     std::uint32_t options) override;
  void RelativePointerEvent(std::uint64_t timestamp, std::int32_t dx, std::int32_t dy, std::uint32_t buttons,
                            std::uint32_t options) override;
  void ScrollWheelEvent(std::uint64_t timestamp, std::int32_t delta1, std::int32_t delta2, std::int32_t delta3,
                        std::uint32_t options) override;

  std::vector<Event> Events() const;
  // The events so far, leaving none.
  std::vector<Event> Take();
  // The events so far as FormatEvent lines, leaving none.
  std::vector<std::string> TakeLines();

 private:
  void Add(Event event);

  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace kext::kx

#endif  // ZEL_KEXT_KX_EVENT_SINK_H_
