// The application of a primitive's pair body to two Integers that are
// names or constants: the commonest call of arithmetic and comparisons. The
// evaluator runs it in the frame of the list's evaluation (eval.cpp), the
// general application (registry.cpp) for any other call.
#ifndef ZEL_OSTRUM_PRIMITIVE_CALL_H_
#define ZEL_OSTRUM_PRIMITIVE_CALL_H_

#include <atomic>
#include <cstdint>
#include <new>
#include <string_view>

#include "base/error.h"
#include "ostrum/data.h"
#include "ostrum/environment.h"
#include "ostrum/eval.h"
#include "ostrum/primitive.h"
#include "ostrum/profiler.h"

namespace ostrum::primitive_internal {

// Counts below this are answered from the mask made at registration.
inline constexpr std::int64_t kMaskedCounts = 64;

inline bool IsIntegerCell(const Data* d) { return d != nullptr && d->type == IntegerType; }

// Whether env may run the primitive with count arguments.
[[gnu::always_inline]] inline bool MayApply(const PrimitiveFunction& primitive, SymbolTableFrame* env,
                                            std::int64_t count) {
  if (primitive.IsRestricted && env != nullptr && env->IsRestricted()) return false;
  return count >= 0 && count < kMaskedCounts ? ((primitive.AcceptedCounts >> count) & 1) != 0
                                             : primitive.checkArgumentCount(count);
}

// A call's profile records. The kind and the name are read only while
// profiling is on: every call passes here.
[[gnu::always_inline]] inline void ProfilePrimitive(std::string_view mode, const PrimitiveFunction& primitive,
                                                    std::int64_t guid) {
  if (ProfileEnabled.load(std::memory_order_relaxed)) [[unlikely]] {
    writeProfileRecord(mode, primitive.Special ? "form" : "prim", primitive.name(), guid);
  }
}

// The failure of a call whose memory ran out (registry.cpp, out of line:
// the text's temporaries would widen the frame of every call).
[[gnu::cold]] base::Result<Data*> OutOfMemoryResult(const PrimitiveFunction& primitive);
// A pair body that gives no value hands the call to the general body, within
// the same call number and profile records (registry.cpp).
[[gnu::cold]] base::Result<Data*> RunBodyOnPair(PrimitiveFunction& primitive, Data* a, Data* b,
                                                SymbolTableFrame* env);

[[gnu::always_inline]] inline base::Result<Data*> RunIntegerPair(PrimitiveFunction& primitive, std::int64_t a,
                                                                std::int64_t b) {
  try {
    return primitive.IntegerPair(a, b);
  } catch (const std::bad_alloc&) {
    return OutOfMemoryResult(primitive);
  }
}

// The body's run. Memory that runs out inside this evaluation (the
// collector's heap or a text being built) fails only the evaluation, not
// the process.
template <typename Body>
[[gnu::always_inline]] inline base::Result<Data*> RunBodyAs(PrimitiveFunction& primitive, Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return OutOfMemoryResult(primitive);
  }
}

// The body's run with the call number and profile records of any call.
// Inlined into the application: one call level less per primitive call.
// The body's result is made in place of the caller's (one named result,
// returned on every path), not in a temporary of this frame.
template <typename Body>
[[gnu::always_inline]] inline base::Result<Data*> CallBodyAs(PrimitiveFunction& primitive, Body body) {
  std::int64_t guid = NextProfileGUID();
  ProfilePrimitive("enter", primitive, guid);
  base::Result<Data*> result = RunBodyAs(primitive, body);
  ProfilePrimitive("exit", primitive, guid);
  return result;
}

// Two Integer values given to the primitive's pair body: the call number and
// profile records of any call, the same failure when memory runs out.
[[gnu::always_inline]] inline base::Result<Data*> CallIntegerPair(PrimitiveFunction& primitive, Data* a, Data* b,
                                                                 SymbolTableFrame* env) {
  std::int64_t guid = NextProfileGUID();
  ProfilePrimitive("enter", primitive, guid);
  base::Result<Data*> result = RunIntegerPair(primitive, a->integer, b->integer);
  if (result.value == nullptr && !result.error.failed()) [[unlikely]] result = RunBodyOnPair(primitive, a, b, env);
  ProfilePrimitive("exit", primitive, guid);
  return result;
}

// The two expressions of an argument list of exactly two, neither absent
// (as ArgumentCount counts them); false for any other list.
[[gnu::always_inline]] inline bool TwoArguments(Data* args, Data** first, Data** second) {
  if (args == nullptr || args->type != ListType) return false;
  Data* next = args->cons.cdr.load(std::memory_order_acquire);
  *first = args->cons.car.load(std::memory_order_acquire);
  if (*first == nullptr || next == nullptr || next->type != ListType) return false;
  *second = next->cons.car.load(std::memory_order_acquire);
  return *second != nullptr && next->cons.cdr.load(std::memory_order_acquire) == nullptr;
}

// The number of an argument list of two or three expressions, none absent,
// as ArgumentCount counts it; 0 for any other list.
[[gnu::always_inline]] inline std::int64_t TwoOrThreeArguments(Data* args) {
  if (args == nullptr || args->type != ListType || args->cons.car.load(std::memory_order_acquire) == nullptr) {
    return 0;
  }
  Data* second = args->cons.cdr.load(std::memory_order_acquire);
  if (second == nullptr || second->type != ListType || second->cons.car.load(std::memory_order_acquire) == nullptr) {
    return 0;
  }
  Data* third = second->cons.cdr.load(std::memory_order_acquire);
  if (third == nullptr) return 2;
  if (third->type != ListType || third->cons.car.load(std::memory_order_acquire) == nullptr ||
      third->cons.cdr.load(std::memory_order_acquire) != nullptr) {
    return 0;
  }
  return 3;
}

// Whether the application of the primitive to args in env is a call of its
// pair body: two arguments, accepted in env, each a name or a constant
// whose value (*a, *b) is an Integer. Looking a name up changes nothing, so
// a call that is not one starts again in the general application.
[[gnu::always_inline]] inline bool QuickIntegerPair(const PrimitiveFunction& primitive, Data* args,
                                                    SymbolTableFrame* env, Data** a, Data** b) {
  Data* first;
  Data* second;
  return primitive.IntegerPair != nullptr && TwoArguments(args, &first, &second) && MayApply(primitive, env, 2) &&
         eval_internal::QuickValuesAllowedAt(__builtin_frame_address(0)) && QuickValueOf(first, env, a) &&
         IsIntegerCell(*a) && QuickValueOf(second, env, b) && IsIntegerCell(*b);
}

}  // namespace ostrum::primitive_internal

#endif  // ZEL_OSTRUM_PRIMITIVE_CALL_H_
