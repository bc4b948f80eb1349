/*
 * Implements host functions callable from Lisp and hands them to the interpreter by name. A
 * handler receives its argument list and a frame, and returns a value or an error in a Result, a
 * null value being nil. The plain primitives work on arguments that are already evaluated, while
 * the two special forms receive the raw form and evaluate it themselves, which lets them intercept
 * its failure.
 */
#include "utils/lisp_primitives.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ostrum/data.h"
#include "ostrum/environment.h"
#include "ostrum/error_report.h"
#include "ostrum/eval.h"
#include "ostrum/flags.h"
#include "ostrum/log.h"
#include "ostrum/panic.h"
#include "ostrum/printer.h"
#include "ostrum/registry.h"
#include "utils/panic.h"
#include "utils/services.h"
#include "utils/text_rendering.h"

namespace utils {

namespace {

using ostrum::Data;
using ostrum::SymbolTableFrame;
using Result = base::Result<Data*>;

bool IsNameCell(const Data* d) {
  return ostrum::TagOf(d) == ostrum::StringType || ostrum::TagOf(d) == ostrum::SymbolType;
}

bool IsListCell(const Data* d) {
  std::uint8_t tag = ostrum::TagOf(d);
  return tag == ostrum::NilType || tag == ostrum::ListType || tag == ostrum::AlistType;
}

Result PlainError(std::string message) { return {nullptr, base::Error(std::move(message))}; }

// The name is bound in the global frame, so the caller's frame goes unused. An existing global
// value is lost: after (define hp-x 5), (make-global 'hp-x) leaves hp-x nil.
Result MakeGlobal(Data* args, SymbolTableFrame*) {
  Data* name = ostrum::Car(args);
  if (!IsNameCell(name)) {
    return PlainError(fmt::format("make-global expected a symbol or string, but was given {}.", ostrum::String(name)));
  }
  return ostrum::Global->Intern(ostrum::TextOf(name));
}

Result ExecPrimitive(Data* args, SymbolTableFrame* env) {
  // Tested before the arguments, so outside interactive mode (exec 1 2) reports the mode and not
  // the bad command.
  if (!ostrum::IsInteractive.load()) return PlainError("exec is only usable in interactive mode.");
  Data* command = ostrum::Car(args);
  if (!IsNameCell(command)) {
    return PlainError(fmt::format("exec expected a symbol or string, but was given {}.", ostrum::String(command)));
  }
  Data* list = ostrum::Car(ostrum::Cdr(args));
  if (!IsListCell(list)) {
    return PlainError(fmt::format("exec expected a list of arguments, but was given {}.", ostrum::String(list)));
  }
  std::vector<std::string> arguments;
  // Each element is evaluated once more here, in the caller's frame: a string stands for itself, a
  // symbol is replaced by its value. The whole list is checked before the start, so one bad
  // element means no program runs.
  for (Data* cell = list; ostrum::NotNilP(cell); cell = ostrum::Cdr(cell)) {
    Result value = ostrum::Eval(ostrum::Car(cell), env);
    if (value.error.failed()) return value;
    if (!IsNameCell(value.value)) {
      return PlainError(
          fmt::format("exec args must be a symbol or string, but was given {}.", ostrum::String(value.value)));
    }
    arguments.emplace_back(ostrum::TextOf(value.value));
  }
  const std::string program(ostrum::TextOf(command));
  auto path = LookPath(program);
  // A failed lookup is no error yet: the bare name is printed, and the start below reports the
  // missing program.
  std::string description = path.ok() ? path.value : program;
  for (const std::string& argument : arguments) description += " " + argument;
  std::printf("%s\n", description.c_str());
  std::fflush(stdout);
  auto started = utils::Exec->ExecuteCommandWithCmdReturned(program, arguments);
  if (started.error.failed()) return {nullptr, started.error};
  return {nullptr};
}

Result RandIntnPrimitive(Data* args, SymbolTableFrame*) {
  Data* max = ostrum::Car(args);
  if (ostrum::TagOf(max) != ostrum::IntegerType) {
    return PlainError("rand-intn requires the range max argument to be an integer");
  }
  std::int64_t n = ostrum::IntegerOf(max);
  // The generator needs a positive bound.
  if (n <= 0) return PlainError(fmt::format("rand-intn requires a range max greater than 0, but was given {}", n));
  return ostrum::MakeIntegerCell(RandIntn(n));
}

// Makes two passes: the first finds how many calls the lists allow, the second takes one element
// from each list per call. For (1 2 3) and (x y) the shortest length is 2, so the calls are (1 x)
// and (2 y), and 3 is unused.
Result MapWithNilOnError(Data* args, SymbolTableFrame* env) {
  Data* function = ostrum::Car(args);
  if (ostrum::TagOf(function) != ostrum::FunctionType) {
    return ostrum::Fail(fmt::format("map-with-nil-on-error needs a function as its first argument, but got {}.",
                                    ostrum::String(function)),
                        env);
  }
  std::vector<Data*, base::gc::Allocator<Data*>> cursors;
  for (Data* cell = ostrum::Cdr(args); ostrum::NotNilP(cell); cell = ostrum::Cdr(cell)) {
    Data* list = ostrum::Car(cell);
    if (!IsListCell(list)) {
      return ostrum::Fail(fmt::format("map-with-nil-on-error needs lists as its other arguments, but got {}.",
                                      ostrum::String(list)),
                          env);
    }
    cursors.push_back(list);
  }
  // The shortest list decides, counted no further than one past the limit
  // (a cyclic list counts as longer than the limit).
  std::int64_t shortest = kMapWithNilOnErrorLimit;
  // Without lists nothing can run out, so the function is called with no arguments 30000 times,
  // and that does not count as cut short.
  if (!cursors.empty()) {
    // One past the limit is the highest count the loop below can reach. A ring or a list of 30001
    // stops at n = 30001 and is cut short; a list of 30000 lowers this to 30000 and is mapped
    // whole.
    shortest = kMapWithNilOnErrorLimit + 1;
    for (Data* list : cursors) {
      std::int64_t n = 0;
      for (Data* cell = list; ostrum::NotNilP(cell) && n <= kMapWithNilOnErrorLimit; cell = ostrum::Cdr(cell)) ++n;
      if (n < shortest) shortest = n;
    }
  }
  const bool cut_short = shortest > kMapWithNilOnErrorLimit;
  const std::int64_t calls = cut_short ? kMapWithNilOnErrorLimit : shortest;

  std::vector<Data*, base::gc::Allocator<Data*>> results;
  results.reserve(static_cast<std::size_t>(calls));
  std::vector<Data*, base::gc::Allocator<Data*>> call_args(cursors.size());
  for (std::int64_t i = 0; i < calls; ++i) {
    for (std::size_t j = 0; j < cursors.size(); ++j) {
      call_args[j] = ostrum::Car(cursors[j]);
      cursors[j] = ostrum::Cdr(cursors[j]);
    }
    Data* arg_list = ostrum::ArrayToList(std::span<Data* const>(call_args.data(), call_args.size()));
    // The elements are values already; evaluating them again would treat a symbol such as x as a
    // variable.
    Result r = ostrum::ApplyWithoutEval(function, arg_list, env);
    if (r.error.failed()) {
      ostrum::LogPrintf("Returning nil in map-with-nil-on-error because of error: %s\n", r.error.message().c_str());
      // The nil holds the failed call's place, so result i still belongs to call i.
      results.push_back(nullptr);
    } else {
      results.push_back(r.value);
    }
  }
  if (cut_short) {
    // Silently dropping the rest would look like a complete result.
    ostrum::LogPrintf("map-with-nil-on-error stopped at its limit of %lld calls; the longer lists were not mapped "
                      "to their end\n",
                      static_cast<long long>(kMapWithNilOnErrorLimit));
  }
  return ostrum::ArrayToList(std::span<Data* const>(results.data(), results.size()));
}

// Only an error returned by Eval becomes nil. Nothing is caught here, so a panic travels on to the
// caller.
Result DevourButLogError(Data* args, SymbolTableFrame* env) {
  Result r = ostrum::Eval(ostrum::Car(args), env);
  if (r.error.failed()) {
    LogStack(21, 1, "Error devoured by devour-but-log-error: " + r.error.message());
    return {nullptr};
  }
  return r;
}

// The reverse of the form above: a returned error is passed on, and only something thrown is
// logged and becomes nil. The text must be taken inside the handler, where current_exception still
// refers to it.
Result DevourButLogPanic(Data* args, SymbolTableFrame* env) {
  try {
    Result r = ostrum::Eval(ostrum::Car(args), env);
    if (r.error.failed()) return {nullptr, r.error};
    return r;
  } catch (...) {
    LogStack(21, 1, "Run-time panic devoured by devour-but-log-panic: " + PanicValueText(std::current_exception()));
    return {nullptr};
  }
}

}  // namespace

// The second argument is the argument count the handler relies on, since handlers take Car of
// their list without checking its length. Change the two together.
void RegisterHostPrimitives() {
  ostrum::MakeRestrictedPrimitiveFunction("make-global", "1", MakeGlobal);
  ostrum::MakeRestrictedPrimitiveFunction("exec", "2", ExecPrimitive);
  ostrum::MakePrimitiveFunction("rand-intn", "1", RandIntnPrimitive);
  ostrum::MakePrimitiveFunction("map-with-nil-on-error", ">=1", MapWithNilOnError);
  ostrum::MakeSpecialForm("devour-but-log-error", "1", DevourButLogError);
  ostrum::MakeSpecialForm("devour-but-log-panic", "1", DevourButLogPanic);
  RegisterTextRenderingPrimitives();
}

}  // namespace utils
