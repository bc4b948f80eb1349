// The four small report forms the driver engine keeps its input and its
// macros' output in, and the set operations on them. All operations work in
// place on fixed-size values, take no locks and allocate nothing; callers
// hold what they need.
//
// Code 0 means "no key" in every form: it is never a member of a keyboard
// report, adding it changes nothing and removing it changes nothing. (The
// consumer form's membership test alone answers true for 0, so that callers
// that test before adding never add it.)
#ifndef ZEL_KEXT_REPORT_FORMS_REPORT_FORMS_H_
#define ZEL_KEXT_REPORT_FORMS_REPORT_FORMS_H_

#include <array>
#include <cstdint>
#include <span>

namespace kext::report_forms {

// The standard 8-byte keyboard report: modifier bits (bit i = usage 0xE0 + i),
// a reserved byte and six places, each a keyboard usage or 0.
struct KeyboardReport {
  std::uint8_t modifiers = 0;
  std::uint8_t reserved = 0;
  std::array<std::uint8_t, 6> keys{};
  friend bool operator==(const KeyboardReport&, const KeyboardReport&) = default;
};
static_assert(sizeof(KeyboardReport) == 8);

// A bitmap of the 256 keyboard usages: usage u is bit (u mod 32) of word
// (u / 32); the modifiers are bits 0 to 7 of word 7. On the wire the words
// are little-endian.
struct ExtKeyboardReport {
  std::array<std::uint32_t, 8> words{};
  friend bool operator==(const ExtKeyboardReport&, const ExtKeyboardReport&) = default;
};
static_assert(sizeof(ExtKeyboardReport) == 32);

// Four places, each an 8-bit consumer usage or 0.
struct consumer_report_t {
  std::array<std::uint8_t, 4> keys{};
  friend bool operator==(const consumer_report_t&, const consumer_report_t&) = default;
};
static_assert(sizeof(consumer_report_t) == 4);

// Buttons (bit n = button n+1), 16-bit movement and an 8-bit wheel; packed
// into 6 bytes as on the wire.
#pragma pack(push, 1)
struct mouse_report_t {
  std::uint8_t buttons = 0;
  std::int16_t dx = 0;
  std::int16_t dy = 0;
  std::int8_t wheel = 0;
  friend bool operator==(const mouse_report_t&, const mouse_report_t&) = default;
};
#pragma pack(pop)
static_assert(sizeof(mouse_report_t) == 6);

// Standard form.
bool IsKeyInKeyboardReport(const KeyboardReport& a, std::uint8_t k);
// True when k is (now or already) in the report; false when every place is
// taken by other keys.
bool AddKeyCodeToKeyboardReport(KeyboardReport& a, std::uint8_t k);
// Later places move up to close the gap.
void RemoveKeyCodeFromKeyboardReport(KeyboardReport& a, std::uint8_t k);
void ORKeyboardReportWith(KeyboardReport& a, const KeyboardReport& b);
void ANDKeyboardReportWith(KeyboardReport& a, const KeyboardReport& b);
void NOTKeyboardReportWith(KeyboardReport& a, const KeyboardReport& b);

// Bitmap form.
bool IsKeyInExtKeyboardReport(const ExtKeyboardReport& a, std::uint8_t k);
void AddKeyCodeToExtKeyboardReport(ExtKeyboardReport& a, std::uint8_t k);
void RemoveKeyCodeFromExtKeyboardReport(ExtKeyboardReport& a, std::uint8_t k);
void ORExtKeyboardReportWith(ExtKeyboardReport& a, const ExtKeyboardReport& b);
void ANDExtKeyboardReportWith(ExtKeyboardReport& a, const ExtKeyboardReport& b);
// a := a AND NOT b.
void NOTExtKeyboardReportWith(ExtKeyboardReport& a, const ExtKeyboardReport& b);
bool IsExtKeyboardReportEmpty(const ExtKeyboardReport& a);
ExtKeyboardReport ConvertKeyboardReportToExtKeyboardReport(const KeyboardReport& report);

// Consumer form.
bool IsKeyInConsumerReport(const consumer_report_t& a, std::uint8_t k);
// Puts k in the first empty place without looking for it first; false when
// there is none.
bool AddKeyCodeToConsumerReport(consumer_report_t& a, std::uint8_t k);
void RemoveKeyCodeFromConsumerReport(consumer_report_t& a, std::uint8_t k);
void ORConsumerReportWith(consumer_report_t& a, const consumer_report_t& b);
void ANDConsumerReportWith(consumer_report_t& a, const consumer_report_t& b);
void NOTConsumerReportWith(consumer_report_t& a, const consumer_report_t& b);

// Mouse form: buttons OR-ed, movement and wheel added with wrap-around in
// their own widths.
void MergeMouseReports(const mouse_report_t& a, const mouse_report_t& b, mouse_report_t& out);

// The forms as raw reports. A standard report is read from the first (at
// most) 8 bytes, missing bytes as 0; a bitmap from exactly 32 bytes.
KeyboardReport KeyboardReportFromBytes(std::span<const std::uint8_t> bytes);
ExtKeyboardReport ExtKeyboardReportFromBytes(std::span<const std::uint8_t, 32> bytes);
std::array<std::uint8_t, 32> ExtKeyboardReportToBytes(const ExtKeyboardReport& report);

}  // namespace kext::report_forms

#endif  // ZEL_KEXT_REPORT_FORMS_REPORT_FORMS_H_
