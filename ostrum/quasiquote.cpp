// Quotation: quote, quasiquote templates with unquote and unquote-splicing
// at any nesting level, the two unquote forms outside a template, and
// expand.
#include <fmt/format.h>

#include "ostrum/builtins.h"
#include "ostrum/environment.h"
#include "ostrum/error_report.h"
#include "ostrum/eval.h"
#include "ostrum/function.h"
#include "ostrum/lists.h"
#include "ostrum/printer.h"
#include "ostrum/registry.h"
#include "ostrum/symbols.h"
#include "ostrum/prims_common.h"

namespace ostrum {
namespace {

using Result = base::Result<Data*>;

// What a template stands for in its enclosing list: one item, the elements
// of a spliced value, or nothing (a splice of nil).
struct Items {
  enum Kind { kNone, kOne, kSplice } kind = kNone;
  Data* value = nullptr;
  base::Error error;

  static Items One(Data* v) { return {kOne, v, {}}; }
  static Items Splice(Data* v) { return {kSplice, v, {}}; }
  static Items Failed(base::Error e) { return {kNone, nullptr, std::move(e)}; }

  // The first item, as the template's value at the top.
  Data* First() const {
    if (kind == kOne) return value;
    if (kind == kSplice) return Car(value);
    return nullptr;
  }
  // The items as a list: (item), the spliced value itself, or nothing.
  Data* AsList() const {
    if (kind == kOne) return NewListCell(value, nullptr);
    if (kind == kSplice) return value;
    return nullptr;
  }
};

struct Markers {
  Data* quasiquote = Intern("quasiquote");
  Data* unquote = Intern("unquote");
  Data* unquote_splicing = Intern("unquote-splicing");
};

const Markers& Marker() {
  static const Markers markers;
  return markers;
}

using prims::IsListArg;

// The splice contribution of a value: a list's (or association list's)
// elements, nothing for nil, the value itself otherwise.
void AddSpliced(Data* value, CellVector& out) {
  if (NilP(value)) return;
  if (value->type != ListType && value->type != AlistType) {
    out.push_back(value);
    return;
  }
  // Bounded by the spine's length, so a cyclic value is taken once round.
  std::int64_t count = Length(value);
  Data* cell = value;
  for (std::int64_t i = 0; i < count; ++i) {
    out.push_back(Car(cell));
    cell = Cdr(cell);
  }
}

Items processQuasiquoted(Data* t, int level, SymbolTableFrame* env);

// Expands the marker form's argument at `level` and evaluates its first item.
Items EvaluateUnquoted(Data* t, SymbolTableFrame* env) {
  Items inner = processQuasiquoted(Cadr(t), 1, env);
  if (inner.error.failed()) return inner;
  Result value = Eval(inner.First(), env);
  if (value.error.failed()) return Items::Failed(value.error);
  return Items::One(value.value);
}

Items processQuasiquoted(Data* t, int level, SymbolTableFrame* env) {
  if (!IsListArg(t)) return Items::One(t);
  // Each nested list is one level of recursion here.
  if (EvaluationStackExhausted()) return Items::Failed(base::Error(std::string(kEvaluationTooDeep)));
  const Markers& m = Marker();
  Data* head = Car(t);
  if (head == m.quasiquote) {
    Items inner = processQuasiquoted(Cadr(t), level + 1, env);
    if (inner.error.failed()) return inner;
    return Items::One(NewListCell(m.quasiquote, inner.AsList()));
  }
  if (head == m.unquote || head == m.unquote_splicing) {
    if (level == 1) {
      Items value = EvaluateUnquoted(t, env);
      if (value.error.failed() || head == m.unquote) return value;
      if (NilP(value.value)) return Items{};
      return Items::Splice(value.value);
    }
    Items inner = processQuasiquoted(Cadr(t), level - 1, env);
    if (inner.error.failed()) return inner;
    return Items::One(NewListCell(head, inner.AsList()));
  }
  CellVector joined;
  Data* cell = t;
  std::int64_t count = Length(t);
  for (std::int64_t i = 0; i < count; ++i, cell = Cdr(cell)) {
    Items item = processQuasiquoted(Car(cell), level, env);
    if (item.error.failed()) return item;
    if (item.kind == Items::kOne) {
      // An absent item reads as the end of a list and is dropped, like an
      // empty splice.
      if (item.value != nullptr) joined.push_back(item.value);
    } else if (item.kind == Items::kSplice) {
      AddSpliced(item.value, joined);
    }
  }
  // A dotted tail stays the tail of the copy: (a . b) gives (a . b).
  Data* tail = cell != nullptr && !IsConsType(cell) ? cell : nullptr;
  if (joined.empty() && tail == nullptr) return Items::One(NewEmptyList());
  return Items::One(ArrayToListWithTail(joined, tail));
}

Result QuoteImpl(Data* args, SymbolTableFrame* env) {
  Data* argument = Car(args);
  return argument == nullptr ? NewEmptyList() : argument;
}

Result QuasiquoteImpl(Data* args, SymbolTableFrame* env) {
  Items items = processQuasiquoted(Car(args), 1, env);
  if (items.error.failed()) return {nullptr, items.error};
  return items.First();
}

Result UnquoteImpl(Data* args, SymbolTableFrame* env) {
  return Fail("unquote should not be used outside of a quasiquoted expression.", env);
}

Result UnquoteSplicingImpl(Data* args, SymbolTableFrame* env) {
  return Fail("unquote-splicing should not be used outside of a quasiquoted expression.", env);
}

Result ExpandImpl(Data* args, SymbolTableFrame* env) {
  Result value = Eval(Car(args), env);
  if (value.error.failed()) return value;
  Macro* macro = MacroOf(value.value);
  if (macro == nullptr) return Fail(fmt::format("expand expected a macro, received {}", String(value.value)), env);
  return macro->Expand(Cdr(args), env);
}

}  // namespace

void RegisterMacroPrimitives() {
  MakeSpecialForm("quote", "1", QuoteImpl);
  MakeSpecialForm("quasiquote", "1", QuasiquoteImpl);
  MakeSpecialForm("unquote", "1", UnquoteImpl);
  MakeSpecialForm("unquote-splicing", "1", UnquoteSplicingImpl);
  MakeSpecialForm("expand", ">=1", ExpandImpl);
}

}  // namespace ostrum
