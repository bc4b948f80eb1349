// The evaluator: an expression and an environment in, a value and an error
// out. Errors gain one "\nEvaling %s. %s" line per enclosing application.
#ifndef ZEL_OSTRUM_EVAL_H_
#define ZEL_OSTRUM_EVAL_H_

#include "base/error.h"
#include "ostrum/data.h"

namespace ostrum {

base::Result<Data*> Eval(Data* expression, SymbolTableFrame* env);
base::Result<Data*> evalHelper(Data* expression, SymbolTableFrame* env, bool need_function);
// Applies a callable to argument expressions, evaluated as the callee needs.
base::Result<Data*> Apply(Data* callable, Data* args, SymbolTableFrame* env);
// Applies a callable to argument values, used as they are.
base::Result<Data*> ApplyWithoutEval(Data* callable, Data* args, SymbolTableFrame* env);

}  // namespace ostrum

#endif  // ZEL_OSTRUM_EVAL_H_
