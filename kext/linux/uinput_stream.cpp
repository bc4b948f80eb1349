/*
 * Translates engine events into Linux input_event records and sends them to a file descriptor.
 * Each event method builds its records in a small stack array, closes them with a SYN_REPORT and
 * passes them to one shared write routine while holding the mutex. The first write error sets a
 * flag that silences all later output. The decoder at the end goes the other way, cutting a byte
 * stream into records and printing type, code and value.
 */
#include "kext/linux/uinput_stream.h"

#include <linux/input.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kext/linux/input_codes.h"

namespace kext::linux {

namespace {

const char* TypeName(std::uint16_t type) {
  switch (type) {
    case EV_SYN:
      return "EV_SYN";
    case EV_KEY:
      return "EV_KEY";
    case EV_REL:
      return "EV_REL";
    case EV_LED:
      return "EV_LED";
    case EV_REP:
      return "EV_REP";
    default:
      return "EV_OTHER";
  }
}

}  // namespace

// Holds nothing but the event, so an array of records can be written out directly as consecutive
// input_event structures.
struct UinputSink::Record {
  input_event event;
};

// Callers hold mutex_, which keeps the records of one event together even when the write takes
// several rounds. Once failed_ is set it is not cleared here, and later calls return at once.
void UinputSink::Write(const Record* records, std::size_t count) {
  if (count == 0 || failed()) return;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(records);
  std::size_t left = count * sizeof(Record);
  while (left > 0) {
    ssize_t written = ::write(fd_, bytes, left);
    // A signal before any byte was written is no failure, so the same bytes are tried again.
    if (written < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, since retrying without progress could loop forever.
    if (written <= 0) {
      failed_.store(true, std::memory_order_release);
      return;
    }
    bytes += written;
    left -= static_cast<std::size_t>(written);
  }
}

namespace {

void Put(input_event& event, std::uint16_t type, std::uint16_t code, std::int32_t value) {
  // Clears the timestamp as well, which would otherwise carry stack contents to the device.
  std::memset(&event, 0, sizeof event);
  event.type = type;
  event.code = code;
  event.value = value;
}

}  // namespace

void UinputSink::KeyboardEvent(std::uint64_t, std::uint32_t usagePage, std::uint32_t usage, std::uint32_t value,
                               std::uint32_t) {
  std::optional<std::uint16_t> code = KeyCodeOf(usagePage, usage);
  // A usage without a key code writes nothing, not even a lone SYN_REPORT.
  if (!code) return;
  Record records[2];
  Put(records[0].event, EV_KEY, *code, value != 0 ? 1 : 0);
  Put(records[1].event, EV_SYN, SYN_REPORT, 0);
  std::lock_guard<std::mutex> hold(mutex_);
  Write(records, 2);
}

void UinputSink::RelativePointerEvent(std::uint64_t, std::int32_t dx, std::int32_t dy, std::uint32_t buttons,
                                      std::uint32_t) {
  // Room for the worst case: 8 button changes, 2 axes and the closing SYN_REPORT.
  Record records[11];
  std::size_t count = 0;
  // Taken before the comparison, because lastButtons_ must be read, replaced and reported as one
  // step.
  std::lock_guard<std::mutex> hold(mutex_);
  const auto now = static_cast<std::uint8_t>(buttons & 0xFF);
  for (std::uint32_t bit = 0; bit < 8; ++bit) {
    // The XOR leaves only buttons that changed. With lastButtons_ 0x01 and now 0x03 it gives 0x02,
    // so only button 2 is sent, as a press; button 1 stays held without a repeated event.
    if (((now ^ lastButtons_) >> bit & 1) == 0) continue;
    Put(records[count++].event, EV_KEY, *ButtonCodeOf(bit + 1), (now >> bit) & 1);
  }
  lastButtons_ = now;
  if (dx != 0) Put(records[count++].event, EV_REL, REL_X, dx);
  if (dy != 0) Put(records[count++].event, EV_REL, REL_Y, dy);
  if (count == 0) return;
  Put(records[count++].event, EV_SYN, SYN_REPORT, 0);
  Write(records, count);
}

void UinputSink::ScrollWheelEvent(std::uint64_t, std::int32_t delta1, std::int32_t delta2, std::int32_t,
                                  std::uint32_t) {
  Record records[3];
  std::size_t count = 0;
  if (delta1 != 0) Put(records[count++].event, EV_REL, REL_WHEEL, delta1);
  if (delta2 != 0) Put(records[count++].event, EV_REL, REL_HWHEEL, delta2);
  if (count == 0) return;
  Put(records[count++].event, EV_SYN, SYN_REPORT, 0);
  // Nothing above touches shared state, so the lock need only cover the write.
  std::lock_guard<std::mutex> hold(mutex_);
  Write(records, count);
}

std::vector<std::string> DecodeInputEvents(std::span<const std::uint8_t> stream) {
  std::vector<std::string> lines;
  // A trailing piece shorter than one record is ignored.
  for (std::size_t at = 0; at + sizeof(input_event) <= stream.size(); at += sizeof(input_event)) {
    input_event event;
    // Copied out because the byte stream need not be aligned for input_event.
    std::memcpy(&event, stream.data() + at, sizeof event);
    lines.push_back(std::string(TypeName(event.type)) + " " + std::to_string(event.code) + " " +
                    std::to_string(event.value));
  }
  return lines;
}

}  // namespace kext::linux
