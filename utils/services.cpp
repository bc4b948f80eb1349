/*
 * Holds the process-wide service pointers and a private random generator. Platform makes one
 * instance for each type on first use, so the initial pointer values and those set by Initialize
 * are the same objects. Calling Initialize therefore also replaces a double that a test has put
 * in. One mutex guards both seeding and drawing, because each draw changes the generator's state.
 */
#include "utils/services.h"

#include <chrono>
#include <mutex>
#include <random>

namespace utils {
namespace {

// Never destroyed: tasks may use the services while the process ends.
template <typename T>
T* Platform() {
  static T* instance = new T();
  return instance;
}

std::mutex random_mu;
std::mt19937_64& RandomGenerator() {
  static std::mt19937_64 generator;
  return generator;
}

}  // namespace

IClipboard* Clipboard = Platform<LinuxClipboardModel>();
IExec* Exec = Platform<ExecModel>();
IUtils* IOUtils = Platform<UtilsModel>();
IPipeCmd* PipeCmd = Platform<PipeStubModel>();
IRegistry* Registry = Platform<RegistryStubModel>();
IScheduler* Scheduler = Platform<SchedulerModel>();
ISingleInstance* SingleInstance = Platform<SingleInstanceStubModel>();
ITimeUtils* TimeUtils = Platform<TimeUtilsModel>();

void Initialize() {
  Clipboard = Platform<LinuxClipboardModel>();
  Exec = Platform<ExecModel>();
  IOUtils = Platform<UtilsModel>();
  PipeCmd = Platform<PipeStubModel>();
  Registry = Platform<RegistryStubModel>();
  Scheduler = Platform<SchedulerModel>();
  SingleInstance = Platform<SingleInstanceStubModel>();
  TimeUtils = Platform<TimeUtilsModel>();

  std::lock_guard lock(random_mu);
  RandomGenerator().seed(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
}

std::int64_t RandIntn(std::int64_t n) {
  if (n <= 0) return 0;
  std::lock_guard lock(random_mu);
  // Both bounds are inclusive, hence n - 1: n = 6 gives 0 to 5, and n = 1 gives 0.
  std::uniform_int_distribution<std::int64_t> distribution(0, n - 1);
  return distribution(RandomGenerator());
}

}  // namespace utils
