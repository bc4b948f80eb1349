// The library's only way to read time and to wait. The real clock is steady
// (the report throttle and the pause chunks must not jump with the wall
// clock); tests install a fake one that records requested pauses and
// advances at once, so they check pauses without waiting.
#ifndef ZEL_DEVICELIB_SHARE_SRC_CLOCK_H_
#define ZEL_DEVICELIB_SHARE_SRC_CLOCK_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace devicelib {

class Clock {
 public:
  virtual ~Clock() = default;
  // Steady time in microseconds from an arbitrary origin.
  virtual int64_t NowMicros() = 0;
  virtual void SleepMicros(int64_t micros) = 0;
  // Waits on `signal` (with `lock` held) until `ready` holds or `micros`
  // have passed; answers `ready`'s last value.
  virtual bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& signal, int64_t micros,
                       const std::function<bool()>& ready) = 0;
  // Wall-clock milliseconds since the epoch, truncated to 32 bits (event
  // time stamps).
  virtual uint32_t WallMillis32() = 0;

  void SleepMillis(int64_t millis) { SleepMicros(millis * 1000); }
};

// The process-wide steady clock.
Clock& RealClock();

}  // namespace devicelib

#endif  // ZEL_DEVICELIB_SHARE_SRC_CLOCK_H_
