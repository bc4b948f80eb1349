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
bool IsRestrictedEnvironment(ostrum::SymbolTableFrame* env);
base::Error RestrictionError(std::string_view primitive);

}  // namespace game_events

#endif  // ZEL_GAME_EVENTS_INTERNAL_H_
