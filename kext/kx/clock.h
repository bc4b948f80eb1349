// Time for the driver engine: the system clock as seconds and microseconds,
// an absolute time for event timestamps, and sleeping.
//
// SystemClock reads the machine's clocks and really sleeps. SimClock is a
// clock that tests and the simulator move by hand: it starts at zero, moves
// only when advanced, and its Sleep returns at once with the time advanced by
// the sleep, so code that ticks "every millisecond" runs as fast as the test
// drives it. Both are safe to use from several threads.
#ifndef ZEL_KEXT_KX_CLOCK_H_
#define ZEL_KEXT_KX_CLOCK_H_

#include <atomic>
#include <cstdint>

namespace kext::kx {

struct Microtime {
  std::uint32_t seconds = 0;
  std::uint32_t microseconds = 0;  // below 1000000
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Time since an arbitrary start, which does not go backwards.
  virtual Microtime SystemMicrotime() const = 0;
  // Nanoseconds since an arbitrary start; the timestamp of dispatched events.
  virtual std::uint64_t AbsoluteTime() const = 0;
  virtual void Sleep(std::uint32_t milliseconds) = 0;
};

class SystemClock final : public Clock {
 public:
  // The process-wide instance.
  static SystemClock& Instance();
  Microtime SystemMicrotime() const override;
  std::uint64_t AbsoluteTime() const override;
  void Sleep(std::uint32_t milliseconds) override;
};

class SimClock final : public Clock {
 public:
  Microtime SystemMicrotime() const override;
  std::uint64_t AbsoluteTime() const override;
  // Advances the time by the sleep and returns at once.
  void Sleep(std::uint32_t milliseconds) override;

  void AdvanceMicroseconds(std::uint64_t microseconds);
  void AdvanceMilliseconds(std::uint64_t milliseconds) { AdvanceMicroseconds(milliseconds * 1000); }
  std::uint64_t NowMicroseconds() const { return now_us_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> now_us_{0};
};

}  // namespace kext::kx

#endif  // ZEL_KEXT_KX_CLOCK_H_
