// The evaluations the engine starts in sandboxes.
#include "game_events/internal.h"
#include "ostrum/eval.h"
#include "ostrum/reader.h"

namespace game_events {

base::Result<ostrum::Data*> EvalBudgeted(ostrum::Data* expression, ostrum::SymbolTableFrame* env) {
  return ostrum::Eval(expression, env);
}

base::Result<ostrum::Data*> ParseAndEvalBudgeted(std::string_view text, ostrum::SymbolTableFrame* env) {
  return ostrum::ParseAndEvalInEnvironment(text, env);
}

base::Result<ostrum::Data*> ApplyBudgeted(ostrum::Data* function, ostrum::Data* args, ostrum::SymbolTableFrame* env) {
  return ostrum::ApplyWithoutEval(function, args, env);
}

base::Result<ostrum::Data*> ProcessFileBudgeted(const std::string& path, ostrum::SymbolTableFrame* env) {
  return ostrum::ProcessFileInEnvironment(path, env);
}

}  // namespace game_events
