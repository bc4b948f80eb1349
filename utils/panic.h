// Protection of tasks against failures that abandon the running code.
//
// In this code base errors are values, so an exception escaping a task is a
// fault: a bug, an exhausted resource, a library that throws. Every
// background task, every callback from the device library and the start-up
// steps run their work through CallWithPanicProtection, which catches any
// exception at that boundary, logs it with the stack of the place where it
// was thrown, and either carries on or ends the process.
//
// The stack of the throwing place is captured when the exception is thrown
// (the unwinding that precedes a catch would otherwise destroy it), for
// every throw on every thread; capturing costs a few microseconds per throw,
// nothing when nothing is thrown.
#ifndef ZEL_UTILS_PANIC_H_
#define ZEL_UTILS_PANIC_H_

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace utils {

// Runs f on the calling thread. When f throws, logs at info level
// "CallWithPanicProtection panic recovery: <value>\r\n" and at critical level
// "Run-time panic in <prefix>: <value>" with the stack of the throwing place
// (see LogStack). Without shouldTerminate the call then returns normally and
// whatever f had not done is abandoned; with it, the same exception is
// thrown again 3 seconds later, which ends the process where nothing above
// catches it.
void CallWithPanicProtection(const std::function<void()>& f, std::string_view prefix, bool shouldTerminate);

// Writes one record: prefix, "\r\nStack trace:\r\n", up to howFarBack lines of
// the calling thread's stack trace (leaving out the header line and the
// calls of LogStack and of its caller), each as a tab, the line and "\r\n",
// then "\r\n\r\n". level: 0 critical, 1 error, 2 debug, 3 info; any other
// number writes nothing.
void LogStack(int howFarBack, int level, std::string_view prefix);

// The text of an exception's value: an error's message, std::exception's
// what(), a thrown text as it is, otherwise the name of the thrown type.
std::string PanicValueText(const std::exception_ptr& exception);

}  // namespace utils

#endif  // ZEL_UTILS_PANIC_H_
