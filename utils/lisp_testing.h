// Runs Lisp text in tests of the host primitives.
#ifndef ZEL_UTILS_LISP_TESTING_H_
#define ZEL_UTILS_LISP_TESTING_H_

#include <string>

#include "ostrum/environment.h"
#include "ostrum/eval.h"
#include "ostrum/parser.h"
#include "ostrum/printer.h"

namespace utils::testing {

// The printed value of the last expression, or "ERROR: " and the message of
// the first failure without the evaluator's "Evaling <form>. " in front.
inline std::string RunLisp(const std::string& text, ostrum::SymbolTableFrame* env = ostrum::Global) {
  auto forms = ostrum::ParseAll(text);
  if (forms.error.failed()) return "PARSE: " + forms.error.message();
  std::string out;
  for (ostrum::Data* form : forms.value) {
    auto r = ostrum::Eval(form, env);
    if (r.error.failed()) {
      std::string message = r.error.message();
      const std::string context = "\nEvaling " + ostrum::String(form) + ". ";
      if (message.rfind(context, 0) == 0) message.erase(0, context.size());
      return "ERROR: " + message;
    }
    out = ostrum::String(r.value);
  }
  return out;
}

}  // namespace utils::testing

#endif  // ZEL_UTILS_LISP_TESTING_H_
