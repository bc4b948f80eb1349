// Reading Lisp text: the tokenizer, the parser, and the source entry points
// that read and evaluate a text or a file in an environment.
//
// The evaluating entry points read and evaluate one expression after the
// other, so everything before a syntax error has run when the error comes
// back. A top-level () ends reading without an error: the rest of the text
// is neither read nor evaluated (when that happens to a file, a warning
// names it, as does a string left open at the end of a file).
#ifndef ZEL_OSTRUM_READER_H_
#define ZEL_OSTRUM_READER_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "ostrum/data.h"
#include "ostrum/parser.h"
#include "ostrum/tokenizer.h"

namespace ostrum {

// Reads the file and evaluates its expressions in the environment (the
// global one for ProcessFile): the value of the last one, or the first
// error. A file that cannot be read gives the file system's error and no
// value.
base::Result<Data*> ProcessFile(const std::string& path);
base::Result<Data*> ProcessFileInEnvironment(const std::string& path, SymbolTableFrame* env);

// Reads and evaluates every expression of the text: the value of the last
// one evaluated, together with the first error (a syntax error comes with
// the value of the last expression evaluated before it).
base::Result<Data*> ParseAndEvalAll(std::string_view text);
base::Result<Data*> ParseAndEvalAllInEnvironment(std::string_view text, SymbolTableFrame* env);

// Reads the first expression only and evaluates it; the rest of the text is
// ignored. An empty text, or one starting with (), gives no value.
base::Result<Data*> ParseAndEval(std::string_view text);
base::Result<Data*> ParseAndEvalInEnvironment(std::string_view text, SymbolTableFrame* env);

}  // namespace ostrum

#endif  // ZEL_OSTRUM_READER_H_
