/*
 * Turns stored macro and ZEL command bindings into the byte records the driver takes and writes
 * them to the device with a given PID. Event lists and playback options are decoded from JSON
 * first, some playback types then add closing steps, and each binding becomes a record that
 * decodes its trigger text only when it is serialized. Decoding and record building hand errors
 * back in a Result, while the deploy functions throw them as base::Error. A whole list is decoded
 * before anything is sent, so one bad binding stops its list with nothing written.
 */
#include "device/macros.h"

#include <fmt/format.h>

#include <cstdio>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "device/support/runtime.h"
#include "logger/logger.h"
#include "ostrum/data.h"

namespace device {
namespace {

using Json = nlohmann::json;
using kext::macro_record::MacroEvent;

// Takes the finished message, and [[noreturn]] lets callers such as DeviceOrRaise go on as if the
// bad case were gone.
[[noreturn]] void RaiseMacroError(std::string message) { throw base::Error(std::move(message)); }

// An integer member of an object into an unsigned field of T's width:
// absent or null leaves the field alone; anything else must be an integer in
// range, or `ok` turns false.
template <typename T>
void ReadInteger(const Json& object, const char* key, T& field, bool& ok) {
  // `ok` is only ever turned false, so one flag can gather the outcome of several calls. A field
  // that fails keeps its earlier value.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return;
  // The parser stores integers without a minus sign as unsigned, so the signed branch is there for
  // negative ones. With an 8-bit signed T, -1 is stored and 200 is refused for being above 127;
  // with an unsigned T the minimum is 0, so -1 is refused.
  if (it->is_number_unsigned()) {
    std::uint64_t v = it->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      field = static_cast<T>(v);
      return;
    }
  } else if (it->is_number_integer()) {
    std::int64_t v = it->get<std::int64_t>();
    if (v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
        v <= static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
      field = static_cast<T>(v);
      return;
    }
  }
  ok = false;
}


// Bit n - 1 of a mask as wide as T; 0 for n of 0 or past the width.
template <typename T>
T BitFor(std::uint32_t n) {
  if (n == 0 || n > 8 * sizeof(T)) return 0;
  // The check above keeps the shift within T's width. For n = 3 the result is 4; for n = 9 an
  // 8-bit mask gives 0 and a 16-bit one 256.
  return static_cast<T>(1u << (n - 1));
}

// Buttons and wheel codes go out as an 8-bit mask, other codes unchanged. The direction travels as
// an unsigned byte, so -1 is sent as 255.
MacroEvent TriggerFor(const domains::Trigger& t, std::uint8_t mode, std::int8_t direction) {
  std::uint16_t code = (t.Type == kext::macro_record::kTriggerMouseButton ||
                        t.Type == kext::macro_record::kTriggerWheel)
                           ? BitFor<std::uint8_t>(t.HidCode)
                           : t.HidCode;
  return kext::macro_record::MakeTrigger(t.Type, t.Page, code, mode, static_cast<std::uint8_t>(direction));
}

// Code 50 lies past the eight bits of the trigger mask, so TriggerFor sends code 0 for it. Both
// TriggerEvent methods therefore set the direction to -1, which is what still tells this trigger
// apart.
bool IsWheelDown(const domains::Trigger& t) { return t.Type == kext::macro_record::kTriggerWheel && t.HidCode == 50; }

// An event takes eight bytes: one for type, one for page, two for code and four for value. The
// sizes written by both SerializeInto methods count on this.
void PutEvent(utils::Bytes& out, const MacroEvent& e) {
  out.push_back(e.type);
  out.push_back(e.page);
  utils::PutU16(out, e.code);
  utils::PutU32(out, e.value);
}

// Space-separated decimals in brackets, so the bytes 1, 2, 3 read [1 2 3]; used for the debug
// trace in Write.
std::string ByteList(const utils::Bytes& bytes) {
  std::string text = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) text += ' ';
    text += std::to_string(bytes[i]);
  }
  return text + "]";
}

// The result is never null; `what` only words the error.
support::DeviceDeclaration* DeviceOrRaise(std::uint32_t pid, const char* what) {
  support::DeviceDeclaration* d = support::GetDeviceWithPID(pid);
  if (d == nullptr) RaiseMacroError(fmt::format("Error writing {} for PID: {}, Error: no device is declared for it", what, pid));
  return d;
}

void Write(std::uint32_t pid, const utils::Bytes& bytes, const char* what, const char* label) {
  support::DeviceDeclaration* d = DeviceOrRaise(pid, what);
  // HasConfigs is asked first so that Configs is not called before a config is installed. The
  // trace is printed ahead of the write, so it appears even when the driver then refuses the
  // bytes.
  if (config::HasConfigs() && config::Configs().DebugLoggingEnabled()) {
    std::printf("%s: %s\n", label, ByteList(bytes).c_str());
  }
  // The handle is loaded at the moment of the write and not kept. A status of 0 is success; any
  // other value ends up in the thrown message.
  std::uint32_t status = driver::DeviceDriver().Write(d->Handle.load(), kZelProtocol, bytes);
  if (status != 0) RaiseMacroError(fmt::format("Error writing {} for PID: {}, Error: {}", what, pid, status));
}

}  // namespace

domains::Trigger DecodeTrigger(std::string_view text) {
  domains::Trigger t;
  // The last argument turns parser exceptions off. Malformed text gives a discarded value, which
  // is not an object, so the caller gets a default Trigger and no error, unlike events and
  // playback options, whose faults stop the deployment.
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return t;
  // Each field on its own: one that does not decode stays 0.
  bool ignored = true;
  ReadInteger(j, "hidCode", t.HidCode, ignored);
  ReadInteger(j, "page", t.Page, ignored);
  ReadInteger(j, "type", t.Type, ignored);
  ReadInteger(j, "direction", t.Direction, ignored);
  return t;
}

namespace {

// Reads a list of events straight from the text, without building a
// document: deployments decode many macros of many steps. The rules are
// those of a strict decoder: integers in range for the known members,
// unknown members ignored, null leaves a member (or a whole event) zero.
class EventsReader final : public nlohmann::json_sax<Json> {
 public:
  explicit EventsReader(Steps& steps) : steps_(steps) {}

  bool null() override { return Value(0, true, false); }
  bool boolean(bool) override { return Value(0, false, true); }
  bool number_integer(number_integer_t v) override {
    // Integers without a sign arrive in number_unsigned, so this callback gets those with a minus
    // sign; -0 is the one that counts as valid for a known member.
    if (v >= 0) return Value(static_cast<std::uint64_t>(v));
    if (skip_ > 0 || (depth_ == 2 && !Known())) return true;
    return Fail(depth_ == 2 ? "an event field is negative" : "events are not a list of objects");
  }
  bool number_unsigned(number_unsigned_t v) override { return Value(v); }
  bool number_float(number_float_t, const string_t&) override { return Value(0, false, true); }
  bool string(string_t&) override { return Value(0, false, true); }
  bool binary(binary_t&) override { return Value(0, false, true); }
  bool start_object(std::size_t) override {
    // An object under an unknown member is skipped by counting nesting levels, so {"x":{"type":1}}
    // leaves the event's type at 0. Under a known member it falls through to the failure below,
    // because depth_ is then 2.
    if (skip_ > 0 || (depth_ == 2 && !Known())) return ++skip_, true;
    if (depth_ != 1) return Fail("events are not a list of objects");
    steps_.emplace_back();
    depth_ = 2;
    field_ = nullptr;
    return true;
  }
  bool end_object() override {
    // Closing a skipped value must not touch depth_, since the reader is still inside the event.
    if (skip_ > 0) return --skip_, Done();
    depth_ = 1;
    return true;
  }
  bool start_array(std::size_t) override {
    if (skip_ > 0 || (depth_ == 2 && !Known())) return ++skip_, true;
    if (depth_ != 0) return Fail("events are not a list of objects");
    depth_ = 1;
    return true;
  }
  bool end_array() override {
    if (skip_ > 0) return --skip_, Done();
    depth_ = 0;
    return true;
  }
  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    // An object is entered only after start_object has added its step, so back() is the current
    // event. field_ stays valid until the next step is added, and start_object clears it then.
    driver::DeviceEvent& e = steps_.back();
    // Cleared for each key, so that an unknown one cannot inherit the previous member's target. If
    // a key is repeated, the later number wins, and a later null leaves the earlier number.
    field_ = nullptr;
    if (k == "type") {
      field_ = &e.Function, width_ = 8;
    } else if (k == "page") {
      field_ = &e.Page, width_ = 8;
    } else if (k == "code") {
      field_ = &e.Code, width_ = 16;
    } else if (k == "extraData") {
      field_ = &e.Data, width_ = 32;
    } else if (k == "timestamp") {
      field_ = &e.Timestamp, width_ = 32;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string& last, const nlohmann::detail::exception& e) override {
    // An empty last token is taken to mean that the text ran out; otherwise the library's own
    // wording is kept.
    error_ = last.empty() ? "unexpected end of JSON input" : e.what();
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  bool Known() const { return depth_ == 2 && field_ != nullptr; }
  bool Done() { return true; }
  bool Fail(std::string why) {
    error_ = std::move(why);
    return false;
  }
  // A scalar: at the top only null (no events); in the list null (a zero
  // event); in an event the member's value.
  bool Value(std::uint64_t v, bool isNull = false, bool wrongKind = false) {
    if (skip_ > 0) return true;
    if (depth_ == 0) return isNull ? true : Fail("events are not a list");
    if (depth_ == 1) {
      if (!isNull) return Fail("an event is not an object");
      steps_.emplace_back();
      return true;
    }
    // Unknown members are let through before the kind and range checks, so a fraction or a huge
    // number there does no harm.
    if (field_ == nullptr || isNull) return true;
    if (wrongKind) return Fail("an event field is not an integer");
    // Shifting out the bits that fit leaves something only if the value is too large: for width 8,
    // 255 gives 0 and 256 gives 1.
    if (width_ < 64 && v >> width_ != 0) return Fail("an event field is out of range");
    // field_ has lost its type, so width_ must match the member that key() chose; a wrong width
    // would write over neighbouring members.
    switch (width_) {
      case 8: *static_cast<std::uint8_t*>(field_) = static_cast<std::uint8_t>(v); break;
      case 16: *static_cast<std::uint16_t*>(field_) = static_cast<std::uint16_t>(v); break;
      default: *static_cast<std::uint32_t*>(field_) = static_cast<std::uint32_t>(v); break;
    }
    return true;
  }

  Steps& steps_;
  int depth_ = 0;  // 0 top, 1 in the list, 2 in an event
  int skip_ = 0;   // inside the value of an unknown member
  void* field_ = nullptr;
  int width_ = 0;
  std::string error_;
};

}  // namespace

namespace {

// The common shape of stored events, read without the general parser's
// per-character token bookkeeping: a list of objects (or nulls) whose members
// are plain keys with unsigned integers or null, as MarshalMacroEvents writes
// them. It answers false on anything else, valid or not (escapes, other kinds
// of values, negative or fractional numbers, fields out of range, errors),
// and the caller then reads the text with the full reader, which decides and
// words the outcome; so this path never accepts what that reader would
// reject, nor reads anything differently.
class PlainEventsReader {
 public:
  PlainEventsReader(std::string_view text, Steps& steps)
      : p_(text.data()), end_(text.data() + text.size()), steps_(steps) {}

  bool Read() {
    SkipSpace();
    // A lone null is a valid empty list, as in the full reader. AtEnd then refuses trailing text.
    if (Literal("null")) return AtEnd();
    if (!Take('[')) return false;
    SkipSpace();
    if (Take(']')) return AtEnd();
    for (;;) {
      SkipSpace();
      if (Literal("null")) {
        steps_.emplace_back();
      } else if (!Event()) {
        return false;
      }
      SkipSpace();
      if (Take(']')) return AtEnd();
      if (!Take(',')) return false;
    }
  }

 private:
  bool Event() {
    if (!Take('{')) return false;
    // Added before the members are read, so {} gives a zero event. The reference holds because no
    // further step is added until this event is finished.
    driver::DeviceEvent& e = steps_.emplace_back();
    SkipSpace();
    if (Take('}')) return true;
    for (;;) {
      SkipSpace();
      std::string_view key;
      if (!Key(key)) return false;
      SkipSpace();
      if (!Take(':')) return false;
      SkipSpace();
      if (!Member(key, e)) return false;
      SkipSpace();
      if (Take('}')) return true;
      if (!Take(',')) return false;
    }
  }

  // A member's value: null leaves the field alone, an unsigned integer fills
  // it if it fits; unknown members take the same two kinds only.
  bool Member(std::string_view key, driver::DeviceEvent& e) {
    if (Literal("null")) return true;
    std::uint64_t v = 0;
    if (!Unsigned(v)) return false;
    if (key == "type") return Store(v, e.Function);
    if (key == "page") return Store(v, e.Page);
    if (key == "code") return Store(v, e.Code);
    if (key == "extraData") return Store(v, e.Data);
    if (key == "timestamp") return Store(v, e.Timestamp);
    // The number under an unknown key has been consumed by now, so the cursor stands at the comma
    // or brace.
    return true;
  }

  template <typename T>
  static bool Store(std::uint64_t v, T& field) {
    // Out of range is only a refusal here; the full reader meets the same value again and words
    // the error.
    if (v > std::numeric_limits<T>::max()) return false;
    field = static_cast<T>(v);
    return true;
  }

  // A key of printable ASCII without escapes.
  bool Key(std::string_view& key) {
    if (!Take('"')) return false;
    const char* start = p_;
    while (p_ != end_ && *p_ != '"') {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
      ++p_;
    }
    if (p_ == end_) return false;
    key = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }

  // JSON's integer form without a sign: no leading zero, no fraction or
  // exponent, and short enough that it cannot overflow.
  bool Unsigned(std::uint64_t& v) {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') v = v * 10 + static_cast<std::uint64_t>(*p_++ - '0');
    // The length is checked after the loop, when a long number may already have wrapped; that is
    // harmless, as the result is then thrown away. Nineteen digits, at most 9999999999999999999,
    // fit in 64 bits, while some twenty-digit numbers do not.
    std::size_t digits = static_cast<std::size_t>(p_ - start);
    if (digits == 0 || digits > 19 || (digits > 1 && *start == '0')) return false;
    return p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E');
  }

  bool Literal(std::string_view word) {
    // The remaining length is compared first, so the view never reaches past end_. On a mismatch
    // the cursor stays put, which lets the caller try another form.
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }
  bool Take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool AtEnd() {
    SkipSpace();
    return p_ == end_;
  }

  const char* p_;
  const char* end_;
  Steps& steps_;
};

}  // namespace

base::Result<Steps> unmarshalMacroEvents(std::string_view text) {
  Steps steps;
  // An event written by MarshalMacroEvents has at least 56 characters, so dividing by 48 reserves
  // enough for such a list. Shorter forms such as {} merely make the vector grow.
  steps.reserve(text.size() / 48 + 2);
  if (PlainEventsReader(text, steps).Read()) return steps;
  // Drops what the quick reader added before it gave up; otherwise those events would appear
  // twice.
  steps.clear();
  EventsReader reader(steps);
  if (!Json::sax_parse(text, &reader)) {
    return base::Error(reader.error().empty() ? std::string("invalid JSON") : reader.error());
  }
  return steps;
}

base::Result<domains::PlaybackOptions> unmarshalPlaybackOptions(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Error(text.empty() ? "unexpected end of JSON input" : "invalid JSON");
  domains::PlaybackOptions o;
  // A stored null means default options, while empty text is an error.
  if (j.is_null()) return o;
  if (!j.is_object()) return base::Error("playback options are not an object");
  bool ok = true;
  // Missing or null members keep their defaults. All three are read before ok is looked at, and
  // the message shows the whole object.
  ReadInteger(j, "type", o.Type, ok);
  ReadInteger(j, "num_repeat", o.NumRepeat, ok);
  ReadInteger(j, "repeat_delay", o.RepeatDelay, ok);
  if (!ok) return base::Error("a playback option is out of range or not an integer: " + j.dump());
  return o;
}

std::string MarshalMacroEvents(const Steps& events) {
  // Members in the record's order, as the stored lists and the client have
  // them (a JSON object would sort them).
  std::string text = "[";
  for (const driver::DeviceEvent& e : events) {
    // A length above 1 means that an event already follows the bracket. An empty list gives "[]".
    if (text.size() > 1) text += ',';
    fmt::format_to(std::back_inserter(text), R"({{"type":{},"page":{},"code":{},"extraData":{},"timestamp":{}}})",
                   e.Function, e.Page, e.Code, e.Data, e.Timestamp);
  }
  text += ']';
  return text;
}

// Types 1 to 3 end the macro with a delay step and then a repeat step, in that order. With a delay
// of 100 and a count of 3, a macro of five steps becomes seven, the last two carrying 100 and 3 as
// data. Types 0 and 4 add nothing.
Steps adjustDeviceEventsForPlaybackOptionsData(Steps events, const domains::PlaybackOptions& options) {
  switch (options.Type) {
    case 0:
    case 4:
      break;
    case 1:
    case 2:
    case 3:
      events.push_back({kext::macro_record::kStepDelay, 0, 0, options.RepeatDelay, 0});
      events.push_back({kext::macro_record::kStepRepeat, 0, 0, options.NumRepeat, 0});
      break;
    default:
      std::printf(
          "Playback options data is of an unknown type.  Returning default events but you should probably add a "
          "case for this.\n");
      break;
  }
  return events;
}

std::uint8_t MacroPlaybackMode(std::uint8_t playbackType, bool isPassthrough) {
  using namespace kext::macro_record;
  // Passthrough is tested first and so overrides every playback type. Unknown types fall back to
  // playing once.
  if (isPassthrough) return kPlayPassThrough;
  switch (playbackType) {
    case 1: return kPlayRepeatCount;
    case 2: return kPlayWhileHeld;
    case 3:
    case 4: return kPlayToggle;
    default: return kPlayOnce;
  }
}

std::uint8_t ZelCommandPlaybackMode(std::uint8_t playbackType, bool isPassthrough) {
  // A command fires once per press: the count mode has no meaning here.
  return playbackType == 1 && !isPassthrough ? kext::macro_record::kPlayOnce
                                             : MacroPlaybackMode(playbackType, isPassthrough);
}

domains::Trigger SerializableMacroBinding::getMacroTrigger() const { return DecodeTrigger(triggerData_); }

MacroEvent SerializableMacroBinding::TriggerEvent() const {
  domains::Trigger t = getMacroTrigger();
  std::uint8_t mode = MacroPlaybackMode(playbackOptions_.Type, isPassthrough_);
  // The wheel case comes first, then the held mode, which forces direction 1 whatever the stored
  // trigger says. Since mode is already resolved, a passthrough binding of type 2 does not count
  // as held and keeps its own direction.
  std::int8_t direction = IsWheelDown(t) ? -1 : (mode == kext::macro_record::kPlayWhileHeld ? 1 : t.Direction);
  return TriggerFor(t, mode, direction);
}

void SerializableMacroBinding::SerializeInto(utils::Bytes& out) const {
  utils::PutU32(out, macroType_);
  // The size leaves out the two leading words: 8 bytes of trigger, 4 of step count and 8 for each
  // step. Two steps give 28, and the record is 36 bytes long in all.
  utils::PutU32(out, static_cast<std::uint32_t>(12 + 8 * events_.size()));
  PutEvent(out, TriggerEvent());
  utils::PutU32(out, static_cast<std::uint32_t>(events_.size()));
  for (const driver::DeviceEvent& e : events_) {
    // Step masks are 16 bits wide, not 8 as for triggers, so button 9 becomes 256 here.
    std::uint16_t code = (e.Function == kext::macro_record::kStepMouseButtons ||
                          e.Function == kext::macro_record::kStepButtonRemap)
                             ? BitFor<std::uint16_t>(e.Code)
                             : e.Code;
    PutEvent(out, MacroEvent{e.Function, e.Page, code, e.Data});
  }
}

domains::Trigger SerializableZelCommandBinding::getZelCommandTrigger() const { return DecodeTrigger(triggerData_); }

MacroEvent SerializableZelCommandBinding::TriggerEvent() const {
  domains::Trigger t = getZelCommandTrigger();
  std::uint8_t mode = ZelCommandPlaybackMode(playbackOptions_.Type, isPassthrough_);
  // Unlike macros, a held command keeps the stored direction.
  return TriggerFor(t, mode, IsWheelDown(t) ? std::int8_t{-1} : t.Direction);
}

void SerializableZelCommandBinding::SerializeInto(utils::Bytes& out) const {
  utils::PutU32(out, kAddZelCommandChunk);
  // The fixed size covers the 8-byte trigger and the 4-byte command id.
  utils::PutU32(out, 12);
  PutEvent(out, TriggerEvent());
  utils::PutU32(out, static_cast<std::uint32_t>(zelCommandId_));
}

base::Result<Records> createSerializableMacros(const std::vector<domains::MacroBindingWithEvents>& bindings,
                                               std::uint32_t macroType) {
  Records records;
  records.reserve(bindings.size());
  for (const domains::MacroBindingWithEvents& b : bindings) {
    base::Result<Steps> events = unmarshalMacroEvents(b.Events);
    // Returning here discards the records built so far, so callers get the full list or an error.
    if (events.error.failed()) {
      return base::Error("Error in Unmarshalling of Macro Events, Error: " + events.error.message());
    }
    base::Result<domains::PlaybackOptions> options = unmarshalPlaybackOptions(b.PlaybackOptionsData);
    if (options.error.failed()) {
      return base::Error("Error in Unmarshalling of Macro Playback Options, Error: " + options.error.message());
    }
    records.push_back(std::make_unique<SerializableMacroBinding>(
        b.TriggerData, options.value, adjustDeviceEventsForPlaybackOptionsData(std::move(events.value), options.value),
        macroType, b.IsPassthrough));
  }
  return records;
}

base::Result<Records> createSerializableZelCommands(const std::vector<domains::ZelCommandBinding>& bindings) {
  Records records;
  records.reserve(bindings.size());
  for (const domains::ZelCommandBinding& b : bindings) {
    base::Result<domains::PlaybackOptions> options = unmarshalPlaybackOptions(b.PlaybackOptionsData);
    if (options.error.failed()) {
      return base::Error("Error in Unmarshalling of ZEL Command Playback Options, Error: " +
                         options.error.message());
    }
    records.push_back(
        std::make_unique<SerializableZelCommandBinding>(b.TriggerData, options.value, b.ZelCommandId, b.IsPassthrough));
  }
  return records;
}

void deployMacros(std::uint32_t pid, const std::vector<domains::MacroBindingWithEvents>& bindings,
                  std::uint32_t macroType) {
  base::Result<Records> records = createSerializableMacros(bindings, macroType);
  if (records.error.failed()) RaiseMacroError(records.error.message());
  support::DeviceDeclaration* d = support::GetDeviceWithPID(pid);
  // For other macro types the device's own script decides: #f ends the deployment quietly, and
  // anything but a boolean is an error. kPlayMacroChunk goes ahead without asking.
  if (macroType != kPlayMacroChunk) {
    base::Result<ostrum::Data*> r = support::EvalDeviceFunction(d, "do-deploy-macros");
    if (r.error.failed()) {
      RaiseMacroError(fmt::format("Error eval-ing \"do-deploy-macros\" for PID: {}, Error: {}", pid, r.error.message()));
    }
    if (ostrum::TagOf(r.value) != ostrum::BooleanType) {
      RaiseMacroError(fmt::format("\"do-deploy-macros\" did not return a boolean value for PID: {}", pid));
    }
    if (!ostrum::BooleanValue(r.value)) return;
  }
  utils::Bytes bytes = utils::Serialize(records.value);
  if (bytes.empty()) return;
  // The engine keeps the first kMaxSteps steps of a macro; the rest is lost
  // on the device, so say so where someone can see it.
  for (const auto& record : records.value) {
    // The cast relies on createSerializableMacros, which puts no other kind of record in this
    // list.
    const auto& macro = static_cast<const SerializableMacroBinding&>(*record);
    if (macro.events().size() > kext::macro_record::kMaxSteps) {
      // Only a warning: the full list is still sent.
      logger::Warn("Macro of {} steps for PID: {}: the driver keeps the first {}\r\n", macro.events().size(), pid,
                   kext::macro_record::kMaxSteps);
    }
  }
  Write(pid, bytes, "Macros", "Deploying Macros");
}

void deployZelCommands(std::uint32_t pid, const std::vector<domains::ZelCommandBinding>& bindings) {
  base::Result<Records> records = createSerializableZelCommands(bindings);
  if (records.error.failed()) RaiseMacroError(records.error.message());
  utils::Bytes bytes = utils::Serialize(records.value);
  // With nothing to send the device is not looked up, so an undeclared PID raises no error in that
  // case.
  if (bytes.empty()) return;
  Write(pid, bytes, "ZEL Command Bindings", "Deploying ZEL Command Bindings");
}

// An error result from the script is dropped, so clearing is best effort and the caller is not
// told.
void clearMacrosAndZelCommandBindings(std::uint32_t pid) {
  (void)support::EvalDeviceFunction(support::GetDeviceWithPID(pid), "clear-macros");
}

}  // namespace device
