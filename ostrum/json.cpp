#include "ostrum/json.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <span>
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

// Integers up to 2^53 pass through double precision unchanged, so they skip
// it.
constexpr std::int64_t kTwoTo53 = std::int64_t{1} << 53;

Data* IntegerNumberCell(std::int64_t value) {
  if (value >= -kTwoTo53 && value <= kTwoTo53) return MakeIntegerCell(value);
  return NumberCell(static_cast<double>(value));
}

// The slot symbol of a member name ("name:"). Games choose member names
// freely, so these symbols are held weakly: a name nothing refers to any
// more is collected rather than kept for the life of the process.
Data* DataSlotSymbol(std::string_view name) {
  std::string naked;
  naked.reserve(name.size() + 1);
  naked.append(name);
  naked.push_back(':');
  return InternForData(naked);
}

// The slot symbols of the member names of one document. A document repeats
// its member names (one set per player, per weapon): each is interned once
// per document, and found again by a hash of its bytes. The entries live in
// root memory: they keep the document's slot symbols (collected once no data
// refers to them) and the texts their views point into alive.
class SlotNames {
 public:
  Data* Find(std::string_view name) {
    if (entries_.empty()) entries_.resize(64);
    std::uint64_t hash = Hash(name);
    std::size_t mask = entries_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Entry& e = entries_[i];
      if (e.symbol == nullptr) {
        e = Entry{hash, name.size(), nullptr, DataSlotSymbol(name)};
        e.name = TextOf(e.symbol).data();  // the symbol's name: the member name and ":"
        Data* symbol = e.symbol;
        if (++used_ * 2 > entries_.size()) Grow();
        return symbol;
      }
      if (e.hash == hash && e.size == name.size() && std::memcmp(e.name, name.data(), name.size()) == 0) {
        return e.symbol;
      }
    }
  }

 private:
  struct Entry {
    std::uint64_t hash = 0;
    std::size_t size = 0;
    const char* name = nullptr;
    Data* symbol = nullptr;
  };

  // Member names are short: their first and last eight bytes (the bytes
  // between too, for a long one) mixed by multiplication.
  static std::uint64_t Hash(std::string_view name) {
    const char* p = name.data();
    std::size_t n = name.size();
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    if (n >= 8) {
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + n - 8, 8);
      for (std::size_t i = 8; i + 8 < n; i += 8) {
        std::uint64_t middle;
        std::memcpy(&middle, p + i, 8);
        a = (a ^ middle) * 0x9E3779B97F4A7C15ull;
      }
    } else if (n >= 4) {
      std::uint32_t x;
      std::uint32_t y;
      std::memcpy(&x, p, 4);
      std::memcpy(&y, p + n - 4, 4);
      a = x;
      b = y;
    } else if (n > 0) {
      a = static_cast<unsigned char>(p[0]) | static_cast<unsigned>(static_cast<unsigned char>(p[n / 2])) << 8 |
          static_cast<unsigned>(static_cast<unsigned char>(p[n - 1])) << 16;
    }
    std::uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full) ^ n;
    return h ^ (h >> 29);
  }

  void Grow() {
    Entries old(entries_.size() * 2);
    old.swap(entries_);
    std::size_t mask = entries_.size() - 1;
    for (const Entry& e : old) {
      if (e.symbol == nullptr) continue;
      std::size_t i = e.hash & mask;
      while (entries_[i].symbol != nullptr) i = (i + 1) & mask;
      entries_[i] = e;
    }
  }

  using Entries = std::vector<Entry, base::gc::RootAllocator<Entry>>;
  Entries entries_;
  std::size_t used_ = 0;
};

// Builds cells straight from the reader's events, without a decoded tree
// in between: game events are converted on the request path. The values of
// every open container wait on one stack (a member's name, then its value,
// in objects), so containers cost no buffers of their own; nesting costs no
// native stack either, and it is bounded all the same because every later
// walk over the cells recurses.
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
  bool number_integer(std::int64_t value) { return Add(IntegerNumberCell(value)); }
  bool number_unsigned(std::uint64_t value) { return Add(NumberCell(static_cast<double>(value))); }
  bool number_float(double value, const std::string& text) {
    if (!std::isfinite(value)) return Fail(fmt::format("number {} is beyond the double-precision range", text));
    return Add(NumberCell(value));
  }
  // A finite number.
  bool number(double value) { return Add(NumberCell(value)); }
  bool string(std::string& value) { return text(value); }
  bool text(std::string_view value) { return Add(MakeStringCell(value)); }
  bool binary(binary_t&) { return Fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return Open(true); }
  bool key(std::string& name) { return member(name); }
  bool member(std::string_view name) {
    values_.push_back(flavour_ == Flavour::kFrames ? slot_names_.Find(name) : MakeStringCell(name));
    return true;
  }
  bool end_object() {
    std::size_t start = open_.back().start;
    open_.pop_back();
    std::span<Data* const> members(values_.data() + start, values_.size() - start);
    Data* object = flavour_ == Flavour::kFrames ? MakeFrameCell(FrameMap::WithSlots(members)) : AlistOf(members);
    values_.resize(start);
    return Add(object);
  }
  bool start_array(std::size_t) { return Open(false); }
  bool end_array() {
    std::size_t start = open_.back().start;
    open_.pop_back();
    Data* list = values_.size() == start
                     ? nullptr
                     : ArrayToList(std::span<Data* const>(values_.data() + start, values_.size() - start));
    values_.resize(start);
    return Add(list);
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    return Fail(error.what());
  }

  Data* result() const { return root_; }
  const std::string& error() const { return error_; }

 private:
  struct Container {
    std::size_t start;  // where its values begin on the stack
    bool object;
  };

  bool Open(bool object) {
    if (open_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
      return Fail(fmt::format("arrays and objects nested deeper than {} levels", kMaxJsonDepth));
    }
    open_.push_back(Container{values_.size(), object});
    return true;
  }

  bool Add(Data* value) {
    if (open_.empty()) {
      root_ = value;
    } else {
      values_.push_back(value);
    }
    return true;
  }

  bool Fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // Members in the order read (name, value, name, value...); a repeated
  // name keeps its last value.
  static Data* AlistOf(std::span<Data* const> members) {
    std::size_t count = members.size() / 2;
    auto name = [&](std::size_t i) { return TextOf(members[2 * i]); };
    Data* alist = nullptr;
    if (count <= 16) {
      for (std::size_t i = count; i-- > 0;) {
        bool later = false;
        for (std::size_t j = i + 1; j < count && !later; ++j) later = name(j) == name(i);
        if (!later) alist = NewAlistCell(NewAlistPairCell(members[2 * i], members[2 * i + 1]), alist);
      }
      return alist;
    }
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = count; i-- > 0;) {
      if (!seen.insert(name(i)).second) continue;
      alist = NewAlistCell(NewAlistPairCell(members[2 * i], members[2 * i + 1]), alist);
    }
    return alist;
  }

  Flavour flavour_;
  std::vector<Container> open_;
  CellVector values_;  // collected memory: it holds the only references to new cells
  SlotNames slot_names_;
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
      case '"': {
        std::string_view text;
        return String(&text) && builder_.text(text);
      }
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
      std::string_view name;
      if (p_ == end_ || *p_ != '"' || !String(&name) || !builder_.member(name)) return false;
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

  // Bytes that stand for themselves inside a string.
  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
  }();

  // A string's text; p_ is at its opening quote. The text is a view of the
  // input unless an escape made a copy necessary (then it is in scratch_).
  bool String(std::string_view* text) {
    ++p_;
    const char* run = p_;
    bool copied = false;
    while (true) {
      while (p_ != end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (copied) {
          scratch_.append(run, static_cast<std::size_t>(p_ - run));
          *text = scratch_;
        } else {
          *text = std::string_view(run, static_cast<std::size_t>(p_ - run));
        }
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        std::size_t length = Utf8SequenceLength();
        if (length == 0) return false;
        p_ += length;
        continue;
      }
      // A backslash.
      if (!copied) scratch_.clear();
      copied = true;
      scratch_.append(run, static_cast<std::size_t>(p_ - run));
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
      run = ++p_;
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

  // The powers of ten that a double holds exactly.
  static constexpr std::array<double, 23> kExactPowersOfTen = {
      1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

  bool Number() {
    const char* start = p_;
    bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !Digit(*p_)) return false;
    // The digits as one integer while it fits exactly in a double, and how
    // many of them follow the point.
    std::uint64_t mantissa = 0;
    int digits = 0;  // significant digits taken into the mantissa
    bool exact = true;
    auto take = [&](char c) {
      if (mantissa == 0 && c == '0') return;
      if (++digits > 15) {
        exact = false;
        return;
      }
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
    };
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && Digit(*p_)) take(*p_++);
    }
    bool integral = true;
    int exponent = 0;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ != end_ && Digit(*p_)) {
        take(*p_++);
        --exponent;
      }
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      bool below = p_ != end_ && *p_ == '-';
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !Digit(*p_)) return false;
      int written = 0;
      while (p_ != end_ && Digit(*p_)) {
        if (written < 10000) written = written * 10 + (*p_ - '0');
        ++p_;
      }
      exponent += below ? -written : written;
    }
    if (integral) {
      if (exact) {
        auto value = static_cast<std::int64_t>(mantissa);
        return builder_.number_integer(negative ? -value : value);
      }
      std::int64_t value = 0;
      auto [end, error] = std::from_chars(start, p_, value);
      if (error != std::errc() || end != p_) return false;
      return builder_.number_integer(value);
    }
    // Both the digits and the power of ten are exact doubles, so one
    // division or multiplication rounds correctly, as a full conversion
    // would.
    if (exact && exponent >= -22 && exponent <= 22) {
      double value = static_cast<double>(mantissa);
      value = exponent < 0 ? value / kExactPowersOfTen[static_cast<std::size_t>(-exponent)]
                           : value * kExactPowersOfTen[static_cast<std::size_t>(exponent)];
      return builder_.number(negative ? -value : value);
    }
    double value = 0;
    auto [end, error] = std::from_chars(start, p_, value);
    if (error != std::errc() || end != p_ || !std::isfinite(value)) return false;
    return builder_.number(value);
  }

  const char* p_;
  const char* end_;
  CellBuilder& builder_;
  std::string scratch_;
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
      frame->Set(DataSlotSymbol(it.key()), cell.value);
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
// Only finite values come here.
void AppendJsonFloat(float value, std::string& out) {
  char text[kFloatBaseTextSize];
  out.append(text, FloatBaseText(value, text));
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
      AppendJsonFloat(number, out);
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
        AppendJsonFloat(d->real, out_);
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
        d->frame->ForEachSlot([&](Data* slot, Data* value) {
          if (TagOf(value) != FunctionType) members.push_back({SlotMemberName(TextOf(slot)), value});
        });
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
    auto before = [](const Member& a, const Member& b) { return a.name < b.name; };
    if (members.size() <= 24) {
      // Objects are mostly small: sorting them in place is cheaper than the
      // buffer a merge sort takes. Both keep equal names in the order given.
      for (std::size_t i = 1; i < members.size(); ++i) {
        Member m = members[i];
        std::size_t j = i;
        for (; j > 0 && before(m, members[j - 1]); --j) members[j] = members[j - 1];
        members[j] = m;
      }
    } else {
      std::stable_sort(members.begin(), members.end(), before);
    }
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
