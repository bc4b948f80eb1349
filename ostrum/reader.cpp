/*
 * Reads Lisp text and evaluates it one expression at a time, so definitions take effect before the
 * next expression is parsed. The file and whole-text entry points share one loop, and an empty
 * file name is what keeps warnings off for plain texts. The versions without an environment pass
 * Global.
 */
#include "ostrum/reader.h"

#include "ostrum/environment.h"
#include "ostrum/eval.h"

namespace ostrum {
namespace {

// file_name is empty for texts that do not come from a file.
base::Result<Data*> EvalAllOf(std::string_view text, SymbolTableFrame* env, std::string_view file_name) {
  Tokenizer tokenizer(text);
  Data* result = nullptr;
  // Called on the two exits that end the reading itself, the syntax error and the end of the text.
  // An evaluation error or a top-level () leaves without this check.
  auto warn_if_cut = [&] {
    if (!file_name.empty() && tokenizer.sawUnterminatedString()) {
      ReaderWarning(UnterminatedStringWarning(file_name));
    }
  };
  for (;;) {
    ParseOutcome outcome = parseExpression(&tokenizer);
    if (outcome.error.failed()) {
      warn_if_cut();
      // The last value goes back together with the error, so "(+ 1 2) (" gives 3 and the error.
      return {result, outcome.error};
    }
    if (outcome.eof) {
      warn_if_cut();
      return result;
    }
    // The test is on the expression as read, before evaluation, so '() does not stop the loop
    // although its value is empty.
    if (NilP(outcome.value)) {
      // Only a further token earns the warning; a () followed by nothing but comments stays
      // silent.
      if (!file_name.empty() && tokenizer.NextToken().kind != EofToken) {
        ReaderWarning(StoppedAtNilWarning(file_name));
      }
      return result;
    }
    base::Result<Data*> value = Eval(outcome.value, env);
    if (value.error.failed()) return value;
    result = value.value;
  }
}

}  // namespace

base::Result<Data*> ProcessFile(const std::string& path) { return ProcessFileInEnvironment(path, Global); }

base::Result<Data*> ProcessFileInEnvironment(const std::string& path, SymbolTableFrame* env) {
  base::Result<std::string> text = ReadFile(path);
  if (text.error.failed()) return {nullptr, text.error};
  return EvalAllOf(text.value, env, path);
}

base::Result<Data*> ParseAndEvalAll(std::string_view text) { return ParseAndEvalAllInEnvironment(text, Global); }

base::Result<Data*> ParseAndEvalAllInEnvironment(std::string_view text, SymbolTableFrame* env) {
  return EvalAllOf(text, env, {});
}

base::Result<Data*> ParseAndEval(std::string_view text) { return ParseAndEvalInEnvironment(text, Global); }

base::Result<Data*> ParseAndEvalInEnvironment(std::string_view text, SymbolTableFrame* env) {
  Tokenizer tokenizer(text);
  ParseOutcome outcome = parseExpression(&tokenizer);
  if (outcome.error.failed()) return {nullptr, outcome.error};
  if (outcome.eof || NilP(outcome.value)) return nullptr;
  return Eval(outcome.value, env);
}

}  // namespace ostrum
