// Small helpers the sources of the description language share.
#ifndef ZEL_DEVICE_SUPPORT_FORM_HELPERS_H_
#define ZEL_DEVICE_SUPPORT_FORM_HELPERS_H_

#include <atomic>
#include <cstdint>

#include "base/error.h"
#include "device/support/build_state.h"
#include "device/support/forms.h"
#include "ostrum/data.h"
#include "ostrum/error_report.h"
#include "ostrum/flags.h"

namespace device::support {

// Whether the interpreter's tracing is on.
inline bool Tracing() { return ostrum::DebugTrace.load(std::memory_order_relaxed); }

// The failure of a form that waited too long for the build state.
inline FormResult BusyError(Env* env) { return ostrum::Fail(kBuildBusyError, env); }

inline bool IsSymbol(const ostrum::Data* d) { return ostrum::TagOf(d) == ostrum::SymbolType; }

// The absent cell, a List or an Association List.
inline bool IsListOrNil(const ostrum::Data* d) {
  std::uint8_t tag = ostrum::TagOf(d);
  return d == nullptr || tag == ostrum::ListType || tag == ostrum::AlistType;
}

// Leaves a walk with its error; the walk's entry point catches it and
// returns it as a value.
[[noreturn]] inline void Abort(base::Error error) { throw error; }

}  // namespace device::support

#endif  // ZEL_DEVICE_SUPPORT_FORM_HELPERS_H_
