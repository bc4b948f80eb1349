/*
 * Turns the three kinds of sink call into one Event shape and keeps them in order behind a mutex.
 * Each callback builds its event with the matching factory, stamps time and options on it and
 * hands it to Add. Readers either copy the list or take it away, and the text form is made from
 * what was taken.
 */
#include "kext/kx/event_sink.h"

#include <fmt/format.h>

#include <utility>

namespace kext::kx {

// The factories leave timestamp and options at 0. Values widen to 64 bits, so an unsigned
// 4294967295 and a signed -3 both keep their value.
Event Event::Key(std::uint32_t page, std::uint32_t usage, std::uint32_t value) {
  return Event{Kind::kKeyboard, 0, 0, page, usage, value};
}

Event Event::Pointer(std::int32_t dx, std::int32_t dy, std::uint32_t buttons) {
  return Event{Kind::kPointer, 0, 0, dx, dy, buttons};
}

Event Event::Scroll(std::int32_t delta1, std::int32_t delta2, std::int32_t delta3) {
  return Event{Kind::kScroll, 0, 0, delta1, delta2, delta3};
}

std::string FormatEvent(const Event& event) {
  const char* name = "key";
  if (event.kind == Event::Kind::kPointer) name = "pointer";
  if (event.kind == Event::Kind::kScroll) name = "scroll";
  return fmt::format("{} {} {} {}", name, event.a, event.b, event.c);
}

void RecordingSink::KeyboardEvent(std::uint64_t timestamp, std::uint32_t usagePage, std::uint32_t usage,
                                  std::uint32_t value, std::uint32_t options) {
  Event event = Event::Key(usagePage, usage, value);
  event.timestamp = timestamp;
  event.options = options;
  Add(event);
}

void RecordingSink::RelativePointerEvent(std::uint64_t timestamp, std::int32_t dx, std::int32_t dy,
                                         std::uint32_t buttons, std::uint32_t options) {
  Event event = Event::Pointer(dx, dy, buttons);
  event.timestamp = timestamp;
  event.options = options;
  Add(event);
}

void RecordingSink::ScrollWheelEvent(std::uint64_t timestamp, std::int32_t delta1, std::int32_t delta2,
                                     std::int32_t delta3, std::uint32_t options) {
  Event event = Event::Scroll(delta1, delta2, delta3);
  event.timestamp = timestamp;
  event.options = options;
  Add(event);
}

std::vector<Event> RecordingSink::Events() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return events_;
}

std::vector<Event> RecordingSink::Take() {
  std::lock_guard<std::mutex> hold(mutex_);
  // Swapping under the lock hands each event to exactly one taker, even while other threads add.
  return std::exchange(events_, {});
}

std::vector<std::string> RecordingSink::TakeLines() {
  std::vector<std::string> lines;
  // Take has released the mutex by the time formatting starts, so slow formatting does not hold up
  // Add.
  for (const Event& event : Take()) lines.push_back(FormatEvent(event));
  return lines;
}

void RecordingSink::Add(Event event) {
  std::lock_guard<std::mutex> hold(mutex_);
  events_.push_back(event);
}

}  // namespace kext::kx
