// Primitives: native operations bound to names in the global environment,
// with an arity text and two flags (special form, restricted).
#ifndef ZEL_OSTRUM_PRIMITIVE_H_
#define ZEL_OSTRUM_PRIMITIVE_H_

#include <string_view>

#include "base/error.h"
#include "ostrum/data.h"

namespace ostrum {

// The native body: the argument list (values, or expressions for a special
// form) and the calling environment in; a value and an error out.
using PrimitiveBody = base::Result<Data*> (*)(Data* args, SymbolTableFrame* env);

struct PrimitiveFunction {
  const Text* Name;
  bool Special;
  const Text* NumberOfArgs;  // the arity text, verbatim
  PrimitiveBody Body;
  bool IsRestricted;

  std::string_view name() const { return Name->view(); }
};

}  // namespace ostrum

#endif  // ZEL_OSTRUM_PRIMITIVE_H_
