// A clock for tests: time stands still except when the library sleeps or
// waits, and every requested sleep is recorded.
#ifndef ZEL_DEVICELIB_SHARE_SRC_TESTING_CLOCK_H_
#define ZEL_DEVICELIB_SHARE_SRC_TESTING_CLOCK_H_

#include <vector>

#include "devicelib/share/src/clock.h"

namespace devicelib::testing {

class FakeClock final : public Clock {
 public:
  int64_t NowMicros() override {
    std::lock_guard<std::mutex> hold(mutex_);
    return now_;
  }
  void SleepMicros(int64_t micros) override {
    std::lock_guard<std::mutex> hold(mutex_);
    sleeps_.push_back(micros);
    if (micros > 0) now_ += micros;
  }
  // A wait that is not satisfied at once times out at once: the simulated
  // bus answers inside the call that asks, so nothing else can arrive.
  bool WaitFor(std::unique_lock<std::mutex>&, std::condition_variable&, int64_t micros,
               const std::function<bool()>& ready) override {
    if (ready()) return true;
    std::lock_guard<std::mutex> hold(mutex_);
    waits_.push_back(micros);
    now_ += micros;
    return false;
  }
  uint32_t WallMillis32() override { return 1000; }

  void Advance(int64_t micros) {
    std::lock_guard<std::mutex> hold(mutex_);
    now_ += micros;
  }
  std::vector<int64_t> sleeps() {
    std::lock_guard<std::mutex> hold(mutex_);
    return sleeps_;
  }
  std::vector<int64_t> waits() {
    std::lock_guard<std::mutex> hold(mutex_);
    return waits_;
  }
  void ClearRecord() {
    std::lock_guard<std::mutex> hold(mutex_);
    sleeps_.clear();
    waits_.clear();
  }

 private:
  std::mutex mutex_;
  int64_t now_ = 1'000'000'000;
  std::vector<int64_t> sleeps_;
  std::vector<int64_t> waits_;
};

}  // namespace devicelib::testing

#endif  // ZEL_DEVICELIB_SHARE_SRC_TESTING_CLOCK_H_
