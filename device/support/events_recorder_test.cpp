// The event recorder with a hand-driven clock, fed directly and through
// the recording input from a test front-end application.
#include "device/support/events_recorder.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/gc.h"
#include "device/driver/input_handler.h"
#include "device/support/runtime.h"

namespace device::support {
namespace {

using namespace std::chrono_literals;
using driver::DeviceEvent;

class ManualClock final : public RecorderClock {
 public:
  TimePoint Now() override {
    std::lock_guard<std::mutex> lock(m_);
    return now_;
  }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                 const std::function<bool()>& ready) override {
    cv.wait(lock, [&] { return ready() || Now() >= deadline; });
  }
  void Watch(void* key, std::function<void()> wake) override {
    std::lock_guard<std::mutex> lock(m_);
    if (wake) {
      wakes_[key] = std::move(wake);
    } else {
      wakes_.erase(key);
    }
  }
  void Advance(std::chrono::seconds d) {
    std::vector<std::function<void()>> wakes;
    {
      std::lock_guard<std::mutex> lock(m_);
      now_ += d;
      for (auto& [key, wake] : wakes_) wakes.push_back(wake);
    }
    for (auto& wake : wakes) wake();
  }

 private:
  std::mutex m_;
  TimePoint now_{};
  std::map<void*, std::function<void()>> wakes_;
};

struct Got {
  int type, page, code;
  std::uint32_t extraData;
  friend bool operator==(const Got&, const Got&) = default;
};
std::ostream& operator<<(std::ostream& out, const Got& g) {
  return out << "{" << g.type << " " << g.page << " " << g.code << " " << g.extraData << "}";
}

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::gc::Initialize();
    // No front-end application of the machine's user is ever asked.
    driver::CoreInputHandler::instance().SetSocketPath("");
  }
  void TearDown() override {
    OpenGate();
    StopRecording();
  }
  void Start(std::int64_t timeout) {
    StartRecording(
        timeout,
        [this](const DeviceEvent& e) {
          std::unique_lock<std::mutex> lock(m_);
          got_.push_back({e.Function, e.Page, e.Code, e.Data});
          cv_.notify_all();
          cv_.wait(lock, [&] { return gate_open_; });
          if (throw_) throw base::Error("callback failed");
          return base::Error();
        },
        [this] {
          std::lock_guard<std::mutex> lock(m_);
          ++stops_;
          cv_.notify_all();
          if (stop_stops_) StopRecording();
          return base::Error();
        },
        &clock_);
  }
  std::vector<Got> WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return got_.size() >= n; });
    return got_;
  }
  void WaitForStops(int n) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return stops_ >= n; });
  }
  void OpenGate() {
    std::lock_guard<std::mutex> lock(m_);
    gate_open_ = true;
    cv_.notify_all();
  }
  static DeviceEvent Key(int usage, int down, std::uint32_t ms) {
    return {2, 1, static_cast<std::uint16_t>(usage), static_cast<std::uint32_t>(down), ms};
  }

  // A recorder's listener may still finish after its test: the clock it
  // reads lives as long as the process.
  static ManualClock& SharedClock() {
    static ManualClock* clock = new ManualClock();
    return *clock;
  }
  ManualClock& clock_ = SharedClock();
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Got> got_;
  int stops_ = 0;
  bool gate_open_ = true;
  bool throw_ = false;
  bool stop_stops_ = false;
};

TEST_F(RecorderTest, PausesGoBetweenEventsAndButtonsBecomeNumbers) {
  Start(10);
  FeedRecorder(Key(4, 1, 1000));
  FeedRecorder(Key(4, 0, 1250));
  FeedRecorder(Key(5, 1, 1250));              // same millisecond: no pause
  FeedRecorder(Key(0xE8, 1, 1300));           // not a key a macro sends: dropped, no pause kept
  FeedRecorder({0, 1, 4, 1, 1400});           // middle button
  FeedRecorder({0, 1, 512, 0, 1400});         // button mask 512 stays as it is
  WaitFor(7);
  StopRecording();
  EXPECT_EQ(got_, (std::vector<Got>{{2, 1, 4, 1}, {4, 0, 0, 250}, {2, 1, 4, 0}, {2, 1, 5, 1}, {4, 0, 0, 150},
                                    {0, 1, 3, 1}, {0, 1, 512, 0}}));
  EXPECT_EQ(stops_, 0);  // stopped by the caller: no stop callback
  EXPECT_FALSE(IsRecording());
}

TEST_F(RecorderTest, ButtonMasksOfTheFirstEightButtons) {
  for (int i = 0; i < 8; ++i) EXPECT_EQ(convEvtToButtonNumbers({0, 1, static_cast<std::uint16_t>(1 << i), 1, 0}).Code, i + 1);
  EXPECT_EQ(convEvtToButtonNumbers({0, 1, 3, 1, 0}).Code, 3);     // two buttons at once
  EXPECT_EQ(convEvtToButtonNumbers({2, 1, 1, 1, 0}).Code, 1);     // a key is not a button
  EXPECT_EQ(convEvtToButtonNumbers({0, 1, 256, 1, 0}).Code, 256);
}

TEST_F(RecorderTest, InactivityEndsTheRecordingAndEachRecordRestartsTheTimer) {
  Start(10);
  clock_.Advance(9s);
  FeedRecorder(Key(4, 1, 100));
  WaitFor(1);
  clock_.Advance(9s);
  FeedRecorder(Key(4, 0, 200));
  WaitFor(3);
  clock_.Advance(9s);
  EXPECT_TRUE(IsRecording());
  clock_.Advance(1s);
  WaitForStops(1);
  while (IsRecording()) std::this_thread::yield();
  EXPECT_EQ(stops_, 1);
  // Later hand-overs go nowhere.
  FeedRecorder(Key(4, 1, 300));
  EXPECT_EQ(got_.size(), 3u);
}

TEST_F(RecorderTest, ATimeoutOfZeroEndsAtOnceAndAStopCallbackMayStopToo) {
  stop_stops_ = true;
  Start(0);
  WaitForStops(1);
  while (IsRecording()) std::this_thread::yield();
  EXPECT_EQ(stops_, 1);
}

TEST_F(RecorderTest, ASecondStartKeepsTheFirstRecording) {
  Start(10);
  int second = 0;
  StartRecording(10, [&](const DeviceEvent&) {
    ++second;
    return base::Error();
  }, [] { return base::Error(); },
                 &clock_);
  FeedRecorder(Key(4, 1, 100));
  EXPECT_EQ(WaitFor(1).size(), 1u);
  EXPECT_EQ(second, 0);
}

TEST_F(RecorderTest, StopReleasesAProducerWaitingForRoomAndDropsTheRest) {
  gate_open_ = false;
  Start(10);
  FeedRecorder(Key(4, 1, 1));
  WaitFor(1);  // the listener is held inside the callback
  for (std::uint32_t i = 0; i < kRecorderQueueCapacity; ++i) FeedRecorder(Key(4, 1, 10 + i));
  std::thread producer([] { FeedRecorder(Key(9, 1, 999)); });  // waits for room
  std::thread stopper([] { StopRecording(); });
  producer.join();  // released by the stop, its record dropped
  OpenGate();
  stopper.join();
  EXPECT_EQ(got_.size(), 1u);
  EXPECT_EQ(stops_, 0);
  EXPECT_FALSE(IsRecording());
}

TEST_F(RecorderTest, AFailingCallbackClearsTheRecording) {
  throw_ = true;
  Start(10);
  FeedRecorder(Key(4, 1, 1));
  while (IsRecording()) std::this_thread::yield();
  throw_ = false;
  Start(10);  // a new recording can start
  EXPECT_TRUE(IsRecording());
}

// The whole way: a test front-end application sends input events over the
// socket; the recording input hands them through the device listener.
TEST_F(RecorderTest, EventsFromTheFrontEndArriveAsMacroSteps) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "zel-rec.XXXXXX").string();
  fs::path folder = ::mkdtemp(pattern.data());
  std::string path = (folder / driver::kFrontEndAppName).string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  auto& input = driver::CoreInputHandler::instance();
  ::initVKeyToHIDCodes();
  input.SetSocketPath(path);
  // The input's last event time lives as long as the process: each run
  // starts later than the one before.
  static double epoch = 9e8;
  epoch += 1e6;
  std::atomic<double> now{epoch};
  input.SetClock([&] { return now.load(); });
  DeviceListener devices(nullptr);
  input.SetSink([&](::DeviceEvent* e) {
    devices.OnHIDEvent({e->_function, e->_page, e->_code, e->_data, e->_timestamp});
    now = now + 0.25;  // the next event comes 250 ms later
  });

  Start(10);
  int app = ::accept(listener, nullptr, nullptr);
  std::string line;
  for (char c; ::read(app, &c, 1) == 1 && c != '\n';) line += c;
  EXPECT_EQ(line, R"({"call":"startMacroRecording"})");
  std::string events = R"({"type":10,"keyCode":0})" "\n" R"({"type":11,"keyCode":0})" "\n";
  ASSERT_EQ(::write(app, events.data(), events.size()), static_cast<ssize_t>(events.size()));
  EXPECT_EQ(WaitFor(3), (std::vector<Got>{{2, 1, 4, 1}, {4, 0, 0, 250}, {2, 1, 4, 0}}));
  StopRecording();
  line.clear();
  for (char c; ::read(app, &c, 1) == 1 && c != '\n';) line += c;
  EXPECT_EQ(line, R"({"call":"stopMacroRecording"})");
  ::close(app);
  ::close(listener);
  input.SetSink(nullptr);
  input.SetClock(nullptr);
  input.SetSocketPath("");
  fs::remove_all(folder);
}

}  // namespace
}  // namespace device::support
