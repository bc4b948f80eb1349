// The game layer's Lisp built-ins for handlers and sandbox access. Six of
// them reach beyond the calling game (other sandboxes, the store's handler
// texts, developer files): they serve the support code in the global
// environment and the generic initializer while it loads, and refuse in a
// restricted sandbox.
#include <string>

#include "db/game_store.h"
#include "db/user.h"
#include "game_events/game_events.h"
#include "game_events/internal.h"
#include "ostrum/eval.h"
#include "ostrum/lists.h"
#include "ostrum/printer.h"
#include "ostrum/reader.h"
#include "ostrum/registry.h"

namespace game_events {
namespace {

using ostrum::Data;
using ostrum::SymbolTableFrame;
using namespace builtins;

std::string Text(const Data* d) { return std::string(ostrum::TextOf(d)); }

// The handler code's text for Bind to read again. The printer writes a
// String's backslashes as they are, which the reader would take for escapes;
// here every String inside the code is written so that it reads back whole.
void AppendCodeText(std::string& out, const Data* d, int depth) {
  // A backslash goes before each quote and backslash: a String holding a\b is written as "a\\b",
  // which the reader turns back into a\b.
  if (ostrum::TagOf(d) == ostrum::StringType) {
    out += '"';
    for (char c : ostrum::TextOf(d)) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
    return;
  }
  // Atoms, the empty list and anything nested deeper than 1000 go to the printer as they are. The
  // limit bounds the recursion, which grows with nesting only: a long flat list is walked by the
  // loop below and stays at one depth.
  if (!ostrum::IsConsType(d) || ostrum::NilP(d) || depth > 1000) {
    out += ostrum::String(d);
    return;
  }
  out += '(';
  bool first = true;
  const Data* cell = d;
  for (; ostrum::IsConsType(cell) && ostrum::NotNilP(cell); cell = ostrum::Cdr(cell)) {
    if (!first) out += ' ';
    first = false;
    AppendCodeText(out, ostrum::Car(cell), depth + 1);
  }
  // A non-nil rest means a dotted list: for (a . b) the loop stops with cell at b, and " . b" is
  // written before the closing parenthesis.
  if (!ostrum::NilP(cell)) {
    out += " . ";
    AppendCodeText(out, cell, depth + 1);
  }
  out += ')';
}

std::string CodeText(const Data* code) {
  std::string text;
  AppendCodeText(text, code, 0);
  return text;
}

// Shared body of handler and handler-with-post-event. As special forms they get their operands
// unevaluated: the event name is evaluated here, in the sandbox's own environment rather than the
// caller's frame, while the handler code is only turned into text and handed to createHandler.
Answer HandlerForm(Data* args, SymbolTableFrame* env, std::string_view name, bool withPostEvent) {
  GameSandbox* sandbox = getGameSandboxGivenEnvironment(env);
  if (sandbox == nullptr) return Fail(std::string(name) + " can only be executed within a game sandbox environment");
  Answer event = ostrum::Eval(ostrum::First(args), sandbox->Env);
  if (event.error.failed()) return event;
  if (!IsString(event.value)) return Fail("Event name must be a string");
  // In hax0r mode the handler goes to level 0, ahead of all others; otherwise to level 3, behind
  // the user's and the game's specific handlers but before the defaults.
  const std::int64_t level = Hax0rMode() ? levels::Hax0rLevel : levels::BuiltinGameSpecificLevel;
  const std::string eventName = Text(event.value);
  // With a post event, a handler for "KILL" also passes "POST-KILL"; without one the last argument
  // is empty.
  return createHandler(level, sandbox->GameName, eventName, CodeText(ostrum::Second(args)),
                       withPostEvent ? "POST-" + eventName : "");
}

// Lets a running handler raise a further event for its own game. The game name comes from the
// sandbox and not from the arguments, so a handler can't name another game here.
Answer PrimHandleEvent(Data* args, SymbolTableFrame* env) {
  GameSandbox* sandbox = getGameSandboxGivenEnvironment(env);
  if (sandbox == nullptr) return Fail("handler can only be executed within a game sandbox environment");
  Data* event = ostrum::First(args);
  Data* data = ostrum::Second(args);
  if (!IsString(event)) {
    return Fail("handle-event requires event name to be a string but it was " + ostrum::String(event));
  }
  if (ostrum::TagOf(data) != ostrum::FrameType) {
    return Fail("handle-event requires data to be a frame but it was " + ostrum::String(data));
  }
  // Depth 0 means that no dispatch is running on this task, so the call didn't come from a
  // handler. The upper bound ends the chain when a handler raises its own event again and again.
  const std::size_t depth = DispatchDepthOfThisTask();
  if (depth == 0) return Fail("handle-event can only be called by a handler while its dispatch runs");
  if (depth >= kMaxDispatchDepth) return Fail("handle-event nested too deeply");
  Dispatch(sandbox->GameName, Text(event), data, false);
  return Ok();
}

Answer PrimHandler(Data* args, SymbolTableFrame* env) { return HandlerForm(args, env, "handler", false); }
Answer PrimHandlerWithPostEvent(Data* args, SymbolTableFrame* env) {
  return HandlerForm(args, env, "handler-with-post-event", true);
}

// Operands are evaluated in the caller's environment one at a time, and each is checked before the
// next is evaluated: a bad level stops the form before the game expression runs. The fourth
// operand, the handler code, is not evaluated.
Answer PrimHandlerWithLevel(Data* args, SymbolTableFrame* env) {
  if (Hax0rMode()) return Fail("handler-with-level is not valid for use in hax0r mode");
  if (IsRestrictedEnvironment(env)) return RestrictionError("handler-with-level");
  Answer level = ostrum::Eval(ostrum::First(args), env);
  if (level.error.failed()) return level;
  if (!IsInteger(level.value)) return Fail("Handler level must be an integer");
  if (!levels::IsValidLevel(level.value->integer)) return Fail("Handler level is not valid");
  Answer game = ostrum::Eval(ostrum::Second(args), env);
  if (game.error.failed()) return game;
  if (!IsString(game.value)) return Fail("Game name must be a string");
  Answer event = ostrum::Eval(ostrum::Third(args), env);
  if (event.error.failed()) return event;
  if (!IsString(event.value)) return Fail("Event name must be a string");
  return createHandler(level.value->integer, Text(game.value), Text(event.value), CodeText(ostrum::Fourth(args)),
                       "");
}

// Returns the stored texts for one level, game and event as a list of strings, in the order the
// query gave them. The query is made for the current user, so a failure to read that user ends the
// call before the handler texts are asked for.
Answer PrimFindDeviceDataFor(Data* args, SymbolTableFrame* env) {
  if (Hax0rMode()) return Fail("find-device-data-for is not valid for use in hax0r mode");
  if (IsRestrictedEnvironment(env)) return RestrictionError("find-device-data-for");
  Data* level = ostrum::First(args);
  Data* game = ostrum::Second(args);
  Data* event = ostrum::Third(args);
  if (!IsInteger(level)) return Fail("Level must be an integer");
  if (!levels::IsValidLevel(level->integer)) return Fail("Handler level is not valid");
  if (!IsString(game)) return Fail("Game name must be a string");
  if (!IsString(event)) return Fail("Event name must be a string");
  base::Result<db::UserRow> user = db::ReadCurrentUser();
  if (user.error.failed()) return user.error;
  base::Result<std::vector<std::string>> texts = db::QueryEventData(level->integer, Text(game), Text(event), user.value.Id);
  if (texts.error.failed()) return texts.error;
  ostrum::CellVector cells;
  for (const std::string& text : texts.value) cells.push_back(ostrum::MakeStringCell(text));
  return ostrum::ArrayToList(cells);
}

Answer PrimGetGameEventPairs(Data*, SymbolTableFrame* env) {
  if (IsRestrictedEnvironment(env)) return RestrictionError("get-game-event-pairs");
  auto pairs = db::GetAllGameEventPairs();
  // The store's own error is replaced by a fixed message here, whereas find-device-data-for passes
  // it on.
  if (pairs.error.failed()) return Fail("Failed loading handler definitions from the db");
  ostrum::CellVector cells;
  for (const auto& pair : pairs.value) {
    cells.push_back(ostrum::InternalMakeList({ostrum::MakeStringCell(pair.First), ostrum::MakeStringCell(pair.Second)}));
  }
  return ostrum::ArrayToList(cells);
}

Answer PrimLoadInGameSandbox(Data* args, SymbolTableFrame* env) {
  if (Hax0rMode()) return Fail("load-in-game-sandbox is not valid for usage in hax0r mode");
  if (IsRestrictedEnvironment(env)) return RestrictionError("load-in-game-sandbox");
  Data* file = ostrum::First(args);
  Data* game = ostrum::Second(args);
  if (!IsString(file)) return Fail("load-in-game-sandbox requires filename to be a string");
  if (!IsString(game)) return Fail("load-in-game-sandbox requires game name to be a string");
  // The file runs in the target game's environment, not the caller's, so what it defines at top
  // level belongs to that game.
  return ostrum::ProcessFileInEnvironment(Text(file), getSandboxEnvironmentForGame(Text(game)));
}

Answer PrimEvalInGameSandbox(Data* args, SymbolTableFrame* env) {
  if (Hax0rMode()) return Fail("eval-in-game-sandbox is not valid for usage in hax0r mode");
  if (IsRestrictedEnvironment(env)) return RestrictionError("eval-in-game-sandbox");
  Data* game = ostrum::First(args);
  if (!IsString(game)) return Fail("eval-in-game-sandbox requires game name to be a string");
  // As a primitive function it gets its arguments already evaluated, so the expression is
  // evaluated a second time here: a quoted (+ 1 2) arrives as a list and gives 3 in the game's
  // sandbox.
  return ostrum::Eval(ostrum::Second(args), getSandboxEnvironmentForGame(Text(game)));
}

Answer PrimGameSandbox(Data*, SymbolTableFrame* env) {
  GameSandbox* sandbox = getGameSandboxGivenEnvironment(env);
  if (sandbox == nullptr) return Fail("game-sandbox can only be called inside of a game sandbox");
  // Gives the sandbox's own environment even when the call comes from a frame nested inside it;
  // current-env-if-inside-game-sandbox gives that nested frame instead.
  return ostrum::MakeEnvironmentCell(sandbox->Env);
}

Answer PrimCurrentEnvIfInsideGameSandbox(Data*, SymbolTableFrame* env) {
  if (getGameSandboxGivenEnvironment(env) == nullptr) {
    return Fail("current-env-if-inside-game-sandbox can only be called inside of a game sandbox");
  }
  return ostrum::MakeEnvironmentCell(env);
}

Answer PrimLoadHax0rBindings(Data*, SymbolTableFrame* env) {
  if (IsRestrictedEnvironment(env)) return RestrictionError("load-hax0r-bindings");
  loadHax0rBindings();
  // Success without a value: the result holds a null pointer, not the OK string.
  return Answer(nullptr);
}

Answer PrimUnhandledDeviceIds(Data*, SymbolTableFrame*) {
  ostrum::CellVector cells;
  for (std::int64_t id : UnhandledDeviceIds()) cells.push_back(ostrum::MakeIntegerCell(id));
  return ostrum::ArrayToList(cells);
}

Answer PrimHandleDeviceId(Data* args, SymbolTableFrame*) {
  Data* id = ostrum::First(args);
  if (!IsInteger(id)) return Fail("handle-device-id requires device id to be an integer");
  // The number is passed on as given; only its type is checked here.
  HandleDeviceId(id->integer);
  return Ok();
}

Answer PrimEventAutoinitExclusion(Data* args, SymbolTableFrame* env) {
  constexpr std::string_view kListError = "event-autoinit-exclusion requires a list of strings (that are event names) as its argument";
  Data* events = ostrum::First(args);
  // The empty list is accepted: the loop then has nothing to add and the answer is OK.
  if (!ostrum::NilP(events) && !ostrum::IsConsType(events)) return Fail(std::string(kListError));
  GameSandbox* sandbox = getGameSandboxGivenEnvironment(env);
  if (sandbox == nullptr) return Fail("event-autoinit-exclusion can only be executed within a game sandbox environment");
  // Names are checked and added one by one, with the lock taken for each insertion. For ("A" 5
  // "B"), "A" is added, then 5 ends the call with an error.
  for (Data* cell = events; ostrum::NotNilP(cell); cell = ostrum::Cdr(cell)) {
    Data* name = ostrum::Car(cell);
    const std::uint8_t tag = ostrum::TagOf(name);
    if (tag != ostrum::StringType && tag != ostrum::SymbolType) return Fail(std::string(kListError));
    std::lock_guard lock(sandbox->Mutex);
    sandbox->EventAutoInitExclusions.insert(Text(name));
  }
  return Ok();
}

}  // namespace

// A null environment counts as unrestricted.
bool IsRestrictedEnvironment(ostrum::SymbolTableFrame* env) { return env != nullptr && env->IsRestricted(); }

base::Error RestrictionError(std::string_view primitive) {
  return base::Error::Format("The {} primitive is restricted from execution in this environment\n", primitive);
}

// The three handler forms are special forms because their code operand must stay unevaluated; the
// others receive evaluated arguments. The text after each name matches the number of arguments its
// function reads, so change both together.
void InitEventBuiltins() {
  ostrum::MakePrimitiveFunction("handle-event", "2", PrimHandleEvent);
  ostrum::MakeSpecialForm("handler", "2", PrimHandler);
  ostrum::MakeSpecialForm("handler-with-level", "4", PrimHandlerWithLevel);
  ostrum::MakeSpecialForm("handler-with-post-event", "2", PrimHandlerWithPostEvent);
  ostrum::MakePrimitiveFunction("find-device-data-for", "3", PrimFindDeviceDataFor);
  ostrum::MakePrimitiveFunction("get-game-event-pairs", "0", PrimGetGameEventPairs);
  ostrum::MakePrimitiveFunction("load-in-game-sandbox", "2", PrimLoadInGameSandbox);
  ostrum::MakePrimitiveFunction("eval-in-game-sandbox", "2", PrimEvalInGameSandbox);
  ostrum::MakePrimitiveFunction("game-sandbox", "0", PrimGameSandbox);
  ostrum::MakePrimitiveFunction("current-env-if-inside-game-sandbox", "0", PrimCurrentEnvIfInsideGameSandbox);
  ostrum::MakePrimitiveFunction("load-hax0r-bindings", "0", PrimLoadHax0rBindings);
  ostrum::MakePrimitiveFunction("unhandled-device-ids", "0", PrimUnhandledDeviceIds);
  ostrum::MakePrimitiveFunction("handle-device-id", "1", PrimHandleDeviceId);
  ostrum::MakePrimitiveFunction("event-autoinit-exclusion", "1", PrimEventAutoinitExclusion);
  InitSandboxTableBuiltins();
}

}  // namespace game_events
