// String primitives. Texts are byte strings, UTF-8 by convention: lengths,
// positions and ordering count bytes, while case mapping, trim sets and
// splitting into characters work on code points. A byte that is not part of
// valid UTF-8 counts as one character and is never changed.
#include <utf8proc.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ostrum/builtins.h"
#include "ostrum/error_report.h"
#include "ostrum/lists.h"
#include "ostrum/parser.h"
#include "ostrum/prims_common.h"
#include "ostrum/printer.h"
#include "ostrum/registry.h"

namespace ostrum {
namespace {

using Result = base::Result<Data*>;

// No primitive here builds a text longer than this: joining a long list
// that holds one large text many times must fail clearly rather than
// exhaust the service's memory.
constexpr std::size_t kMaxStringLength = prims::kMaxBuiltTextLength;

using prims::IsString;
using prims::IsInteger;

using prims::FailShowing;

// ---- Characters ------------------------------------------------------------

// One character of a text: where its bytes are, and its code point. A byte
// that does not start valid UTF-8 is a character of its own, with a code
// beyond Unicode so that it equals only the same stray byte.
struct Char {
  // Byte index into the text the Char was taken from. The Char holds no bytes itself, so it is
  // meaningful only together with that text.
  std::size_t offset;
  // From 1 to 4 bytes for valid UTF-8 and 1 for a stray byte. It is never 0, so offset + size is
  // where the next character starts.
  std::size_t size;
  // A Unicode code point, or kStrayByteBase plus the byte value.
  std::int32_t code;
  bool valid() const { return code < 0x110000; }
};

// One past the last code point, 0x10FFFF; a stray 0xFF gets the code 0x1100FF. valid() tests
// against the same number, so the two must change together.
constexpr std::int32_t kStrayByteBase = 0x110000;

// Needs offset < text.size(), because the fallback reads the byte at that offset.
Char CharAt(std::string_view text, std::size_t offset) {
  utf8proc_int32_t code = -1;
  auto bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + offset);
  // Only the bytes left in the text are offered, so a sequence cut off by the end is invalid and
  // is not read past it.
  utf8proc_ssize_t n = utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - offset), &code);
  if (n <= 0 || code < 0) {
    // The cast to unsigned char keeps bytes from 0x80 up from turning negative where char is
    // signed, which would put the code below the base and make it look valid. Taking one byte lets
    // decoding resume at the very next one.
    return {offset, 1, kStrayByteBase + static_cast<unsigned char>(text[offset])};
  }
  return {offset, static_cast<std::size_t>(n), code};
}

// The characters cover the text without gaps. For "aé" they have offsets 0 and 1 and sizes 1 and
// 2.
std::vector<Char> Characters(std::string_view text) {
  std::vector<Char> chars;
  for (std::size_t offset = 0; offset < text.size();) {
    Char c = CharAt(text, offset);
    chars.push_back(c);
    offset += c.size;
  }
  return chars;
}

// Each character replaced by the simple (one code point to one) mapping.
template <typename Mapping>
std::string MapCharacters(std::string_view text, Mapping mapping) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    Char c = CharAt(text, offset);
    if (c.valid()) {
      // Four bytes hold the UTF-8 form of any code point.
      utf8proc_uint8_t buffer[4];
      utf8proc_ssize_t n = utf8proc_encode_char(mapping(c.code), buffer);
      out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
    } else {
      // The byte is copied directly, since its code lies beyond Unicode and has neither a case
      // mapping nor an encoding.
      out += text[offset];
    }
    offset += c.size;
  }
  return out;
}

// Unicode gives ß (U+00DF) no simple upper-case form (only the full "SS");
// the library raises it to ẞ (U+1E9E), so it is kept as it is here.
std::int32_t SimpleUpper(std::int32_t code) { return code == 0xDF ? code : utf8proc_toupper(code); }

std::string Upcase(std::string_view text) { return MapCharacters(text, SimpleUpper); }
std::string Downcase(std::string_view text) { return MapCharacters(text, utf8proc_tolower); }

// Only an ASCII lower-case letter in first position is raised; a first
// character of several bytes is kept whole, and the rest is lower-cased.
std::string capitalize(std::string_view text) {
  // CharAt needs at least one byte, so empty text returns early.
  if (text.empty()) return {};
  std::size_t first = CharAt(text, 0).size;
  std::string out(text.substr(0, first));
  // "hELLO" becomes "Hello", while "éCOLE" becomes "école". The first byte of a multi-byte
  // character is outside a to z, so such a character passes through unchanged.
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  out += Downcase(text.substr(first));
  return out;
}

// ---- Split and join ------------------------------------------------------------

Result StringSplitImpl(Data* args, SymbolTableFrame* env) {
  Data* s = Car(args);
  Data* sep = Cadr(args);
  if (!IsString(s)) return FailShowing("string-split requires a string but was given {}.", s, env);
  if (!IsString(sep)) return FailShowing("string-split requires a string separater but was given {}.", sep, env);
  std::string_view text = TextOf(s);
  std::string_view separator = TextOf(sep);
  CellVector pieces;
  // An empty separator needs its own branch: find would match it at `start` each time, `start`
  // would never advance, and the loop below would not end.
  if (separator.empty()) {
    for (const Char& c : Characters(text)) pieces.push_back(MakeStringCell(text.substr(c.offset, c.size)));
  } else {
    std::size_t start = 0;
    // Matches are taken from left to right without overlap, and empty pieces are kept: "a,,b"
    // gives "a", "" and "b", and "aaa" split at "aa" gives "" and "a".
    while (true) {
      std::size_t found = text.find(separator, start);
      if (found == std::string_view::npos) break;
      pieces.push_back(MakeStringCell(text.substr(start, found - start)));
      start = found + separator.size();
    }
    // The rest after the last separator is added even when empty, so "a," gives "a" and "", and
    // empty text gives one empty piece.
    pieces.push_back(MakeStringCell(text.substr(start)));
  }
  // Only empty text with an empty separator gets here without pieces.
  if (pieces.empty()) return NewEmptyList();
  return ArrayToList(pieces);
}

Result StringJoinImpl(Data* args, SymbolTableFrame* env) {
  Data* list = Car(args);
  // NilP comes first so that the tag is read only from a non-nil value. A nil list is accepted and
  // joins to an empty string.
  if (!NilP(list) && list->type != ListType && list->type != AlistType) {
    return FailShowing("string-join requires a list of strings to be joined but was given {}.", list, env);
  }
  std::string_view separator;
  // The length is checked before Cadr because the separator is optional. A nil separator is
  // treated like one left out, and the pieces are then joined directly.
  if (Length(args) >= 2) {
    Data* sep = Cadr(args);
    if (!NilP(sep)) {
      if (!IsString(sep)) return FailShowing("string-join requires a string separater but was given {}.", sep, env);
      separator = TextOf(sep);
    }
  }
  std::string joined;
  bool first = true;
  for (Data* element : ToArray(list)) {
    if (!IsString(element)) {
      return FailShowing("string-join requires a list of strings but {} was in the list.", element, env);
    }
    std::string_view piece = TextOf(element);
    // No separator goes before the first piece: joining "a" and "b" with ", " adds 1 byte and then
    // 3.
    std::size_t added = piece.size() + (first ? 0 : separator.size());
    // Checked before anything is appended, so joined never exceeds the limit. That in turn keeps
    // the subtraction from wrapping below zero, and no sum is formed that could overflow.
    if (added > kMaxStringLength - joined.size()) {
      return Fail(fmt::format("string-join would make a text of more than {} bytes.", kMaxStringLength), env);
    }
    if (!first) joined += separator;
    joined += piece;
    first = false;
  }
  return MakeStringCell(joined);
}

// ---- Trimming ------------------------------------------------------------------

enum TrimSide { kTrimLeft = 0, kTrimBoth = 1, kTrimRight = 2 };

// Takes one of the TrimSide values in lrb. Both ends are trimmed by whole characters, so a
// multi-byte character is never cut.
Result doTrim(int lrb, Data* args, SymbolTableFrame* env) {
  Data* s = Car(args);
  if (!IsString(s)) return FailShowing("string-trim requires a string but was given {}.", s, env);
  std::vector<std::int32_t> set = {' ', '\t', '\r', '\n', '\v', '\f'};
  if (Length(args) >= 2) {
    Data* t = Cadr(args);
    if (!IsString(t)) {
      return FailShowing("string-trim requires a string set of trim characters but was given {}.", t, env);
    }
    // A given set replaces the default white space and does not add to it; an empty set trims
    // nothing.
    set.clear();
    // Codes are compared, so a stray byte in the set trims only the same stray byte.
    for (const Char& c : Characters(TextOf(t))) set.push_back(c.code);
  }
  // Sorted, so a long trim set costs a binary search per character.
  std::sort(set.begin(), set.end());
  auto in_set = [&set](const Char& c) { return std::binary_search(set.begin(), set.end(), c.code); };
  std::string_view text = TextOf(s);
  // The whole text is decoded first because CharAt works only forwards, while trimming on the
  // right has to step backwards over characters.
  std::vector<Char> chars = Characters(text);
  // The characters kept are those from begin up to but not including end.
  std::size_t begin = 0, end = chars.size();
  // kTrimBoth passes this test and the next one. The left side goes first, and the right side
  // stops at begin, so the range cannot turn inside out.
  if (lrb != kTrimRight) {
    while (begin < end && in_set(chars[begin])) ++begin;
  }
  if (lrb != kTrimLeft) {
    while (end > begin && in_set(chars[end - 1])) --end;
  }
  // Nothing is left, or the text was empty. Returning here also keeps chars[end - 1] in range
  // below.
  if (begin == end) return MakeStringCell("");
  // Indexes count characters and must be turned back into bytes. For "  é " begin is 2 and end is
  // 3, so from is 2 and to is 4, which covers the two bytes of é.
  std::size_t from = chars[begin].offset;
  std::size_t to = chars[end - 1].offset + chars[end - 1].size;
  return MakeStringCell(text.substr(from, to - from));
}

Result StringTrimImpl(Data* args, SymbolTableFrame* env) { return doTrim(kTrimBoth, args, env); }
Result StringTrimLeftImpl(Data* args, SymbolTableFrame* env) { return doTrim(kTrimLeft, args, env); }
Result StringTrimRightImpl(Data* args, SymbolTableFrame* env) { return doTrim(kTrimRight, args, env); }

// ---- Case mapping --------------------------------------------------------------

using TextMapping = std::string (*)(std::string_view);

// The new text is complete before the cell is changed, so a failure never
// leaves a half-mapped string behind.
Result MapString(Data* args, SymbolTableFrame* env, std::string_view message, TextMapping mapping,
                 bool in_place) {
  Data* s = Car(args);
  if (!IsString(s)) return FailShowing(message, s, env);
  std::string mapped = mapping(TextOf(s));
  // The plain forms return a new cell and leave the argument as it was.
  if (!in_place) return MakeStringCell(mapped);
  // Only the in-place forms change an existing cell, so only they ask this. The name for the
  // refusal is the message up to its first space, such as string-upcase!, so every message passed
  // in must begin with the primitive's name and a space.
  if (prims::ChangesForeignCode(s, env)) return prims::RefuseCodeChange(message.substr(0, message.find(' ')), env);
  SetStringText(s, mapped);
  // The same cell is returned, so the change is seen wherever that cell is shared.
  return s;
}

Result StringUpcaseImpl(Data* args, SymbolTableFrame* env) {
  return MapString(args, env, "string-upcase requires a string but was given {}.", Upcase, false);
}
Result StringUpcaseBangImpl(Data* args, SymbolTableFrame* env) {
  return MapString(args, env, "string-upcase! requires a string but was given {}.", Upcase, true);
}
Result StringDowncaseImpl(Data* args, SymbolTableFrame* env) {
  return MapString(args, env, "string-downcase requires a string but was given {}.", Downcase, false);
}
Result StringDowncaseBangImpl(Data* args, SymbolTableFrame* env) {
  return MapString(args, env, "string-downcase! requires a string but was given {}.", Downcase, true);
}
Result StringCapitalizeImpl(Data* args, SymbolTableFrame* env) {
  return MapString(args, env, "string-capitalize requires a string but was given {}.", capitalize, false);
}
Result StringCapitalizeBangImpl(Data* args, SymbolTableFrame* env) {
  return MapString(args, env, "string-capitalize! requires a string but was given {}.", capitalize, true);
}

// ---- Length and substrings -----------------------------------------------------

Result StringLengthImpl(Data* args, SymbolTableFrame* env) {
  Data* s = Car(args);
  if (!IsString(s)) return FailShowing("string-length requires a string but was given {}.", s, env);
  // Counts bytes, not characters: "é" has length 2.
  return MakeIntegerCell(static_cast<std::int64_t>(TextOf(s).size()));
}

Result StringNullImpl(Data* args, SymbolTableFrame* env) {
  Data* s = Car(args);
  if (!IsString(s)) return FailShowing("string-null? requires a string but was given {}.", s, env);
  return BooleanCellFor(TextOf(s).empty());
}

// Each argument's type is checked before its integer field is read, and the start is fully checked
// before the end, so the first problem in that order is reported.
Result SubstringImpl(Data* args, SymbolTableFrame* env) {
  Data* s = Car(args);
  Data* a = Cadr(args);
  Data* b = Caddr(args);
  if (!IsString(s)) return FailShowing("substring requires a string but was given {}.", s, env);
  std::string_view text = TextOf(s);
  std::int64_t length = static_cast<std::int64_t>(text.size());
  if (!IsInteger(a)) return FailShowing("substring requires integer start but was given {}.", a, env);
  if (a->integer < 0) return FailShowing("substring requires a start of at least 0 but was given {}.", a, env);
  // A start equal to the length is accepted; with an end of the same value the result is empty.
  if (a->integer > length) return Fail("substring requires start < length of the string.", env);
  if (!IsInteger(b)) return FailShowing("substring requires integer end but was given {}.", b, env);
  if (b->integer < 0) return FailShowing("substring requires an end of at least 0 but was given {}.", b, env);
  if (b->integer > length) return Fail("substring requires end < length of the string.", env);
  if (a->integer > b->integer) return Fail("substring requires start <= end.", env);
  // By now 0 <= start <= end <= length, so the casts cannot wrap and substr cannot throw. With
  // "hello", 1 and 3 the result is "el". Positions are bytes, so a range can split a multi-byte
  // character.
  auto start = static_cast<std::size_t>(a->integer);
  auto end = static_cast<std::size_t>(b->integer);
  return MakeStringCell(text.substr(start, end - start));
}

// The part looked for comes first, the text searched second.
template <typename Test>
Result PartTest(Data* args, SymbolTableFrame* env, std::string_view message, Test test) {
  Data* part = Car(args);
  Data* s = Cadr(args);
  if (!IsString(part)) return FailShowing(message, part, env);
  if (!IsString(s)) return FailShowing(message, s, env);
  // An empty part is contained in every text and is a prefix and suffix of it, so the three
  // primitives built on this answer true for it.
  return BooleanCellFor(test(TextOf(part), TextOf(s)));
}

Result SubstringpImpl(Data* args, SymbolTableFrame* env) {
  return PartTest(args, env, "substring? requires strings but was given {}.",
                  [](std::string_view part, std::string_view text) { return text.find(part) != text.npos; });
}
Result StringPrefixpImpl(Data* args, SymbolTableFrame* env) {
  return PartTest(args, env, "string-prefix? requires a string but was given {}.",
                  [](std::string_view part, std::string_view text) { return text.starts_with(part); });
}
Result StringSuffixpImpl(Data* args, SymbolTableFrame* env) {
  return PartTest(args, env, "string-suffix? requires a string but was given {}.",
                  [](std::string_view part, std::string_view text) { return text.ends_with(part); });
}

// ---- Comparisons -------------------------------------------------------------------

// The two texts of a comparison, lower-cased for the "-ci" forms; false with
// the failure to return when an argument is not a string.
bool stringProcessArgs(std::string_view name, bool case_insensitive, Data* args, SymbolTableFrame* env,
                       std::string* a, std::string* b, Result* failure) {
  // Handled in argument order, so the first argument that is not a string is reported. When the
  // second one fails, *a has already been filled; callers should use the texts only after a true
  // return.
  Data* cells[2] = {Car(args), Cadr(args)};
  std::string* texts[2] = {a, b};
  for (int i = 0; i < 2; ++i) {
    if (!IsString(cells[i])) {
      *failure = Fail(fmt::format("{} requires a string but was given {}.", name, String(cells[i])), env);
      return false;
    }
    *texts[i] = case_insensitive ? Downcase(TextOf(cells[i])) : std::string(TextOf(cells[i]));
  }
  return true;
}

// Byte order: std::char_traits<char> compares as unsigned char, and a
// proper prefix sorts first.
template <typename Holds>
Result Compare(std::string_view name, bool case_insensitive, Data* args, SymbolTableFrame* env, Holds holds) {
  // Compare owns both texts as strings, since the lower-cased forms are new text and not views
  // into the cells.
  std::string a, b;
  Result failure;
  if (!stringProcessArgs(name, case_insensitive, args, env, &a, &b, &failure)) return failure;
  // For "Z" and "a", string<? is true because byte 0x5A is below 0x61, while string-ci<? compares
  // "z" with "a" and is false.
  return BooleanCellFor(holds(std::string_view(a).compare(b)));
}

// These look only at the sign, because compare promises no particular size for its result.
constexpr auto kEqual = [](int order) { return order == 0; };
constexpr auto kLess = [](int order) { return order < 0; };
constexpr auto kGreater = [](int order) { return order > 0; };
constexpr auto kLessOrEqual = [](int order) { return order <= 0; };
constexpr auto kGreaterOrEqual = [](int order) { return order >= 0; };

Result StringEqualImpl(Data* args, SymbolTableFrame* env) { return Compare("string=?", false, args, env, kEqual); }
// Lower-casing maps one code point to one, so "SS" becomes "ss" and does not equal "ß".
Result StringEqualCiImpl(Data* args, SymbolTableFrame* env) {
  return Compare("string-ci=?", true, args, env, kEqual);
}
Result StringLessThanImpl(Data* args, SymbolTableFrame* env) { return Compare("string<?", false, args, env, kLess); }
Result StringLessThanCiImpl(Data* args, SymbolTableFrame* env) {
  return Compare("string-ci<?", true, args, env, kLess);
}
Result StringGreaterThanImpl(Data* args, SymbolTableFrame* env) {
  return Compare("string>?", false, args, env, kGreater);
}
Result StringGreaterThanCiImpl(Data* args, SymbolTableFrame* env) {
  return Compare("string-ci>?", true, args, env, kGreater);
}
Result StringLessThanEqualImpl(Data* args, SymbolTableFrame* env) {
  return Compare("string<=?", false, args, env, kLessOrEqual);
}
Result StringLessThanEqualCiImpl(Data* args, SymbolTableFrame* env) {
  return Compare("string-ci<=?", true, args, env, kLessOrEqual);
}
Result StringGreaterThanEqualImpl(Data* args, SymbolTableFrame* env) {
  return Compare("string>=?", false, args, env, kGreaterOrEqual);
}
Result StringGreaterThanEqualCiImpl(Data* args, SymbolTableFrame* env) {
  return Compare("string-ci>=?", true, args, env, kGreaterOrEqual);
}

// ---- Reading -------------------------------------------------------------------

// The first value of the text, unevaluated; its failures are plain errors,
// not reports, so a caller can try to read untrusted text quietly.
Result ParseImpl(Data* args, SymbolTableFrame* env) {
  Data* s = Car(args);
  if (!IsString(s)) {
    // Built with base::Error and not Fail, in line with the quiet failures promised above.
    return base::Error(fmt::format("parse requires its argument to be a string but it was {}", String(s)));
  }
  // The outcome of Parse, value or error, is handed back as it is, and nothing read from the text
  // is evaluated here.
  return Parse(TextOf(s));
}

}  // namespace

void RegisterStringPrimitives() {
  MakePrimitiveFunction("string-split", "2", StringSplitImpl);
  // "1|2" allows one or two arguments; bodies registered this way must test the length before
  // reading the second.
  MakePrimitiveFunction("string-join", "1|2", StringJoinImpl);
  MakePrimitiveFunction("string-trim", "1|2", StringTrimImpl);
  MakePrimitiveFunction("string-trim-left", "1|2", StringTrimLeftImpl);
  MakePrimitiveFunction("string-trim-right", "1|2", StringTrimRightImpl);
  MakePrimitiveFunction("string-upcase", "1", StringUpcaseImpl);
  // Names ending in "!" change the string cell they are given; their plain partners do not.
  MakePrimitiveFunction("string-upcase!", "1", StringUpcaseBangImpl);
  MakePrimitiveFunction("string-downcase", "1", StringDowncaseImpl);
  MakePrimitiveFunction("string-downcase!", "1", StringDowncaseBangImpl);
  MakePrimitiveFunction("string-capitalize", "1", StringCapitalizeImpl);
  MakePrimitiveFunction("string-capitalize!", "1", StringCapitalizeBangImpl);
  MakePrimitiveFunction("string-length", "1", StringLengthImpl);
  MakePrimitiveFunction("string-null?", "1", StringNullImpl);
  MakePrimitiveFunction("substring", "3", SubstringImpl);
  // Takes the part first and the text second, unlike substring, whose first argument is the text.
  MakePrimitiveFunction("substring?", "2", SubstringpImpl);
  MakePrimitiveFunction("string-prefix?", "2", StringPrefixpImpl);
  MakePrimitiveFunction("string-suffix?", "2", StringSuffixpImpl);
  MakePrimitiveFunction("string=?", "2", StringEqualImpl);
  MakePrimitiveFunction("string-ci=?", "2", StringEqualCiImpl);
  MakePrimitiveFunction("string<?", "2", StringLessThanImpl);
  MakePrimitiveFunction("string-ci<?", "2", StringLessThanCiImpl);
  MakePrimitiveFunction("string>?", "2", StringGreaterThanImpl);
  MakePrimitiveFunction("string-ci>?", "2", StringGreaterThanCiImpl);
  MakePrimitiveFunction("string<=?", "2", StringLessThanEqualImpl);
  MakePrimitiveFunction("string-ci<=?", "2", StringLessThanEqualCiImpl);
  MakePrimitiveFunction("string>=?", "2", StringGreaterThanEqualImpl);
  MakePrimitiveFunction("string-ci>=?", "2", StringGreaterThanEqualCiImpl);
  MakePrimitiveFunction("parse", "1", ParseImpl);
}

}  // namespace ostrum
