#include "ostrum/json.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ostrum/environment.h"
#include "ostrum/eval.h"
#include "ostrum/frame.h"
#include "ostrum/lists.h"
#include "ostrum/printer.h"
#include "ostrum/symbols.h"

namespace ostrum {
namespace {

// ---- Numbers ---------------------------------------------------------------

// 2^63: the first double above the signed 64-bit range.
constexpr double kTwoTo63 = 9223372036854775808.0;

// Every JSON number passes through double precision: integral values become
// Integers, others single-precision Floats. Integral values beyond the 64-bit
// range have no Integer; they keep their magnitude as a Float.
Data* NumberCell(double value) {
  if (std::trunc(value) == value && value >= -kTwoTo63 && value < kTwoTo63) {
    return MakeIntegerCell(static_cast<std::int64_t>(value));
  }
  return MakeFloatCell(static_cast<float>(value));
}

// ---- Reading text ------------------------------------------------------------

enum class Flavour { kAlist, kFrames };

// Builds cells straight from the reader's events, without a decoded tree
// in between: game events are converted on the request path. The stack of
// open containers is explicit, so nesting costs no native stack; it is
// bounded all the same because every later walk over the cells recurses.
class CellBuilder {
 public:
  using number_integer_t = std::int64_t;
  using number_unsigned_t = std::uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  explicit CellBuilder(Flavour flavour) : flavour_(flavour) {}

  bool null() { return Add(nullptr); }
  bool boolean(bool value) { return Add(BooleanCellFor(value)); }
  bool number_integer(std::int64_t value) { return Add(NumberCell(static_cast<double>(value))); }
  bool number_unsigned(std::uint64_t value) { return Add(NumberCell(static_cast<double>(value))); }
  bool number_float(double value, const std::string& text) {
    if (!std::isfinite(value)) return Fail(fmt::format("number {} is beyond the double-precision range", text));
    return Add(NumberCell(value));
  }
  bool string(std::string& value) { return Add(MakeStringCell(value)); }
  bool binary(binary_t&) { return Fail("binary values are not JSON"); }

  bool start_object(std::size_t) {
    if (!Open()) return false;
    Container& c = open_.back();
    c.object = true;
    if (flavour_ == Flavour::kFrames) c.frame = FrameMap::New();
    return true;
  }
  bool key(std::string& name) {
    Container& c = open_.back();
    if (flavour_ == Flavour::kFrames) {
      // A document repeats its member names (one set per player, per
      // weapon): each is interned once per document.
      auto found = slot_names_.find(name);
      if (found == slot_names_.end()) found = slot_names_.emplace(name, NakedSymbolWithName(name)).first;
      c.key = found->second;
    } else {
      c.key = MakeStringCell(name);
    }
    return true;
  }
  bool end_object() {
    Container c = std::move(open_.back());
    open_.pop_back();
    if (flavour_ == Flavour::kFrames) return Add(MakeFrameCell(c.frame));
    return Add(AlistOf(c.keys, c.cells));
  }
  bool start_array(std::size_t) { return Open(); }
  bool end_array() {
    Container c = std::move(open_.back());
    open_.pop_back();
    return Add(c.cells.empty() ? nullptr : ArrayToList(c.cells));
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    return Fail(error.what());
  }

  Data* result() const { return root_; }
  const std::string& error() const { return error_; }

 private:
  struct Container {
    bool object = false;
    FrameMap* frame = nullptr;  // frame flavour
    Data* key = nullptr;        // the member being read
    CellVector keys;            // association-list flavour: member names
    CellVector cells;           // array elements, or member values
  };

  bool Open() {
    if (open_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
      return Fail(fmt::format("arrays and objects nested deeper than {} levels", kMaxJsonDepth));
    }
    open_.emplace_back();
    return true;
  }

  bool Add(Data* value) {
    if (open_.empty()) {
      root_ = value;
      return true;
    }
    Container& c = open_.back();
    if (!c.object) {
      c.cells.push_back(value);
    } else if (flavour_ == Flavour::kFrames) {
      c.frame->Set(c.key, value);
    } else {
      c.keys.push_back(c.key);
      c.cells.push_back(value);
    }
    return true;
  }

  bool Fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // Members in the order read; a repeated name keeps its last value.
  static Data* AlistOf(const CellVector& keys, const CellVector& values) {
    std::unordered_set<std::string_view> seen;
    Data* alist = nullptr;
    for (std::size_t i = keys.size(); i-- > 0;) {
      if (!seen.insert(TextOf(keys[i])).second) continue;
      alist = NewAlistCell(NewAlistPairCell(keys[i], values[i]), alist);
    }
    return alist;
  }

  Flavour flavour_;
  std::vector<Container, base::gc::Allocator<Container>> open_;
  // Symbols are never collected, so the map needs no scanning.
  std::unordered_map<std::string, Data*> slot_names_;
  Data* root_ = nullptr;
  std::string error_;
};

// ---- The quick reader ----------------------------------------------------------
//
// Game events arrive many times a second, so the usual documents are read by
// a small reader of our own that feeds the same CellBuilder, so the cells
// come out the same. It takes only the plain, well-formed case: at anything
// it does not handle itself (a \u escape, an integer beyond 64 bits, a
// number out of range, a byte-order mark, any fault in the text) it gives
// up, and the complete reader reads the text again from the start, with
// its own handling and its own messages.
class QuickReader {
 public:
  QuickReader(std::string_view text, CellBuilder& builder)
      : p_(text.data()), end_(text.data() + text.size()), builder_(builder) {}

  // True when the whole text was read into the builder.
  bool Read() {
    SkipSpace();
    if (!Value()) return false;
    SkipSpace();
    return p_ == end_;
  }

 private:
  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool Literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool Value() {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return Object();
      case '[':
        return Array();
      case '"':
        return String() && builder_.string(scratch_);
      case 't':
        return Literal("true") && builder_.boolean(true);
      case 'f':
        return Literal("false") && builder_.boolean(false);
      case 'n':
        return Literal("null") && builder_.null();
      default:
        return Number();
    }
  }

  bool Object() {
    ++p_;
    if (!builder_.start_object(static_cast<std::size_t>(-1))) return false;
    SkipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return builder_.end_object();
    }
    while (true) {
      if (p_ == end_ || *p_ != '"' || !String() || !builder_.key(scratch_)) return false;
      SkipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      SkipSpace();
      if (!Value()) return false;
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        SkipSpace();
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      return builder_.end_object();
    }
  }

  bool Array() {
    ++p_;
    if (!builder_.start_array(static_cast<std::size_t>(-1))) return false;
    SkipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return builder_.end_array();
    }
    while (true) {
      if (!Value()) return false;
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        SkipSpace();
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      return builder_.end_array();
    }
  }

  // A string's text into scratch_; p_ is at its opening quote.
  bool String() {
    ++p_;
    scratch_.clear();
    while (true) {
      const char* run = p_;
      while (p_ != end_) {
        auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      scratch_.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        std::size_t length = Utf8SequenceLength();
        if (length == 0) return false;
        scratch_.append(p_, length);
        p_ += length;
        continue;
      }
      // A backslash.
      if (++p_ == end_) return false;
      switch (*p_) {
        case '"': scratch_ += '"'; break;
        case '\\': scratch_ += '\\'; break;
        case '/': scratch_ += '/'; break;
        case 'b': scratch_ += '\b'; break;
        case 'f': scratch_ += '\f'; break;
        case 'n': scratch_ += '\n'; break;
        case 'r': scratch_ += '\r'; break;
        case 't': scratch_ += '\t'; break;
        default: return false;  // \u and anything else: the complete reader
      }
      ++p_;
    }
  }

  // The length of the well-formed UTF-8 sequence at p_, or 0.
  std::size_t Utf8SequenceLength() const {
    auto at = [&](std::size_t i) -> int {
      return p_ + i < end_ ? static_cast<unsigned char>(p_[i]) : -1;
    };
    auto in = [](int c, int low, int high) { return c >= low && c <= high; };
    int c = at(0);
    if (in(c, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
    if (c == 0xE0) return in(at(1), 0xA0, 0xBF) && in(at(2), 0x80, 0xBF) ? 3 : 0;
    if (in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF)) return in(at(1), 0x80, 0xBF) && in(at(2), 0x80, 0xBF) ? 3 : 0;
    if (c == 0xED) return in(at(1), 0x80, 0x9F) && in(at(2), 0x80, 0xBF) ? 3 : 0;
    if (c == 0xF0) return in(at(1), 0x90, 0xBF) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
    if (in(c, 0xF1, 0xF3)) return in(at(1), 0x80, 0xBF) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
    if (c == 0xF4) return in(at(1), 0x80, 0x8F) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
    return 0;
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  bool Number() {
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !Digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && Digit(*p_)) ++p_;
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ != end_ && Digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ != end_ && Digit(*p_)) ++p_;
    }
    if (integral) {
      std::int64_t value = 0;
      auto [end, error] = std::from_chars(start, p_, value);
      if (error != std::errc() || end != p_) return false;
      return builder_.number_integer(value);
    }
    double value = 0;
    auto [end, error] = std::from_chars(start, p_, value);
    if (error != std::errc() || end != p_ || !std::isfinite(value)) return false;
    number_text_.assign(start, p_);
    return builder_.number_float(value, number_text_);
  }

  const char* p_;
  const char* end_;
  CellBuilder& builder_;
  std::string scratch_;
  std::string number_text_;
};

base::Result<Data*> ReadText(std::string_view text, Flavour flavour) {
  {
    CellBuilder quick(flavour);
    if (QuickReader(text, quick).Read() && quick.error().empty()) return quick.result();
  }
  CellBuilder builder(flavour);
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                      /*strict=*/true);
  if (!ok || !builder.error().empty()) {
    return base::Error(builder.error().empty() ? std::string("the JSON text is badly formed") : builder.error());
  }
  return builder.result();
}

// ---- Reading a decoded tree --------------------------------------------------

template <typename Json>
base::Result<Data*> TreeToCells(const Json& value, Flavour flavour, int depth) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return nullptr;
    case nlohmann::json::value_t::boolean:
      return BooleanCellFor(value.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return NumberCell(static_cast<double>(value.template get<std::int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
      return NumberCell(static_cast<double>(value.template get<std::uint64_t>()));
    case nlohmann::json::value_t::number_float: {
      double number = value.template get<double>();
      if (!std::isfinite(number)) return base::Error("a JSON number is not finite");
      return NumberCell(number);
    }
    case nlohmann::json::value_t::string:
      return MakeStringCell(value.template get_ref<const std::string&>());
    case nlohmann::json::value_t::binary:
      return base::Error("binary values are not JSON");
    default:
      break;
  }
  if (depth >= kMaxJsonDepth) {
    return base::Error(fmt::format("arrays and objects nested deeper than {} levels", kMaxJsonDepth));
  }
  if (value.is_array()) {
    if (value.empty()) return nullptr;
    CellVector cells;
    cells.reserve(value.size());
    for (const Json& element : value) {
      base::Result<Data*> cell = TreeToCells(element, flavour, depth + 1);
      if (!cell.ok()) return cell;
      cells.push_back(cell.value);
    }
    return ArrayToList(cells);
  }
  // Objects; the tree has already settled repeated member names.
  if (flavour == Flavour::kFrames) {
    FrameMap* frame = FrameMap::New();
    for (auto it = value.begin(); it != value.end(); ++it) {
      base::Result<Data*> cell = TreeToCells(it.value(), flavour, depth + 1);
      if (!cell.ok()) return cell;
      frame->Set(NakedSymbolWithName(it.key()), cell.value);
    }
    return MakeFrameCell(frame);
  }
  CellVector members;
  for (auto it = value.begin(); it != value.end(); ++it) {
    base::Result<Data*> cell = TreeToCells(it.value(), flavour, depth + 1);
    if (!cell.ok()) return cell;
    members.push_back(NewAlistPairCell(MakeStringCell(it.key()), cell.value));
  }
  Data* alist = nullptr;
  for (auto it = members.rbegin(); it != members.rend(); ++it) alist = NewAlistCell(*it, alist);
  return alist;
}

// ---- Writing -------------------------------------------------------------------

// The member name of an association-list key.
std::string_view KeyName(const Data* key) {
  if (key != nullptr && (key->type == StringType || key->type == SymbolType)) return TextOf(key);
  return {};
}

std::string_view SlotMemberName(std::string_view slot) {
  while (!slot.empty() && slot.back() == ':') slot.remove_suffix(1);
  return slot;
}

// One writer serves both flavours: each also converts what only its twin
// knows (Floats, Booleans and frames in association lists, association lists
// in frames) rather than dropping the value into an empty string.
base::Result<nlohmann::json> CellsToTree(Data* d, int depth) {
  if (NilP(d)) {
    if (d != nullptr && d->type == ListType) return nlohmann::json::array();
    if (d != nullptr && d->type == AlistType) return nlohmann::json::object();
    return nlohmann::json("");
  }
  switch (d->type) {
    case IntegerType:
      return nlohmann::json(d->integer);
    case FloatType:
      return nlohmann::json(static_cast<double>(d->real));
    case BooleanType:
      return nlohmann::json(d->boolean);
    case StringType:
    case SymbolType:
      return nlohmann::json(std::string(TextOf(d)));
    case ListType:
    case AlistType:
    case FrameType:
      break;
    default:
      return nlohmann::json("");
  }
  if (depth >= kMaxJsonDepth) {
    return base::Error(fmt::format("the value is cyclic or nested deeper than {} levels", kMaxJsonDepth));
  }
  if (d->type == FrameType) {
    nlohmann::json object = nlohmann::json::object();
    if (d->frame == nullptr) return object;
    for (const auto& [slot, value] : d->frame->Slots()) {
      if (TagOf(value) == FunctionType) continue;
      base::Result<nlohmann::json> member = CellsToTree(value, depth + 1);
      if (!member.ok()) return member;
      object[std::string(SlotMemberName(TextOf(slot)))] = std::move(member.value);
    }
    return object;
  }
  SpineShape spine = MeasureSpine(d);
  if (spine.cyclic) return base::Error("a list whose tail leads back into itself has no JSON form");
  if (d->type == ListType) {
    nlohmann::json array = nlohmann::json::array();
    // Walks while the cell is not nil; an atom ending an improper list gives
    // one more, absent, element.
    Data* cell = d;
    for (std::int64_t i = 0; i <= spine.cells && NotNilP(cell); ++i, cell = Cdr(cell)) {
      base::Result<nlohmann::json> element = CellsToTree(Car(cell), depth + 1);
      if (!element.ok()) return element;
      array.push_back(std::move(element.value));
    }
    return array;
  }
  nlohmann::json object = nlohmann::json::object();
  Data* cell = d;
  for (std::int64_t i = 0; i < spine.cells && NotNilP(cell); ++i, cell = Cdr(cell)) {
    Data* pair = Car(cell);
    base::Result<nlohmann::json> member = CellsToTree(Cdr(pair), depth + 1);
    if (!member.ok()) return member;
    object[std::string(KeyName(Car(pair)))] = std::move(member.value);
  }
  return object;
}

void AppendEscaped(std::string_view text, std::string& out) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of plain ASCII go in whole.
    std::size_t run = i;
    while (run < text.size()) {
      auto c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      continue;
    }
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      utf8proc_int32_t code = -1;
      utf8proc_ssize_t length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                                 static_cast<utf8proc_ssize_t>(text.size() - i), &code);
      if (length <= 0 || code < 0) {
        // Bytes that are not UTF-8 cannot appear in JSON text.
        out += "\\ufffd";
        ++i;
      } else {
        out.append(text.substr(i, static_cast<std::size_t>(length)));
        i += static_cast<std::size_t>(length);
      }
      continue;
    }
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", byte);
        } else {
          out += static_cast<char>(byte);
        }
    }
    ++i;
  }
  out += '"';
}

// The printer's float text without the ".0" it adds to a text that has no
// point: its shortest digits are what JSON wants ("2", "1e+06", "0.1").
std::string JsonFloatText(float value) {
  std::string text = FloatText(value);
  if (text.size() > 2 && text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

base::Error Write(const nlohmann::json& value, int depth, std::string& out) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return {};
    case nlohmann::json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return {};
    case nlohmann::json::value_t::number_integer:
      fmt::format_to(std::back_inserter(out), "{}", value.get<std::int64_t>());
      return {};
    case nlohmann::json::value_t::number_unsigned:
      fmt::format_to(std::back_inserter(out), "{}", value.get<std::uint64_t>());
      return {};
    case nlohmann::json::value_t::number_float: {
      float number = static_cast<float>(value.get<double>());
      if (!std::isfinite(number)) return base::Error("NaN and infinite numbers have no JSON form");
      out += JsonFloatText(number);
      return {};
    }
    case nlohmann::json::value_t::string:
      AppendEscaped(value.get_ref<const std::string&>(), out);
      return {};
    case nlohmann::json::value_t::binary:
      return base::Error("binary values have no JSON form");
    default:
      break;
  }
  if (depth >= kMaxJsonDepth) {
    return base::Error(fmt::format("arrays and objects nested deeper than {} levels", kMaxJsonDepth));
  }
  bool first = true;
  if (value.is_array()) {
    out += '[';
    for (const nlohmann::json& element : value) {
      if (!first) out += ',';
      first = false;
      if (base::Error e = Write(element, depth + 1, out); e.failed()) return e;
    }
    out += ']';
    return {};
  }
  // The tree's objects keep their members ordered by name, byte by byte.
  out += '{';
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ',';
    first = false;
    AppendEscaped(it.key(), out);
    out += ':';
    if (base::Error e = Write(it.value(), depth + 1, out); e.failed()) return e;
  }
  out += '}';
  return {};
}

// Writes cells straight to text, by the rules of CellsToTree, without the
// decoded tree in between (whose maps and copies cost more than the text).
class CellWriter {
 public:
  base::Error Write(Data* d, int depth) {
    if (NilP(d)) {
      if (d != nullptr && d->type == ListType) {
        out_ += "[]";
      } else if (d != nullptr && d->type == AlistType) {
        out_ += "{}";
      } else {
        out_ += "\"\"";
      }
      return {};
    }
    switch (d->type) {
      case IntegerType: {
        char digits[24];
        char* end = std::to_chars(digits, digits + sizeof digits, d->integer).ptr;
        out_.append(digits, static_cast<std::size_t>(end - digits));
        return {};
      }
      case FloatType:
        if (!std::isfinite(d->real)) return base::Error("NaN and infinite numbers have no JSON form");
        out_ += JsonFloatText(d->real);
        return {};
      case BooleanType:
        out_ += d->boolean ? "true" : "false";
        return {};
      case StringType:
      case SymbolType:
        AppendEscaped(TextOf(d), out_);
        return {};
      case ListType:
      case AlistType:
      case FrameType:
        break;
      default:
        out_ += "\"\"";
        return {};
    }
    if (depth >= kMaxJsonDepth) {
      return base::Error(fmt::format("the value is cyclic or nested deeper than {} levels", kMaxJsonDepth));
    }
    if (d->type == FrameType) {
      Members& members = MembersAt(depth);
      if (d->frame != nullptr) {
        for (const auto& [slot, value] : d->frame->Slots()) {
          if (TagOf(value) != FunctionType) members.push_back({SlotMemberName(TextOf(slot)), value});
        }
      }
      return WriteMembers(members, depth);
    }
    SpineShape spine = MeasureSpine(d);
    if (spine.cyclic) return base::Error("a list whose tail leads back into itself has no JSON form");
    if (d->type == ListType) {
      out_ += '[';
      Data* cell = d;
      for (std::int64_t i = 0; i <= spine.cells && NotNilP(cell); ++i, cell = Cdr(cell)) {
        if (i > 0) out_ += ',';
        if (base::Error e = Write(Car(cell), depth + 1); e.failed()) return e;
      }
      out_ += ']';
      return {};
    }
    Members& members = MembersAt(depth);
    Data* cell = d;
    for (std::int64_t i = 0; i < spine.cells && NotNilP(cell); ++i, cell = Cdr(cell)) {
      Data* pair = Car(cell);
      members.push_back({KeyName(Car(pair)), Cdr(pair)});
    }
    return WriteMembers(members, depth);
  }

  void Reserve(std::size_t bytes) { out_.reserve(bytes); }
  std::string Take() { return std::move(out_); }

 private:
  struct Member {
    std::string_view name;
    Data* value;
  };
  using Members = std::vector<Member, base::gc::Allocator<Member>>;

  // The members of the object being written at a depth, in a buffer kept
  // for the whole document: objects side by side reuse it rather than each
  // allocating and freeing its own.
  Members& MembersAt(int depth) {
    auto index = static_cast<std::size_t>(depth);
    if (members_.size() <= index) members_.resize(index + 1);
    members_[index].clear();
    return members_[index];
  }

  // In byte order of the names; of members with the same name the last one
  // given is written.
  base::Error WriteMembers(Members& members, int depth) {
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.name < b.name; });
    out_ += '{';
    bool first = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].name == members[i].name) continue;
      if (!first) out_ += ',';
      first = false;
      AppendEscaped(members[i].name, out_);
      out_ += ':';
      if (base::Error e = Write(members[i].value, depth + 1); e.failed()) return e;
    }
    out_ += '}';
    return {};
  }

  std::string out_;
  // A deque: growing it leaves the buffers of the outer objects in place.
  std::deque<Members, base::gc::Allocator<Members>> members_;
};

base::Result<std::string> CellsToText(Data* d) {
  // A thread writes documents of much the same size again and again (a
  // game's events, a device's settings): room for the largest one so far
  // spares the copies of a text that grows by doubling.
  thread_local std::size_t largest = 0;
  CellWriter writer;
  writer.Reserve(std::min(largest, std::size_t{16} << 20));
  if (base::Error e = writer.Write(d, 0); e.failed()) return e;
  std::string text = writer.Take();
  largest = std::max(largest, text.size());
  // A small text after a large one keeps no large buffer.
  if (text.capacity() > 2 * text.size() + 4096) text.shrink_to_fit();
  return text;
}

}  // namespace

// ---- Association-list flavour -------------------------------------------------

base::Result<Data*> JsonStringToLisp(std::string_view text) {
  base::Result<Data*> read = ReadText(text, Flavour::kAlist);
  if (!read.ok()) return base::Error(fmt::format("Badly formed json: '{}'", text));
  return read;
}

base::Result<Data*> JsonToLisp(const nlohmann::json& value) { return TreeToCells(value, Flavour::kAlist, 0); }
base::Result<Data*> JsonToLisp(const nlohmann::ordered_json& value) {
  return TreeToCells(value, Flavour::kAlist, 0);
}

base::Result<nlohmann::json> LispToJson(Data* d) { return CellsToTree(d, 0); }

std::string LispToJsonString(Data* d) {
  base::Result<std::string> text = CellsToText(d);
  return text.ok() ? std::move(text.value) : std::string();
}

// ---- Frame flavour -----------------------------------------------------------------

base::Result<Data*> JsonStringToLispWithFramesOrError(std::string_view text) {
  return ReadText(text, Flavour::kFrames);
}

Data* JsonStringToLispWithFrames(std::string_view text) {
  base::Result<Data*> read = ReadText(text, Flavour::kFrames);
  if (read.ok()) return read.value;
  std::string message = fmt::format("Returning empty frame because of badly formed json: '{}'\n --> {}\n", text,
                                    read.error.message());
  std::fwrite(message.data(), 1, message.size(), stdout);
  std::fflush(stdout);
  return MakeFrameCell(FrameMap::New());
}

base::Result<Data*> JsonToLispWithFrames(const nlohmann::json& value) {
  return TreeToCells(value, Flavour::kFrames, 0);
}
base::Result<Data*> JsonToLispWithFrames(const nlohmann::ordered_json& value) {
  return TreeToCells(value, Flavour::kFrames, 0);
}

base::Result<nlohmann::json> LispWithFramesToJson(Data* d) { return CellsToTree(d, 0); }

base::Result<std::string> LispWithFramesToJsonText(Data* d) { return CellsToText(d); }

std::string LispWithFramesToJsonString(Data* d) {
  base::Result<std::string> text = CellsToText(d);
  return text.ok() ? std::move(text.value) : std::string();
}

base::Result<std::string> WriteJson(const nlohmann::json& value) {
  std::string out;
  if (base::Error e = Write(value, 0, out); e.failed()) return e;
  return out;
}

// ---- Transforms ----------------------------------------------------------------

namespace {

base::Result<Data*> ApplyTransform(Data* transform, std::initializer_list<Data*> values) {
  base::Result<Data*> function = Eval(transform, Global);
  if (!function.ok()) return {nullptr, function.error};
  if (NilP(function.value)) return {nullptr, base::Error(std::string("Nil when function expected."))};
  CellVector present;
  for (Data* value : values) present.push_back(value == nullptr ? NewEmptyList() : value);
  base::Result<Data*> result = ApplyWithoutEval(function.value, ArrayToList(present), Global);
  if (!result.ok()) return {nullptr, result.error};
  return result;
}

}  // namespace

base::Result<Data*> TransformJson(Data* transform, Data* node, Data* parent) {
  return ApplyTransform(transform, {node, parent});
}

base::Result<Data*> TransformJson(Data* transform, Data* value) { return ApplyTransform(transform, {value}); }

}  // namespace ostrum
