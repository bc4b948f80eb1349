// What the engine's files share among themselves.
#ifndef ZEL_GAME_EVENTS_INTERNAL_H_
#define ZEL_GAME_EVENTS_INTERNAL_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ostrum/data.h"
#include "ostrum/environment.h"

namespace game_events {

void PutHandler(std::int64_t level, const std::string& game, const std::string& event, ostrum::Data* code);

// Evaluates the expression (or the first expression of the text) in the
// environment within the time budget of one evaluation the engine starts.
base::Result<ostrum::Data*> EvalBudgeted(ostrum::Data* expression, ostrum::SymbolTableFrame* env);
base::Result<ostrum::Data*> ParseAndEvalBudgeted(std::string_view text, ostrum::SymbolTableFrame* env);
base::Result<ostrum::Data*> ApplyBudgeted(ostrum::Data* function, ostrum::Data* args, ostrum::SymbolTableFrame* env);
base::Result<ostrum::Data*> ProcessFileBudgeted(const std::string& path, ostrum::SymbolTableFrame* env);

// The refusal of a built-in that serves only unrestricted code, in the words
// of the interpreter's own restricted primitives.
// Registers built-ins 15 to 28 (zones, timer, reinitialisation, haptic
// names, nameplates), after the first 14.
void InitSandboxTableBuiltins();

bool IsRestrictedEnvironment(ostrum::SymbolTableFrame* env);
base::Error RestrictionError(std::string_view primitive);

// The built-ins' small helpers.
namespace builtins {
using Answer = base::Result<ostrum::Data*>;
inline Answer Fail(std::string text) { return base::Error(std::move(text)); }
inline Answer Ok() { return ostrum::MakeStringCell("OK"); }
inline bool IsString(const ostrum::Data* d) { return ostrum::TagOf(d) == ostrum::StringType; }
inline bool IsText(const ostrum::Data* d) { return IsString(d) || ostrum::TagOf(d) == ostrum::SymbolType; }
inline bool IsInteger(const ostrum::Data* d) { return ostrum::TagOf(d) == ostrum::IntegerType; }
}  // namespace builtins

}  // namespace game_events

#endif  // ZEL_GAME_EVENTS_INTERNAL_H_
