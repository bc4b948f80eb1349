/*
 * Turns characters into tokens one at a time and keeps a tokenizer for each file being read.
 * CharacterReader decodes code points, Advance slides a two-character window over them, and
 * readNextToken picks a scanning routine from that window, leaving the result in LookaheadToken
 * and LookaheadLit. Each routine stops on the first character it does not own, which starts the
 * next token. At the end, a table keyed by file address lets reads resume where they stopped; it
 * and its most-recent pair are shared by all threads and touched only under FileTokenizerLock().
 */
#include "ostrum/tokenizer.h"

#include <utf8proc.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>


namespace ostrum {
namespace {

// Bits rather than plain values, because a character can be in two classes: '7' is kSymbolClass |
// kNumberClass, which is 6, so it may start a number and also continue a symbol such as a7.
enum : std::uint8_t {
  kSpaceClass = 1,
  kSymbolClass = 2,
  kNumberClass = 4,
};

// ASCII is nearly all of every source, so its classes come from a table;
// the rest of Unicode is asked of the character database.
constexpr std::array<std::uint8_t, 128> MakeAsciiClasses() {
  std::array<std::uint8_t, 128> classes{};
  for (int c = '\t'; c <= '\r'; ++c) classes[c] = kSpaceClass;
  classes[' '] = kSpaceClass;
  for (int c = 0x21; c <= 0x7E; ++c) classes[c] = kSymbolClass;
  // Must come after the loop above, which marked these as symbol characters. With class 0 they end
  // a symbol without a space: foo(bar gives foo, then the parenthesis.
  for (char c : std::string_view("();\"'`|[]{}#,")) classes[static_cast<unsigned char>(c)] = 0;
  for (int c = '0'; c <= '9'; ++c) classes[c] |= kNumberClass;
  return classes;
}
constexpr std::array<std::uint8_t, 128> kAsciiClasses = MakeAsciiClasses();

std::uint8_t ClassOf(std::int32_t c) {
  // The end-of-input code -1 has no class, so scanning loops stop on it, and it never becomes a
  // table index.
  if (c < 0) return 0;
  if (c < 0x80) return kAsciiClasses[static_cast<std::size_t>(c)];
  if (c == 0x85) return kSpaceClass;  // NEXT LINE is white space but a control character
  if (c > 0x10FFFF) return 0;
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return kSpaceClass;
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      // Digits outside ASCII and number-like signs such as U+00BD count here, so a token of number
      // kind may hold characters that are not 0 to 9.
      return kSymbolClass | kNumberClass;
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return kSymbolClass;
    default:  // controls, format characters, surrogates, private use, unassigned
      return 0;
  }
}

}  // namespace

bool IsWhiteSpace(std::int32_t c) { return (ClassOf(c) & kSpaceClass) != 0; }
bool IsNumberChar(std::int32_t c) { return (ClassOf(c) & kNumberClass) != 0; }
bool isSymbolChar(std::int32_t c) { return (ClassOf(c) & kSymbolClass) != 0; }
bool isHexChar(std::int32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isBinaryChar(std::int32_t c) { return c == '0' || c == '1'; }

void AppendUtf8(std::string& out, std::int32_t c) {
  if (c >= 0 && c < 0x80) {
    out.push_back(static_cast<char>(c));
    return;
  }
  // After this, c is a scalar value, which encodes in at most four bytes and so fits the array
  // below. The end code -1, for one, is written as EF BF BD.
  if (c < 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  utf8proc_uint8_t bytes[4];
  utf8proc_ssize_t n = utf8proc_encode_char(c, bytes);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
}

// ---- Character reader ------------------------------------------------------

CharacterReader::CharacterReader(std::string_view text)
    : pos_(text.data()), end_(text.data() + text.size()), last_(pos_) {}

CharacterReader::CharacterReader(InputFile* file)
    : file_(file), file_ended_(false), buffer_(new char[kReadAheadSize]) {
  // An empty window makes the first Read call Fill, so constructing the reader does not touch the
  // file.
  pos_ = end_ = last_ = buffer_.get();
}

// Read calls this with fewer than four bytes left. It moves those bytes, which makes last_ stale
// until Read sets it again, so Unread is valid only after a completed Read.
bool CharacterReader::Fill() {
  if (file_ == nullptr) {
    file_ended_ = true;
    return true;
  }
  // Keep the unread bytes (at most a partial character) at the front.
  std::size_t left = static_cast<std::size_t>(end_ - pos_);
  std::memmove(buffer_.get(), pos_, left);
  pos_ = buffer_.get();
  end_ = pos_ + left;
  // Four bytes is the longest UTF-8 sequence, so no character is decoded while half of it is still
  // in the file. It loops because ReadSome may return less than asked: a file giving one byte a
  // time needs four calls.
  while (end_ - pos_ < 4) {
    base::Result<std::size_t> got =
        file_->ReadSome(buffer_.get() + (end_ - pos_), kReadAheadSize - static_cast<std::size_t>(end_ - pos_));
    // file_ended_ stays false, so a later Read with fewer than four bytes left asks the file
    // again.
    if (!got.ok()) return end_ != pos_;  // hand out what is there; fail when nothing is
    if (got.value == 0) {
      file_ended_ = true;
      break;
    }
    end_ += got.value;
  }
  return true;
}

// Called with at least one byte at pos_, and that byte is 0x80 or above. For FF 41 the decoder
// rejects FF, which gives U+FFFD, and the next Read returns 'A'.
CharacterReader::Char CharacterReader::ReadMultibyte() {
  utf8proc_int32_t code = 0;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(pos_), end_ - pos_, &code);
  if (n <= 0) {
    // One replacement character per byte that starts no valid sequence.
    ++pos_;
    return {0xFFFD, Status::Ok};
  }
  pos_ += n;
  return {code, Status::Ok};
}

// ---- Tokenizer -------------------------------------------------------------

Tokenizer::Tokenizer(std::unique_ptr<CharacterReader> source)
    : owned_source_(std::move(source)), Source(owned_source_.get()) {
  Advance();
  ConsumeToken();
}

// Source points into this very object, so a tokenizer must not be copied or moved. The first
// Advance fills the character window that ConsumeToken then reads.
Tokenizer::Tokenizer(std::string_view text) : inline_source_(text), Source(&inline_source_) {
  Advance();
  ConsumeToken();
}

// Reads two characters and pushes the second back, so each call moves on by one. Over "ab" the
// window is a b, then b and the end with AlmostEof set; the third call sets Eof. A failed read is
// not the end: it gives code 0 and sets read_failed_, which the string and comment loops test.
void Tokenizer::Advance() {
  CharacterReader::Char current = Source->Read();
  read_failed_ = current.status == CharacterReader::Status::Failed;
  CurrentCh = current.code;
  if (current.status == CharacterReader::Status::End || current.code == CharacterReader::kEnd) {
    CurrentCh = CharacterReader::kEnd;
    Eof = true;
    NextCh = 0;
    return;
  }
  CharacterReader::Char next = Source->Read();
  NextCh = next.code;
  if (next.status == CharacterReader::Status::End || next.code == CharacterReader::kEnd) {
    NextCh = CharacterReader::kEnd;
    AlmostEof = true;
    // No push-back is needed: reaching the end consumes nothing, and the next Read reports it
    // again.
    return;
  }
  Source->Unread();
}

// Comments are scanned like other tokens and dropped here, so callers of NextToken never see a
// CommentToken.
void Tokenizer::ConsumeToken() {
  do {
    readNextToken();
  } while (LookaheadToken == CommentToken);
}

void Tokenizer::collect(std::int32_t c) {
  if (c >= 0 && c < 0x80) {
    LookaheadLit.push_back(static_cast<char>(c));
  } else {
    AppendUtf8(LookaheadLit, c);
  }
}

void Tokenizer::readNextToken() {
  LookaheadLit.clear();
  // Eof is never cleared, so every later call yields EofToken with empty text.
  if (Eof) {
    LookaheadToken = EofToken;
    return;
  }
  while (IsWhiteSpace(CurrentCh)) {
    Advance();
    if (Eof) {
      LookaheadToken = EofToken;
      return;
    }
  }
  const std::int32_t c = CurrentCh;
  // Has to precede the number test, which would split 0x1F into the number 0 and the symbol x1F.
  // The prefix is skipped, so the text is just 1F.
  if (c == '0' && NextCh == 'x') {
    Advance();
    Advance();
    LookaheadToken = readHexNumber();
    return;
  }
  // A minus sign starts a number only when a digit follows: -5 is a number, while - and -a are
  // symbols.
  if (IsNumberChar(c) || (c == '-' && IsNumberChar(NextCh))) {
    LookaheadToken = readNumber();
    return;
  }
  // Takes `advances` characters (the number sign of #t and #f is taken
  // already) and yields a token with a fixed text.
  auto punctuation = [this](TokenKind kind, std::string_view text, int advances = -1) {
    for (int i = 0; i < (advances < 0 ? static_cast<int>(text.size()) : advances); ++i) Advance();
    LookaheadLit.assign(text);
    LookaheadToken = kind;
  };
  switch (c) {
    case '"':
      LookaheadToken = readString();
      return;
    case '\'': return punctuation(QuoteToken, "'");
    case '`': return punctuation(BackquoteToken, "`");
    case ',':
      if (NextCh == '@') return punctuation(CommaAtToken, ",@");
      return punctuation(CommaToken, ",");
    case '(': return punctuation(LeftParenToken, "(");
    case ')': return punctuation(RightParenToken, ")");
    case '[': return punctuation(LeftBracketToken, "[");
    case ']': return punctuation(RightBracketToken, "]");
    case '{': return punctuation(LeftBraceToken, "{");
    case '}': return punctuation(RightBraceToken, "}");
    case '.':
      // Only a full stop followed by a plain space separates a dotted
      // tail; the space stays for the next token.
      if (NextCh == ' ') return punctuation(PeriodToken, ".");
      // Any other full stop goes on to the symbol branch below, since '.' is a symbol character:
      // .5 and ... are symbols.
      break;
    default:
      break;
  }
  if (isSymbolChar(c)) {
    LookaheadToken = readSymbol();
    return;
  }
  if (c == '#') {
    Advance();
    switch (Eof ? CharacterReader::kEnd : CurrentCh) {
      case 't': return punctuation(TrueToken, "#t", 1);
      case 'f': return punctuation(FalseToken, "#f", 1);
      case 'x':
        Advance();
        LookaheadToken = readHexNumber();
        return;
      case 'b':
        Advance();
        LookaheadToken = readBinaryNumber();
        return;
      default:
        // The character after the number sign is left for the next read.
        LookaheadLit = "#";
        // With nothing after the number sign, the -1 is written as U+FFFD, so the text is "#" and
        // that character.
        AppendUtf8(LookaheadLit, Eof ? CharacterReader::kEnd : CurrentCh);
        LookaheadToken = IllegalToken;
        return;
    }
  }
  if (c == ';') {
    LookaheadToken = readComment();
    return;
  }
  // What is left has no class or token of its own, such as '|', a control character or the 0 of a
  // failed read. It is consumed so that scanning moves on, and its code in decimal becomes the
  // text: '|' gives "124".
  Advance();
  LookaheadLit = std::to_string(c);
  LookaheadToken = IllegalToken;
}

TokenKind Tokenizer::readSymbol() {
  while (!Eof && isSymbolChar(CurrentCh)) {
    collect(CurrentCh);
    Advance();
  }
  return SymbolToken;
}

// Takes one full stop, and a minus sign only in first place. So 1.2.3 gives the float 1.2 and then
// the symbol .3, while 3-4 gives 3 and then -4. A trailing stop still makes a float: 5. keeps its
// dot. There is no exponent form: 1e5 is 1 and the symbol e5.
TokenKind Tokenizer::readNumber() {
  bool seen_full_stop = false;
  bool is_float = false;
  bool first = true;
  while (!Eof) {
    if (CurrentCh == '.' && !seen_full_stop) {
      seen_full_stop = true;
      is_float = true;
    } else if (!(first && CurrentCh == '-') && !IsNumberChar(CurrentCh)) {
      break;
    }
    collect(CurrentCh);
    Advance();
    first = false;
  }
  return is_float ? FloatToken : DecimalIntegerToken;
}

TokenKind Tokenizer::readHexNumber() {
  while (!Eof && isHexChar(CurrentCh)) {
    collect(CurrentCh);
    Advance();
  }
  return HexIntegerToken;
}

// Stops at the first character that is not 0 or 1, which begins another token: #b102 gives binary
// 10 and then decimal 2.
TokenKind Tokenizer::readBinaryNumber() {
  while (!Eof && isBinaryChar(CurrentCh)) {
    collect(CurrentCh);
    Advance();
  }
  return BinaryIntegerToken;
}

TokenKind Tokenizer::readString() {
  Advance();
  while (!Eof && CurrentCh != '"') {
    // A file that keeps failing would feed U+0000 forever and never close
    // the string: a failed read ends the input here.
    if (read_failed_) {
      Eof = true;
      break;
    }
    if (CurrentCh == '\\') {
      Advance();
      if (Eof) break;
      // Only \n is translated; any other escaped character stands for itself, so \t is the letter
      // t. An escaped quote is collected here and passed by the Advance below, so the loop
      // condition never takes it for the closing one.
      collect(CurrentCh == 'n' ? '\n' : CurrentCh);
    } else {
      collect(CurrentCh);
    }
    Advance();
  }
  // A closing quote that is the last character of the input does not come here: the loop stops on
  // it with Eof still false, and only the Advance after this block sets Eof. A cut-off string
  // loses its partial text.
  if (Eof) {
    unterminated_string_ = true;
    LookaheadLit.clear();
    return EofToken;
  }
  Advance();
  return StringToken;
}

// Leaves the newline in place, to be skipped as white space by the next token.
TokenKind Tokenizer::readComment() {
  while (!Eof && CurrentCh != '\n') {
    if (read_failed_) {
      Eof = true;
      break;
    }
    collect(CurrentCh);
    Advance();
  }
  return CommentToken;
}

std::unique_ptr<Tokenizer> NewTokenizer(std::unique_ptr<CharacterReader> source) {
  return std::make_unique<Tokenizer>(std::move(source));
}

std::unique_ptr<Tokenizer> NewTokenizerFromString(std::string_view text) {
  return std::make_unique<Tokenizer>(text);
}

// ---- File tokenizers -------------------------------------------------------

std::uint64_t InputFile::NextIdentity() {
  static std::atomic<std::uint64_t> next{1};
  // Relaxed order is enough: each caller needs only a number no one else gets, and no other data
  // is published through the counter.
  return next.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// Every file read so far keeps its own tokenizer, so reading from two files
// in turn continues each where it stopped. All of it lives in ordinary
// memory, which the collector does not scan: the table must not keep a
// dropped port alive, or its finalizer would never close it.
struct FileTokenizers {
  struct Entry {
    std::uint64_t identity;
    std::uint64_t last_use;
    std::unique_ptr<Tokenizer> tokenizer;
  };
  // Keys are plain addresses that own nothing, and one may outlive its file. The identity in the
  // entry tells whether the address still means the same file.
  std::unordered_map<InputFile*, Entry> table;
  std::uint64_t clock = 0;
  InputFile* mostRecentlyUsedFile = nullptr;
  Tokenizer* mostRecentFileTokenizer = nullptr;

  // The most-recent pair is a raw pointer into an entry, so it is cleared before the entry, and
  // the tokenizer it owns, is destroyed.
  void Erase(std::unordered_map<InputFile*, Entry>::iterator it) {
    if (it->first == mostRecentlyUsedFile) {
      mostRecentlyUsedFile = nullptr;
      mostRecentFileTokenizer = nullptr;
    }
    table.erase(it);
  }

  // Makes room for one more; entries are never dereferenced here, since
  // their files may be gone.
  void EvictLeastRecentlyUsed() {
    // A plain scan will do for a table of at most kMaxFileTokenizers. Each use takes a new clock
    // value, so no two entries tie: of last uses 12, 5 and 9, the one with 5 goes.
    auto oldest = table.begin();
    for (auto it = table.begin(); it != table.end(); ++it) {
      if (it->second.last_use < oldest->second.last_use) oldest = it;
    }
    if (oldest != table.end()) Erase(oldest);
  }
};

// Allocated once and never freed, so the table stays usable while static objects are being
// destroyed at exit.
FileTokenizers& fileTokenizers() {
  static FileTokenizers* tokenizers = new FileTokenizers();
  return *tokenizers;
}

}  // namespace

std::mutex& FileTokenizerLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

// The caller must already hold FileTokenizerLock(). The other functions on this table take it
// themselves and must not be called while holding it, because the mutex is not recursive.
Tokenizer* NewTokenizerFromFile(InputFile* file) {
  if (file == nullptr) return nullptr;
  FileTokenizers& files = fileTokenizers();
  ++files.clock;
  auto it = files.table.find(file);
  // Only the file passed in is asked for its identity and state; the address in the table is just
  // compared. If a dropped file had identity 7 and a new one at the same address has 9, the entry
  // does not match and is replaced.
  if (it != files.table.end() && it->second.identity == file->ReaderIdentity() && file->IsOpen()) {
    it->second.last_use = files.clock;
  } else {
    // New, closed since, or an earlier file's leftover at the same address.
    if (it != files.table.end()) files.Erase(it);
    // The stale entry is removed first, so replacing one in a full table of 64 leaves 63 and
    // evicts no other file.
    if (files.table.size() >= kMaxFileTokenizers) files.EvictLeastRecentlyUsed();
    // Constructing the tokenizer reads from the file at once, for its first characters and token,
    // so a slow file holds up everyone waiting for the lock.
    FileTokenizers::Entry entry{file->ReaderIdentity(), files.clock,
                                NewTokenizer(std::make_unique<CharacterReader>(file))};
    it = files.table.emplace(file, std::move(entry)).first;
  }
  files.mostRecentlyUsedFile = file;
  // The table may move its entries around as it grows, but each tokenizer is a separate heap
  // object, so this pointer stays good until its entry is erased.
  files.mostRecentFileTokenizer = it->second.tokenizer.get();
  return files.mostRecentFileTokenizer;
}

// Uses the address only as a key, and does nothing if the file has no entry.
void ForgetFileTokenizer(InputFile* file) {
  std::lock_guard lock(FileTokenizerLock());
  FileTokenizers& files = fileTokenizers();
  auto it = files.table.find(file);
  if (it != files.table.end()) files.Erase(it);
}

void ForgetAllFileTokenizers() {
  std::lock_guard lock(FileTokenizerLock());
  FileTokenizers& files = fileTokenizers();
  files.table.clear();
  files.mostRecentlyUsedFile = nullptr;
  files.mostRecentFileTokenizer = nullptr;
}

InputFile* MostRecentlyUsedFile() {
  std::lock_guard lock(FileTokenizerLock());
  return fileTokenizers().mostRecentlyUsedFile;
}

// The lock covers only fetching the pointer. Another thread may drop the tokenizer as soon as this
// returns.
Tokenizer* MostRecentFileTokenizer() {
  std::lock_guard lock(FileTokenizerLock());
  return fileTokenizers().mostRecentFileTokenizer;
}

std::size_t FileTokenizerCount() {
  std::lock_guard lock(FileTokenizerLock());
  return fileTokenizers().table.size();
}

}  // namespace ostrum
