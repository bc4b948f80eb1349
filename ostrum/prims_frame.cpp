// The frame primitives: making frames, reading, writing and removing slots,
// sending messages to the functions held in slots, shallow copies, listings
// and the two JSON primitives. Slot keys are always naked symbols (names
// ending in ":"); the evaluator's slot shortcuts ((x: f), (x:! f v), ...)
// turn into calls of these.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "ostrum/builtins.h"
#include "ostrum/environment.h"
#include "ostrum/error_report.h"
#include "ostrum/frame.h"
#include "ostrum/function.h"
#include "ostrum/json.h"
#include "ostrum/prims_common.h"
#include "ostrum/registry.h"
#include "ostrum/symbols.h"

namespace ostrum {
namespace {

using Result = base::Result<Data*>;
using prims::Arg;
using prims::FailShowing;
using prims::IsType;

std::string_view TypeNameOf(const Data* d) { return NilP(d) ? TypeName(NilType) : TypeName(d->type); }

// The frame and key of the slot primitives, tested in that order. On
// failure `failure` holds what the primitive returns.
struct SlotArguments {
  FrameMap* frame = nullptr;
  Data* key = nullptr;
  bool ok = false;
  Result failure;
};

SlotArguments TakeFrameAndKey(std::string_view name, Data* args, SymbolTableFrame* env) {
  SlotArguments taken;
  Data* frame = Arg(args, 1);
  Data* key = Arg(args, 2);
  if (!IsType(frame, FrameType)) {
    taken.failure = FailShowing(fmt::format("{} requires a frame as it's first argument, but was given {{}}.", name),
                                frame, env);
    return taken;
  }
  if (!NakedP(key)) {
    taken.failure = FailShowing(
        fmt::format("{} requires a naked symbol as it's second argument, but was given {{}}.", name), key, env);
    return taken;
  }
  taken.frame = FrameOf(frame);
  taken.key = key;
  taken.ok = taken.frame != nullptr;
  if (!taken.ok) taken.failure = Result{nullptr};
  return taken;
}

Result MakeFrameImpl(Data* args, SymbolTableFrame* env) {
  CellVector values = ToArray(args);
  if (values.size() % 2 != 0) return Fail("Frames must be initialized with an even number of arguments.", env);
  FrameMap* frame = FrameMap::New();
  for (std::size_t i = 0; i < values.size(); i += 2) {
    if (!NakedP(values[i])) {
      return FailShowing("Frame keys must be naked symbols, but was given {}.", values[i], env);
    }
    frame->Set(values[i], values[i + 1]);
  }
  return MakeFrameCell(frame);
}

Result HasSlotImpl(Data* args, SymbolTableFrame* env) {
  SlotArguments a = TakeFrameAndKey("has-slot?", args, env);
  if (!a.ok) return a.failure.error.failed() ? a.failure : Result{LispFalse};
  return BooleanCellFor(a.frame->HasSlot(a.key));
}

Result GetSlotImpl(Data* args, SymbolTableFrame* env) {
  Data* frame = Arg(args, 1);
  if (!IsType(frame, FrameType)) {
    return FailShowing("get-slot requires a frame as it's first argument, but was given {}.", frame, env);
  }
  if (FrameOf(frame) == nullptr) return Fail("get-slot received a nil frame.", env);
  SlotArguments a = TakeFrameAndKey("get-slot", args, env);
  if (!a.ok) return a.failure;
  if (!a.frame->HasSlot(a.key)) {
    return FailShowing("get-slot requires an existing slot, but was given {}.", a.key, env);
  }
  return a.frame->Get(a.key);
}

Result GetSlotOrNilImpl(Data* args, SymbolTableFrame* env) {
  SlotArguments a = TakeFrameAndKey("get-slot-or-nil", args, env);
  if (!a.ok) return a.failure;
  return a.frame->Get(a.key);
}

Result RemoveSlotImpl(Data* args, SymbolTableFrame* env) {
  if (NilP(Arg(args, 1))) return LispFalse;
  SlotArguments a = TakeFrameAndKey("remove-slot!", args, env);
  if (!a.ok) return a.failure.error.failed() ? a.failure : Result{LispFalse};
  if (prims::ChangesForeignCode(Arg(args, 1), env)) return prims::RefuseCodeChange("remove-slot!", env);
  return BooleanCellFor(a.frame->Remove(a.key));
}

Result SetSlotImpl(Data* args, SymbolTableFrame* env) {
  SlotArguments a = TakeFrameAndKey("set-slot!", args, env);
  if (!a.ok) return a.failure;
  Data* value = Arg(args, 3);
  if (prims::ChangesForeignCode(Arg(args, 1), env)) return prims::RefuseCodeChange("set-slot!", env);
  a.frame->Set(a.key, value);
  KeepCodeMarked(Arg(args, 1), value);
  return value;
}

Result SendImpl(Data* args, SymbolTableFrame* env) {
  SlotArguments a = TakeFrameAndKey("send", args, env);
  if (!a.ok) return a.failure;
  if (!a.frame->HasSlot(a.key)) return FailShowing("send requires an existing slot, but was given {}.", a.key, env);
  Data* method = a.frame->Get(a.key);
  if (!IsType(method, FunctionType)) {
    return Fail(fmt::format("send requires a function slot, but was given a slot containing a {}.",
                            TypeNameOf(method)),
                env);
  }
  return FunctionOf(method)->ApplyWithoutEvalWithFrame(Cddr(args), env, a.frame);
}

// The function that a parent of the frame holds in the slot, or nil. The
// frame's own slot is passed over: that is the method being overridden.
Data* getSuperFunction(Data* key, SymbolTableFrame* env) {
  for (FrameMap* parent : env->Frame()->Parents()) {
    if (Data* value = parent->Get(key); NotNilP(value)) return value;
  }
  return nullptr;
}

Result SendSuperImpl(Data* args, SymbolTableFrame* env) {
  if (env == nullptr || !env->HasFrame()) return Fail("send-super can only be used within the context of a frame.", env);
  Data* key = Arg(args, 1);
  if (!NakedP(key)) {
    return Fail(fmt::format("Selector must be a naked symbol but was {}.", TypeNameOf(key)), env);
  }
  Data* method = getSuperFunction(key, env);
  if (!IsType(method, FunctionType)) {
    return Fail(fmt::format("Message sent must select a function slot but was {}.", TypeNameOf(method)), env);
  }
  FrameMap* frame = env->Frame();
  SymbolTableFrame* caller = NewSymbolTableFrameBelowWithFrame(env, frame, std::string(env->Name()) + "'");
  caller->BindLocallyTo(Intern("self"), MakeFrameCell(frame));
  // Run as a method of the receiver, like send does for a method found in a
  // parent: `self` is the receiver whether or not the function was last
  // looked up as a slot function.
  return FunctionOf(method)->ApplyWithoutEvalWithFrame(Cdr(args), caller, frame);
}

Result CloneImpl(Data* args, SymbolTableFrame* env) {
  Data* frame = Arg(args, 1);
  if (!IsType(frame, FrameType)) {
    return FailShowing("clone requires a frame as it's argument, but was given {}.", frame, env);
  }
  FrameMap* original = FrameOf(frame);
  return MakeFrameCell(original == nullptr ? FrameMap::New() : original->Clone());
}

Result JsonToLispImpl(Data* args, SymbolTableFrame* env) {
  Data* text = Arg(args, 1);
  if (!IsType(text, StringType)) {
    return FailShowing("json->lisp requires a string as it's argument, but was given {}.", text, env);
  }
  return JsonStringToLispWithFrames(TextOf(text));
}

Result LispToJsonImpl(Data* args, SymbolTableFrame* env) {
  // A value that cannot be written (a NaN, a cycle, runaway nesting) is
  // reported rather than passed off as the empty text.
  base::Result<std::string> text = LispWithFramesToJsonText(Arg(args, 1));
  if (!text.ok()) return Fail(fmt::format("lisp->json cannot write the value: {}", text.error.message()), env);
  return MakeStringCell(text.value);
}

Result FrameListing(std::string_view name, bool keys, Data* args, SymbolTableFrame* env) {
  Data* frame = Arg(args, 1);
  if (!IsType(frame, FrameType)) {
    return FailShowing(fmt::format("{} requires a frame as it's argument, but was given {{}}.", name), frame, env);
  }
  FrameMap* map = FrameOf(frame);
  if (map == nullptr) return {nullptr};
  CellVector cells = keys ? map->Keys() : map->Values();
  return ArrayToList(cells);
}

Result FrameKeysImpl(Data* args, SymbolTableFrame* env) { return FrameListing("frame-keys", true, args, env); }
Result FrameValuesImpl(Data* args, SymbolTableFrame* env) { return FrameListing("frame-values", false, args, env); }

}  // namespace

void RegisterFramePrimitives() {
  MakePrimitiveFunction("make-frame", "*", MakeFrameImpl);
  MakePrimitiveFunction("has-slot?", "2", HasSlotImpl);
  MakePrimitiveFunction("get-slot", "2", GetSlotImpl);
  MakePrimitiveFunction("get-slot-or-nil", "2", GetSlotOrNilImpl);
  MakePrimitiveFunction("remove-slot!", "2", RemoveSlotImpl);
  MakePrimitiveFunction("set-slot!", "3", SetSlotImpl);
  MakePrimitiveFunction("send", ">=2", SendImpl);
  MakePrimitiveFunction("send-super", ">=1", SendSuperImpl);
  MakePrimitiveFunction("clone", "1", CloneImpl);
  MakePrimitiveFunction("json->lisp", "1", JsonToLispImpl);
  MakePrimitiveFunction("lisp->json", "1", LispToJsonImpl);
  MakePrimitiveFunction("frame-keys", "1", FrameKeysImpl);
  MakePrimitiveFunction("frame-values", "1", FrameValuesImpl);
}

}  // namespace ostrum
