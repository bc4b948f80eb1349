#include "ostrum/registry.h"

#include <charconv>
#include <cctype>
#include <string>

#include "ostrum/environment.h"
#include "ostrum/interpreter.h"
#include "ostrum/symbols.h"

namespace ostrum {
namespace {

void Register(std::string_view name, std::string_view arity, PrimitiveBody body, bool special,
              bool restricted) {
  auto* record = base::gc::New<PrimitiveFunction>(
      PrimitiveFunction{Text::Make(name), special, Text::Make(arity), body, restricted});
  Data* symbol = Global->Intern(name);
  Global->BindTo(symbol, MakePrimitiveCell(record));
}

// Reads a decimal integer the way the arity texts are read: blanks before
// it and a sign are allowed, text after it is ignored.
bool ReadInteger(std::string_view text, long* value, std::string_view* rest) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  const char* begin = text.data() + i;
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), *value);
  if (ec != std::errc()) return false;
  *rest = text.substr(static_cast<std::size_t>(end - text.data()));
  return true;
}

bool TermAccepts(std::string_view term, long count) {
  long n = 0;
  std::string_view rest;
  if (ReadInteger(term, &n, &rest) && n == count) return true;
  if (term.substr(0, 2) == ">=" && ReadInteger(term.substr(2), &n, &rest) && count >= n) return true;
  if (!term.empty() && term.front() == '(') {
    long low = 0, high = 0;
    std::string_view after_low, after_high;
    if (ReadInteger(term.substr(1), &low, &after_low) && !after_low.empty() && after_low.front() == ',' &&
        ReadInteger(after_low.substr(1), &high, &after_high) && !after_high.empty() &&
        after_high.front() == ')') {
      return count >= low && count <= high;
    }
  }
  return false;
}

}  // namespace

bool checkArgumentCount(std::string_view arity, long count) {
  if (arity == "*") return true;
  while (true) {
    std::size_t bar = arity.find('|');
    if (TermAccepts(arity.substr(0, bar), count)) return true;
    if (bar == std::string_view::npos) return false;
    arity.remove_prefix(bar + 1);
  }
}

void MakePrimitiveFunction(std::string_view name, std::string_view arity, PrimitiveBody body) {
  Register(name, arity, body, false, false);
}
void MakeRestrictedPrimitiveFunction(std::string_view name, std::string_view arity, PrimitiveBody body) {
  Register(name, arity, body, false, true);
}
void MakeSpecialForm(std::string_view name, std::string_view arity, PrimitiveBody body) {
  Register(name, arity, body, true, false);
}
void MakeRestrictedSpecialForm(std::string_view name, std::string_view arity, PrimitiveBody body) {
  Register(name, arity, body, true, true);
}

}  // namespace ostrum
