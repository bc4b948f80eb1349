/*
 * Implements the set operations on key codes held either as a short list of places or as bits, and
 * the conversions between these forms and raw bytes. The standard report splits its codes:
 * modifiers go to a bit mask, other keys to the places. The standard and consumer forms share the
 * two helpers that search and compact places, and their OR, AND and NOT are built on those, while
 * the bitmap works on whole words.
 */
#include "kext/report_forms/report_forms.h"

#include <algorithm>

namespace kext::report_forms {

namespace {

constexpr std::uint8_t kFirstModifier = 0xE0;
constexpr std::uint8_t kLastModifier = 0xE7;

bool IsModifier(std::uint8_t k) { return k >= kFirstModifier && k <= kLastModifier; }
// Callers test IsModifier first: a smaller k would make the shift negative. For example, 0xE1
// gives 1 << 1 = 0x02.
std::uint8_t ModifierBit(std::uint8_t k) { return static_cast<std::uint8_t>(1u << (k - kFirstModifier)); }

// Removes every place holding k (k != 0) from a run of places, closing the
// gaps and filling the end with zeros.
template <std::size_t N>
void RemoveFromPlaces(std::array<std::uint8_t, N>& places, std::uint8_t k) {
  // std::remove leaves unspecified values behind the new end, so the tail must be cleared. Taking
  // 5 from {4, 5, 6, 0, 0, 0} gives {4, 6, 0, 0, 0, 0}.
  auto end = std::remove(places.begin(), places.end(), k);
  std::fill(end, places.end(), std::uint8_t{0});
}

template <std::size_t N>
bool InPlaces(const std::array<std::uint8_t, N>& places, std::uint8_t k) {
  // An empty place matches k = 0, so callers deal with 0 before they ask.
  return std::find(places.begin(), places.end(), k) != places.end();
}

}  // namespace

bool IsKeyInKeyboardReport(const KeyboardReport& a, std::uint8_t k) {
  if (k == 0) return false;
  if (IsModifier(k)) return (a.modifiers & ModifierBit(k)) != 0;
  return InPlaces(a.keys, k);
}

bool AddKeyCodeToKeyboardReport(KeyboardReport& a, std::uint8_t k) {
  if (k == 0) return true;
  if (IsModifier(k)) {
    a.modifiers |= ModifierBit(k);
    return true;
  }
  // One pass both looks for k and finds room for it. It stops at the first 0, so it relies on the
  // used places being packed at the front.
  for (std::uint8_t& place : a.keys) {
    if (place == k) return true;
    if (place == 0) {
      place = k;
      return true;
    }
  }
  return false;
}

void RemoveKeyCodeFromKeyboardReport(KeyboardReport& a, std::uint8_t k) {
  if (k == 0) return;
  if (IsModifier(k)) {
    a.modifiers &= static_cast<std::uint8_t>(~ModifierBit(k));
    return;
  }
  RemoveFromPlaces(a.keys, k);
}

void ORKeyboardReportWith(KeyboardReport& a, const KeyboardReport& b) {
  a.modifiers |= b.modifiers;
  // Once a is full, further new keys are dropped, so the order of b decides which ones fit: {4, 5,
  // 6, 7, 8, 0} with {9, 10} takes 9 and loses 10.
  for (std::uint8_t k : b.keys) {
    if (k != 0 && !IsKeyInKeyboardReport(a, k)) AddKeyCodeToKeyboardReport(a, k);
  }
}

void ANDKeyboardReportWith(KeyboardReport& a, const KeyboardReport& b) {
  a.modifiers &= b.modifiers;
  // Walks a copy, because each removal shifts the later places down. In {4, 5, 6}, removing 4
  // moves 5 into the place just visited, and a walk over a.keys itself would skip it.
  const std::array<std::uint8_t, 6> keys = a.keys;
  for (std::uint8_t k : keys) {
    if (k != 0 && !InPlaces(b.keys, k)) RemoveFromPlaces(a.keys, k);
  }
}

void NOTKeyboardReportWith(KeyboardReport& a, const KeyboardReport& b) {
  a.modifiers &= static_cast<std::uint8_t>(~b.modifiers);
  const std::array<std::uint8_t, 6> keys = a.keys;
  for (std::uint8_t k : keys) {
    if (k != 0 && InPlaces(b.keys, k)) RemoveFromPlaces(a.keys, k);
  }
}

bool IsKeyInExtKeyboardReport(const ExtKeyboardReport& a, std::uint8_t k) {
  // An 8-bit k gives a word index of at most 7, so no range check is needed. For example, 225 is
  // bit 1 of word 7.
  return k != 0 && (a.words[k / 32] & (1u << (k % 32))) != 0;
}

void AddKeyCodeToExtKeyboardReport(ExtKeyboardReport& a, std::uint8_t k) {
  if (k != 0) a.words[k / 32] |= 1u << (k % 32);
}

void RemoveKeyCodeFromExtKeyboardReport(ExtKeyboardReport& a, std::uint8_t k) {
  if (k != 0) a.words[k / 32] &= ~(1u << (k % 32));
}

void ORExtKeyboardReportWith(ExtKeyboardReport& a, const ExtKeyboardReport& b) {
  for (std::size_t i = 0; i < a.words.size(); ++i) a.words[i] |= b.words[i];
}

void ANDExtKeyboardReportWith(ExtKeyboardReport& a, const ExtKeyboardReport& b) {
  for (std::size_t i = 0; i < a.words.size(); ++i) a.words[i] &= b.words[i];
}

void NOTExtKeyboardReportWith(ExtKeyboardReport& a, const ExtKeyboardReport& b) {
  for (std::size_t i = 0; i < a.words.size(); ++i) a.words[i] &= ~b.words[i];
}

bool IsExtKeyboardReportEmpty(const ExtKeyboardReport& a) {
  return std::all_of(a.words.begin(), a.words.end(), [](std::uint32_t word) { return word == 0; });
}

ExtKeyboardReport ConvertKeyboardReportToExtKeyboardReport(const KeyboardReport& report) {
  ExtKeyboardReport bitmap;
  // Usage 0xE0 is 7 * 32, so the modifier byte lines up with the low bits of word 7 unshifted. The
  // reserved byte has no counterpart and is dropped.
  bitmap.words[7] |= report.modifiers;
  for (std::uint8_t k : report.keys) AddKeyCodeToExtKeyboardReport(bitmap, k);
  return bitmap;
}

bool IsKeyInConsumerReport(const consumer_report_t& a, std::uint8_t k) { return k == 0 || InPlaces(a.keys, k); }

bool AddKeyCodeToConsumerReport(consumer_report_t& a, std::uint8_t k) {
  if (k == 0) return true;
  for (std::uint8_t& place : a.keys) {
    if (place == 0) {
      place = k;
      return true;
    }
  }
  return false;
}

void RemoveKeyCodeFromConsumerReport(consumer_report_t& a, std::uint8_t k) {
  if (k != 0) RemoveFromPlaces(a.keys, k);
}

void ORConsumerReportWith(consumer_report_t& a, const consumer_report_t& b) {
  for (std::uint8_t k : b.keys) {
    // The first failed add means that no place is left, so the rest of b is not tried.
    if (k != 0 && !InPlaces(a.keys, k) && !AddKeyCodeToConsumerReport(a, k)) return;
  }
}

void ANDConsumerReportWith(consumer_report_t& a, const consumer_report_t& b) {
  const std::array<std::uint8_t, 4> keys = a.keys;
  for (std::uint8_t k : keys) {
    if (k != 0 && !InPlaces(b.keys, k)) RemoveFromPlaces(a.keys, k);
  }
}

void NOTConsumerReportWith(consumer_report_t& a, const consumer_report_t& b) {
  const std::array<std::uint8_t, 4> keys = a.keys;
  for (std::uint8_t k : keys) {
    if (k != 0 && InPlaces(b.keys, k)) RemoveFromPlaces(a.keys, k);
  }
}

void MergeMouseReports(const mouse_report_t& a, const mouse_report_t& b, mouse_report_t& out) {
  out.buttons = static_cast<std::uint8_t>(a.buttons | b.buttons);
  // The sum is made in int and then cut to the field's width, so 32767 + 1 becomes -32768.
  out.dx = static_cast<std::int16_t>(a.dx + b.dx);
  out.dy = static_cast<std::int16_t>(a.dy + b.dy);
  out.wheel = static_cast<std::int8_t>(a.wheel + b.wheel);
}

KeyboardReport KeyboardReportFromBytes(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 8> raw{};
  // The zeroed buffer supplies missing bytes. The first byte is taken as the modifiers, so a
  // report ID must not precede it.
  std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), raw.size()), raw.begin());
  KeyboardReport report;
  report.modifiers = raw[0];
  report.reserved = raw[1];
  std::copy(raw.begin() + 2, raw.end(), report.keys.begin());
  return report;
}

ExtKeyboardReport ExtKeyboardReportFromBytes(std::span<const std::uint8_t, 32> bytes) {
  ExtKeyboardReport report;
  // The byte is widened before the shift so that it can reach bits 24 to 31. Byte 5 holding 0x01
  // goes to word 1, shifted by 8, as 0x100.
  for (std::size_t i = 0; i < 32; ++i) report.words[i / 4] |= std::uint32_t{bytes[i]} << (8 * (i % 4));
  return report;
}

std::array<std::uint8_t, 32> ExtKeyboardReportToBytes(const ExtKeyboardReport& report) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(report.words[i / 4] >> (8 * (i % 4)));
  return bytes;
}

}  // namespace kext::report_forms
