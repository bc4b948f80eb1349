// The process-wide platform services of the service core. Each is an
// interface held in a variable that Initialize() sets once at start-up and
// that a test may point at a double of its own before the code under test
// runs:
//
//   Clipboard       IClipboard      the desktop clipboard tool
//   Exec            IExec           programs and applications
//   IOUtils         IUtils          whole-file reads and writes
//   PipeCmd         IPipeCmd        stub: named pipes
//   Registry        IRegistry       stub: Windows registry
//   Scheduler       IScheduler      periodic and delayed work
//   SingleInstance  ISingleInstance stub: always the only instance
//   TimeUtils       ITimeUtils      the current time
//
// The variables hold the platform's implementations from the start, so a
// service used before Initialize() still works.
#ifndef ZEL_UTILS_SERVICES_H_
#define ZEL_UTILS_SERVICES_H_

#include <cstdint>

#include "utils/clipboard.h"
#include "utils/exec.h"
#include "utils/ioutils.h"
#include "utils/scheduler.h"
#include "utils/stubs.h"
#include "utils/time_utils.h"

namespace utils {

extern IClipboard* Clipboard;
extern IExec* Exec;
extern IUtils* IOUtils;
extern IPipeCmd* PipeCmd;
extern IRegistry* Registry;
extern IScheduler* Scheduler;
extern ISingleInstance* SingleInstance;
extern ITimeUtils* TimeUtils;

// The package's initialisation: sets the service variables to the
// platform's implementations, in the order above, and seeds the private
// random generator with the current time. Registering the host Lisp
// primitives and loading the screen font follow it at start-up.
void Initialize();

// A pseudo-random integer in [0, n) from the private generator behind the
// Lisp primitive rand-intn; 0 when n is 0 or less. Safe from any task.
std::int64_t RandIntn(std::int64_t n);

}  // namespace utils

#endif  // ZEL_UTILS_SERVICES_H_
