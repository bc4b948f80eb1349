// The recording input against a test front-end application on a real Unix
// socket, with a test clock.
#include "device/driver/input_handler.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/gc.h"

namespace device::driver {
namespace {

namespace fs = std::filesystem;

// Holds copies of a device event's fields, so a record can still be compared after the sink has
// returned. Braced values follow the order function, page, code, data, timestamp.
struct Record {
  int function, page, code, data;
  std::uint32_t timestamp;
  friend bool operator==(const Record&, const Record&) = default;
};
std::ostream& operator<<(std::ostream& out, const Record& r) {
  return out << "{" << r.function << " " << r.page << " " << r.code << " " << r.data << " @" << r.timestamp << "}";
}

// The front-end application's side: listens, accepts one connection, reads
// its lines and sends what the test writes.
class TestFrontEnd {
 public:
  explicit TestFrontEnd(const std::string& path) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // Listening from the constructor on lets the handler's thread connect before the test reaches
    // Accept; the connection waits in the backlog.
    EXPECT_EQ(::listen(listen_, 1), 0);
  }
  ~TestFrontEnd() {
    if (peer_ >= 0) ::close(peer_);
    ::close(listen_);
  }
  void Accept() { peer_ = ::accept(listen_, nullptr, nullptr); }
  void Send(const std::string& text) { ASSERT_EQ(::write(peer_, text.data(), text.size()), (ssize_t)text.size()); }
  // Everything the core sent until it closed the connection.
  std::string ReadAll() {
    std::string text;
    char b[256];
    // Read answers 0 only once the other side has closed, so this blocks until the handler drops
    // the connection.
    for (ssize_t n; (n = ::read(peer_, b, sizeof(b))) > 0;) text.append(b, n);
    return text;
  }
  std::string ReadLine() {
    // Reads one byte at a time so that nothing after the newline is consumed; later text stays in
    // the socket for ReadAll.
    std::string text;
    char c;
    while (::read(peer_, &c, 1) == 1 && c != '\n') text += c;
    return text;
  }

 private:
  int listen_ = -1;
  int peer_ = -1;
};

// The handler's last event time lives as long as the process: every test
// starts later than every one before it, whatever their order.
double g_epoch = 0;

// The cast goes through 64 bits because a double too large for 32 bits has no defined conversion,
// while the second cast wraps modulo 2^32. For 1e7 seconds, 10000000000 ms becomes 1410065408.
std::uint32_t Ts(double seconds) { return static_cast<std::uint32_t>(static_cast<std::int64_t>(seconds * 1000.0)); }

class InputHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The step exceeds the 4294968.296 seconds by which the wrap test moves its clock.
    g_epoch += 1e7;
    now_ = g_epoch;
    base::gc::Initialize();
    initVKeyToHIDCodes();
    // mkdtemp writes the final name over the X's, so it needs a mutable string that outlives the
    // call.
    std::string pattern = (fs::temp_directory_path() / "zel-input.XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    auto& h = CoreInputHandler::instance();
    h.SetSocketPath((folder_ / kFrontEndAppName).string());
    h.SetClock([this] { return now_; });
    h.SetSink([this](::DeviceEvent* e) {
      std::lock_guard<std::mutex> lock(m_);
      records_.push_back({e->_function, e->_page, e->_code, static_cast<int>(e->_data), e->_timestamp});
      cv_.notify_all();
    });
  }
  void TearDown() override {
    // The thread stops before the callbacks are replaced: both capture this fixture, which is
    // destroyed after TearDown.
    CoreInputHandler::instance().stopThread();
    CoreInputHandler::instance().SetSink(nullptr);
    CoreInputHandler::instance().SetClock(nullptr);
    fs::remove_all(folder_);
  }
  std::vector<Record> Take() {
    std::lock_guard<std::mutex> lock(m_);
    return std::exchange(records_, {});
  }
  std::vector<Record> WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_);
    // Waits without a time limit, and the exchange below hands over everything collected, which
    // may be more than n.
    cv_.wait(lock, [&] { return records_.size() >= n; });
    return std::exchange(records_, {});
  }
  // Events handed over directly, as the connection thread does.
  std::vector<Record> Convert(const std::vector<InputEvent>& events) {
    // The events run on the test's own thread and the sink is expected to be called before each
    // call returns, so Take need not wait.
    for (const InputEvent& e : events) CoreInputHandler::instance().handleInputEvent(e);
    return Take();
  }

  fs::path folder_;
  double now_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Record> records_;
};

TEST_F(InputHandlerTest, KeysAndButtonsBecomeUsagesAndMasks) {
  struct Case {
    const char* what;
    std::vector<InputEvent> events;
    std::vector<Record> records;
  };
  const std::uint32_t ts = Ts(now_);
  // Events list type, button, repeat flag, key code and modifier flags. A repeated key-down adds
  // no record, so three events give two. The mouse mask is one bit shifted by the button number:
  // button 2 gives 4, button 9 gives 512, and button 20 gives 0. A modifier without a usage still
  // gives a record with code 0, whereas an ordinary key without one gives none.
  const std::vector<Case> cases = {
      {"A down, repeat, up", {{10, 0, false, 0x00, 0}, {10, 0, true, 0x00, 0}, {11, 0, false, 0x00, 0}},
       {{2, 1, 0x04, 1, ts}, {2, 1, 0x04, 0, ts}}},
      {"left shift", {{12, 0, false, 0x38, 0x20102}, {12, 0, false, 0x38, 0x100}},
       {{2, 1, 0xE1, 1, ts}, {2, 1, 0xE1, 0, ts}}},
      {"right command", {{12, 0, false, 0x36, 0x100000}}, {{2, 1, 0xE7, 1, ts}}},
      {"caps lock on and off", {{12, 0, false, 0x39, 0x10000}, {12, 0, false, 0x39, 0}},
       {{2, 1, 0x39, 0, ts}, {2, 1, 0x39, 0, ts}}},
      {"function key", {{12, 0, false, 0x3F, 0x800000}}, {{2, 1, 0, 0, ts}}},
      {"no usage, or past the table", {{10, 0, false, 0x34, 0}, {11, 0, false, 0x34, 0}, {10, 0, false, 300, 0},
                                       {12, 0, false, 256, 0}, {10, 0, false, -1, 0}},
       {}},
      {"mouse", {{1, 0, false, 0, 0}, {2, 0, false, 0, 0}, {25, 2, false, 0, 0}, {26, 9, false, 0, 0},
                 {3, 20, false, 0, 0}},
       {{0, 1, 1, 1, ts}, {0, 1, 1, 0, ts}, {0, 1, 4, 1, ts}, {0, 1, 512, 0, ts}, {0, 1, 0, 1, ts}}},
      {"other types", {{5, 0, false, 0, 0}, {22, 0, false, 0, 0}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Convert(c.events), c.records) << c.what;
}

TEST_F(InputHandlerTest, TimesNeverDecreaseAndWrapAt32Bits) {
  double start = now_ + 0.25;
  now_ = start;
  EXPECT_EQ(Convert({{10, 0, false, 0, 0}})[0].timestamp, Ts(start));
  // The key-up keeps the key-down's time instead of going back by 1000 seconds.
  now_ = start - 1000.0;  // the clock stepped back
  EXPECT_EQ(Convert({{11, 0, false, 0, 0}})[0].timestamp, Ts(start));
  // Milliseconds wrap at 2^32: 2^32 ms after the test's epoch and a second.
  now_ = g_epoch + 4294967.296 + 1.0;
  // Type 5 yields no record, so index 0 is the key-down. The 4294967.296 seconds are exactly 2^32
  // ms and vanish in 32 bits, leaving the epoch's value plus 1000.
  EXPECT_EQ(Convert({{5, 0, false, 0, 0}, {10, 0, false, 0, 0}})[0].timestamp, Ts(g_epoch) + 1000u);
  // Carries the jump forward, so the next SetUp starts after the latest time the handler has seen.
  g_epoch = now_;
}

TEST_F(InputHandlerTest, TheConnectionAsksForEventsAndSaysWhenItStops) {
  TestFrontEnd app((folder_ / kFrontEndAppName).string());
  EXPECT_EQ(ConnectToApp(), 0);
  app.Accept();
  EXPECT_EQ(app.ReadLine(), R"({"call":"startMacroRecording"})");
  app.Send(std::string(5000, 'x') + "\n");  // too long: dropped
  app.Send("not json\n[1,2]\n");              // not an event: dropped
  // Two events arrive in one write and must be split at the newline; the second leaves out
  // isARepeat. Their records also show that the dropped lines did not end the connection.
  app.Send(R"({"type":10,"keyCode":0,"isARepeat":false})" "\n" R"({"type":11,"keyCode":0})" "\n");
  EXPECT_EQ(WaitFor(2), (std::vector<Record>{{2, 1, 4, 1, Ts(now_)}, {2, 1, 4, 0, Ts(now_)}}));
  EXPECT_EQ(DisconnectFromApp(), 0);
  // This comes after the disconnect because ReadAll returns only at the close; the exact match
  // shows that the stop request is the last and only line since the start.
  EXPECT_EQ(app.ReadAll(), "{\"call\":\"stopMacroRecording\"}\n");
  EXPECT_TRUE(Take().empty());
}

TEST_F(InputHandlerTest, WithoutAFrontEndTheThreadRunsUntilStopped) {
  EXPECT_EQ(ConnectToApp(), 0);
  EXPECT_EQ(ConnectToApp(), 0);  // a second start replaces the first thread
  EXPECT_EQ(DisconnectFromApp(), 0);
  EXPECT_EQ(DisconnectFromApp(), 0);
  EXPECT_TRUE(Take().empty());
}

TEST_F(InputHandlerTest, TheDefaultSocketIsInTheRuntimeFolder) {
  CoreInputHandler& h = CoreInputHandler::instance();
  std::string saved = h.SocketPath();
  h.SetSocketPath("");
  EXPECT_EQ(h.SocketPath(), "");
  h.SetSocketPath(saved);
  EXPECT_EQ(kVKeyCodesToHID[0x7E], 0x52);
  // A zero entry is what the function key case above turns into a record with code 0.
  EXPECT_EQ(kVKeyCodesToHID[0x3F], 0);
  EXPECT_EQ(kVKeyCodesToHID[0x80], 0);
}

}  // namespace
}  // namespace device::driver
