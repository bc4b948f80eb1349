// The orderly shut-down of the service.
//
// In order: the devices are shut down (driver defaults restored, each
// device's shut-down code, companion applications stopped), the command
// executor stops, the game-integration files are removed, the front-end
// client is stopped where the platform can, the status item is cleared, the
// logs are flushed; then the listener is closed on a task of its own and the
// process ends with status 0 three seconds later (sooner when the main
// sequence returns because the listener closed).
//
// A shut-down runs once: a request while one is under way or done is
// dropped.
#ifndef ZEL_UTILS_SHUTDOWN_SHUTDOWN_H_
#define ZEL_UTILS_SHUTDOWN_SHUTDOWN_H_

#include <chrono>
#include <functional>
#include <memory>

namespace utils::shutdown {

// A platform's way of stopping the front-end client; none is installed on
// platforms that leave the client alone.
class iShutdownUtils {
 public:
  virtual ~iShutdownUtils() = default;
  virtual void StopClient() = 0;
};
void SetPlatformShutdownUtils(std::shared_ptr<iShutdownUtils> utils);

// The neighbours' shut-down calls, installed at start-up by the modules that
// have them. An empty one is skipped.
struct Steps {
  std::function<void()> ShutdownDevices;
  std::function<void()> StopCommandExecutor;
  std::function<void()> CleanupEndpoints;
  std::function<void()> ClearTaskBar;
  std::function<void()> ShutdownLogger;
  // Runs on a task of its own.
  std::function<void()> CloseListener;
};
void SetSteps(Steps steps);

// How the process ends once a shut-down began, and after how long.
// Defaults: flush standard output and error and end at once with the status
// (no destructors run while other tasks still work), after 3 seconds.
void SetExit(std::function<void(int status)> exit, std::chrono::milliseconds delay);
// Ends the process now with the status, the way the delayed exit does.
[[noreturn]] void ExitProcess(int status);

// The orderly shut-down that also stops the front-end client.
void Shutdown();
// The orderly shut-down; returns after the synchronous steps.
void ShutdownOptionallyKillClient(bool shouldKillClients);
// Whether a shut-down has begun.
bool Started();

// Forgets that a shut-down ran and restores the defaults (tests only).
void ResetForTesting();

}  // namespace utils::shutdown

#endif  // ZEL_UTILS_SHUTDOWN_SHUTDOWN_H_
