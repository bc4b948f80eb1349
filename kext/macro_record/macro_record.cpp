/*
 * Converts a macro record between its in-memory structure, its fixed-size byte layout and a
 * readable text form. The byte side moves each field at a fixed offset, one byte at a time, so it
 * does not depend on the machine's byte order. The text side splits input at semicolons and then
 * at whitespace, and parses each statement into one 8-byte event. Printing picks a short statement
 * only when it can carry every field of the event, and otherwise falls back to the exact form, so
 * parsing the output restores the same event.
 */
#include "kext/macro_record/macro_record.h"

#include <fmt/format.h>

#include <fmt/ranges.h>

#include <cctype>
#include <charconv>
#include <limits>
#include <optional>
#include <vector>

namespace kext::macro_record {

namespace {

// Writes exactly kEventSize bytes from `at`, low byte first: code 0x1234 is stored as 34 12. The
// caller makes sure that they fit.
void PutEvent(RecordBytes& bytes, std::size_t at, const MacroEvent& event) {
  bytes[at] = event.type;
  bytes[at + 1] = event.page;
  bytes[at + 2] = static_cast<std::uint8_t>(event.code);
  bytes[at + 3] = static_cast<std::uint8_t>(event.code >> 8);
  for (int i = 0; i < 4; ++i) bytes[at + 4 + i] = static_cast<std::uint8_t>(event.value >> (8 * i));
}

std::uint32_t GetU32(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t value = 0;
  // Each byte is widened to 32 bits before the shift, so a top byte of 0x80 or more does not run
  // into the sign bit of an int.
  for (int i = 0; i < 4; ++i) value |= std::uint32_t{bytes[at + i]} << (8 * i);
  return value;
}

MacroEvent GetEvent(std::span<const std::uint8_t> bytes, std::size_t at) {
  MacroEvent event;
  event.type = bytes[at];
  event.page = bytes[at + 1];
  event.code = static_cast<std::uint16_t>(bytes[at + 2] | (bytes[at + 3] << 8));
  event.value = GetU32(bytes, at + 4);
  return event;
}

// ---- text form ----

constexpr std::int64_t kU32Low = std::numeric_limits<std::int32_t>::min();
// The two limits together accept a 32-bit field written as signed or unsigned: -1 and 4294967295
// both pass and end up as 0xFFFFFFFF.
constexpr std::int64_t kU32High = std::numeric_limits<std::uint32_t>::max();

// The words are views into `text`, which must outlive them.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    std::size_t start = at;
    while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    // Trailing whitespace leaves an empty range here, which is not a word.
    if (at > start) words.push_back(text.substr(start, at - start));
  }
  return words;
}

// Takes an optional minus sign, then decimal or 0x digits, and requires the whole word to be used
// up. "-0x10" gives -16, while "12ms" fails because parsing stops at the m. `what` only names the
// field in the error.
base::Result<std::int64_t> Number(std::string_view word, std::string_view what, std::int64_t low,
                                  std::int64_t high) {
  bool negative = !word.empty() && word[0] == '-';
  std::string_view digits = negative ? word.substr(1) : word;
  int base = 10;
  // A bare "0x" is too short for this branch; it is read as decimal, stops at the x and is
  // refused.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // The 2^40 cap lies above every range used here and keeps the conversion to a signed value, and
  // its negation, from overflowing.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      magnitude > std::uint64_t{1} << 40) {
    return base::Error::Format("{} \"{}\" is not a number", what, word);
  }
  std::int64_t value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  if (value < low || value > high) return base::Error::Format("{} {} is not in {} to {}", what, word, low, high);
  return value;
}

// Reads "name number" pairs into the fields named in `allowed`; each at most
// once.
struct Options {
  std::optional<std::int64_t> type, page, code, reserved, mode, value;
};

// Starts at index `from` and takes the words two at a time. A name must be both in `allowed` and
// in the slot table, so each trigger form accepts only its own options. Fields not mentioned stay
// empty, which lets the caller tell "not given" from zero and apply its own default.
base::Error ReadOptions(const std::vector<std::string_view>& words, std::size_t from,
                        std::initializer_list<std::string_view> allowed, Options& options) {
  struct Slot {
    std::string_view name;
    std::optional<std::int64_t>* field;
    std::int64_t low, high;
  };
  // The low bound of -128 for value lets a wheel movement be written signed; the caller narrows it
  // to a byte, so -1 becomes 255.
  const Slot slots[] = {
      {"type", &options.type, 0, 255},         {"page", &options.page, 0, 255},
      {"code", &options.code, 0, 65535},       {"reserved", &options.reserved, 0, 65535},
      {"mode", &options.mode, 0, 255},         {"value", &options.value, -128, 255},
  };
  for (std::size_t i = from; i < words.size(); i += 2) {
    const Slot* slot = nullptr;
    for (std::string_view name : allowed) {
      if (words[i] == name) {
        for (const Slot& candidate : slots) {
          if (candidate.name == name) slot = &candidate;
        }
      }
    }
    if (slot == nullptr) return base::Error::Format("unexpected \"{}\"", words[i]);
    if (slot->field->has_value()) return base::Error::Format("\"{}\" given twice", words[i]);
    // Checked before the next word is read, as an odd number of words would index past the end.
    if (i + 1 >= words.size()) return base::Error::Format("\"{}\" without a number", words[i]);
    base::Result<std::int64_t> number = Number(words[i + 1], slot->name, slot->low, slot->high);
    if (number.error.failed()) return number.error;
    *slot->field = number.value;
  }
  return {};
}

// words[0] is "trigger" and words[1] the kind. Each branch fills type, code and value in its own
// way, and the page and mode options are merged at the end.
base::Result<MacroEvent> ParseTrigger(const std::vector<std::string_view>& words) {
  if (words.size() < 2) return base::Error("trigger without a kind");
  std::string_view kind = words[1];
  Options options;
  std::int64_t type = 0;
  std::int64_t code = 0;
  std::int64_t triggerValue = 0;
  std::int64_t defaultPage = 0;
  std::size_t rest = 0;
  if (kind == "key" || kind == "button") {
    if (words.size() < 4) return base::Error::Format("trigger {} needs a code and press or release", kind);
    base::Result<std::int64_t> number = Number(words[2], "code", 0, 65535);
    if (number.error.failed()) return number.error;
    code = number.value;
    // Release needs no assignment, since triggerValue already starts at 0.
    if (words[3] == "press") {
      triggerValue = 1;
    } else if (words[3] != "release") {
      return base::Error::Format("expected press or release, not \"{}\"", words[3]);
    }
    type = kind == "key" ? kTriggerKey : kTriggerMouseButton;
    // Applies only when no page option is given; keys fall back to the keyboard page 7, buttons to
    // 0.
    defaultPage = kind == "key" ? 7 : 0;
    rest = 4;
    if (base::Error error = ReadOptions(words, rest, {"page", "mode"}, options); error.failed()) return error;
  } else if (kind == "wheel") {
    if (words.size() < 3) return base::Error("trigger wheel needs a value");
    base::Result<std::int64_t> number = Number(words[2], "wheel value", -128, 255);
    if (number.error.failed()) return number.error;
    type = kTriggerWheel;
    triggerValue = number.value;
    if (base::Error error = ReadOptions(words, 3, {"page", "mode"}, options); error.failed()) return error;
  } else if (kind == "type") {
    // Reading starts at word 1 because the kind word "type" is itself the name of the first
    // option. The options may follow in any order, and those left out become 0.
    if (base::Error error = ReadOptions(words, 1, {"type", "page", "code", "reserved", "mode", "value"}, options);
        error.failed()) {
      return error;
    }
    type = options.type.value_or(0);
    code = options.code.value_or(0);
    triggerValue = options.value.value_or(0);
  } else {
    return base::Error::Format("unknown trigger kind \"{}\"", kind);
  }
  // The casts cannot lose range-checked bits; only a negative wheel value changes its spelling.
  // "trigger key 4 press mode 5" gives type 2, page 7, code 4 and value 0x01050000.
  return MakeTrigger(static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(options.page.value_or(defaultPage)),
                     static_cast<std::uint16_t>(code), static_cast<std::uint8_t>(options.mode.value_or(0)),
                     static_cast<std::uint8_t>(triggerValue),
                     static_cast<std::uint16_t>(options.reserved.value_or(0)));
}

// One row drives both parsing and printing, so the two directions agree on which numbers a named
// step carries and which it leaves zero.
struct StepForm {
  std::string_view name;
  std::uint8_t type;
  // Which of page, code and value the statement gives, in that order.
  bool page, code, value;
};

// Types without a row, such as kStepNone, can be written only in the exact form.
constexpr StepForm kStepForms[] = {
    {"buttons", kStepMouseButtons, false, true, true},
    {"scroll", kStepScroll, false, false, true},
    {"key", kStepKey, true, true, true},
    {"delay", kStepDelay, false, false, true},
    {"repeat", kStepRepeat, false, false, true},
    {"command", kStepCommandBinding, false, false, true},
    {"button-remap", kStepButtonRemap, false, true, false},
    {"key-remap", kStepKeyRemap, true, true, false},
};

// Needs at least one word. The fields are read in the fixed order page, code, value, and those a
// named form leaves out keep their zero from MacroEvent.
base::Result<MacroEvent> ParseStep(const std::vector<std::string_view>& words) {
  MacroEvent step;
  std::size_t at = 1;
  // Takes the next word and moves `at` on, so the order of the calls below is the order of the
  // numbers in the text.
  auto field = [&](std::string_view what, std::int64_t low, std::int64_t high) -> base::Result<std::int64_t> {
    if (at >= words.size()) return base::Error::Format("{} needs a {}", words[0], what);
    return Number(words[at++], what, low, high);
  };
  const StepForm* form = nullptr;
  for (const StepForm& candidate : kStepForms) {
    if (words[0] == candidate.name) form = &candidate;
  }
  // The exact form gives all three fields; a named form overrides these flags from its row.
  bool givesPage = true, givesCode = true, givesValue = true;
  if (form != nullptr) {
    step.type = form->type;
    givesPage = form->page;
    givesCode = form->code;
    givesValue = form->value;
  } else if (words[0] == "step") {
    base::Result<std::int64_t> type = field("type", 0, 255);
    if (type.error.failed()) return type.error;
    step.type = static_cast<std::uint8_t>(type.value);
  } else {
    return base::Error::Format("unknown step \"{}\"", words[0]);
  }
  if (givesPage) {
    base::Result<std::int64_t> page = field("page", 0, 255);
    if (page.error.failed()) return page.error;
    step.page = static_cast<std::uint8_t>(page.value);
  }
  if (givesCode) {
    base::Result<std::int64_t> code = field("code", 0, 65535);
    if (code.error.failed()) return code.error;
    step.code = static_cast<std::uint16_t>(code.value);
  }
  if (givesValue) {
    base::Result<std::int64_t> value = field("value", kU32Low, kU32High);
    if (value.error.failed()) return value.error;
    // Negative numbers wrap to two's complement: "scroll -3" stores 0xFFFFFFFD, which StepText
    // prints as -3 again.
    step.value = static_cast<std::uint32_t>(value.value);
  }
  // Surplus numbers are an error, so "delay 50 60" is refused and not cut short.
  if (at != words.size()) return base::Error::Format("unexpected \"{}\"", words[at]);
  return step;
}

std::string TriggerText(const MacroEvent& trigger) {
  std::uint8_t mode = PlaybackMode(trigger);
  std::uint8_t value = TriggerValue(trigger);
  bool plain = TriggerReserved(trigger) == 0;
  // The key and button forms can express only press or release and have no place for reserved
  // bytes; anything else must use the exact form.
  if (plain && (value == 0 || value == 1) &&
      (trigger.type == kTriggerKey || trigger.type == kTriggerMouseButton)) {
    bool key = trigger.type == kTriggerKey;
    std::string text = fmt::format("trigger {} {} {}", key ? "key" : "button", trigger.code,
                                   value == 1 ? "press" : "release");
    // The page is printed only when it differs from the default that ParseTrigger would fill in.
    if (trigger.page != (key ? 7 : 0)) text += fmt::format(" page {}", trigger.page);
    return text + fmt::format(" mode {}", mode);
  }
  // The wheel form has no code, so a nonzero one would be lost here.
  if (plain && trigger.type == kTriggerWheel && trigger.code == 0) {
    // Value byte 255 prints as -1, which parses back to the same byte.
    std::string text = fmt::format("trigger wheel {}", static_cast<std::int8_t>(value));
    if (trigger.page != 0) text += fmt::format(" page {}", trigger.page);
    return text + fmt::format(" mode {}", mode);
  }
  return fmt::format("trigger type {} page {} code {} reserved {} mode {} value {}", trigger.type, trigger.page,
                     trigger.code, TriggerReserved(trigger), mode, value);
}

std::string StepText(const MacroEvent& step) {
  for (const StepForm& form : kStepForms) {
    // Skips a form that would drop a nonzero field. A delay with value 50 and code 0 prints as
    // "delay 50", but with code 5 it becomes "step 4 0 5 50".
    if (form.type != step.type || (!form.page && step.page != 0) || (!form.code && step.code != 0) ||
        (!form.value && step.value != 0)) {
      continue;
    }
    std::string text(form.name);
    if (form.page) text += fmt::format(" {}", step.page);
    if (form.code) text += fmt::format(" {}", step.code);
    if (form.value) {
      if (step.type == kStepScroll) {
        text += fmt::format(" {}", static_cast<std::int32_t>(step.value));
      } else {
        text += fmt::format(" {}", step.value);
      }
    }
    return text;
  }
  return fmt::format("step {} {} {} {}", step.type, step.page, step.code, step.value);
}

}  // namespace

RecordBytes Encode(const ZELMacro& macro) {
  RecordBytes bytes{};
  PutEvent(bytes, 0, macro.trigger);
  for (int i = 0; i < 4; ++i) bytes[kStepCountOffset + i] = static_cast<std::uint8_t>(macro.stepCount >> (8 * i));
  // All 256 steps are written whatever the step count says, the last one at 12 + 8 * 255 = 2052,
  // which ends exactly at byte 2060.
  for (std::size_t i = 0; i < kMaxSteps; ++i) PutEvent(bytes, kStepsOffset + kEventSize * i, macro.steps[i]);
  return bytes;
}

base::Result<ZELMacro> Decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kRecordSize) {
    return base::Error::Format("a macro record is {} bytes, not {}", kRecordSize, bytes.size());
  }
  ZELMacro macro;
  macro.trigger = GetEvent(bytes, 0);
  macro.stepCount = GetU32(bytes, kStepCountOffset);
  for (std::size_t i = 0; i < kMaxSteps; ++i) macro.steps[i] = GetEvent(bytes, kStepsOffset + kEventSize * i);
  return macro;
}

base::Result<std::string> ToText(const ZELMacro& macro) {
  // Also protects the loop below, which indexes steps up to the count.
  if (macro.stepCount > kMaxSteps) {
    return base::Error::Format("a macro record holds at most {} steps, not {}", kMaxSteps, macro.stepCount);
  }
  std::vector<std::string> statements;
  // An all-zero trigger is left out, and FromText gives the same zeros when there is no trigger
  // statement.
  if (macro.trigger != MacroEvent{}) statements.push_back(TriggerText(macro.trigger));
  for (std::uint32_t i = 0; i < macro.stepCount; ++i) statements.push_back(StepText(macro.steps[i]));
  return fmt::format("{}", fmt::join(statements, "; "));
}

// Goes through the statements in order and stops at the first error, naming the statement's
// number. Empty text gives an all-zero record.
base::Result<ZELMacro> FromText(std::string_view text) {
  ZELMacro macro;
  std::size_t number = 0;
  std::size_t at = 0;
  // `at` may equal the size, as after a final ";", and then yields one empty statement. The next
  // `at` is past the end and stops the loop.
  while (at <= text.size()) {
    std::size_t end = text.find(';', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view statement = text.substr(at, end - at);
    at = end + 1;
    std::vector<std::string_view> words = Words(statement);
    // Empty statements are skipped without being counted, so a leading ";" does not keep a trigger
    // from being the first.
    if (words.empty()) continue;
    ++number;
    base::Error error;
    if (words[0] == "trigger") {
      // This also refuses a second trigger, since it can never be statement 1.
      if (number != 1) {
        error = base::Error("the trigger must come first");
      } else {
        base::Result<MacroEvent> trigger = ParseTrigger(words);
        error = trigger.error;
        macro.trigger = trigger.value;
      }
    } else if (macro.stepCount == kMaxSteps) {
      error = base::Error::Format("more than {} steps", kMaxSteps);
    } else {
      base::Result<MacroEvent> step = ParseStep(words);
      error = step.error;
      // The count grows only with a parsed step, and the check above keeps the index below
      // kMaxSteps.
      if (step.ok()) macro.steps[macro.stepCount++] = step.value;
    }
    if (error.failed()) return error.Wrap(fmt::format("macro text, statement {}", number));
  }
  return macro;
}

}  // namespace kext::macro_record
