/*
 * Checks the channel on two levels. The message and client-set tests build a set of their own and
 * fill it with connections that record what they are sent, so no network is involved. The endpoint
 * tests start a web server, connect real clients to it and send through the process-wide set,
 * which they share along with the channel options; the fixture therefore empties the set and
 * restores the options after each test. The connections' tasks change that set at their own pace,
 * so a test polls for the expected size before it relies on it.
 */
#include "frontend/communication/websocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frontend/communication/test_client.h"
#include "logger/logger.h"
#include "logger/recording_writer.h"
#include "web/server.h"
#include "web/test_support.h"

namespace frontend::communication {
namespace {

using namespace std::chrono_literals;
using testing::WsClient;

// The log lines of the test, from debug level up.
class LogCapture {
 public:
  // The capture keeps its own pointer to the writer it hands to the logger, which is how it can
  // read the records back while the filter is in use.
  LogCapture() : writer_(std::make_shared<logger::RecordingWriter>()) {
    logger::AddFilter("frontend-communication-test", logger::Level::kDebug, writer_);
  }
  // Registers the same filter name again with a new writer that nobody reads. All captures use
  // this one name, so a test holds a single capture at a time.
  ~LogCapture() {
    logger::AddFilter("frontend-communication-test", logger::Level::kCritical,
                      std::make_shared<logger::RecordingWriter>());
  }
  // Level and text must match in the same record, and the level must be equal: a line logged as
  // critical does not satisfy a search at debug level.
  bool Contains(logger::Level level, std::string_view text) const {
    for (const logger::Record& r : writer_->records()) {
      if (r.level == level && r.message.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::size_t Count(std::string_view text) const {
    std::size_t n = 0;
    for (const logger::Record& r : writer_->records()) n += r.message.find(text) != std::string::npos;
    return n;
  }

 private:
  std::shared_ptr<logger::RecordingWriter> writer_;
};

// Polls every 5 ms and hands the outcome back instead of failing the test, so callers wrap it in
// an assertion. It runs on the polling thread, so the condition must not block.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts; with a timeout of zero it is tested exactly once.
  return condition();
}

// A connection that keeps what it is sent.
class FakeConnection : public Connection {
 public:
  explicit FakeConnection(std::string name) : name_(std::move(name)) {}
  // Runs on the caller's thread and copies the text, so a test can inspect it after the shared
  // message is gone.
  void Send(std::shared_ptr<const std::string> message, MessageKind kind) override {
    // Thrown before anything is recorded, so a failing connection shows no sent messages.
    if (throws) throw std::runtime_error("connection exploded");
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back({*message, kind});
  }
  void Close() override { closed = true; }
  std::string Name() const override { return name_; }

  // Returns a copy taken under the lock. Each call is a new snapshot, so the result of an earlier
  // call does not grow when more is sent.
  std::vector<std::pair<std::string, MessageKind>> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

  // Not guarded by the lock: set it before the connection is added to a set.
  bool throws = false;
  std::atomic<bool> closed{false};

 private:
  std::string name_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, MessageKind>> sent_;
};

// ---- The message format and the client set ------------------------------------

TEST(WebsocketMessage, IsTheCompactEventAndDataObject) {
  // The key z goes in before a, and the expected text below has them in that order, which shows
  // that keys keep their insertion order and are not sorted.
  Data record = Data::object();
  record["z"] = 1;
  record["a"] = Data::array();
  struct Row {
    std::string event;
    Data data;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"hb", Data(nullptr), R"({"event":"hb","data":null})"},
      {"deviceConnected", Data{{"id", 7}}, R"({"event":"deviceConnected","data":{"id":7}})"},
      {"cloud_logged_out", Data::object(), R"({"event":"cloud_logged_out","data":{}})"},
      {"record", record, R"({"event":"record","data":{"z":1,"a":[]}})"},
      {"text", Data("<b>"), R"({"event":"text","data":"\u003cb\u003e"})"},
      {"odd \"name\"", Data(1), R"({"event":"odd \"name\"","data":1})"},
  };
  for (const Row& row : rows) EXPECT_EQ(buildMessage(row.event, row.data), row.expected) << row.event;
}

TEST(WebsocketMessage, UnencodableDataGivesNothingAndLogsAnError) {
  LogCapture log;
  // JSON has no way to write NaN, which makes it a handy value that parses nowhere and must fail
  // in the encoder.
  EXPECT_EQ(buildMessage("device_event", Data(std::nan(""))), "");
  EXPECT_TRUE(log.Contains(logger::Level::kError, "json: unsupported value: NaN\r\n"));
}

TEST(WebsocketClientSet, WithNoClientsNothingIsEncoded) {
  LogCapture log;
  auto set = MakeWebsocketServer();
  // NaN serves as a probe: encoding it would log an error, so the missing error line below proves
  // that the set returned before it built the message.
  set->sendMessage("device_event", Data(std::nan("")));
  EXPECT_FALSE(log.Contains(logger::Level::kError, "unsupported value"));
}

TEST(WebsocketClientSet, OneEventReachesEveryClientAsTheSameText) {
  auto set = MakeWebsocketServer();
  auto a = std::make_shared<FakeConnection>("a");
  auto b = std::make_shared<FakeConnection>("b");
  set->addClient(a);
  set->addClient(b);
  set->sendMessage("deviceConnected", Data{{"id", 7}});
  // Both clients must hold exactly one frame with the same text and the event kind, so a double
  // delivery fails here too.
  for (auto* c : {a.get(), b.get()}) {
    ASSERT_EQ(c->sent().size(), 1u) << c->Name();
    EXPECT_EQ(c->sent()[0].first, R"({"event":"deviceConnected","data":{"id":7}})");
    EXPECT_EQ(c->sent()[0].second, MessageKind::kEvent);
  }
}

TEST(WebsocketClientSet, UnencodableDataReachesNobody) {
  LogCapture log;
  auto set = MakeWebsocketServer();
  auto a = std::make_shared<FakeConnection>("a");
  set->addClient(a);
  // The bad value sits behind a good one in an array. The whole message must be dropped; a client
  // must not get the part that could be encoded.
  set->sendMessage("device_event", Data::array({1.0, std::nan("")}));
  EXPECT_TRUE(a->sent().empty());
  EXPECT_TRUE(log.Contains(logger::Level::kError, "json: unsupported value: NaN"));
}

// Follows one client through its whole life in the set. The steps build on each other, since the
// message counts below include what earlier steps sent.
TEST(WebsocketClientSet, AddMarkRemove) {
  LogCapture log;
  auto set = MakeWebsocketServer();
  auto a = std::make_shared<FakeConnection>("client-a");
  EXPECT_FALSE(set->isClientConnected(*a));
  set->pingClient(*a);  // not in the set: nothing
  EXPECT_TRUE(a->sent().empty());

  set->addClient(a);
  EXPECT_TRUE(log.Contains(logger::Level::kDebug, "websockets.addClient: client-a\r\n"));
  EXPECT_TRUE(set->isClientConnected(*a));
  set->pingClient(*a);
  ASSERT_EQ(a->sent().size(), 1u);
  EXPECT_EQ(a->sent()[0].first, R"({"event":"hb","data":null})");
  EXPECT_EQ(a->sent()[0].second, MessageKind::kHeartbeat);

  // The kind decides which operation the log line names: an event failure is reported under
  // sendMessage, a heartbeat failure under pingClient.
  set->markFailed(*a, MessageKind::kEvent, "broken pipe");
  EXPECT_FALSE(set->isClientConnected(*a));
  EXPECT_TRUE(log.Contains(logger::Level::kDebug,
                           "Error during websocket.sendMessage: broken pipe for client: client-a\r\n"));
  set->markFailed(*a, MessageKind::kHeartbeat, "reset");
  EXPECT_TRUE(log.Contains(logger::Level::kDebug, "Error during websocket.pingClient: reset for client: client-a\r\n"));

  // Marked but not yet removed: still written to.
  set->sendMessage("x", Data(1));
  // Two messages by now: the heartbeat from pingClient and this event. Marking a client does not
  // stop delivery, only removal does.
  EXPECT_EQ(a->sent().size(), 2u);

  set->removeClient(*a);
  EXPECT_EQ(set->size(), 0u);
  set->sendMessage("x", Data(2));
  // Still two, because the second event was sent after the removal.
  EXPECT_EQ(a->sent().size(), 2u);
  set->removeClient(*a);  // twice: nothing
}

TEST(WebsocketClientSet, AFailureDuringABroadcastIsCaughtAndLogged) {
  LogCapture log;
  auto set = MakeWebsocketServer();
  auto bad = std::make_shared<FakeConnection>("bad");
  bad->throws = true;
  set->addClient(bad);
  // The exception from Send must not leave sendMessage, or a sender of events would fail because
  // of one bad client. It shows up only as a critical log line.
  set->sendMessage("x", Data(1));  // returns normally
  EXPECT_TRUE(log.Contains(logger::Level::kCritical, "Run-time panic in websocket.sendMessage: connection exploded"));
}

TEST(WebsocketClientSet, CloseAllClosesEveryConnection) {
  auto set = MakeWebsocketServer();
  auto a = std::make_shared<FakeConnection>("a");
  auto b = std::make_shared<FakeConnection>("b");
  set->addClient(a);
  set->addClient(b);
  // Only the closing is checked, not the size of the set: entries are taken out by the
  // connections' own tasks, and these connections have none.
  set->CloseAll();
  EXPECT_TRUE(a->closed);
  EXPECT_TRUE(b->closed);
}

// ---- The endpoint on a real server with real clients ---------------------------

class WebsocketEndpointTest : public ::testing::Test {
 protected:
  // The options are set before the server starts, so no connection can pick up other values. With
  // a period of 60 s a short test sees just the first heartbeat of each client, unless it calls
  // SetHeartbeat.
  void SetUp() override {
    saved_ = CurrentOptions();
    Options options = saved_;
    options.heartbeat_period = 60000ms;
    SetOptions(options);
    server_ = web::NewServer();
    server_->AddHandlerFunction("/sock", NewWebsocketHandler());
    running_ = std::make_unique<web::testing::RunningServer>(*server_);
    ASSERT_GT(running_->port(), 0);
  }
  // The order matters: connections are closed and the set drains while the server still runs, then
  // the runner goes before the server it refers to, and the options come back last, when no
  // connection task is left to read them.
  void TearDown() override {
    Server().CloseAll();
    EXPECT_TRUE(WaitFor([] { return Server().size() == 0; }));
    running_.reset();
    server_.reset();  // waits for every connection's task
    SetOptions(saved_);
  }

  // Changes the period alone and keeps the other options as they are. Call it before the client
  // connects.
  void SetHeartbeat(std::chrono::milliseconds period) {
    Options options = CurrentOptions();
    options.heartbeat_period = period;
    SetOptions(options);
  }

  int port() const { return running_->port(); }

  // Reads until a message other than the heartbeat arrives.
  static std::optional<std::string> ReadEvent(WsClient& c) {
    // The first heartbeat precedes the events and later ones may fall between them, so they are
    // skipped here. An empty result means that Read got no message, and it ends the loop.
    for (;;) {
      std::optional<std::string> m = c.Read();
      if (!m || *m != R"({"event":"hb","data":null})") return m;
    }
  }

  Options saved_;
  std::unique_ptr<web::Server> server_;
  std::unique_ptr<web::testing::RunningServer> running_;
};

TEST_F(WebsocketEndpointTest, FileOriginGetsTheHeartbeatAtOnceAndEveryPeriod) {
  LogCapture log;
  SetHeartbeat(300ms);
  WsClient c(port(), "file://");
  ASSERT_TRUE(c.ok()) << c.handshake_error().message();
  EXPECT_EQ(c.status(), 101u);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.Read(2000ms), R"({"event":"hb","data":null})");
  EXPECT_TRUE(c.last_was_text());
  // 250 ms is less than one period of 300 ms, so this heartbeat cannot be the periodic one; it
  // must have been sent on joining.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_EQ(c.Read(2000ms), R"({"event":"hb","data":null})");
  EXPECT_EQ(c.Read(2000ms), R"({"event":"hb","data":null})");
  // The third heartbeat is due two periods after the first, at about 600 ms. The bound is 550 ms
  // because the clock starts after the handshake, when the first heartbeat may already be on its
  // way.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 550ms);
  EXPECT_TRUE(log.Contains(logger::Level::kDebug, "websockets.addClient: ws(127.0.0.1:"));
}

TEST_F(WebsocketEndpointTest, BroadcastReachesEveryClient) {
  WsClient a(port(), "file://");
  WsClient b(port(), "file:///Applications/Client.app/index.html");
  ASSERT_TRUE(a.ok() && b.ok());
  // Both clients must be in the set before the single broadcast, since an event is not repeated
  // for clients that join later.
  ASSERT_TRUE(WaitFor([] { return Server().size() == 2; }));
  EXPECT_TRUE(WebsocketSendMessage("deviceConnected", Data{{"id", 7}}).ok());
  EXPECT_EQ(ReadEvent(a), R"({"event":"deviceConnected","data":{"id":7}})");
  EXPECT_EQ(ReadEvent(b), R"({"event":"deviceConnected","data":{"id":7}})");
}

// A client is in the set before its handshake answer leaves: an event
// raised the moment the client has the answer reaches it, with no waiting
// for the server to take it in.
TEST_F(WebsocketEndpointTest, AnEventRaisedRightAfterTheHandshakeReachesTheNewClient) {
  // The order being tested is a race, so it is tried many times. The round number is part of the
  // message, so an event from another round cannot pass for this one.
  for (int round = 0; round < 100; ++round) {
    WsClient c(port(), "file://");
    ASSERT_TRUE(c.ok()) << c.handshake_error().message();
    EXPECT_TRUE(WebsocketSendMessage("n", Data(round)).ok());
    ASSERT_EQ(ReadEvent(c), R"({"event":"n","data":)" + std::to_string(round) + "}") << "round " << round;
    c.Abort();
    // The next round starts with an empty set, so its event has only the new client to go to.
    ASSERT_TRUE(WaitFor([] { return Server().size() == 0; }));
  }
}

TEST_F(WebsocketEndpointTest, EventsFromOneSenderArriveInOrder) {
  WsClient a(port(), "file://");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(WaitFor([] { return Server().size() == 1; }));
  // All 200 events may be queued before the client reads one; that stays under the default limit
  // of 1024 waiting messages, so the client is not dropped.
  for (int i = 0; i < 200; ++i) WebsocketSendMessage("n", Data(i));
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(ReadEvent(a), R"({"event":"n","data":)" + std::to_string(i) + "}");
  }
}

TEST_F(WebsocketEndpointTest, OtherOriginIsClosedAtOnceWithoutAMessage) {
  // The last value has no scheme at all, yet it gets through the handshake and is closed
  // afterwards like the web origins, not refused with 403.
  for (const char* origin : {"http://evil.example", "https://evil.example", "/rooted"}) {
    WsClient c(port(), std::string(origin));
    ASSERT_TRUE(c.ok()) << origin << ": " << c.handshake_error().message();
    WebsocketSendMessage("deviceConnected", Data{{"id", 1}});
    EXPECT_EQ(c.Read(3000ms), std::nullopt) << origin;
    // Read also gives nothing when its time runs out, so this check is what shows that the server
    // really ended the connection.
    EXPECT_FALSE(c.timed_out()) << origin;
    EXPECT_EQ(c.close_reason().code, boost::beast::websocket::close_code::policy_error) << origin;
    EXPECT_EQ(Server().size(), 0u);
  }
}

TEST_F(WebsocketEndpointTest, HandshakeWithoutAUsableOriginIsRefusedWith403) {
  // Three cases: no Origin header, an empty one, and the word null, which browsers send for a page
  // without an origin of its own.
  for (std::optional<std::string> origin : {std::optional<std::string>(), std::optional<std::string>(""),
                                            std::optional<std::string>("null")}) {
    WsClient c(port(), origin);
    EXPECT_FALSE(c.ok()) << origin.value_or("(none)");
    EXPECT_EQ(c.status(), 403u) << origin.value_or("(none)");
  }
  EXPECT_EQ(Server().size(), 0u);
}

TEST_F(WebsocketEndpointTest, PlainRequestIsNotAHandshake) {
  // The Origin is one that would be accepted, so the 400 can only come from the missing upgrade.
  auto answer = web::testing::Exchange(port(), web::testing::Get("/sock", "Origin: file://\r\n"));
  EXPECT_EQ(answer.result_int(), 400u);
}

TEST_F(WebsocketEndpointTest, AClientThatGoesAwayIsRemovedAndOthersStillReceive) {
  WsClient stays(port(), "file://");
  WsClient leaves(port(), "file://");
  ASSERT_TRUE(stays.ok() && leaves.ok());
  ASSERT_TRUE(WaitFor([] { return Server().size() == 2; }));
  leaves.Abort();
  // Waiting for the removal first means the event below is sent to a set that holds only the
  // remaining client.
  EXPECT_TRUE(WaitFor([] { return Server().size() == 1; }));
  WebsocketSendMessage("deviceDisconnected", Data{{"id", 3}});
  EXPECT_EQ(ReadEvent(stays), R"({"event":"deviceDisconnected","data":{"id":3}})");
}

TEST_F(WebsocketEndpointTest, ASlowClientIsDroppedWithoutHoldingUpOthers) {
  LogCapture log;
  Options options = CurrentOptions();
  // A client's deadline is fixed when it connects. The reading client and
  // one client that never reads get one far longer than the test: while
  // that one is stuck, a sender held up by it could not deliver to the
  // reading client until it was dropped. Another client that never reads
  // gets a short one and shows the drop.
  options.write_deadline = 120000ms;
  SetOptions(options);
  WsClient fast(port(), "file://");
  WsClient stuck(port(), "file://");
  options.write_deadline = 1000ms;
  SetOptions(options);
  WsClient slow(port(), "file://");
  ASSERT_TRUE(fast.ok() && stuck.ok() && slow.ok());
  ASSERT_TRUE(WaitFor([] { return Server().size() == 3; }));

  // Forty messages of 256 KiB make about 10 MiB per client, meant to overfill the socket buffers
  // of a client that does not read. Forty is far below the default queue limit, so the deadline is
  // what drops the slow client.
  const std::string big(256 * 1024, 'x');
  std::vector<std::size_t> sizes;
  // Reads while the main thread is still sending. The vector needs no lock because the main thread
  // looks at it only after the join.
  std::thread reader([&] {
    for (int i = 0; i < 40; ++i) {
      std::optional<std::string> m = ReadEvent(fast);
      // Giving up here leaves fewer than 40 sizes, so the test fails on the count below instead of
      // waiting forever.
      if (!m) return;
      sizes.push_back(m->size());
    }
  });
  for (int i = 0; i < 40; ++i) WebsocketSendMessage("blob", Data(big + std::to_string(i)));
  reader.join();

  ASSERT_EQ(sizes.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    // 26 is the length of the wrapping {"event":"blob","data":""}. For message 0 that gives 262144
    // + 26 + 1 = 262171 characters.
    EXPECT_EQ(sizes[i], big.size() + 26 + std::to_string(i).size()) << i;
  }
  // The client with the short deadline filled its buffers and was dropped
  // (so the stuck one, sent the same, is stuck too); the stuck one is still
  // there, so everything reached the reading client while it was stuck.
  EXPECT_TRUE(WaitFor([] { return Server().size() == 2; }, 20000ms));
  EXPECT_TRUE(log.Contains(logger::Level::kDebug, "Error during websocket.sendMessage: write deadline exceeded"));
  EXPECT_EQ(Server().size(), 2u);
}

TEST_F(WebsocketEndpointTest, AClientWithTooManyMessagesWaitingIsDropped) {
  LogCapture log;
  Options options = CurrentOptions();
  options.max_queued_messages = 4;
  SetOptions(options);
  WsClient slow(port(), "file://");
  ASSERT_TRUE(slow.ok());
  ASSERT_TRUE(WaitFor([] { return Server().size() == 1; }));
  const std::string big(1024 * 1024, 'y');
  // The first frames may vanish into socket buffers, so more than four are needed to fill the
  // queue. The loop stops as soon as the client is gone and gives up after 64 MiB.
  for (int i = 0; i < 64 && Server().size() == 1; ++i) WebsocketSendMessage("blob", Data(big));
  EXPECT_TRUE(WaitFor([] { return Server().size() == 0; }));
  // Tells this drop apart from one by the write deadline, which would empty the set as well.
  EXPECT_TRUE(log.Contains(logger::Level::kDebug, "too many messages waiting for the client"));
}

TEST_F(WebsocketEndpointTest, ClientTextIsIgnoredPingsAndCloseAreAnswered) {
  WsClient c(port(), "file://");
  ASSERT_TRUE(c.ok());
  int pongs = 0;
  c.CountPongs(&pongs);
  // Takes the first heartbeat out of the way, so that the next message read has to be the event
  // sent below.
  EXPECT_EQ(c.Read(), R"({"event":"hb","data":null})");
  // The text looks just like a server event. If it were echoed or broadcast, it would arrive ahead
  // of the event named after, and the read below would fail.
  EXPECT_TRUE(c.Write(R"({"event":"deviceConnected","data":{"id":1}})"));
  EXPECT_TRUE(c.Ping());
  std::this_thread::sleep_for(100ms);  // the server has answered the ping by now
  WebsocketSendMessage("after", Data(1));
  EXPECT_EQ(c.Read(), R"({"event":"after","data":1})");  // the pong is taken in while reading
  EXPECT_EQ(pongs, 1);
  EXPECT_EQ(Server().size(), 1u);
  EXPECT_TRUE(c.Close());
  EXPECT_TRUE(WaitFor([] { return Server().size() == 0; }));
}

}  // namespace
}  // namespace frontend::communication
