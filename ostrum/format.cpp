/*
 * Builds the text of one call in a single scan from left to right. Run copies literal stretches
 * and hands what follows each "~" to Directive, which returns the index where the scan resumes.
 * Both work on the same argument cursor and output string, so arguments are used strictly in
 * control-string order. The first error ends the scan, and the partial text is dropped with the
 * Formatter.
 */
#include "ostrum/format.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "ostrum/lists.h"
#include "ostrum/printer.h"

namespace ostrum {
namespace {

constexpr std::string_view kCountMismatch =
    "number of replacements in the control string and number of arguments must be equal";

base::Error Unsupported(std::size_t position) {
  return base::Error::Format("format encountered an unsupported substitution at index {}", position);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsFormatWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The state of one call: the arguments still to use and the text so far.
class Formatter {
 public:
  Formatter(std::string_view control, Data* args) : control_(control), arguments_(ToArray(args)) {
    out_.reserve(control.size() + 16 * arguments_.size());
  }

  base::Result<std::string> Run() {
    const std::size_t n = control_.size();
    std::size_t i = 0;
    while (i < n) {
      std::size_t tilde = control_.find('~', i);
      if (tilde == std::string_view::npos) tilde = n;
      out_.append(control_.substr(i, tilde - i));
      if (tilde == n) break;
      base::Result<std::size_t> next = Directive(tilde + 1);
      if (!next.ok()) return next.error;
      i = next.value;
    }
    // Too few arguments are noticed by the directive that runs out; left-over ones can be noticed
    // only here, after the whole scan.
    if (next_ < arguments_.size()) return base::Error(std::string(kCountMismatch));
    return std::move(out_);
  }

 private:
  std::size_t Remaining() const { return arguments_.size() - next_; }

  // One directive whose text starts at `i` (just after the "~"); the
  // position after it.
  base::Result<std::size_t> Directive(std::size_t i) {
    const std::size_t n = control_.size();
    std::int64_t count = 0;
    if (i < n && IsDigit(control_[i])) {
      std::size_t start = i;
      std::uint64_t value = 0;
      bool overflow = false;
      for (; i < n && IsDigit(control_[i]); ++i) {
        std::uint64_t digit = static_cast<std::uint64_t>(control_[i] - '0');
        // Tested before multiplying, so value * 10 + digit cannot pass the signed maximum: after
        // 922337203685477580 a 7 is accepted and an 8 is not. The loop runs on after an overflow
        // so that the error can show the digits and not just the first few.
        if (value > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - digit) / 10) {
          overflow = true;
        } else {
          value = value * 10 + digit;
        }
      }
      if (overflow) {
        std::string_view digits = control_.substr(start, i - start);
        std::string shown(digits.substr(0, 40));
        if (digits.size() > 40) shown += "...";
        return base::Error::Format("format parameter at index {}: parsing \"{}\": value out of range", start,
                                   shown);
      }
      count = static_cast<std::int64_t>(value);
    } else if (i < n && control_[i] == '#') {
      // Counted before the directive takes its own argument: "~#A" with two arguments left has
      // width 2.
      count = static_cast<std::int64_t>(Remaining());
      ++i;
    } else if (i < n && (control_[i] == 'V' || control_[i] == 'v')) {
      if (next_ >= arguments_.size() || TagOf(arguments_[next_]) != IntegerType) {
        return base::Error::Format("format encountered a size argument mismatch at index {}", i);
      }
      // Uses up an argument, so an "A" after it prints the next one. Negative values are accepted
      // here.
      count = arguments_[next_++]->integer;
      ++i;
    }
    bool at = false;
    if (i < n && control_[i] == '@') {
      at = true;
      ++i;
    }
    // The control string ended inside a directive; the index reported is its length.
    if (i >= n) return Unsupported(n);

    switch (control_[i]) {
      case 'A':
      case 'a':
      case 'S':
      case 's': {
        if (next_ >= arguments_.size()) return base::Error(std::string(kCountMismatch));
        if (base::Error error = CheckCount(count, i); error.failed()) return error;
        Data* value = arguments_[next_++];
        bool display = control_[i] == 'A' || control_[i] == 'a';
        std::string text = display ? PrintString(value) : String(value);
        // A count of zero or less means no padding. The width is compared with the size in bytes,
        // and longer text is not cut.
        std::size_t width = count > 0 ? static_cast<std::size_t>(count) : 0;
        std::size_t pad = text.size() < width ? width - text.size() : 0;
        if (base::Error error = Generate(pad); error.failed()) return error;
        if (at) out_.append(pad, ' ');
        out_ += text;
        if (!at) out_.append(pad, ' ');
        return i + 1;
      }
      case '%':
      case '~': {
        if (base::Error error = CheckCount(count, i); error.failed()) return error;
        // A missing count reads as 0, so "~%", "~0%" and a negative "V" each give one newline.
        std::size_t times = count < 1 ? 1 : static_cast<std::size_t>(count);
        if (base::Error error = Generate(times); error.failed()) return error;
        out_.append(times, control_[i] == '%' ? '\n' : '~');
        return i + 1;
      }
      // The count is parsed but has no effect here. Further newlines count as white space and are
      // skipped too.
      case '\n': {
        ++i;
        while (i < n && IsFormatWhiteSpace(control_[i])) ++i;
        if (at) out_ += '\n';
        return i;
      }
      default:
        return Unsupported(i);
    }
  }

  // Checks only the upper bound; callers handle negative counts before converting them to an
  // unsigned size.
  static base::Error CheckCount(std::int64_t count, std::size_t position) {
    if (count <= kMaxFormatCount) return {};
    return base::Error::Format("format encountered a count of {} at index {}; counts may be at most {}", count,
                               position, kMaxFormatCount);
  }

  // Adds to a total for the whole call, before the bytes are appended, so a refused request
  // allocates nothing. Literal text and printed arguments are not counted.
  base::Error Generate(std::size_t bytes) {
    generated_ += static_cast<std::int64_t>(bytes);
    if (generated_ <= kMaxFormatGeneratedBytes) return {};
    return base::Error::Format("format would produce more than {} bytes of padding, newlines and tildes",
                               kMaxFormatGeneratedBytes);
  }

  std::string_view control_;
  CellVector arguments_;
  std::size_t next_ = 0;
  std::string out_;
  std::int64_t generated_ = 0;
};

}  // namespace

base::Result<std::string> FormatText(std::string_view control, Data* args) {
  return Formatter(control, args).Run();
}

}  // namespace ostrum
