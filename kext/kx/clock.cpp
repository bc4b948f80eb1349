/*
 * Both clocks keep one count and derive the two time formats from it: the system clock from the
 * steady clock, which setting the wall time doesn't move, and the simulated one from an atomic
 * microsecond counter.
 */
#include "kext/kx/clock.h"

#include <chrono>
#include <thread>

namespace kext::kx {

namespace {

// 1234567 becomes 1 second and 234567 microseconds; the remainder keeps the second field below
// 1000000.
Microtime FromMicroseconds(std::uint64_t us) {
  return Microtime{static_cast<std::uint32_t>(us / 1000000), static_cast<std::uint32_t>(us % 1000000)};
}

}  // namespace

SystemClock& SystemClock::Instance() {
  // Never destroyed: a driver's playback thread may still read the time
  // while the process's static objects are being torn down at exit.
  static SystemClock* const clock = new SystemClock;
  return *clock;
}

Microtime SystemClock::SystemMicrotime() const {
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return FromMicroseconds(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count()));
}

std::uint64_t SystemClock::AbsoluteTime() const {
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

void SystemClock::Sleep(std::uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

Microtime SimClock::SystemMicrotime() const { return FromMicroseconds(NowMicroseconds()); }

// The counter holds microseconds, so simulated timestamps move in steps of 1000 ns.
std::uint64_t SimClock::AbsoluteTime() const { return NowMicroseconds() * 1000; }

void SimClock::Sleep(std::uint32_t milliseconds) { AdvanceMilliseconds(milliseconds); }

void SimClock::AdvanceMicroseconds(std::uint64_t microseconds) {
  // One atomic addition, so advances from several threads at once all count.
  now_us_.fetch_add(microseconds, std::memory_order_acq_rel);
}

}  // namespace kext::kx
