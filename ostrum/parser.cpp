/*
 * Turns tokens into cells by recursive descent with one token of lookahead. Expression chooses by
 * token kind and recurses through ConsCell, Bytearray and Frame, which gather their elements on
 * one shared stack and build the result at the closing token. Bytearray literals with non-integer
 * elements and all frame literals come out as calls to be evaluated later. Parse and ParseAll make
 * their own tokenizer, while ParseObjectFromFileInEnv continues with the file's tokenizer under a
 * lock. Callers test the error before the end-of-input flag, since an unfinished list sets both.
 */
#include "ostrum/parser.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "ostrum/interpreter.h"
#include "ostrum/printer.h"
#include "ostrum/symbols.h"

namespace ostrum {
namespace {

ParseOutcome Failure(std::string_view message) { return {nullptr, false, base::Error(std::string(message))}; }
ParseOutcome Failure(base::Error error) { return {nullptr, false, std::move(error)}; }
ParseOutcome Value(Data* value) { return {value, false, {}}; }

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

base::Error OutOfRange(std::string_view what, std::string_view text) {
  return base::Error::Format("{} conversion of \"{}\": value out of range", what, text);
}

// Digits in base 2 or 16 into a non-negative signed 64-bit value.
base::Result<Data*> MakeUnsignedInteger(std::string_view digits, int base) {
  if (digits.empty()) return base::Error("EOF");
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t value = 0;
  for (char c : digits) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      // Larger than either base, so the test below rejects the character, just as it rejects a 2
      // in base 2.
      digit = 99;
    }
    if (digit >= static_cast<unsigned>(base)) {
      return base::Error::Format("integer conversion of \"{}\": invalid syntax", digits);
    }
    // Tests before multiplying, so the product cannot wrap. In base 16, 7 followed by fifteen f's
    // is the largest value that passes; 8 followed by fifteen zeros fails at its last digit, so a
    // bit pattern with the top bit set does not become a negative number.
    if (value > (kMax - digit) / static_cast<unsigned>(base)) return OutOfRange("integer", digits);
    value = value * static_cast<unsigned>(base) + digit;
  }
  return MakeIntegerCell(static_cast<std::int64_t>(value));
}

Data* Symbol(std::string_view name) { return Intern(name); }

// Null selects the standard error output in ReaderWarning. Atomic, because a sink may be set while
// another task is reading.
std::atomic<ReaderWarningSink> warning_sink{nullptr};

}  // namespace

// ---- Conversions -------------------------------------------------------------

base::Result<Data*> makeInteger(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  if (i >= text.size() || !IsAsciiDigit(text[i])) return base::Error("expected integer");
  // Only the leading run of digits counts: "12abc" gives 12, while a lone minus has already
  // failed.
  std::size_t end = i;
  while (end < text.size() && IsAsciiDigit(text[end])) ++end;
  // Accumulate the magnitude; the negative side reaches one further.
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  std::uint64_t magnitude = 0;
  for (std::size_t k = i; k < end; ++k) {
    auto digit = static_cast<std::uint64_t>(text[k] - '0');
    // With a minus, 9223372036854775808 passes: before the last digit the magnitude is
    // 922337203685477580, and (limit - 8) / 10 is exactly that. Without the minus the limit is one
    // lower, the quotient drops to 922337203685477579, and the same digits are out of range.
    if (magnitude > (limit - digit) / 10) return OutOfRange("integer", text.substr(0, end));
    magnitude = magnitude * 10 + digit;
  }
  // Negated while still unsigned. For the lowest value the magnitude is 2^63, which does not fit a
  // signed 64-bit integer, so converting first and negating afterwards would overflow.
  std::int64_t value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return MakeIntegerCell(value);
}

base::Result<Data*> makeHexInteger(std::string_view text) { return MakeUnsignedInteger(text, 16); }

base::Result<Data*> makeBinaryInteger(std::string_view text) { return MakeUnsignedInteger(text, 2); }

base::Result<Data*> makeFloat(std::string_view text) {
  // The part that reads as a number: an optional minus, ASCII digits, one
  // full stop, ASCII digits. What follows it is ignored.
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  if (i >= text.size() || !IsAsciiDigit(text[i])) {
    return base::Error::Format("float conversion of \"{}\": invalid syntax", text);
  }
  // from_chars reports too large and too small with the same code; whether the whole part has a
  // digit other than 0 tells the two apart below.
  bool nonzero_whole = false;
  while (i < text.size() && IsAsciiDigit(text[i])) nonzero_whole |= text[i++] != '0';
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsAsciiDigit(text[i])) ++i;
  }
  // An exponent is left out, so "1.5e3" reads as 1.5. "5." is accepted, but ".5" has already
  // failed for want of a leading digit.
  std::string_view number = text.substr(0, i);
  // Read straight into single precision: going through a double would
  // round twice.
  float value = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Without an exponent only a whole part can overflow; a fraction too
    // small for single precision is zero.
    if (nonzero_whole) return OutOfRange("float", number);
    // Keeps the sign: a minus, "0." and a 1 after sixty zeros gives -0.0 rather than an error.
    value = number.front() == '-' ? -0.0f : 0.0f;
  } else if (ec != std::errc()) {
    return base::Error::Format("float conversion of \"{}\": invalid syntax", text);
  }
  return MakeFloatCell(value);
}

Data* makeSymbol(std::string_view text) { return Intern(text); }

// Also true for an empty span. An absent cell makes it false, so listToBytearray is not reached
// with one from Bytearray.
bool allIntegers(std::span<Data* const> cells) {
  for (Data* cell : cells) {
    if (cell == nullptr || cell->type != IntegerType) return false;
  }
  return true;
}

// The cast keeps the low eight bits, so 300 would become 44. Bytearray rejects values outside 0 to
// 255 before it calls this; other callers must do their own range check.
Data* listToBytearray(std::span<Data* const> cells) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(cells.size());
  for (Data* cell : cells) bytes.push_back(static_cast<std::uint8_t>(IntegerOf(cell)));
  return MakeByteArrayCell(bytes);
}

std::string NestingTooDeepError() {
  return fmt::format("Expression nested too deeply: lists, literals and quotes may nest at most {} levels",
                     kMaxReadDepth);
}

// ---- Parse functions -----------------------------------------------------------

namespace {

// One read: the tokenizer, and one stack of elements shared by every list
// being read, so that nested lists cost no vector of their own. It lives on
// the caller's stack, where the collector sees the stack's buffer.
class Reading {
 public:
  explicit Reading(Tokenizer* tokenizer) : t_(tokenizer) {}

  ParseOutcome Expression(int depth);
  ParseOutcome ConsCell(int depth);
  ParseOutcome Bytearray(int depth);
  ParseOutcome Frame(int depth);

 private:
  // The span points into the stack's buffer. Use it before the next push, which may move that
  // buffer.
  std::span<Data* const> Since(std::size_t mark) const {
    return std::span<Data* const>(stack_.data() + mark, stack_.size() - mark);
  }
  // Drops the elements pushed since the mark (also on failure).
  struct Unwind {
    CellVector& stack;
    std::size_t mark;
    ~Unwind() { stack.resize(mark); }
  };

  // Borrowed: the tokenizer must outlive the reading and keeps its position when the reading is
  // gone.
  Tokenizer* t_;
  CellVector stack_;
};

// Each opening token and quotation shortcut reads its contents one level deeper. The loop is there
// for comments, which are skipped without recursion and so cost neither stack nor depth.
ParseOutcome Reading::Expression(int depth) {
  for (;;) {
    const Tokenizer::Token token = t_->NextToken();
    switch (token.kind) {
      case EofToken:
        // End of input is not an error at this level. The caller decides: a list, bytearray or
        // frame turns it into its own message, and a top-level read takes it as the normal end.
        return {nullptr, true, {}};
      case CommentToken:
        t_->ConsumeToken();
        continue;
      case DecimalIntegerToken:
      case HexIntegerToken:
      case BinaryIntegerToken:
      case FloatToken: {
        base::Result<Data*> number = token.kind == DecimalIntegerToken ? makeInteger(token.lit)
                                     : token.kind == HexIntegerToken   ? makeHexInteger(token.lit)
                                     : token.kind == BinaryIntegerToken ? makeBinaryInteger(token.lit)
                                                                         : makeFloat(token.lit);
        // Consumed even when the conversion failed, so the next read of the same tokenizer starts
        // after the bad number.
        t_->ConsumeToken();
        return {number.value, false, number.error};
      }
      case StringToken: {
        Data* string = MakeStringCell(token.lit);
        t_->ConsumeToken();
        return Value(string);
      }
      case SymbolToken: {
        Data* symbol = makeSymbol(token.lit);
        t_->ConsumeToken();
        return Value(symbol);
      }
      case TrueToken:
        t_->ConsumeToken();
        return Value(LispTrue);
      case FalseToken:
        t_->ConsumeToken();
        return Value(LispFalse);
      case LeftParenToken:
      case LeftBracketToken:
      case LeftBraceToken: {
        // Lists, literals and shortcuts share one limit: a quoted list such as '(1) uses two
        // levels, one for the quote and one for the list.
        if (depth >= kMaxReadDepth) return Failure(NestingTooDeepError());
        const TokenKind kind = token.kind;
        t_->ConsumeToken();
        if (kind == LeftParenToken) return ConsCell(depth + 1);
        if (kind == LeftBracketToken) return Bytearray(depth + 1);
        return Frame(depth + 1);
      }
      case QuoteToken:
      case BackquoteToken:
      case CommaToken:
      case CommaAtToken: {
        if (depth >= kMaxReadDepth) return Failure(NestingTooDeepError());
        const TokenKind kind = token.kind;
        t_->ConsumeToken();
        ParseOutcome inner = Expression(depth + 1);
        // Passes both the flag and the error on, so a quote with nothing after it looks to the
        // caller like the end of input.
        if (inner.eof || inner.error.failed()) return {nullptr, inner.eof, inner.error};
        std::string_view name = kind == QuoteToken       ? "quote"
                                : kind == BackquoteToken ? "quasiquote"
                                : kind == CommaToken     ? "unquote"
                                                         : "unquote-splicing";
        // 'x becomes the two-element list (quote x); the other shortcuts differ only in the name.
        return Value(InternalMakeList({Symbol(name), inner.value}));
      }
      case IllegalToken:
        // Left in the lookahead: a later read of the same file meets it again.
        return Failure(base::Error::Format("Illegal character: {}", token.lit));
      default: {
        // A closing delimiter or a dot where an expression belongs.
        Data* symbol = makeSymbol(token.lit);
        // Without this step ParseAll would meet the same stray token again and never finish.
        t_->ConsumeToken();
        return Value(symbol);
      }
    }
  }
}

ParseOutcome Reading::ConsCell(int depth) {
  // Everything above the mark belongs to this list. In (a (b c) d) the inner mark is 1: b and c go
  // to places 1 and 2, the stack shrinks back to 1, and the finished inner list is pushed there by
  // the outer one. The cut happens after the return value is built, so the span is still intact
  // then.
  Unwind unwind{stack_, stack_.size()};
  // NextToken only looks; the token stays current until ConsumeToken, which is why it can be asked
  // again in the next line.
  while (t_->NextToken().kind != RightParenToken) {
    if (t_->NextToken().kind == PeriodToken) {
      t_->ConsumeToken();
      ParseOutcome tail = Expression(depth);
      // Sets the flag as well as the error, unlike the other two literals. An enclosing construct
      // tests the flag first and reports its own message, so "[(1" complains about the bracket and
      // "([1" does too.
      if (tail.eof) return {nullptr, true, base::Error(std::string(kEofInListError))};
      if (tail.error.failed()) return Failure(tail.error);
      // Exactly one expression may follow the dot: (a . b) is a pair, (a . b c) fails here.
      if (t_->NextToken().kind != RightParenToken) return Failure(kExpectedCloseParenError);
      t_->ConsumeToken();
      // With nothing before the dot there is no cell to carry a tail, so ( . x) reads as plain x.
      if (stack_.size() == unwind.mark) return Value(tail.value);
      return Value(ArrayToListWithTail(Since(unwind.mark), tail.value));
    }
    ParseOutcome element = Expression(depth);
    if (element.eof) return {nullptr, true, base::Error(std::string(kEofInListError))};
    if (element.error.failed()) return Failure(element.error);
    stack_.push_back(element.value);
  }
  t_->ConsumeToken();
  return Value(ArrayToList(Since(unwind.mark)));
}

ParseOutcome Reading::Bytearray(int depth) {
  if (t_->NextToken().kind == RightBracketToken) {
    t_->ConsumeToken();
    return Value(MakeByteArrayCell({}));
  }
  Unwind unwind{stack_, stack_.size()};
  while (t_->NextToken().kind != RightBracketToken) {
    ParseOutcome element = Expression(depth);
    if (element.eof) return Failure(kEofInBytearrayError);
    if (element.error.failed()) return Failure(element.error);
    Data* value = element.value;
    if (value != nullptr && value->type == IntegerType) {
      // Checked here because listToBytearray would cut the value down to one byte without
      // complaint.
      if (value->integer < 0 || value->integer > 255) {
        return Failure(base::Error::Format("Numeric literals in a bytearray must be bytes. Encountered {}.",
                                           String(value)));
      }
    } else if (value != nullptr && value->type != SymbolType && !IsConsType(value)) {
      return Failure(base::Error::Format(
          "Bytearray elements must be numbers, symbols, or lists (function calls). Encountered {}.", String(value)));
    }
    // Symbols, lists and absent values get this far too; they only rule out building the bytes at
    // read time.
    stack_.push_back(value);
  }
  t_->ConsumeToken();
  // [1 2 3] becomes a bytearray cell at once. [1 x] becomes a call of list-to-bytearray with the
  // quoted list (1 x), which leaves the conversion to evaluation.
  if (allIntegers(Since(unwind.mark))) return Value(listToBytearray(Since(unwind.mark)));
  return Value(InternalMakeList({Symbol("list-to-bytearray"), QuoteIt(ArrayToList(Since(unwind.mark)))}));
}

ParseOutcome Reading::Frame(int depth) {
  Unwind unwind{stack_, stack_.size()};
  // Pushed after the mark, so it becomes the head of the resulting list: {a: 1} reads as
  // (make-frame a: 1), and {} as (make-frame). The frame itself exists only once that call is
  // evaluated.
  stack_.push_back(Symbol("make-frame"));
  while (t_->NextToken().kind != RightBraceToken) {
    ParseOutcome element = Expression(depth);
    if (element.eof) return Failure(kEofInFrameError);
    if (element.error.failed()) return Failure(element.error);
    stack_.push_back(element.value);
  }
  t_->ConsumeToken();
  return Value(ArrayToList(Since(unwind.mark)));
}

}  // namespace

// A fresh Reading for each call is enough, since the position lives in the tokenizer. The three
// below expect the opening token to be consumed already.
ParseOutcome parseExpression(Tokenizer* tokenizer, int depth) { return Reading(tokenizer).Expression(depth); }
ParseOutcome parseConsCell(Tokenizer* tokenizer, int depth) { return Reading(tokenizer).ConsCell(depth); }
ParseOutcome parseBytearray(Tokenizer* tokenizer, int depth) { return Reading(tokenizer).Bytearray(depth); }
ParseOutcome parseFrame(Tokenizer* tokenizer, int depth) { return Reading(tokenizer).Frame(depth); }

// ---- Source entry points ---------------------------------------------------------

base::Result<Data*> Parse(std::string_view text) {
  Tokenizer tokenizer(text);
  ParseOutcome outcome = parseExpression(&tokenizer);
  if (outcome.error.failed()) return {nullptr, outcome.error};
  // The end of input needs no test, as its value is already null.
  return outcome.value;
}

base::Result<CellVector> ParseAll(std::string_view text) {
  Tokenizer tokenizer(text);
  // One reading for the whole text, so the element stack's buffer is reused from one top-level
  // expression to the next.
  Reading reading(&tokenizer);
  base::Result<CellVector> result;
  for (;;) {
    ParseOutcome outcome = reading.Expression(0);
    // Must come before the test for the end: an unfinished "(a" sets both, and would otherwise
    // pass as a normal end with its expression missing.
    if (outcome.error.failed()) {
      result.error = outcome.error;
      return result;
    }
    if (outcome.eof) return result;
    result.value.push_back(outcome.value);
  }
}

base::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::Format("open {}: {}", path, std::strerror(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data came; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int error = errno;
      ::close(fd);
      return base::Error::Format("read {}: {}", path, std::strerror(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

base::Result<Data*> ParseObjectFromFileInEnv(InputFile* file, SymbolTableFrame* /*env*/) {
  if (file == nullptr) return base::Error("no open file to read from");
  // Held through the whole parse, since another task could otherwise replace or advance the shared
  // tokenizer midway. The warning sink below also runs under this lock.
  std::lock_guard lock(FileTokenizerLock());
  Tokenizer* tokenizer = NewTokenizerFromFile(file);
  const bool cut_before = tokenizer->sawUnterminatedString();
  ParseOutcome outcome = parseExpression(tokenizer);
  // Warns only when the flag changes during this call, so further reads with the flag already set
  // stay quiet.
  if (!cut_before && tokenizer->sawUnterminatedString()) {
    ReaderWarning(UnterminatedStringWarning(file->DisplayName()));
  }
  if (outcome.error.failed()) return {nullptr, outcome.error};
  // Lets a caller that reads in a loop tell the end from an expression whose value is null; Parse
  // makes no such difference.
  if (outcome.eof) return EofObject;
  return outcome.value;
}

// ---- Warnings ------------------------------------------------------------------

void SetReaderWarningSink(ReaderWarningSink sink) { warning_sink.store(sink); }

void ReaderWarning(std::string_view message) {
  // Loaded once into a local, so a sink reset to null by another task between the test and the
  // call does no harm.
  if (ReaderWarningSink sink = warning_sink.load()) {
    sink(message);
    return;
  }
  fmt::print(stderr, "warning: {}\n", message);
}

std::string UnterminatedStringWarning(std::string_view file_name) {
  return fmt::format("{}: a string is not closed before the end of the file; reading stopped at its opening quote",
                     file_name);
}

std::string StoppedAtNilWarning(std::string_view file_name) {
  return fmt::format("{}: reading stopped at a top-level (); the rest of the file was not evaluated", file_name);
}

}  // namespace ostrum
