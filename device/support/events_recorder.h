// The event recorder: turns the user's own keyboard and mouse input, as
// the recording input hands it over, into the steps of a macro.
//
// One recording runs at a time. Records wait in a queue of 50 (a producer
// waits for room); one listener task takes them in order, puts a pause
// record before each (the milliseconds since the one before), turns button
// masks into button numbers and passes everything to the event callback.
// After `timeout` without a record the stop callback runs and the recording
// stops.
#ifndef ZEL_DEVICE_SUPPORT_EVENTS_RECORDER_H_
#define ZEL_DEVICE_SUPPORT_EVENTS_RECORDER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "device/driver/driver.h"

namespace device::support {

using EventRecorderEventCallback = std::function<base::Error(const driver::DeviceEvent&)>;
using EventRecorderStopCallback = std::function<base::Error()>;

inline constexpr std::size_t kRecorderQueueCapacity = 50;

// The time the listener's inactivity timer runs on; tests move a manual one
// by hand.
class RecorderClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~RecorderClock() = default;
  virtual TimePoint Now() = 0;
  // Waits on cv (lock held) until ready() or Now() reaches the deadline.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                         const std::function<bool()>& ready) = 0;
  // Called with a function that wakes a waiter, and with null to forget it.
  virtual void Watch(void* key, std::function<void()> wake) = 0;
};

RecorderClock& SteadyRecorderClock();

class EventsRecorder : public std::enable_shared_from_this<EventsRecorder> {
 public:
  EventsRecorder(std::chrono::seconds timeout, EventRecorderEventCallback eventCallback,
                 EventRecorderStopCallback stopCallback, RecorderClock& clock);
  ~EventsRecorder();

  // Puts the record into the queue, waiting while it is full; after Stop
  // the record is dropped (also one that was waiting for room).
  void NewEvent(const driver::DeviceEvent& event);
  // Opens the queue and starts the listener task.
  void Start();
  // Closes the queue: hand-overs from now on are dropped, and producers
  // waiting for room return.
  void Close();
  // Closes the queue; the listener ends without the stop callback. Waits
  // for the listener unless called on it.
  void Stop();

 private:
  void EventsListener();
  void ProcessEvent(const driver::DeviceEvent& event);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<driver::DeviceEvent> eventsFromDriver_;
  bool closed_ = false;
  std::uint64_t lastEventTimestamp_ = 0;
  std::chrono::seconds timeout_;
  EventRecorderEventCallback eventCallback_;
  EventRecorderStopCallback stopCallback_;
  RecorderClock& clock_;
  std::thread listener_;
};

// Starts a recording unless one runs (then the new callbacks are not
// used). A negative timeout counts as 0. The clock is for tests.
void StartRecording(std::int64_t timeoutSeconds, EventRecorderEventCallback eventCallback,
                    EventRecorderStopCallback stopCallback, RecorderClock* clock = nullptr);
// Stops the recording input and the active recording.
void StopRecording();
// Stops the recording and its input when it is still the active one.
void StopOwnRecording(const EventsRecorder* recorder);
// Hands a record to the active recording; dropped when none runs.
void FeedRecorder(const driver::DeviceEvent& event);
bool IsRecording();

// A mouse button mask of one of the first eight buttons becomes the
// button's number (1 to 8); everything else is unchanged.
driver::DeviceEvent convEvtToButtonNumbers(driver::DeviceEvent event);

}  // namespace device::support

#endif  // ZEL_DEVICE_SUPPORT_EVENTS_RECORDER_H_
