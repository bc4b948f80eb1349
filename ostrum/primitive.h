// Primitives: native operations bound to names in the global environment,
// with an arity text and two flags (special form, restricted).
#ifndef ZEL_OSTRUM_PRIMITIVE_H_
#define ZEL_OSTRUM_PRIMITIVE_H_

#include <cstdint>
#include <string>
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
  // The arity text read once at registration: bit n is set when n arguments
  // are accepted (n below 64); larger counts go back to the text.
  std::uint64_t AcceptedCounts = 0;

  std::string_view name() const { return Name->view(); }

  // Whether the arity text accepts this number of arguments.
  bool checkArgumentCount(std::int64_t count) const;
  // Applies the primitive to argument expressions, evaluated in env unless
  // it is a special form.
  base::Result<Data*> Apply(Data* args, SymbolTableFrame* env);
  // Applies the primitive to argument values, used as they are.
  base::Result<Data*> ApplyWithoutEval(Data* args, SymbolTableFrame* env);
  // "<prim: NAME, BODY>", the body identified by its address.
  std::string String() const;
};

}  // namespace ostrum

#endif  // ZEL_OSTRUM_PRIMITIVE_H_
