/*
 * Implements the clock over the standard library: steady time for intervals and waits, system time
 * just for the 32-bit stamps.
 */
#include "devicelib/share/src/clock.h"

#include <chrono>
#include <thread>

namespace devicelib {
namespace {

class SteadyClock final : public Clock {
 public:
  int64_t NowMicros() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void SleepMicros(int64_t micros) override {
    if (micros > 0) std::this_thread::sleep_for(std::chrono::microseconds(micros));
  }
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& signal, int64_t micros,
               const std::function<bool()>& ready) override {
    // The predicate form goes back to waiting after a spurious wake-up, and on timeout it answers
    // the predicate's value at that moment.
    return signal.wait_for(lock, std::chrono::microseconds(micros), ready);
  }
  uint32_t WallMillis32() override {
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    // Keeps the low 32 bits, so the stamp wraps about every 49.7 days.
    return static_cast<uint32_t>(millis);
  }
};

}  // namespace

Clock& RealClock() {
  static SteadyClock* clock = new SteadyClock();  // never destroyed: threads may outlive static destruction
  return *clock;
}

}  // namespace devicelib
