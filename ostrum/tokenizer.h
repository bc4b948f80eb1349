// The tokenizer: the whole lexical syntax of the dialect. It turns UTF-8
// source text, held in memory or read from an open file, into tokens for the
// parser, always holding one token of lookahead and two characters of
// lookahead (the current character and a peek at the next).
//
// Bytes that are not valid UTF-8 read as U+FFFD, one per offending byte. The
// tokenizer never fails: a bad character becomes an illegal-character token,
// an unterminated string becomes the end of input.
//
// Thread-safety: a tokenizer is used by one task at a time. The table of
// file tokenizers is guarded by a mutex, so tasks reading ports at once take
// turns instead of corrupting it.
#ifndef ZEL_OSTRUM_TOKENIZER_H_
#define ZEL_OSTRUM_TOKENIZER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrum {

// Token kinds; the numbers are part of the dialect's reader.
enum TokenKind : int {
  IllegalToken = 0,
  SymbolToken = 1,
  DecimalIntegerToken = 2,
  HexIntegerToken = 3,
  BinaryIntegerToken = 4,
  FloatToken = 5,
  StringToken = 6,
  QuoteToken = 7,
  BackquoteToken = 8,
  CommaToken = 9,
  CommaAtToken = 10,
  LeftParenToken = 11,
  RightParenToken = 12,
  LeftBracketToken = 13,
  RightBracketToken = 14,
  LeftBraceToken = 15,
  RightBraceToken = 16,
  PeriodToken = 17,
  TrueToken = 18,
  FalseToken = 19,
  CommentToken = 20,
  EofToken = 21,
};

// An open file the reader can take bytes from. Ports implement it.
//
// The reader does not keep files alive: a file in collected memory that the
// program drops can still be collected (and closed by its finalizer). A file
// should call ForgetFileTokenizer(this) when it is closed, which frees its
// tokenizer at once; one that is collected without it leaves a tokenizer
// behind that is recognised as stale by the file's identity (never handed to
// another file that gets the same address) and freed later. Finalizers must
// not call ForgetFileTokenizer: they may run inside an allocation made while
// the reader holds FileTokenizerLock().
class InputFile {
 public:
  InputFile() : reader_identity_(NextIdentity()) {}
  InputFile(const InputFile&) : reader_identity_(NextIdentity()) {}
  InputFile& operator=(const InputFile&) { return *this; }
  virtual ~InputFile() = default;
  // Reads up to `size` bytes into `buffer`: the count read, 0 at the end of
  // the file, or an error.
  virtual base::Result<std::size_t> ReadSome(char* buffer, std::size_t size) = 0;
  // False once the file has been closed. A closed file is never read again
  // through a tokenizer made while it was open.
  virtual bool IsOpen() const = 0;
  // A name for warnings (the path as opened).
  virtual std::string_view DisplayName() const = 0;

  // Unique for the life of the process: tells this file from an earlier one
  // that had the same address.
  std::uint64_t ReaderIdentity() const { return reader_identity_; }

 private:
  static std::uint64_t NextIdentity();
  std::uint64_t reader_identity_;
};

// The character reader: UTF-8 code points from a text in memory (read in
// place, never copied) or from an open file (through a 4096-byte read-ahead),
// with push-back of the last character read.
class CharacterReader {
 public:
  static constexpr std::size_t kReadAheadSize = 4096;
  static constexpr std::int32_t kEnd = -1;

  enum class Status { Ok, End, Failed };
  struct Char {
    std::int32_t code;  // kEnd at the end of input, 0 after a read failure
    Status status;
  };

  // The text must outlive the reader.
  explicit CharacterReader(std::string_view text);
  explicit CharacterReader(InputFile* file);
  CharacterReader(const CharacterReader&) = delete;
  CharacterReader& operator=(const CharacterReader&) = delete;

  Char Read() {
    if (end_ - pos_ < 4 && !file_ended_ && !Fill()) {
      last_ = pos_;
      return {0, Status::Failed};
    }
    last_ = pos_;
    if (pos_ == end_) return {kEnd, Status::End};
    auto byte = static_cast<unsigned char>(*pos_);
    if (byte < 0x80) {
      ++pos_;
      return {byte, Status::Ok};
    }
    return ReadMultibyte();
  }
  // Pushes back the character the last Read returned (once).
  void Unread() { pos_ = last_; }

 private:
  // Makes at least four bytes available at pos_ unless the file has ended;
  // false when a read of the file failed.
  bool Fill();
  Char ReadMultibyte();

  const char* pos_ = nullptr;
  const char* end_ = nullptr;
  const char* last_ = nullptr;
  InputFile* file_ = nullptr;
  bool file_ended_ = true;
  std::unique_ptr<char[]> buffer_;
};

// Character classes, on code points.
bool IsWhiteSpace(std::int32_t c);
bool IsNumberChar(std::int32_t c);
bool isSymbolChar(std::int32_t c);
bool isHexChar(std::int32_t c);
bool isBinaryChar(std::int32_t c);

class Tokenizer {
 public:
  struct Token {
    TokenKind kind;
    std::string_view lit;  // valid until the next ConsumeToken
  };

  // Reads from the reader, which the tokenizer takes over; the first two
  // characters and the first token are read at once.
  explicit Tokenizer(std::unique_ptr<CharacterReader> source);
  // Over a text in memory, which must outlive the tokenizer.
  explicit Tokenizer(std::string_view text);
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  Token NextToken() const { return {LookaheadToken, LookaheadLit}; }
  void ConsumeToken();
  void Advance();

  bool isEof() const { return Eof; }
  bool isAlmostEof() const { return AlmostEof; }
  bool isSymbolCharacter(std::int32_t c) const { return isSymbolChar(c); }
  // Whether a string was cut off by the end of input (it then read as the
  // end of input); callers warn about it where a file name is known.
  bool sawUnterminatedString() const { return unterminated_string_; }

  TokenKind LookaheadToken = EofToken;
  std::string LookaheadLit;
  std::int32_t CurrentCh = 0;
  std::int32_t NextCh = 0;
  bool Eof = false;
  bool AlmostEof = false;

 private:
  void readNextToken();
  TokenKind readSymbol();
  TokenKind readNumber();
  TokenKind readHexNumber();
  TokenKind readBinaryNumber();
  TokenKind readString();
  TokenKind readComment();
  void collect(std::int32_t c);

  std::unique_ptr<CharacterReader> owned_source_;
  CharacterReader inline_source_{std::string_view()};
  CharacterReader* Source;
  // The last read of CurrentCh failed (not at the end of input).
  bool read_failed_ = false;
  bool unterminated_string_ = false;
};

std::unique_ptr<Tokenizer> NewTokenizer(std::unique_ptr<CharacterReader> source);
// The text must outlive the tokenizer.
std::unique_ptr<Tokenizer> NewTokenizerFromString(std::string_view text);

// File tokenizers. Each open file keeps its own tokenizer, with its
// lookahead and read-ahead, so successive reads from one file continue
// exactly where the previous read stopped, also when reads from other files
// come in between. NewTokenizerFromFile returns that tokenizer (made over
// the file's current position on first use, and afresh once the file is
// closed) and records the pair as the most recently used. The tokenizer
// belongs to the reader: use it while holding FileTokenizerLock(), and not
// after the file is closed.
//
// At most kMaxFileTokenizers are kept; beyond that the least recently used
// one is dropped (a file that comes back to it starts afresh at its current
// position, losing what had been read ahead).
inline constexpr std::size_t kMaxFileTokenizers = 64;
std::mutex& FileTokenizerLock();
Tokenizer* NewTokenizerFromFile(InputFile* file);
// Drops the file's tokenizer (closing a port calls this). Never touches the
// file itself, so it is safe for a file that is being destroyed.
void ForgetFileTokenizer(InputFile* file);
// Drops every file tokenizer (tests, and hosts shutting the reader down).
void ForgetAllFileTokenizers();
// The most recently used pair, or null (for tests and diagnostics).
InputFile* MostRecentlyUsedFile();
Tokenizer* MostRecentFileTokenizer();
// How many file tokenizers are kept.
std::size_t FileTokenizerCount();

// The UTF-8 text of a code point; anything that is not a scalar value (the
// end-of-input -1, surrogates) becomes U+FFFD.
void AppendUtf8(std::string& out, std::int32_t c);

}  // namespace ostrum

#endif  // ZEL_OSTRUM_TOKENIZER_H_
