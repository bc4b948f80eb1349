// Primitives: native operations bound to names in the global environment,
// with an arity text and two flags (special form, restricted).
#ifndef ZEL_OSTRUM_PRIMITIVE_H_
#define ZEL_OSTRUM_PRIMITIVE_H_

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ostrum/data.h"

namespace ostrum {

// The native body: the argument list (values, or expressions for a special
// form) and the calling environment in; a value and an error out.
using PrimitiveBody = base::Result<Data*> (*)(Data* args, SymbolTableFrame* env);

// A second body of an arithmetic or comparison primitive for its commonest
// call, two Integer values: the value the general body gives for them,
// without a list to make and walk (see SetIntegerPairBody). No value
// (nullptr, which no such primitive answers) leaves the call to the general
// body: a failure, say, which reports the arguments.
using IntegerPairBody = Data* (*)(std::int64_t a, std::int64_t b);

struct PrimitiveFunction {
  const Text* Name;
  bool Special;
  const Text* NumberOfArgs;  // the arity text, verbatim
  PrimitiveBody Body;
  bool IsRestricted;
  // The arity text read once at registration: bit n is set when n arguments
  // are accepted (n below 64); larger counts go back to the text.
  std::uint64_t AcceptedCounts = 0;
  // The body only reads its argument list (see MarkArgumentsBorrowed).
  bool BorrowsArguments = false;
  // Runs instead of Body for exactly two Integer values; may be absent.
  IntegerPairBody IntegerPair = nullptr;
  // The `if` form (see MarkConditional): applied without a call of Body.
  bool Conditional = false;

  std::string_view name() const { return Name->view(); }

  // Whether the arity text accepts this number of arguments.
  bool checkArgumentCount(std::int64_t count) const;
  // Applies the primitive to argument expressions, evaluated in env unless
  // it is a special form. (Inline: the evaluator calls the half it needs
  // directly, with no frame between.)
  base::Result<Data*> Apply(Data* args, SymbolTableFrame* env) {
    return Special ? ApplySpecialForm(args, env) : ApplyToArgumentValues(args, env);
  }
  // Apply's halves: the special form's body given the expressions, and a
  // plain primitive's given their values.
  base::Result<Data*> ApplySpecialForm(Data* args, SymbolTableFrame* env);
  base::Result<Data*> ApplyToArgumentValues(Data* args, SymbolTableFrame* env);
  // Applies the primitive to argument values, used as they are.
  base::Result<Data*> ApplyWithoutEval(Data* args, SymbolTableFrame* env);
  // "<prim: NAME, BODY>", the body identified by its address.
  std::string String() const;
};

// A list of up to N values in the owner's own storage (on the stack), for a
// callee that only reads the list it is given: a primitive whose
// BorrowsArguments is set, or a user function applied to values (it binds
// them and copies any rest). Making it allocates nothing but the empty lists
// that stand for absent values, as in ArrayToList; no values give one empty
// list cell. The stack keeps the values alive for the collector.
template <std::size_t N>
class BorrowedList {
 public:
  Data* Make(Data* const* values, std::size_t count) {
    Data* cells = reinterpret_cast<Data*>(cells_);
    std::size_t made = count == 0 ? 1 : count;
    for (std::size_t i = 0; i < made; ++i) {
      Data* cell = new (&cells[i]) Data(ListType);
      new (&cell->cons) ConsCell{};
      Data* value = i < count ? values[i] : nullptr;
      if (count != 0 && value == nullptr) value = NewEmptyList();
      cell->cons.car.store(value, std::memory_order_relaxed);
      cell->cons.cdr.store(i + 1 < count ? &cells[i + 1] : nullptr, std::memory_order_relaxed);
    }
    return cells;
  }

 private:
  alignas(Data) unsigned char cells_[N * sizeof(Data)];
};

}  // namespace ostrum

#endif  // ZEL_OSTRUM_PRIMITIVE_H_
