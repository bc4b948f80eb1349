// The one failure of the interpreter that unwinds instead of coming back as
// an error result: `panic!`, and a profile file that cannot be opened. It
// passes every `on-error` and ends at the nearest recovery point: the
// interactive loop, the debugger loop, the boundary of a Lisp task, or the
// protection with which a host calls the interpreter.
#ifndef ZEL_OSTRUM_PANIC_H_
#define ZEL_OSTRUM_PANIC_H_

#include <exception>
#include <stdexcept>
#include <string>

#include "base/error.h"

namespace ostrum {

class LispPanic : public std::runtime_error {
 public:
  explicit LispPanic(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void Panic(const std::string& message) { throw LispPanic(message); }

// What a recovery point shows of a caught failure: the panic's message, the
// message of an error a host primitive aborted with, a standard exception's
// text, or a fixed text for anything else.
inline std::string PanicDescription(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const base::Error& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown failure";
}

}  // namespace ostrum

#endif  // ZEL_OSTRUM_PANIC_H_
