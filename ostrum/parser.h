// The parser: tokens in, cells out. Atoms, lists and dotted pairs, bytearray
// literals ([...]), frame literals ({...}) and the four quotation shortcuts;
// plus the entry points that read a text, a file or the next expression of
// an open file. (The entry points that also evaluate are in reader.h.)
//
// Parse errors are plain message texts without position or file name.
//
// Nesting of lists, literals and quotation shortcuts is bounded by
// kMaxReadDepth: deeper input fails with NestingTooDeepError() instead of
// exhausting the stack (printing, copying and comparing stop at the same
// depth).
//
// Thread-safety: the text entry points may run on several tasks at once
// (each has its own tokenizer); ParseObjectFromFileInEnv goes through the
// one file tokenizer slot and so takes its lock.
#ifndef ZEL_OSTRUM_PARSER_H_
#define ZEL_OSTRUM_PARSER_H_

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ostrum/data.h"
#include "ostrum/lists.h"
#include "ostrum/tokenizer.h"

namespace ostrum {

inline constexpr int kMaxReadDepth = kMaxNestingDepth;

inline constexpr std::string_view kExpectedCloseParenError = "Expected ')'";
inline constexpr std::string_view kEofInListError = "Unexpected EOF (expected closing parenthesis)";
inline constexpr std::string_view kEofInBytearrayError = "Unexpected EOF (expected closing bracket)";
inline constexpr std::string_view kEofInFrameError = "Unexpected EOF (expected closing brace)";
// "Expression nested too deeply: lists, literals and quotes may nest at
// most <kMaxReadDepth> levels".
std::string NestingTooDeepError();

// What an internal parse function gives back: the value read (absent when
// nothing was read), whether the input ended, and an error.
struct ParseOutcome {
  Data* value = nullptr;
  bool eof = false;
  base::Error error;
};

// Each reads from the tokenizer's lookahead token on; on return the
// lookahead is the first token after what was read. `depth` is the number
// of constructs already open around the expression.
ParseOutcome parseExpression(Tokenizer* tokenizer, int depth = 0);
// The rest of a list, bytearray literal or frame literal after its opening
// token.
ParseOutcome parseConsCell(Tokenizer* tokenizer, int depth = 0);
ParseOutcome parseBytearray(Tokenizer* tokenizer, int depth = 0);
ParseOutcome parseFrame(Tokenizer* tokenizer, int depth = 0);

// Number conversions of token texts; the error is the parse error.
base::Result<Data*> makeInteger(std::string_view text);
base::Result<Data*> makeHexInteger(std::string_view text);
base::Result<Data*> makeBinaryInteger(std::string_view text);
base::Result<Data*> makeFloat(std::string_view text);
Data* makeSymbol(std::string_view text);

// True when every element is a present Integer cell.
bool allIntegers(std::span<Data* const> cells);
// A bytearray of the Integer cells' values, one byte each, in order.
Data* listToBytearray(std::span<Data* const> cells);

// ---- Source entry points ---------------------------------------------------

// The first expression of the text; the rest is ignored. An empty text
// gives the absent value and no error.
base::Result<Data*> Parse(std::string_view text);
// Every expression of the text, in order, up to the first error (the
// values read before it come back with it).
base::Result<CellVector> ParseAll(std::string_view text);
// The whole file as text, or the file system's error.
base::Result<std::string> ReadFile(const std::string& path);
// The next expression of an open file, unevaluated, through the file's
// cached tokenizer; the end-of-file object at the end of input. The
// environment is not used.
base::Result<Data*> ParseObjectFromFileInEnv(InputFile* file, SymbolTableFrame* env);

// Where the reader's warnings go (input that silently ends early while a
// file is read). The default writes a line to standard error; null restores
// it.
using ReaderWarningSink = void (*)(std::string_view message);
void SetReaderWarningSink(ReaderWarningSink sink);
void ReaderWarning(std::string_view message);

// The warning texts, with the file's name in front.
std::string UnterminatedStringWarning(std::string_view file_name);
std::string StoppedAtNilWarning(std::string_view file_name);

}  // namespace ostrum

#endif  // ZEL_OSTRUM_PARSER_H_
