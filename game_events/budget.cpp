// The evaluations the engine starts in sandboxes run under a time budget
// (and the sandboxes' default memory budget): a looping handler, message or
// handler compile ends with one error instead of holding the dispatch lock
// for ever. An evaluation inside one that is budgeted already (a nested
// dispatch from a handler, a compile inside a handler) stays within the
// enclosing budget: nesting cannot extend the time a handler gets.
#include <chrono>

#include "game_events/internal.h"
#include "ostrum/budget.h"
#include "ostrum/eval.h"
#include "ostrum/reader.h"

namespace game_events {
namespace {

constexpr std::chrono::milliseconds kEvaluationTimeBudget{500};

base::Result<ostrum::Data*> Budgeted(const std::function<base::Result<ostrum::Data*>()>& evaluation) {
  if (ostrum::HasBudget()) return evaluation();
  ostrum::EvaluationBudget budget(
      {.memory_bytes = ostrum::DefaultSandboxLimits().memory_bytes, .time = kEvaluationTimeBudget});
  return budget.Run(evaluation);
}

}  // namespace

base::Result<ostrum::Data*> EvalBudgeted(ostrum::Data* expression, ostrum::SymbolTableFrame* env) {
  return Budgeted([&] { return ostrum::Eval(expression, env); });
}

base::Result<ostrum::Data*> ParseAndEvalBudgeted(std::string_view text, ostrum::SymbolTableFrame* env) {
  return Budgeted([&] { return ostrum::ParseAndEvalInEnvironment(text, env); });
}

base::Result<ostrum::Data*> ApplyBudgeted(ostrum::Data* function, ostrum::Data* args, ostrum::SymbolTableFrame* env) {
  return Budgeted([&] { return ostrum::ApplyWithoutEval(function, args, env); });
}

base::Result<ostrum::Data*> ProcessFileBudgeted(const std::string& path, ostrum::SymbolTableFrame* env) {
  return Budgeted([&] { return ostrum::ProcessFileInEnvironment(path, env); });
}

}  // namespace game_events
