#include "device/support/events_recorder.h"

#include "base/gc.h"
#include "logger/logger.h"
#include "utils/panic.h"

namespace device::support {
namespace {

class SteadyClock final : public RecorderClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                 const std::function<bool()>& ready) override {
    cv.wait_until(lock, deadline, ready);
  }
  void Watch(void*, std::function<void()>) override {}
};

// The active recorder. Start, stop and the hand-overs come from request
// tasks, the command executor, the input thread and the listener itself.
std::mutex g_slot_mutex;
std::shared_ptr<EventsRecorder> g_recorder;

// Serialises starting and stopping a recording with its input, so that a
// listener ending late never stops the input of a recording that started
// after it. Never held while waiting for a listener.
std::mutex g_session_mutex;

std::shared_ptr<EventsRecorder> Active() {
  std::lock_guard<std::mutex> lock(g_slot_mutex);
  return g_recorder;
}

// Empties the slot when it still holds this recorder.
std::shared_ptr<EventsRecorder> Release(const EventsRecorder* only) {
  std::lock_guard<std::mutex> lock(g_slot_mutex);
  if (only != nullptr && g_recorder.get() != only) return nullptr;
  return std::move(g_recorder);
}

void startRecordingHIDEvents() {
  utils::CallWithPanicProtection([] { (void)driver::DeviceDriver().StartRecordingHIDEvents(); },
                                 "Start Macro Recording", false);
}
void stopRecordingHIDEvents() {
  utils::CallWithPanicProtection([] { (void)driver::DeviceDriver().StopRecordingHIDEvents(); },
                                 "Start Macro Recording", false);
}

constexpr std::uint8_t kMouseButton = 0;
constexpr std::uint8_t kKey = 2;
constexpr std::uint8_t kPause = 4;
// Usages from here on are not keys a macro can send (reserved and
// vendor-defined after the modifiers).
constexpr std::uint16_t kFirstUnrecordedUsage = 0xE8;

}  // namespace

RecorderClock& SteadyRecorderClock() {
  static SteadyClock clock;
  return clock;
}

driver::DeviceEvent convEvtToButtonNumbers(driver::DeviceEvent event) {
  if (event.Function != kMouseButton) return event;
  for (int i = 0; i < 8; ++i) {
    if (event.Code == (1u << i)) {
      event.Code = static_cast<std::uint16_t>(i + 1);
      break;
    }
  }
  return event;
}

EventsRecorder::EventsRecorder(std::chrono::seconds timeout, EventRecorderEventCallback eventCallback,
                               EventRecorderStopCallback stopCallback, RecorderClock& clock)
    : timeout_(timeout),
      eventCallback_(std::move(eventCallback)),
      stopCallback_(std::move(stopCallback)),
      clock_(clock) {}

EventsRecorder::~EventsRecorder() {
  clock_.Watch(this, nullptr);
  if (listener_.joinable()) listener_.detach();
}

void EventsRecorder::NewEvent(const driver::DeviceEvent& event) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || eventsFromDriver_.size() < kRecorderQueueCapacity; });
  if (closed_) return;
  eventsFromDriver_.push_back(event);
  changed_.notify_all();
}

void EventsRecorder::Start() {
  clock_.Watch(this, [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  });
  // The listener keeps its recorder alive until it ends.
  std::shared_ptr<EventsRecorder> self = shared_from_this();
  listener_ = base::gc::StartThread([self] {
    bool ended = false;
    utils::CallWithPanicProtection(
        [&] {
          self->EventsListener();
          ended = true;
        },
        "Initializing Events Channel", false);
    if (!ended) {
      // A failed listener leaves nothing behind that still takes input.
      StopOwnRecording(self.get());
    }
  });
}

void EventsRecorder::Close() {
  utils::CallWithPanicProtection(
      [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        changed_.notify_all();
      },
      "Closing events channel", false);
}

void EventsRecorder::Stop() {
  Close();
  logger::Debug("Stopped event recording\r\n");
  if (listener_.joinable() && listener_.get_id() != std::this_thread::get_id()) listener_.join();
}

void EventsRecorder::EventsListener() {
  std::unique_lock<std::mutex> lock(mutex_);
  RecorderClock::TimePoint deadline = clock_.Now() + timeout_;
  for (;;) {
    clock_.WaitUntil(lock, changed_, deadline, [&] { return closed_ || !eventsFromDriver_.empty(); });
    if (!eventsFromDriver_.empty() && !closed_) {
      driver::DeviceEvent event = eventsFromDriver_.front();
      eventsFromDriver_.pop_front();
      changed_.notify_all();  // room for a waiting producer
      deadline = clock_.Now() + timeout_;
      lock.unlock();
      ProcessEvent(event);
      lock.lock();
      continue;
    }
    if (closed_) return;
    if (clock_.Now() >= deadline) break;
  }
  lock.unlock();
  // Timed out: the stop callback first, outside every lock (it may stop
  // the recording itself), then the stop.
  (void)stopCallback_();
  // Only this recording: when the callback already stopped it, a recording
  // started since then is not this listener's to end.
  StopOwnRecording(this);
}

void EventsRecorder::ProcessEvent(const driver::DeviceEvent& event) {
  if (event.Function == kKey && event.Code >= kFirstUnrecordedUsage) return;
  if (lastEventTimestamp_ != 0 && lastEventTimestamp_ < event.Timestamp) {
    driver::DeviceEvent pause{kPause, 0, 0, static_cast<std::uint32_t>(event.Timestamp - lastEventTimestamp_), 0};
    (void)eventCallback_(pause);
  }
  lastEventTimestamp_ = event.Timestamp;
  (void)eventCallback_(convEvtToButtonNumbers(event));
}

void StartRecording(std::int64_t timeoutSeconds, EventRecorderEventCallback eventCallback,
                    EventRecorderStopCallback stopCallback, RecorderClock* clock) {
  std::lock_guard<std::mutex> session(g_session_mutex);
  std::shared_ptr<EventsRecorder> recorder;
  {
    std::lock_guard<std::mutex> lock(g_slot_mutex);
    if (g_recorder) return;
    recorder = std::make_shared<EventsRecorder>(std::chrono::seconds(timeoutSeconds < 0 ? 0 : timeoutSeconds),
                                                std::move(eventCallback), std::move(stopCallback),
                                                clock != nullptr ? *clock : SteadyRecorderClock());
    g_recorder = recorder;
  }
  recorder->Start();
  startRecordingHIDEvents();
  logger::Debug("Started event recording\r\n");
}

namespace {

// Empties the slot (when it holds `only`, or whatever it holds for null),
// closes that recorder's queue and disconnects the input, as one step.
// The queue closes first: the input thread may be waiting for room in it,
// and disconnecting waits for that thread.
std::shared_ptr<EventsRecorder> EndSession(const EventsRecorder* only) {
  std::lock_guard<std::mutex> session(g_session_mutex);
  std::shared_ptr<EventsRecorder> recorder = Release(only);
  if (only != nullptr && !recorder) return nullptr;
  if (recorder) recorder->Close();
  stopRecordingHIDEvents();
  return recorder;
}

}  // namespace

void StopOwnRecording(const EventsRecorder* recorder) {
  if (std::shared_ptr<EventsRecorder> r = EndSession(recorder)) r->Stop();
}

void StopRecording() {
  if (std::shared_ptr<EventsRecorder> r = EndSession(nullptr)) r->Stop();
}

void FeedRecorder(const driver::DeviceEvent& event) {
  if (std::shared_ptr<EventsRecorder> recorder = Active()) recorder->NewEvent(event);
}

bool IsRecording() { return Active() != nullptr; }

}  // namespace device::support
