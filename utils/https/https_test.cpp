/*
 * Checks which URLs and hosts the web client accepts, what it puts on the wire, and that it gives
 * up on a silent peer. The table tests call the checking functions directly, while the sending
 * tests start a FakeServer on loopback, queue its answer before calling Send, and then read back
 * what it recorded. The time-outs are shared by the tests, so the one that shortens them puts the
 * old values back.
 */
#include "utils/https/https.h"

#include <gtest/gtest.h>

#include "utils/https/testing_fake_server.h"

namespace utils::https {
namespace {

TEST(HttpsTest, PlainHttpOnlyToLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://cloud.example.com", true},        {"https://10.0.0.1:8443/x", true},
      {"http://127.0.0.1:8080", true},            {"http://127.3.4.5/x", true},
      {"http://localhost:9000/a", true},          {"http://[::1]:81/", true},
      {"HTTP://LOCALHOST", true},                 {"http://cloud.example.com", false},
      {"http://10.0.0.1", false},                 {"http://localhost.evil.com", false},
      {"http://128.0.0.1", false},                {"ftp://127.0.0.1/", false},
      {"file:///etc/passwd", false},              {"not a url", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckUrlAllowed(c.url).ok(), c.allowed) << c.url;
}

TEST(HttpsTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  testing::FakeServer server;
  // An error status still counts as a successful Send: the caller gets 418 and the body, not a
  // failure.
  server.Queue({418, "teapot"});
  Request request;
  request.method = "PUT";
  request.url = server.url() + "/a?b=c";
  request.headers = {{"Content-Type", "application/json"}, {"X-One", "1"}};
  request.has_body = true;
  request.body = std::string(100000, 'x');
  auto response = Send(request);
  ASSERT_TRUE(response.ok()) << response.error.message();
  EXPECT_EQ(response.value.status, 418);
  EXPECT_EQ(response.value.body, "teapot");
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].target, "/a?b=c");
  EXPECT_EQ(got[0].body.size(), 100000u);
  EXPECT_EQ(got[0].header("x-one"), "1");
  // header() gives an empty string for an absent name. The fake server reads the whole request
  // before writing anything, so a client that waited for an interim 100 Continue would not get
  // one.
  EXPECT_EQ(got[0].header("expect"), "");
}

TEST(HttpsTest, AStalledAnswerTimesOut) {
  Timeouts saved = CurrentTimeouts();
  SetTimeouts({std::chrono::milliseconds(2000), std::chrono::milliseconds(1000), std::chrono::milliseconds(60000)});
  testing::FakeServer server;
  // The third value makes the server read the request and stay silent, so the 200 is not sent.
  server.Queue({200, "", true});
  Request request;
  request.url = server.url();
  auto start = std::chrono::steady_clock::now();
  auto response = Send(request);
  EXPECT_FALSE(response.ok());
  // Generous bound: the point is that it ends, not when.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  SetTimeouts(saved);
}

TEST(HttpsTest, ProbeSucceedsOnlyWhereSomethingListens) {
  int closed_port;
  {
    testing::FakeServer gone;
    closed_port = gone.port();
  }
  testing::FakeServer server;
  EXPECT_TRUE(ProbeTcp("127.0.0.1", server.port()).ok());
  EXPECT_FALSE(ProbeTcp("127.0.0.1", closed_port).ok());
  EXPECT_FALSE(ProbeTcp("no-such-host.invalid", 80).ok());
}

// The last label decides, compared as a whole and ignoring case and a trailing dot: "latest"
// merely ends in "test", and "example.com" ends in "com".
TEST(HttpsTest, ReservedNamesAreNeverDialled) {
  struct Case {
    const char* host;
    bool reserved;
  };
  const Case cases[] = {
      {"account.zel3.example", true}, {"EXAMPLE", true},          {"cloud.zel3.example.", true},
      {"a.invalid", true},            {"x.test", true},           {"example.com", false},
      {"cloud.example.com", false},   {"notexample", false},      {"latest", false},
      {"127.0.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsReservedHost(c.host), c.reserved) << c.host;
  // The deployment's placeholder addresses fail at once, without a name lookup.
  Request request;
  request.url = "https://account.zel3.example/oauth/token";
  auto sent = Send(request);
  ASSERT_FALSE(sent.ok());
  EXPECT_NE(sent.error.message().find("reserved name"), std::string::npos) << sent.error.message();
  base::Error probe = ProbeTcp("account.zel3.example", 80);
  ASSERT_TRUE(probe.failed());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(probe.message().rfind("dial tcp account.zel3.example:80: ", 0), 0u) << probe.message();
}

// Send must fail by itself here, without the caller asking CheckUrlAllowed first.
TEST(HttpsTest, RefusedUrlsAreNotSent) {
  Request request;
  request.url = "http://192.0.2.1/";
  EXPECT_FALSE(Send(request).ok());
}

}  // namespace
}  // namespace utils::https
