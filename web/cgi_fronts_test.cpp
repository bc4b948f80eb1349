// FastCGI and SCGI: byte-exact records and answers, and end-to-end requests
// over real sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <stdexcept>

#include "web/cgi_fronts.h"
#include "web/server.h"
#include "web/test_support.h"

namespace web {
namespace {

using testing::Client;
using testing::Front;
using testing::RunningServer;

// Takes ints so that values above 127, such as 0x80 or 200, can be listed directly; the cast keeps
// the low 8 bits. Unlike text built from a C string, the result may hold zero bytes anywhere.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Collects bytes until the peer closes, an error occurs, or 3 seconds pass without data. A stalled
// peer therefore shows up as a short result in the comparison, not as a test that hangs.
std::string ReadAllFrom(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The eight header bytes are version, type, id (high byte first), content length (high byte
// first), padding length and a reserved zero. The content must stay within 65535 bytes: 70000
// would be announced as 4464, because Bytes drops the higher bits.
std::string Record(int type, int request_id, const std::string& content, int padding = 0) {
  std::string r = Bytes({1, type, request_id >> 8, request_id & 0xFF, static_cast<int>(content.size() >> 8),
                         static_cast<int>(content.size() & 0xFF), padding, 0});
  return r + content + std::string(static_cast<std::size_t>(padding), '\0');
}

// Both lengths come first, then both strings. A length below 128 takes one byte; a longer one
// takes four, with the top bit of the first set as the marker, so 256 becomes 80 00 01 00 in
// hexadecimal.
std::string Pair(const std::string& name, const std::string& value) {
  auto length = [](std::size_t n) {
    if (n < 128) return Bytes({static_cast<int>(n)});
    return Bytes({static_cast<int>(0x80 | (n >> 24)), static_cast<int>((n >> 16) & 0xFF),
                  static_cast<int>((n >> 8) & 0xFF), static_cast<int>(n & 0xFF)});
  };
  return length(name.size()) + length(value.size()) + name + value;
}

struct ParsedRecord {
  int type;
  int request_id;
  std::string content;
  std::size_t total_size;
};

// Walks the records by the lengths in their headers and stops when fewer than 8 bytes remain. If
// the last record is cut off, content holds what arrived, while total_size still tells what the
// header announced.
std::vector<ParsedRecord> ParseRecords(const std::string& bytes) {
  std::vector<ParsedRecord> out;
  std::size_t pos = 0;
  while (pos + 8 <= bytes.size()) {
    // The unsigned cast matters for bytes from 0x80 up: as a signed char they would turn negative
    // and spoil the shifted lengths.
    auto u = [&](std::size_t i) { return static_cast<unsigned char>(bytes[pos + i]); };
    std::size_t length = (u(4) << 8) | u(5);
    std::size_t padding = u(6);
    ParsedRecord r{u(1), (u(2) << 8) | u(3), bytes.substr(pos + 8, length), 8 + length + padding};
    out.push_back(r);
    pos += 8 + length + padding;
  }
  return out;
}

TEST(FcgiConnTest, RecordsAreByteExactAndPadded) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  {
    SocketStream stream(fds[0]);
    FcgiConn conn(1, &stream);
    Request request;
    request.method = "GET";
    conn.req = &request;
    conn.Header().Set("Content-Type", "text/plain");
    conn.WriteHeader(404);
    // A second status must add no bytes; any extra record would break the exact comparison below.
    conn.WriteHeader(500);  // only the first counts
    ASSERT_TRUE(conn.Write("x").ok());
    conn.complete();
  }
  ::close(fds[0]);
  // The header block is 24 + 26 + 2 = 52 bytes, so with its 8-byte record header it needs 4 bytes
  // of padding to reach 64. The body "x" makes 9 bytes and needs 7 to reach 16. The end record is
  // already aligned.
  std::string expected =
      Bytes({1, 6, 0, 1, 0, 52, 4, 0}) + "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n\r\n" +
      std::string(4, '\0') + Bytes({1, 6, 0, 1, 0, 1, 7, 0}) + "x" + std::string(7, '\0') +
      Bytes({1, 3, 0, 1, 0, 8, 0, 0}) + Bytes({0, 0, 0, 200, 0, 0, 0, 0});
  // The writing end is closed by now, so the read ends at end of file and doesn't wait for the
  // timeout.
  EXPECT_EQ(ReadAllFrom(fds[1]), expected);
  ::close(fds[1]);
}

// Nothing reads the socket until all writes are done, so the whole output has to fit into the
// socket buffer. A much larger body here would block the test.
TEST(FcgiConnTest, StatusOutsideTheTableAndHeadBodies) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  {
    SocketStream stream(fds[0]);
    FcgiConn conn(7, &stream);
    Request request;
    request.method = "HEAD";
    conn.req = &request;
    // 299 has no phrase, yet the space after the number stays in the status line.
    conn.WriteHeader(299);
    base::Result<std::size_t> written = conn.Write("body");
    EXPECT_EQ(written.value, 0u);
    EXPECT_EQ(written.error.message(), "Body Not Allowed");
    // Large writes are split into records of at most 65535 bytes.
    request.method = "GET";
    // The connection looks at the request's method on each write, so switching it to GET lets the
    // body through. 70000 bytes become 65535 + 4465, padded by 1 and 7 bytes. Since complete()
    // isn't called, these two and the header record are all there is.
    EXPECT_EQ(conn.Write(std::string(70000, 'z')).value, 70000u);
  }
  ::close(fds[0]);
  std::vector<ParsedRecord> records = ParseRecords(ReadAllFrom(fds[1]));
  ::close(fds[1]);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].content, "HTTP/1.1 299 \r\n\r\n");
  EXPECT_EQ(records[0].request_id, 7);
  EXPECT_EQ(records[1].content.size(), 65535u);
  EXPECT_EQ(records[2].content.size(), 70000u - 65535u);
  for (const ParsedRecord& r : records) EXPECT_EQ(r.total_size % 8, 0u);
}

TEST(FcgiParamsTest, LengthEncodings) {
  std::map<std::string, std::string> params;
  std::string long_name(256, 'n');
  // The second pair has a four-byte name length of 256 and a one-byte value length of 0, which
  // shows that the two forms can be mixed within a pair and that an empty value is kept.
  std::string content = Bytes({0x05, 0x01}) + "HELLOv" + Bytes({0x80, 0x00, 0x01, 0x00, 0x00}) + long_name;
  ASSERT_TRUE(DecodeFcgiParams(content, &params).ok());
  EXPECT_EQ(params["HELLO"], "v");
  EXPECT_EQ(params.count(long_name), 1u);
  ASSERT_TRUE(DecodeFcgiParams(Bytes({5, 1}) + "HELLOw", &params).ok());
  EXPECT_EQ(params["HELLO"], "w");  // a later pair replaces
  // In turn: a name shorter than its announced 5 bytes, a four-byte length cut after two bytes,
  // and a name length with no value length behind it.
  for (const std::string& broken : {Bytes({5, 1}) + "HEL", Bytes({0x80, 0x00}), Bytes({5})}) {
    std::map<std::string, std::string> p;
    EXPECT_FALSE(DecodeFcgiParams(broken, &p).ok());
  }
}

TEST(ScgiParseTest, RequestsAndRejectionTexts) {
  // The explicit sizes are needed because a string built from a plain literal would end at its
  // first zero byte. The first literal is split so that "\0" and "3" aren't read together as one
  // octal escape. The parts add up as 17 + 20 + 15 + 25 = 77.
  std::string block = std::string("CONTENT_LENGTH\0" "3\0", 17) + std::string("REQUEST_METHOD\0POST\0", 20) +
                      std::string("REQUEST_URI\0/x\0", 15) + std::string("SERVER_PROTOCOL\0HTTP/1.1\0", 25);
  ASSERT_EQ(block.size(), 77u);
  base::Result<Request> r = ReadScgiRequest("77:" + block + ",abc");
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.value.method, "POST");
  EXPECT_EQ(r.value.url.path, "/x");
  EXPECT_EQ(r.value.body, "abc");

  // The rows cover a block without zero-separated fields, a block that doesn't start with
  // CONTENT_LENGTH, and a length that isn't a number. The texts are compared in full, so a change
  // of wording in the parser fails here.
  struct Row {
    std::string data;
    std::string error;
  } rows[] = {
      {"5:hello,", "Invalid SCGI Request -- no fields"},
      {std::string("20:REQUEST_METHOD\0GET\0,", 23), "Invalid SCGI Request -- expecing CONTENT_LENGTH"},
      {std::string("22:CONTENT_LENGTH\0abc\0,", 24), "Invalid SCGI Request -- invalid CONTENT_LENGTH field"},
  };
  for (const Row& row : rows) EXPECT_EQ(ReadScgiRequest(row.data).error.message(), row.error);
}

class CgiFrontTest : public ::testing::Test {
 protected:
  CgiFrontTest() {
    // The settings are copied before they are changed, so the shared configuration stays as it was
    // for other tests.
    auto config = std::make_shared<ServerConfig>(*Config());
    config->StaticDir = "/nonexistent-static-folder";
    // The limit is 65536 bytes: the 60000-byte body below passes and the 70000-byte one doesn't.
    config->MaxBodyBytes = 64 * 1024;
    server_.Config = config;
    // The echo makes the decoded method, path, body and host visible to the client. Status 201
    // proves that the handler's own status was used and not a default of 200.
    server_.Post("/echo", [](Context& ctx) {
      return std::pair<std::string, int>(ctx.Request->method + " " + ctx.Request->url.path + " " +
                                             ctx.Request->body + " host=" + ctx.Request->host,
                                         201);
    });
    server_.Get("/hello", [] { return std::string("hello"); });
    // The return type is spelled out because a lambda that only throws would otherwise be deduced
    // as returning void.
    server_.Get("/crash", []() -> std::string { throw std::runtime_error("fcgi crash"); });
    server_.Get("/silent", [](Context&) {});
  }
  Server server_;
};

// Builds a complete request: begin, params, the empty record that ends them, the body if there is
// one, and the empty record that ends the input. The begin content has role 1 and no flags;
// without the keep-connection flag the server is to close after answering, which the clients'
// ReadUntilClose relies on.
std::string FcgiRequest(int id, const std::string& method, const std::string& uri, const std::string& body) {
  std::string params = Pair("REQUEST_METHOD", method) + Pair("REQUEST_URI", uri) +
                       Pair("SERVER_PROTOCOL", "HTTP/1.1") + Pair("HTTP_HOST", "front.example") +
                       Pair("CONTENT_LENGTH", std::to_string(body.size()));
  std::string out = Record(1, id, Bytes({0, 1, 0, 0, 0, 0, 0, 0}));
  // The outer remainder turns a padding of 8 into 0 when the size is already aligned: 13 bytes get
  // 3, 16 bytes get none.
  out += Record(4, id, params, static_cast<int>((8 - params.size() % 8) % 8));
  out += Record(4, id, "");
  // The 3 padding bytes have to be skipped by the server; if they were taken as content, the
  // echoed body would show them.
  if (!body.empty()) out += Record(5, id, body, 3);
  out += Record(5, id, "");
  return out;
}

TEST_F(CgiFrontTest, FastCgiRequestOverTcp) {
  RunningServer running(server_, Front::kFcgi);
  Client c(running.port());
  c.Send(FcgiRequest(3, "POST", "/echo", "hello"));
  std::vector<ParsedRecord> records = ParseRecords(c.ReadUntilClose());
  ASSERT_GE(records.size(), 3u);
  std::string stdout_bytes;
  // Leaves out the last record, which has to be the end-request record and is checked on its own
  // below.
  for (std::size_t i = 0; i + 1 < records.size(); ++i) {
    EXPECT_EQ(records[i].type, 6);
    EXPECT_EQ(records[i].request_id, 3);
    EXPECT_EQ(records[i].total_size % 8, 0u);
    stdout_bytes += records[i].content;
  }
  EXPECT_TRUE(stdout_bytes.starts_with("HTTP/1.1 201 Created\r\n")) << stdout_bytes;
  EXPECT_NE(stdout_bytes.find("Server: web.ext\r\n"), std::string::npos);
  // This text is 35 bytes long; the length header must match it, and the host must have come from
  // HTTP_HOST.
  const std::string body = "POST /echo hello host=front.example";
  EXPECT_NE(stdout_bytes.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_TRUE(stdout_bytes.ends_with("\r\n\r\nPOST /echo hello host=front.example")) << stdout_bytes;
  EXPECT_EQ(records.back().type, 3);
  EXPECT_EQ(records.back().content, Bytes({0, 0, 0, 200, 0, 0, 0, 0}));
}

TEST_F(CgiFrontTest, FastCgiFailuresHeadAndBrokenRequests) {
  testing::LogCapture log;
  RunningServer running(server_, Front::kFcgi);
  // Each call opens its own connection and joins the stdout contents only, so the checks don't
  // depend on how the answer was cut into records.
  auto stdout_of = [&](const std::string& request) {
    Client c(running.port());
    c.Send(request);
    std::string out;
    for (const ParsedRecord& r : ParseRecords(c.ReadUntilClose())) {
      if (r.type == 6) out += r.content;
    }
    return out;
  };
  // The exception text goes to the log, while the client gets just the general message.
  std::string crash = stdout_of(FcgiRequest(1, "GET", "/crash", ""));
  EXPECT_TRUE(crash.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << crash;
  EXPECT_TRUE(crash.ends_with("\r\n\r\nServer Error"));
  EXPECT_TRUE(log.Contains(LogLevel::kError, "Handler crashed with error: fcgi crash\r\n"));

  // The route is registered for GET only. HEAD must still find it and announce the 5 bytes of
  // "hello" without sending them.
  std::string head = stdout_of(FcgiRequest(1, "HEAD", "/hello", ""));
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos);
  EXPECT_TRUE(head.ends_with("\r\n\r\n"));

  std::string fits = stdout_of(FcgiRequest(1, "POST", "/echo", std::string(60000, 'a')));
  EXPECT_TRUE(fits.starts_with("HTTP/1.1 201 Created\r\n")) << fits.substr(0, 200);
  std::string over;
  {
    // Built by hand without CONTENT_LENGTH, so the limit can only be noticed by adding up the
    // input records: 60000 + 10000 exceeds 65536. The input is never ended by an empty record, so
    // the answer must come before the body is complete.
    std::string req = Record(1, 1, Bytes({0, 1, 0, 0, 0, 0, 0, 0}));
    std::string params = Pair("REQUEST_METHOD", "POST") + Pair("SERVER_PROTOCOL", "HTTP/1.1") +
                         Pair("REQUEST_URI", "/echo");
    req += Record(4, 1, params) + Record(4, 1, "");
    req += Record(5, 1, std::string(60000, 'a')) + Record(5, 1, std::string(10000, 'b'));
    over = stdout_of(req);
  }
  EXPECT_TRUE(over.starts_with("HTTP/1.1 413 Request Entity Too Large\r\n")) << over.substr(0, 200);

  // Protocol breakers are dropped without an answer.
  Client early(running.port());
  early.Send(Record(5, 1, "data before begin"));
  EXPECT_EQ(early.ReadUntilClose(), "");
  Client truncated(running.port());
  // Six of the eight header bytes, followed by a half-close: the server sees end of file in the
  // middle of a header while this side can still read.
  truncated.Send(Bytes({1, 1, 0, 1, 0, 8}));
  ::shutdown(truncated.fd(), SHUT_WR);
  EXPECT_EQ(truncated.ReadUntilClose(), "");
  EXPECT_TRUE(log.Contains(LogLevel::kError, "FCGI Error unexpected EOF\r\n"));
  Client no_method(running.port());
  // Without REQUEST_METHOD no request can be formed; the client sees a bare close and the reason
  // is in the log.
  no_method.Send(Record(1, 1, Bytes({0, 1, 0, 0, 0, 0, 0, 0})) + Record(4, 1, Pair("SERVER_PROTOCOL", "HTTP/1.1")) +
                 Record(5, 1, ""));
  EXPECT_EQ(no_method.ReadUntilClose(), "");
  EXPECT_TRUE(log.Contains(LogLevel::kError, "FCGI Error cgi: no REQUEST_METHOD in environment\r\n"));
}

TEST_F(CgiFrontTest, FastCgiOnAUnixSocket) {
  // The process id keeps parallel runs apart. A file left at that path must be removed first,
  // since binding to an existing path fails.
  std::string path = (std::filesystem::temp_directory_path() / ("web-fcgi-" + std::to_string(::getpid()) + ".sock")).string();
  std::filesystem::remove(path);
  RunningServer running(server_, Front::kFcgi, path);
  EXPECT_EQ(running.address(), path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string request = FcgiRequest(1, "GET", "/hello", "");
  // MSG_NOSIGNAL turns a closed peer into a failed assertion; otherwise SIGPIPE could end the
  // whole test program.
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string stdout_bytes;
  for (const ParsedRecord& r : ParseRecords(ReadAllFrom(fd))) {
    if (r.type == 6) stdout_bytes += r.content;
  }
  ::close(fd);
  EXPECT_TRUE(stdout_bytes.ends_with("\r\n\r\nhello")) << stdout_bytes;
}

// Both calls run on the test's own thread, so the checks are reached only if a failed listen
// returns to the caller.
TEST_F(CgiFrontTest, ListenFailuresAreLogged) {
  testing::LogCapture log;
  server_.RunFcgi("127.0.0.1:notaport");
  server_.RunScgi("/nonexistent-folder/x.sock");
  EXPECT_TRUE(log.Contains(LogLevel::kError, "FCGI listen error "));
  EXPECT_TRUE(log.Contains(LogLevel::kError, "SCGI listen error "));
}

// The length counts the block without the comma after it; the pairs of the next test give 17 + 20
// + 18 + 25 = 80. CONTENT_LENGTH and the order of pairs are left to the caller, so that tests can
// also send requests that break the rules.
std::string ScgiRequest(const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& body) {
  std::string block;
  for (const auto& [name, value] : pairs) {
    block += name;
    block.push_back('\0');
    block += value;
    block.push_back('\0');
  }
  return std::to_string(block.size()) + ":" + block + "," + body;
}

TEST_F(CgiFrontTest, ScgiExampleRequest) {
  RunningServer running(server_, Front::kScgi);
  Client c(running.port());
  c.Send(ScgiRequest({{"CONTENT_LENGTH", "3"}, {"REQUEST_METHOD", "POST"}, {"REQUEST_URI", "/echo"},
                      {"SERVER_PROTOCOL", "HTTP/1.1"}},
                     "abc"));
  std::string answer = c.ReadUntilClose();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 201 Created\r\n")) << answer;
  // No HTTP_HOST was sent, so the host is empty.
  EXPECT_TRUE(answer.ends_with("\r\n\r\nPOST /echo abc host=")) << answer;
}

// The request is 23102 bytes, sent as 34 pieces. The padded header block ends only in the fifth
// piece and the last piece holds 2 bytes, so the server must keep reading through both the header
// block and the body.
TEST_F(CgiFrontTest, ScgiLargeRequestArrivesInPieces) {
  RunningServer running(server_, Front::kScgi);
  Client c(running.port());
  std::string body(20000, 'q');
  std::string request = ScgiRequest({{"CONTENT_LENGTH", std::to_string(body.size())},
                                     {"REQUEST_METHOD", "POST"},
                                     {"REQUEST_URI", "/echo"},
                                     {"SERVER_PROTOCOL", "HTTP/1.1"},
                                     {"HTTP_X_PAD", std::string(3000, 'p')}},
                                    body);
  for (std::size_t pos = 0; pos < request.size(); pos += 700) {
    c.Send(request.substr(pos, 700));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string answer = c.ReadUntilClose();
  EXPECT_TRUE(answer.ends_with(body + " host=")) << answer.substr(0, 200);
}

TEST_F(CgiFrontTest, ScgiRejectionsAndSilentHandlers) {
  testing::LogCapture log;
  RunningServer running(server_, Front::kScgi);
  {
    Client c(running.port());
    // Both fields are present and valid, but CONTENT_LENGTH has to be the first one.
    c.Send(ScgiRequest({{"REQUEST_METHOD", "GET"}, {"CONTENT_LENGTH", "0"}}, ""));
    EXPECT_EQ(c.ReadUntilClose(), "");  // not answered
  }
  EXPECT_TRUE(log.Contains(LogLevel::kError, "SCGI read error Invalid SCGI Request -- expecing CONTENT_LENGTH\r\n"));
  {
    Client c(running.port());
    // The handler writes nothing, so the answer comes from finishRequest and starts directly with
    // the header lines.
    c.Send(ScgiRequest({{"CONTENT_LENGTH", "0"}, {"REQUEST_METHOD", "GET"}, {"REQUEST_URI", "/silent"},
                        {"SERVER_PROTOCOL", "HTTP/1.1"}},
                       ""));
    std::string answer = c.ReadUntilClose();
    EXPECT_TRUE(answer.starts_with("Server: web.ext\r\n")) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1"), std::string::npos);
    EXPECT_TRUE(answer.ends_with("Content-Type: text/html; charset=utf-8\r\n\r\n")) << answer;
  }
  {
    Client c(running.port());
    // Only one byte of the announced 1000000 is sent. The refusal must therefore rest on the
    // announced length; waiting for the rest would never end.
    c.Send(ScgiRequest({{"CONTENT_LENGTH", "1000000"}, {"REQUEST_METHOD", "POST"}, {"REQUEST_URI", "/echo"},
                        {"SERVER_PROTOCOL", "HTTP/1.1"}},
                       "x"));
    std::string answer = c.ReadUntilClose();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 Request Entity Too Large\r\n")) << answer;
  }
  {
    Client c(running.port());
    c.Send(ScgiRequest({{"CONTENT_LENGTH", "0"}, {"REQUEST_METHOD", "HEAD"}, {"REQUEST_URI", "/hello"},
                        {"SERVER_PROTOCOL", "HTTP/1.1"}},
                       ""));
    std::string answer = c.ReadUntilClose();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("Content-Length: 5\r\n\r\n")) << answer;
  }
}

}  // namespace
}  // namespace web
