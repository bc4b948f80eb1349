/*
 * Turns cells into text. String runs a fresh Printer over one cell, and the Printer appends to a
 * single buffer as it recurses; PrintString differs only for a string cell at the top, which it
 * returns unquoted. Lists, alists, pairs and frames pass through PrintContainer, which keeps a
 * stack of the containers still open so that loops and deep nesting end in "..." and not in
 * endless recursion. Float digits are laid out by FloatBaseText in the caller's buffer, and
 * FloatText completes them.
 */
#include "ostrum/printer.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ostrum/environment.h"
#include "ostrum/frame.h"
#include "ostrum/function.h"
#include "ostrum/lists.h"
#include "ostrum/port.h"
#include "ostrum/primitive.h"

namespace ostrum {
namespace {

// An empty list also has ListType, so the type alone does not show that there is an element to
// take; NilP settles it.
bool IsListCell(const Data* d) { return d != nullptr && d->type == ListType && !NilP(d); }

class Printer {
 public:
  void Print(const Data* d) {
    if (d == nullptr) {
      out_ += "()";
      return;
    }
    switch (d->type) {
      case ListType:
      case AlistType:
      case AlistCellType:
      case FrameType:
        PrintContainer(d);
        return;
      case IntegerType:
        fmt::format_to(std::back_inserter(out_), "{}", d->integer);
        return;
      case FloatType:
        out_ += FloatText(d->real);
        return;
      case BooleanType:
        out_ += d->boolean ? "#t" : "#f";
        return;
      case StringType:
        out_ += '"';
        out_ += escapeQuotes(TextOf(d));
        out_ += '"';
        return;
      case SymbolType:
        out_ += TextOf(d);
        return;
      case FunctionType:
        fmt::format_to(std::back_inserter(out_), "<function: {}>", d->function->name());
        return;
      case MacroType:
        fmt::format_to(std::back_inserter(out_), "<macro: {}>", d->macro->name());
        return;
      case PrimitiveType:
        fmt::format_to(std::back_inserter(out_), "<prim: {}>", d->primitive->name());
        return;
      case ExtObjectType:
        PrintExtObject(d);
        return;
      case EnvironmentType:
        fmt::format_to(std::back_inserter(out_), "<environment: {}>", d->environment->Name());
        return;
      case PortType:
        fmt::format_to(std::back_inserter(out_), "<port: {}>", d->port->Name());
        return;
      // A cell of a type not listed above adds nothing to the text.
      default:
        return;
    }
  }

  std::string Take() { return std::move(out_); }

 private:
  // Two cells can hold the same FrameMap, so a frame is known by its map. Comparing the cells
  // would miss a loop that returns through a different cell.
  const void* IdentityOf(const Data* d) { return d->type == FrameType ? static_cast<const void*>(d->frame) : d; }

  void PrintContainer(const Data* d) {
    // Frames and pairs skip the nil test because they have their own empty forms: a frame without
    // slots prints "{}", and a pair of two absent halves prints "(() . ())".
    if (d->type != FrameType && d->type != AlistCellType && NilP(d)) {
      out_ += "()";
      return;
    }
    const void* identity = IdentityOf(d);
    // The path holds only the containers that enclose this one, since each is popped when done. A
    // list that appears twice side by side therefore prints in full both times; only a reference
    // back to an enclosing container is cut.
    if (static_cast<int>(path_.size()) >= kMaxNestingDepth ||
        std::find(path_.begin(), path_.end(), identity) != path_.end()) {
      out_ += "...";
      return;
    }
    path_.push_back(identity);
    switch (d->type) {
      case ListType: PrintList(d); break;
      case AlistType: PrintAlist(d); break;
      case AlistCellType:
        out_ += '(';
        Print(Car(d));
        out_ += " . ";
        Print(Cdr(d));
        out_ += ')';
        break;
      default: PrintFrame(d->frame); break;
    }
    path_.pop_back();
  }

  void PrintList(const Data* d) {
    // The measured cell count bounds the walk below, so a spine that loops is gone round once.
    SpineShape shape = MeasureSpine(d);
    // The elements: the cars of the list cells, up to the first cell that is
    // nil or not a List cell (or once round a cycle).
    std::vector<const Data*> elements;
    const Data* cell = d;
    for (std::int64_t i = 0; i < shape.cells && IsListCell(cell); ++i) {
      elements.push_back(Car(cell));
      cell = Cdr(cell);
    }
    // The walk can stop early at a cell that is not a List cell, even when the measured spine
    // loops further on. That cell is then printed as a dotted tail, and " ..." is kept for a walk
    // that ended on a list cell.
    bool cyclic = shape.cyclic && IsListCell(cell);
    if (!cyclic && NilP(cell)) {
      const Data* head = Car(d);
      // The quote shorthand needs a proper list; a dotted or looping one is printed in full. Only
      // the second element is shown: (quote x) gives 'x, (quote a b) gives 'a, and a lone (quote)
      // gives '().
      if (head != nullptr && head->type == SymbolType && TextOf(head) == "quote") {
        if (elements.size() == 1) {
          out_ += "'()";
        } else {
          out_ += '\'';
          Print(elements[1]);
        }
        return;
      }
    }
    out_ += '(';
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) out_ += ' ';
      Print(elements[i]);
    }
    if (cyclic) {
      out_ += " ...)";
    } else if (NilP(cell)) {
      out_ += ')';
    } else {
      out_ += " . ";
      // The tail goes through Print, so a container there brings its own brackets: 1 followed by
      // an alist gives (1 . ((a . 1) (b . 2))).
      Print(cell);
      out_ += ')';
    }
  }

  void PrintAlist(const Data* d) {
    SpineShape shape = MeasureSpine(d);
    out_ += '(';
    const Data* cell = d;
    for (std::int64_t i = 0; i < shape.cells; ++i) {
      if (i > 0) out_ += ' ';
      Print(Car(cell));
      cell = Cdr(cell);
    }
    if (shape.cyclic) {
      out_ += " ...";
    } else if (!NilP(cell)) {
      // An atom in the tail is visited as a cell with an absent car.
      if (shape.cells > 0) out_ += ' ';
      out_ += "()";
    }
    out_ += ')';
  }

  void PrintFrame(const FrameMap* frame) {
    if (frame == nullptr) {
      out_ += "{}";
      return;
    }
    auto slots = frame->Slots();
    // Sorting by name makes the text independent of the order in which Slots returns the slots.
    std::sort(slots.begin(), slots.end(),
              [](const auto& a, const auto& b) { return TextOf(a.first) < TextOf(b.first); });
    out_ += '{';
    bool first = true;
    for (const auto& [symbol, value] : slots) {
      if (!first) out_ += ' ';
      first = false;
      out_ += TextOf(symbol);
      out_ += ' ';
      Print(value);
    }
    out_ += '}';
  }

  void PrintExtObject(const Data* d) {
    // Bytearrays are ext objects too, so they are tried first; what remains can show only its type
    // and address.
    if (ByteArray* array = ByteArrayOf(d)) {
      out_ += '[';
      for (std::size_t i = 0; i < array->bytes.size(); ++i) {
        if (i > 0) out_ += ' ';
        fmt::format_to(std::back_inserter(out_), "{}", array->bytes[i]);
      }
      out_ += ']';
      return;
    }
    fmt::format_to(std::back_inserter(out_), "<opaque Ext object of type {} : 0x{:x}>", ExtTypeOf(d),
                   reinterpret_cast<std::uintptr_t>(ExtObjectOf(d)));
  }

  std::string out_;
  // Identities of the open containers, outermost first. Every push in PrintContainer must be
  // matched by a pop, or later siblings would be taken for loops.
  std::vector<const void*> path_;
};

}  // namespace

std::string String(const Data* d) {
  Printer printer;
  printer.Print(d);
  return printer.Take();
}

std::string PrintString(const Data* d) {
  // Only a string at the top loses its quotes; strings inside a list or frame are printed by
  // String and keep them.
  if (d != nullptr && d->type == StringType) return std::string(TextOf(d));
  return String(d);
}

// Only the double quote gains a backslash. Backslashes and newlines already in the text are copied
// as they are.
std::string escapeQuotes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  // Valid UTF-8 sequences pass through; every byte that is not part of one
  // becomes U+FFFD.
  std::size_t i = 0;
  // The bounds test makes a sequence cut off by the end of the text count as invalid, with no read
  // past the end.
  auto continuation = [&](std::size_t at) {
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Zero marks a byte that starts no valid sequence. Lone continuation bytes, C0, C1 and F5
    // upwards match no branch and keep it.
    std::size_t length = 0;
    if (c < 0x80) {
      length = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = continuation(i + 1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (continuation(i + 1) && continuation(i + 2)) {
        unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
        // E0 followed by less than A0 encodes a value that fits in two bytes; ED followed by A0 or
        // more lands in the surrogates D800 to DFFF.
        bool overlong = c == 0xE0 && c1 < 0xA0;
        bool surrogate = c == 0xED && c1 >= 0xA0;
        length = (overlong || surrogate) ? 0 : 3;
      }
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (continuation(i + 1) && continuation(i + 2) && continuation(i + 3)) {
        unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
        // F0 followed by less than 90 encodes a value that fits in three bytes; F4 followed by 90
        // or more exceeds 10FFFF, the last code point.
        bool overlong = c == 0xF0 && c1 < 0x90;
        bool too_big = c == 0xF4 && c1 >= 0x90;
        length = (overlong || too_big) ? 0 : 4;
      }
    }
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Just one byte is skipped, so the bytes after it are judged afresh: in FF 62 the 62
      // survives as "b".
      ++i;
      continue;
    }
    if (c == '"') out += '\\';
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

void printDashes(long count) {
  for (long i = 0; i < count; ++i) std::fputc('-', stdout);
}

// No terminating zero is written, so callers must use the returned length. The sign is handled
// apart from the digits, which lets negative zero come out as "-0".
std::size_t FloatBaseText(float value, char* out) {
  auto put = [&out](std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return text.size();
  };
  if (std::isnan(value)) return put("NaN");
  if (std::isinf(value)) return put(value > 0 ? "+Inf" : "-Inf");
  // The shortest digits that read back as the same float, and the decimal
  // exponent, taken from the scientific form "d.ddde±xx".
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  std::size_t e = sci.find('e');
  char digits[32];
  std::size_t n = 0;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits[n++] = c;
  }
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  while (n > 1 && digits[n - 1] == '0') --n;
  if (n == 1 && digits[0] == '0') exponent = 0;
  char* p = out;
  if (std::signbit(value)) *p++ = '-';
  // Exponents from -4 to 5 are written plainly, others in scientific form: 123456 has exponent 5
  // and stays plain, while 1000000 has 6 and becomes "1e+06".
  if (exponent < -4 || exponent >= 6) {
    *p++ = digits[0];
    if (n > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, n - 1);
      p += n - 1;
    }
    *p++ = 'e';
    *p++ = exponent < 0 ? '-' : '+';
    int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) *p++ = '0';
    p = std::to_chars(p, p + 4, magnitude).ptr;
  } else if (exponent >= 0) {
    // The number of digits before the point; zeros fill in where the digits run out. For 100 the
    // digits are "1" and the exponent 2, so three places give "100".
    auto point = static_cast<std::size_t>(exponent) + 1;
    for (std::size_t i = 0; i < point; ++i) *p++ = i < n ? digits[i] : '0';
    if (n > point) {
      *p++ = '.';
      std::memcpy(p, digits + point, n - point);
      p += n - point;
    }
  } else {
    *p++ = '0';
    *p++ = '.';
    // For 0.0005 the digits are "5" and the exponent -4, so three zeros follow the point.
    for (int i = 0; i < -exponent - 1; ++i) *p++ = '0';
    std::memcpy(p, digits, n);
    p += n;
  }
  return static_cast<std::size_t>(p - out);
}

std::string FloatText(float value) {
  char text[kFloatBaseTextSize];
  std::string base(text, FloatBaseText(value, text));
  if (base.find('.') == std::string::npos) base += ".0";
  return base;
}

}  // namespace ostrum
