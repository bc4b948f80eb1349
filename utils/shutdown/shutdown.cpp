/*
 * Runs the installed shut-down steps once on the caller's thread, then leaves closing the listener
 * and the delayed exit to two detached threads. The setters fill a shared state under a mutex, and
 * a shut-down works on copies of it, so settings changed after the copying do not affect it. An
 * atomic flag outside that mutex decides which request goes ahead.
 */
#include "utils/shutdown/shutdown.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "logger/logger.h"

namespace utils::shutdown {

namespace {

constexpr std::chrono::milliseconds kExitDelay{3000};

struct State {
  std::mutex mutex;
  Steps steps;
  std::shared_ptr<iShutdownUtils> platform;
  std::function<void(int)> exit;
  std::chrono::milliseconds delay{kExitDelay};
};

State& TheState() {
  static State* state = new State;  // never destroyed: tasks may outlive main
  return *state;
}

std::atomic<bool> g_started{false};

void RunStep(const std::function<void()>& step) {
  if (step) step();
}

}  // namespace

void SetPlatformShutdownUtils(std::shared_ptr<iShutdownUtils> utils) {
  std::lock_guard<std::mutex> lock(TheState().mutex);
  TheState().platform = std::move(utils);
}

void SetSteps(Steps steps) {
  std::lock_guard<std::mutex> lock(TheState().mutex);
  TheState().steps = std::move(steps);
}

void SetExit(std::function<void(int)> exit, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(TheState().mutex);
  TheState().exit = std::move(exit);
  TheState().delay = delay;
}

void ExitProcess(int status) {
  // _exit does not flush the stdio buffers, so pending output would be lost without these two
  // calls.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

bool Started() { return g_started.load(); }

void Shutdown() { ShutdownOptionallyKillClient(true); }

void ShutdownOptionallyKillClient(bool shouldKillClients) {
  // The exchange sets the flag and reads its old value in one step, so of several simultaneous
  // callers just one goes on. The others return at once, without waiting for the steps to finish.
  if (g_started.exchange(true)) return;
  Steps steps;
  std::shared_ptr<iShutdownUtils> platform;
  std::function<void(int)> exit;
  std::chrono::milliseconds delay;
  {
    // The lock covers only the copying. A step may therefore take long or call one of the setters
    // without blocking on this mutex.
    std::lock_guard<std::mutex> lock(TheState().mutex);
    steps = TheState().steps;
    platform = TheState().platform;
    exit = TheState().exit;
    delay = TheState().delay;
  }
  logger::Debug("Shutting down ZEL3 core \r\n");
  RunStep(steps.ShutdownDevices);
  RunStep(steps.StopCommandExecutor);
  RunStep(steps.CleanupEndpoints);
  if (shouldKillClients && platform) platform->StopClient();
  RunStep(steps.ClearTaskBar);
  RunStep(steps.ShutdownLogger);
  if (steps.CloseListener) std::thread(steps.CloseListener).detach();
  // The delay starts after the synchronous steps have returned and does not depend on the
  // listener's thread finishing.
  std::thread([exit, delay] {
    std::this_thread::sleep_for(delay);
    if (exit) {
      exit(0);
    } else {
      ExitProcess(0);
    }
  }).detach();
}

void ResetForTesting() {
  {
    std::lock_guard<std::mutex> lock(TheState().mutex);
    TheState().steps = {};
    TheState().platform.reset();
    TheState().exit = nullptr;
    TheState().delay = kExitDelay;
  }
  g_started.store(false);
}

}  // namespace utils::shutdown
