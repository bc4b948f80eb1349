// Higher-order list functions (map, for-each, reduce, filter, searches),
// lists as sets, and association lists.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "ostrum/builtins.h"
#include "ostrum/eval.h"
#include "ostrum/prims_common.h"
#include "ostrum/registry.h"

namespace ostrum {
namespace {

using prims::Arg;
using prims::FailShowing;
using prims::IsCallable;
using prims::IsListArg;
using prims::IsType;
using Result = base::Result<Data*>;

// map and for-each step one cursor per list instead of indexing each list
// at every position; the elements reached are the same.
struct Lists {
  CellVector cursors;
  std::int64_t count = 0;
};

Result MapImpl(Data* args, SymbolTableFrame* env) {
  Data* function = Arg(args, 1);
  if (!IsCallable(function)) return FailShowing("map needs a function as its first argument, but got {}.", function, env);
  Lists lists;
  bool first = true;
  for (Data* cell = Cdr(args); NotNilP(cell); cell = Cdr(cell)) {
    Data* list = Car(cell);
    if (!IsListArg(list)) return FailShowing("map needs lists as its other arguments, but got {}.", list, env);
    if (NilP(list)) return {nullptr};
    std::int64_t length = Length(list);
    lists.count = first ? length : std::min(lists.count, length);
    first = false;
    lists.cursors.push_back(list);
  }
  // The result is built front to back as the values come, with no array of
  // them first: a long list's map allocates only the cells it returns.
  Data* head = nullptr;
  Data* last = nullptr;
  CellVector call_args(lists.cursors.size());
  for (std::int64_t i = 0; i < lists.count; ++i) {
    for (std::size_t j = 0; j < lists.cursors.size(); ++j) {
      call_args[j] = Car(lists.cursors[j]);
      lists.cursors[j] = Cdr(lists.cursors[j]);
    }
    Result value = ApplyToValues(function, call_args, env);
    if (!value.ok()) return value;
    Data* cell = NewListCell(value.value == nullptr ? NewEmptyList() : value.value, nullptr);
    if (last == nullptr) {
      head = cell;
    } else {
      last->cons.cdr.store(cell, std::memory_order_relaxed);
    }
    last = cell;
  }
  return {head};
}

Result ForEachImpl(Data* args, SymbolTableFrame* env) {
  Data* function = Arg(args, 1);
  if (!IsCallable(function)) {
    return FailShowing("foreach needs a function as its first argument, but got {}.", function, env);
  }
  Lists lists;
  bool first = true;
  for (Data* cell = Cdr(args); NotNilP(cell); cell = Cdr(cell)) {
    Data* list = Car(cell);
    if (!IsListArg(list)) return FailShowing("foreach needs lists as its other arguments, but got {}.", list, env);
    std::int64_t length = NilP(list) ? 0 : Length(list);
    lists.count = first ? length : std::min(lists.count, length);
    first = false;
    lists.cursors.push_back(list);
  }
  CellVector call_args(lists.cursors.size());
  for (std::int64_t i = 0; i < lists.count; ++i) {
    for (std::size_t j = 0; j < lists.cursors.size(); ++j) {
      call_args[j] = Car(lists.cursors[j]);
      lists.cursors[j] = Cdr(lists.cursors[j]);
    }
    Result value = ApplyToValues(function, call_args, env);
    if (!value.ok()) return value;
  }
  return {nullptr};
}

Result ReduceImpl(Data* args, SymbolTableFrame* env) {
  Data* function = Arg(args, 1);
  if (!IsCallable(function)) return Fail("reduce needs a function as its first argument", env);
  Data* list = Arg(args, 3);
  if (!IsListArg(list)) return FailShowing("reduce needs a list as its third argument, but got {}.", list, env);
  std::int64_t length = Length(list);
  if (length == 0) return Arg(args, 2);
  Data* accumulator = Car(list);
  Data* cell = Cdr(list);
  for (std::int64_t i = 1; i < length; ++i) {
    Data* values[] = {accumulator, Car(cell)};
    Result value = ApplyToValues(function, values, env);
    if (!value.ok()) return value;
    accumulator = value.value;
    cell = Cdr(cell);
  }
  return accumulator;
}

// The messages of a predicate-walking primitive.
struct PredicateMessages {
  std::string_view not_function;  // may show the argument with {}
  std::string_view not_list;      // shows the argument with {}
  std::string_view not_boolean;
  bool show_function;
};

// Checks the function and list arguments of a predicate walk; a refusal
// ends the call with the report's outcome (which, under the debugger, is
// nil without an error).
std::optional<Result> CheckPredicateArgs(Data* args, const PredicateMessages& messages, SymbolTableFrame* env) {
  Data* function = Arg(args, 1);
  if (!IsCallable(function)) {
    return messages.show_function ? FailShowing(messages.not_function, function, env)
                                  : Fail(messages.not_function, env);
  }
  Data* list = Arg(args, 2);
  if (!IsListArg(list)) return FailShowing(messages.not_list, list, env);
  return std::nullopt;
}

// Calls the predicate on one element and sets `truth` to its verdict. A
// failure, or a result that is not a Boolean cell, ends the walk with the
// returned outcome.
std::optional<Result> Test(Data* predicate, Data* element, const PredicateMessages& messages,
                          SymbolTableFrame* env, bool* truth) {
  Data* values[] = {element};
  Result verdict = ApplyToValues(predicate, values, env);
  if (!verdict.ok()) return verdict;
  if (!IsType(verdict.value, BooleanType)) return Fail(messages.not_boolean, env);
  *truth = verdict.value->boolean;
  return std::nullopt;
}

constexpr PredicateMessages kFilterMessages{
    "filter needs a function as its first argument, but got {}.",
    "filter needs a list as its second argument, but got {}.",
    "filter needs a predicate function as its first argument.", true};
constexpr PredicateMessages kRemoveMessages{
    "remove needs a function as its first argument, but got {}.",
    "remove needs a list as its second argument, but got {}.",
    "remove needs a predicate function as its first argument.", true};
constexpr PredicateMessages kFindTailMessages{
    "find-tail/memp needs a function as its first argument",
    "find-tail needs a list as its second argument, but got {}.",
    "find-tail needs a predicate function as its first argument.", false};
constexpr PredicateMessages kFindMessages{
    "find needs a function as its first argument",
    "find needs a list as its second argument, but got {}.",
    "find needs a predicate function as its first argument.", false};

template <bool kKeep>
Result Select(Data* args, SymbolTableFrame* env) {
  const PredicateMessages& messages = kKeep ? kFilterMessages : kRemoveMessages;
  if (std::optional<Result> refused = CheckPredicateArgs(args, messages, env)) return *refused;
  Data* predicate = Arg(args, 1);
  CellVector kept;
  for (Data* element : ToArray(Arg(args, 2))) {
    bool truth = false;
    if (std::optional<Result> stop = Test(predicate, element, messages, env, &truth)) return *stop;
    if (truth == kKeep) kept.push_back(element);
  }
  if (kept.empty()) return {nullptr};
  return ArrayToList(kept);
}

Result MemqImpl(Data* args, SymbolTableFrame*) {
  Data* item = Arg(args, 1);
  for (Data* cell : prims::WalkedCells(Arg(args, 2))) {
    if (IsEqual(item, Car(cell))) return cell;
  }
  return LispFalse;
}

template <bool kTail>
Result FindFirst(Data* args, SymbolTableFrame* env) {
  const PredicateMessages& messages = kTail ? kFindTailMessages : kFindMessages;
  if (std::optional<Result> refused = CheckPredicateArgs(args, messages, env)) return *refused;
  Data* predicate = Arg(args, 1);
  for (Data* cell : prims::WalkedCells(Arg(args, 2))) {
    bool truth = false;
    if (std::optional<Result> stop = Test(predicate, Car(cell), messages, env, &truth)) return *stop;
    if (truth) return kTail ? cell : Car(cell);
  }
  return LispFalse;
}

// ---- Sets --------------------------------------------------------------------

// The elements of a set, indexed for the structural equality: numbers,
// strings, symbols and Booleans by a hash that equal values share; every
// other value (which can only equal another value of a container or object
// type) in a list that is searched in full. Keeps union, intersection and
// complement from comparing every element with every other.
class SetIndex {
 public:
  void Add(Data* element) {
    std::size_t hash = 0;
    if (AtomHash(element, &hash)) {
      atoms_.emplace(hash, element);
    } else {
      others_.push_back(element);
    }
  }

  bool Contains(Data* item) const {
    std::size_t hash = 0;
    if (AtomHash(item, &hash)) {
      auto [begin, end] = atoms_.equal_range(hash);
      return std::any_of(begin, end, [item](const auto& entry) { return IsEqual(item, entry.second); });
    }
    return std::any_of(others_.begin(), others_.end(), [item](Data* e) { return IsEqual(item, e); });
  }

 private:
  static bool AtomHash(const Data* d, std::size_t* hash) {
    if (d == nullptr) return false;
    std::size_t tag = static_cast<std::size_t>(d->type) * 0x9e3779b97f4a7c15u;
    switch (d->type) {
      case IntegerType:
        *hash = tag ^ std::hash<std::int64_t>()(d->integer);
        return true;
      case FloatType:
        // 0.0 and -0.0 are equal; NaN equals nothing, any bucket will do.
        *hash = tag ^ std::hash<float>()(d->real == 0.0f ? 0.0f : d->real);
        return true;
      case StringType:
        *hash = tag ^ std::hash<std::string_view>()(TextOf(d));
        return true;
      case SymbolType:
      case BooleanType:
        // Symbols are interned and Booleans are two shared cells: identity.
        *hash = tag ^ std::hash<const void*>()(d);
        return true;
      default:
        return false;
    }
  }

  using Entry = std::pair<const std::size_t, Data*>;
  std::unordered_multimap<std::size_t, Data*, std::hash<std::size_t>, std::equal_to<std::size_t>,
                          base::gc::Allocator<Entry>>
      atoms_;
  CellVector others_;
};

// Every element but the last one added is a deep copy of the argument's
// element (the result is rebuilt as a copy on each addition); the last is
// the argument's own cell.
Result UnionImpl(Data* args, SymbolTableFrame* env) {
  CellVector result;
  SetIndex seen;
  for (Data* argument : ToArray(args)) {
    if (!IsListArg(argument)) return FailShowing("union needs lists as its arguments, but got {}.", argument, env);
    for (Data* element : ToArray(argument)) {
      if (seen.Contains(element)) continue;
      seen.Add(element);
      result.push_back(element);
    }
  }
  if (result.empty()) return {nullptr};
  for (std::size_t i = 0; i + 1 < result.size(); ++i) result[i] = Copy(result[i]);
  return ArrayToList(result);
}

// intersection keeps, complement drops, the elements of a deep copy of the
// first argument that have an equal element in each further argument.
template <bool kKeepShared>
Result SetFilter(Data* args, SymbolTableFrame* env, std::string_view message) {
  CellVector arguments = ToArray(args);
  for (Data* argument : arguments) {
    if (!IsListArg(argument)) return FailShowing(message, argument, env);
  }
  if (arguments.empty()) return {nullptr};
  Data* result = Copy(arguments.front());
  for (std::size_t a = 1; a < arguments.size(); ++a) {
    SetIndex other;
    for (Data* element : ToArray(arguments[a])) other.Add(element);
    Data* previous = nullptr;
    for (Data* cell : prims::WalkedCells(result)) {
      if (other.Contains(Car(cell)) == kKeepShared) {
        previous = cell;
      } else if (previous == nullptr) {
        result = Cdr(cell);
      } else {
        SetCdr(previous, Cdr(cell));
      }
    }
  }
  return result;
}

Result IntersectionImpl(Data* args, SymbolTableFrame* env) {
  return SetFilter<true>(args, env, "intersection needs lists as its arguments, but got {}.");
}
Result ComplementImpl(Data* args, SymbolTableFrame* env) {
  return SetFilter<false>(args, env, "complement needs lists as its arguments, but got {}.");
}

// ---- Association lists -------------------------------------------------------

// An empty association list is held as the absent cell, whichever form of
// nil it came as.
Data* AlistOrAbsent(Data* d) { return NilP(d) ? nullptr : d; }

// Whether adding the key to the alist from `env` would change, in place, a
// pair of trusted code (an existing pair's value is replaced).
bool ReplacesForeignPair(Data* key, Data* alist, SymbolTableFrame* env) {
  if (env == nullptr || !env->IsRestricted()) return false;
  base::Result<Data*> found = Assoc(key, alist);
  return found.ok() && found.value != nullptr && prims::ChangesForeignCode(found.value, env);
}

Result AconsImpl(Data* args, SymbolTableFrame* env) {
  Data* key = Arg(args, 1);
  if (key == nullptr || key->type == ListType) return Fail("Alist key can not be a list", env);
  Data* alist = prims::ArgCount(args) >= 3 ? AlistOrAbsent(Arg(args, 3)) : nullptr;
  if (ReplacesForeignPair(key, alist, env)) return prims::RefuseCodeChange("acons", env);
  return Acons(key, Arg(args, 2), alist);
}

Result PairlisImpl(Data* args, SymbolTableFrame* env) {
  Data* keys = Arg(args, 1);
  if (keys != nullptr && keys->type != ListType) return Fail("First arg of pairlis must be a list", env);
  Data* values = Arg(args, 2);
  if (values != nullptr && values->type != ListType) return Fail("Second arg of Pairlis must be a list", env);
  std::int64_t count = Length(keys);
  if (count != Length(values)) return Fail("Pairlis requires the same number of keys and values", env);
  Data* alist = nullptr;
  if (prims::ArgCount(args) >= 3) {
    alist = AlistOrAbsent(Arg(args, 3));
    if (alist != nullptr && !IsListArg(alist)) {
      return Fail("Third arg of pairlis must be an association list (if provided)", env);
    }
  }
  if (env != nullptr && env->IsRestricted()) {
    Data* key = keys;
    for (std::int64_t i = 0; i < count; ++i, key = Cdr(key)) {
      if (ReplacesForeignPair(Car(key), alist, env)) return prims::RefuseCodeChange("pairlis", env);
    }
  }
  for (std::int64_t i = 0; i < count; ++i) {
    Data* key = Car(keys);
    if (NilP(key)) return Fail("Assoc list keys can not be nil", env);
    alist = Acons(key, Car(values), alist);
    keys = Cdr(keys);
    values = Cdr(values);
  }
  return alist;
}

Result AssocImpl(Data* args, SymbolTableFrame*) { return Assoc(Arg(args, 1), Arg(args, 2)); }
Result DissocImpl(Data* args, SymbolTableFrame*) { return Dissoc(Arg(args, 1), Arg(args, 2)); }

Result RassocImpl(Data* args, SymbolTableFrame* env) {
  Data* value = Arg(args, 1);
  for (Data* cell : prims::WalkedCells(Arg(args, 2))) {
    Data* pair = Car(cell);
    if (pair == nullptr) continue;
    if (pair->type != ListType && pair->type != AlistCellType) {
      return Fail("Assoc list must consist of dotted pairs", env);
    }
    if (IsEqual(Cdr(pair), value)) return pair;
  }
  return {nullptr};
}

Result AlistImpl(Data* args, SymbolTableFrame*) { return Alist(Arg(args, 1)); }

}  // namespace

void RegisterListFunctionsPrimitives() {
  MakePrimitiveFunction("map", ">=2", MapImpl);
  MakePrimitiveFunction("for-each", ">=2", ForEachImpl);
  MakePrimitiveFunction("reduce", "3", ReduceImpl);
  MakePrimitiveFunction("filter", "2", Select<true>);
  MakePrimitiveFunction("remove", "2", Select<false>);
  MakePrimitiveFunction("memq", "2", MemqImpl);
  MakePrimitiveFunction("memv", "2", MemqImpl);
  MakePrimitiveFunction("member", "2", MemqImpl);
  MakePrimitiveFunction("memp", "2", FindFirst<true>);
  MakePrimitiveFunction("find-tail", "2", FindFirst<true>);
  MakePrimitiveFunction("find", "2", FindFirst<false>);
}

void RegisterListSetPrimitives() {
  MakePrimitiveFunction("union", "*", UnionImpl);
  MakePrimitiveFunction("intersection", "*", IntersectionImpl);
  MakePrimitiveFunction("complement", "*", ComplementImpl);
}

void RegisterAListPrimitives() {
  MakePrimitiveFunction("acons", "2|3", AconsImpl);
  MakePrimitiveFunction("pairlis", "2|3", PairlisImpl);
  MakePrimitiveFunction("assq", "2", AssocImpl);
  MakePrimitiveFunction("assv", "2", AssocImpl);
  MakePrimitiveFunction("assoc", "2", AssocImpl);
  MakePrimitiveFunction("dissoc", "2", DissocImpl);
  MakePrimitiveFunction("rassoc", "2", RassocImpl);
  MakePrimitiveFunction("alist", "1", AlistImpl);
}

}  // namespace ostrum
