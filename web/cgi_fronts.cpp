/*
 * Answers requests that a web server in front passes on over FastCGI or SCGI. RunFcgi and RunScgi
 * open a listener and give each accepted connection to its handler, which collects the CGI
 * variables and the body, builds a Request with RequestFromCgi and calls RouteHandler with an
 * FcgiConn or ScgiConn. Those two send the status and headers once, ahead of the first body byte,
 * and the FastCGI one also wraps its output in records. A connection serves one request and is
 * then finished.
 */
#include "web/cgi_fronts.h"

#include <sys/socket.h>

#include <charconv>
#include <vector>

#include "web/listener.h"
#include "web/log.h"
#include "web/server.h"
#include "web/status_text.h"

namespace web {
namespace {

constexpr std::size_t kMaxFcgiParamsBytes = 1u << 20;  // all params records of a request
constexpr std::size_t kMaxScgiHeaderBytes = 1u << 20;  // the netstring's header block

// Reads a connection through a buffer of 4096 bytes.
class BufferedReader {
 public:
  explicit BufferedReader(SocketStream& stream) : stream_(stream) {}

  // Reads exactly `n` bytes into `out`. `at_boundary` tells whether the end
  // of the data before the first byte is a clean end (true) or not.
  boost::system::error_code ReadFull(std::size_t n, std::string* out, bool* clean_end) {
    out->clear();
    *clean_end = false;
    // Tested before any read, so an `n` of 0 succeeds without touching the socket; records with no
    // content rely on this.
    while (out->size() < n) {
      if (pos_ == end_) {
        boost::system::error_code ec;
        std::size_t got = stream_.ReadSome(buffer_, sizeof buffer_, ec);
        if (ec) {
          // Only an end before the first wanted byte is clean. A header cut after 3 of its 8 bytes
          // leaves the flag false.
          if (ec == boost::asio::error::eof && out->empty()) *clean_end = true;
          return ec;
        }
        pos_ = 0;
        end_ = got;
      }
      // What is left in the buffer serves the next call: with 8 bytes wanted and 100 buffered, 92
      // remain.
      std::size_t take = std::min(n - out->size(), end_ - pos_);
      out->append(buffer_ + pos_, take);
      pos_ += take;
    }
    return {};
  }

 private:
  SocketStream& stream_;
  char buffer_[4096];
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

std::string ErrorText(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return "unexpected EOF";
  return ec.message();
}

// Decodes a FastCGI length and moves `*pos` past it. With the top bit clear it is one byte, 0 to
// 127; with the bit set it is four bytes, high byte first, without that bit: 80 00 01 2C gives
// 300. On failure `*pos` stays where it was.
bool ReadLength(std::string_view content, std::size_t* pos, std::uint32_t* out) {
  if (*pos >= content.size()) return false;
  auto b0 = static_cast<unsigned char>(content[*pos]);
  if ((b0 & 0x80) == 0) {
    *out = b0;
    *pos += 1;
    return true;
  }
  if (*pos + 4 > content.size()) return false;
  *out = (static_cast<std::uint32_t>(b0 & 0x7F) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(content[*pos + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(content[*pos + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(content[*pos + 3]));
  *pos += 4;
  return true;
}

// Fills the 8-byte record header, high byte first in 16-bit fields: a content length of 300
// becomes 1 and 44. Length and padding must match the bytes sent next, or the peer looks for the
// following header in the wrong place.
std::string RecordHeader(std::uint8_t type, std::uint16_t request_id, std::uint16_t content_length,
                         std::uint8_t padding) {
  std::string h(8, '\0');
  h[0] = 1;
  h[1] = static_cast<char>(type);
  h[2] = static_cast<char>(request_id >> 8);
  h[3] = static_cast<char>(request_id & 0xFF);
  h[4] = static_cast<char>(content_length >> 8);
  h[5] = static_cast<char>(content_length & 0xFF);
  h[6] = static_cast<char>(padding);
  h[7] = 0;
  return h;
}

// Takes records one by one: a begin record creates `conn`, params records fill `params`, stdin
// records fill `body`, and an empty stdin record runs the handler. Leaving the loop, for an error
// or after an answer, leads to the Finish call at the end.
void HandleFcgiConnection(Server& server, AcceptedConnection connection, const ServerConfig& config) {
  SocketStream stream(connection.fd);
  stream.set_progress_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(config.IdleTimeout));
  // Set once for the whole header phase and not renewed per record; the first body record lifts
  // it.
  stream.set_read_deadline(SocketStream::Clock::now() + config.HeaderTimeout);
  BufferedReader reader(stream);
  std::unique_ptr<FcgiConn> conn;
  std::map<std::string, std::string> params;
  std::size_t params_bytes = 0;
  std::string body;
  std::string header;
  std::string content;
  std::string padding;
  for (;;) {
    bool clean_end = false;
    if (auto ec = reader.ReadFull(8, &header, &clean_end)) {
      // A peer that closes between two records is not an error and is not logged.
      if (!clean_end) Log(LogLevel::kError, fmt::format("FCGI Error {}\r\n", ErrorText(ec)));
      break;
    }
    auto type = static_cast<std::uint8_t>(header[1]);
    auto request_id = static_cast<std::uint16_t>((static_cast<unsigned char>(header[2]) << 8) |
                                                 static_cast<unsigned char>(header[3]));
    std::size_t content_length = (static_cast<std::size_t>(static_cast<unsigned char>(header[4])) << 8) |
                                 static_cast<unsigned char>(header[5]);
    std::size_t padding_length = static_cast<unsigned char>(header[6]);
    // Content and padding are consumed even for record types that are ignored below; otherwise the
    // next header would be read from the middle of a record.
    if (auto ec = reader.ReadFull(content_length, &content, &clean_end)) {
      Log(LogLevel::kError, fmt::format("FCGI Error {}\r\n", ErrorText(ec)));
      break;
    }
    if (padding_length > 0) {
      if (auto ec = reader.ReadFull(padding_length, &padding, &clean_end)) {
        Log(LogLevel::kError, fmt::format("FCGI Error {}\r\n", ErrorText(ec)));
        break;
      }
    }
    bool for_this_request = conn != nullptr && request_id == conn->requestId;
    bool done = false;
    switch (type) {
      case kFcgiBeginRequest:
        // A further begin record starts over and drops whatever was collected before it.
        conn = std::make_unique<FcgiConn>(request_id, &stream);
        params.clear();
        params_bytes = 0;
        body.clear();
        break;
      case kFcgiAbortRequest:
        break;
      case kFcgiParams:
        if (!for_this_request) {
          done = true;  // params outside a begun request: protocol broken
          break;
        }
        // Summed over the records of the request, because one record holds at most 65535 bytes and
        // a limit on each would not bound the total.
        params_bytes += content.size();
        if (params_bytes > kMaxFcgiParamsBytes) {
          Log(LogLevel::kError, "FCGI Error request parameters too large\r\n");
          done = true;
          break;
        }
        // An empty params record ends the list. Nothing happens here, as the handler waits for the
        // end of the body.
        if (!content.empty()) {
          if (base::Error e = DecodeFcgiParams(content, &params); e.failed()) {
            Log(LogLevel::kError, fmt::format("FCGI Error {}\r\n", e.message()));
            done = true;
          }
        }
        break;
      case kFcgiStdin:
      case kFcgiData:
        if (!for_this_request) {
          done = true;
          break;
        }
        stream.set_read_deadline(SocketStream::Clock::time_point::max());
        if (!content.empty()) {
          // Tested before appending, so `body` never exceeds MaxBodyBytes; exactly that size is
          // still accepted.
          if (body.size() + content.size() > config.MaxBodyBytes) {
            // Answered rather than dropped, so the web server in front can
            // tell its client why.
            conn->headers.Set("Content-Type", "text/plain; charset=utf-8");
            conn->WriteHeader(413);
            Request head_only;
            conn->req = &head_only;
            conn->Write("413 Request Entity Too Large");
            conn->complete();
            done = true;
            break;
          }
          body += content;
          break;
        }
        // Only an empty stdin record ends the body; an empty data record is skipped.
        if (type == kFcgiData) break;
        {
          base::Result<Request> request = RequestFromCgi(params);
          if (!request.ok()) {
            Log(LogLevel::kError, fmt::format("FCGI Error {}\r\n", request.error.message()));
            done = true;
            break;
          }
          request.value.body = std::move(body);
          // Measured on the new owner, since `body` is unspecified after the move. The bytes
          // received set the length here.
          request.value.content_length = static_cast<std::int64_t>(request.value.body.size());
          // Points at a Request that lives only in this block, so `done` has to end the loop
          // before `conn` could be used again.
          conn->req = &request.value;
          server.RouteHandler(request.value, *conn);
          conn->complete();
          done = true;
        }
        break;
      default:
        break;
    }
    if (done) break;
  }
  connection.Finish();
}

// Reads one SCGI request: a decimal length, a colon, that many header bytes, a comma and the body.
// The lengths are worked out here to know how much to read and when to refuse; ReadScgiRequest
// then parses the collected data.
void HandleScgiRequest(Server& server, AcceptedConnection connection, const ServerConfig& config) {
  SocketStream stream(connection.fd);
  stream.set_progress_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(config.IdleTimeout));
  stream.set_read_deadline(SocketStream::Clock::now() + config.HeaderTimeout);
  std::string data;
  char buf[1024];
  auto read_more = [&]() -> bool {
    boost::system::error_code ec;
    std::size_t n = stream.ReadSome(buf, sizeof buf, ec);
    if (ec || n == 0) return false;
    data.append(buf, n);
    return true;
  };
  if (!read_more()) {
    connection.Finish();
    return;
  }
  // The netstring's length prefix.
  std::size_t colon;
  while ((colon = data.find(':')) == std::string::npos) {
    // Gives up once more than 16 bytes have come without a colon, instead of collecting data
    // without end.
    if (data.size() > 16 || !read_more()) {
      Log(LogLevel::kError, "SCGI read error Invalid SCGI Request -- no length prefix\r\n");
      connection.Finish();
      return;
    }
  }
  std::size_t block_length = 0;
  auto [end, ec] = std::from_chars(data.data(), data.data() + colon, block_length);
  // The number must fill the whole prefix: "12x:" stops at the x, and an empty prefix gives an
  // error code.
  if (ec != std::errc() || end != data.data() + colon || block_length > kMaxScgiHeaderBytes) {
    Log(LogLevel::kError, "SCGI read error Invalid SCGI Request -- bad length prefix\r\n");
    connection.Finish();
    return;
  }
  // Digits, colon, header block and comma: "70:" announces 2 + 1 + 70 + 1 = 74 bytes.
  const std::size_t head_total = colon + 1 + block_length + 1;
  while (data.size() < head_total) {
    if (!read_more()) break;
  }
  // The body's length is the first pair's value.
  std::size_t content_length = 0;
  {
    std::string_view block = std::string_view(data).substr(colon + 1);
    std::size_t n1 = block.find('\0');
    std::size_t n2 = n1 == std::string_view::npos ? n1 : block.find('\0', n1 + 1);
    if (n2 != std::string_view::npos) {
      std::string_view value = block.substr(n1 + 1, n2 - n1 - 1);
      // The length stays 0 when the value is no number or does not fit. That is not reported here,
      // because ReadScgiRequest checks the field strictly and refuses it.
      std::from_chars(value.data(), value.data() + value.size(), content_length);
    }
  }
  // Decided on the announced length alone, before waiting for the rest of the body.
  if (content_length > config.MaxBodyBytes) {
    Request head_only;
    ScgiConn conn(&stream, &head_only);
    conn.headers.Set("Content-Type", "text/plain; charset=utf-8");
    conn.WriteHeader(413);
    conn.Write("413 Request Entity Too Large");
    connection.Finish();
    return;
  }
  stream.set_read_deadline(SocketStream::Clock::time_point::max());
  while (data.size() < head_total + content_length) {
    if (!read_more()) break;
  }
  // Bytes beyond the request belong to nothing.
  if (data.size() > head_total + content_length) data.resize(head_total + content_length);
  base::Result<Request> request = ReadScgiRequest(data);
  if (!request.ok()) {
    Log(LogLevel::kError, fmt::format("SCGI read error {}\r\n", request.error.message()));
    connection.Finish();
    return;
  }
  ScgiConn conn(&stream, &request.value);
  server.RouteHandler(request.value, conn);
  // Sends the headers for a handler that wrote nothing; after a write or WriteHeader it has no
  // effect.
  conn.finishRequest();
  connection.Finish();
}

}  // namespace

std::string StatusAndHeaderBlock(int status, const Header& headers) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, StatusText(status));
  for (const Header::Entry& e : headers.entries()) {
    for (const std::string& v : e.values) {
      out += e.name;
      out += ": ";
      // A line break in a value would end the header line early and start another one, so each CR
      // or LF becomes a space.
      for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
      out += "\r\n";
    }
  }
  out += "\r\n";
  return out;
}

// Each pair is two lengths, then the name, then the value: 04 03 HOST abc sets HOST to abc. A
// repeated name keeps the last value. Pairs decoded before an error stay in `params`.
base::Error DecodeFcgiParams(std::string_view content, std::map<std::string, std::string>* params) {
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::uint32_t name_length = 0;
    std::uint32_t value_length = 0;
    if (!ReadLength(content, &pos, &name_length) || !ReadLength(content, &pos, &value_length)) {
      return base::Error("params record: length runs past the content");
    }
    // Added in 64 bits, so two lengths near the 31-bit maximum cannot wrap round and pass the
    // test.
    if (static_cast<std::uint64_t>(pos) + name_length + value_length > content.size()) {
      return base::Error("params record: pair runs past the content");
    }
    std::string name(content.substr(pos, name_length));
    pos += name_length;
    (*params)[std::move(name)] = std::string(content.substr(pos, value_length));
    pos += value_length;
  }
  return {};
}

// Sends one stdout record, padded to a multiple of 8: 13 bytes get 3 of padding, 16 get none. The
// content must not exceed 65535 bytes, since the length field has 16 bits; callers cut their data
// to fit.
base::Error FcgiConn::fcgiWrite(std::string_view content) {
  auto length = static_cast<std::uint16_t>(content.size());
  auto padding = static_cast<std::uint8_t>((8 - length % 8) % 8);
  if (auto ec = fd->WriteAll(RecordHeader(kFcgiStdout, requestId, length, padding))) {
    return base::Error(ec.message());
  }
  if (auto ec = fd->WriteAll(content)) return base::Error(ec.message());
  if (padding > 0) {
    if (auto ec = fd->WriteAll(std::string(padding, '\0'))) return base::Error(ec.message());
  }
  return {};
}

void FcgiConn::WriteHeader(int status) {
  if (wroteHeaders) return;
  // Set before sending, so a failed send is not repeated and later calls change nothing.
  wroteHeaders = true;
  std::string block = StatusAndHeaderBlock(status, headers);
  // A header block larger than one record goes out in several.
  for (std::size_t pos = 0; pos < block.size(); pos += 65535) {
    if (fcgiWrite(std::string_view(block).substr(pos, 65535)).failed()) return;
  }
}

// Writing without a prior WriteHeader implies status 200. For a HEAD request the headers go out,
// but the bytes are refused with an error. After a failed send the count is 0, even if earlier
// records were sent.
base::Result<std::size_t> FcgiConn::Write(std::string_view bytes) {
  if (!wroteHeaders) WriteHeader(200);
  if (req != nullptr && req->method == "HEAD") {
    return base::Result<std::size_t>(0, base::Error(std::string(kBodyNotAllowed)));
  }
  // One record carries at most 65535 bytes; larger writes take several.
  for (std::size_t pos = 0; pos < bytes.size(); pos += 65535) {
    // 70000 bytes leave as records of 65535 and 4465.
    if (base::Error e = fcgiWrite(bytes.substr(pos, 65535)); e.failed()) {
      return base::Result<std::size_t>(0, e);
    }
  }
  return bytes.size();
}

// Must be the last call for the request: it shuts the socket down in both directions, whether or
// not the end record could be sent.
base::Error FcgiConn::complete() {
  std::string record = RecordHeader(kFcgiEndRequest, requestId, 8, 0);
  // Application status 200, protocol status 0 (request complete).
  record += std::string("\x00\x00\x00\xC8\x00\x00\x00\x00", 8);
  boost::system::error_code ec = fd->WriteAll(record);
  ::shutdown(fd->fd(), SHUT_RDWR);
  return ec ? base::Error(ec.message()) : base::Error();
}

void ScgiConn::Close() { ::shutdown(fd->fd(), SHUT_RDWR); }

void ScgiConn::WriteHeader(int status) {
  if (wroteHeaders) return;
  wroteHeaders = true;
  fd->WriteAll(StatusAndHeaderBlock(status, headers));
}

// SCGI has no records for the response, so the bytes go to the socket as they are, and the end of
// the connection marks the end of the body.
base::Result<std::size_t> ScgiConn::Write(std::string_view bytes) {
  if (!wroteHeaders) WriteHeader(200);
  if (req != nullptr && req->method == "HEAD") {
    return base::Result<std::size_t>(0, base::Error(std::string(kBodyNotAllowed)));
  }
  boost::system::error_code ec = fd->WriteAll(bytes);
  if (ec) return base::Result<std::size_t>(0, base::Error(ec.message()));
  return bytes.size();
}

void ScgiConn::finishRequest() {
  if (wroteHeaders) return;
  std::string block = StatusAndHeaderBlock(200, headers);
  // Without a status line the web server in front applies its default.
  block.erase(0, block.find("\r\n") + 2);
  fd->WriteAll(block);
  wroteHeaders = true;
}

base::Result<Request> ReadScgiRequest(std::string_view data) {
  std::size_t colon = data.find(':');
  if (colon == std::string_view::npos) return base::Error("Invalid SCGI Request -- no fields");
  std::string_view rest = data.substr(colon + 1);
  std::size_t n1 = rest.find('\0');
  std::size_t n2 = n1 == std::string_view::npos ? n1 : rest.find('\0', n1 + 1);
  if (n2 == std::string_view::npos) return base::Error("Invalid SCGI Request -- no fields");
  // The protocol requires this field to come first, which also lets the body's length be known
  // before the other pairs are split.
  if (rest.substr(0, n1) != "CONTENT_LENGTH") {
    return base::Error("Invalid SCGI Request -- expecing CONTENT_LENGTH");
  }
  std::string_view length_text = rest.substr(n1 + 1, n2 - n1 - 1);
  std::size_t content_length = 0;
  auto [end, ec] = std::from_chars(length_text.data(), length_text.data() + length_text.size(), content_length);
  // The whole field must be digits, so "12abc" is refused, as are an empty field and a number that
  // overflows.
  if (length_text.empty() || ec != std::errc() || end != length_text.data() + length_text.size()) {
    return base::Error("Invalid SCGI Request -- invalid CONTENT_LENGTH field");
  }
  // Keeps the subtractions below from wrapping round to a huge offset.
  if (content_length > rest.size()) {
    return base::Error("Invalid SCGI Request -- CONTENT_LENGTH larger than the data");
  }
  // The body is counted back from the end, so `data` must stop exactly where the request does;
  // HandleScgiRequest cuts off surplus bytes beforehand.
  std::string_view body = rest.substr(rest.size() - content_length);
  std::string_view block = rest.substr(0, rest.size() - content_length);
  std::vector<std::string_view> pieces;
  while (true) {
    std::size_t nul = block.find('\0');
    pieces.push_back(block.substr(0, nul));
    if (nul == std::string_view::npos) break;
    block.remove_prefix(nul + 1);
  }
  std::map<std::string, std::string> params;
  // The netstring's comma is left as a last piece without a partner, and the `i + 1` test drops
  // it: CONTENT_LENGTH, 5 and the comma are three pieces but one pair.
  for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
    params[std::string(pieces[i])] = std::string(pieces[i + 1]);
  }
  base::Result<Request> request = RequestFromCgi(params);
  if (!request.ok()) return request.error;
  request.value.body = std::string(body);
  return request;
}

void Server::RunFcgi(std::string_view addr) {
  if (Config == nullptr) Config = std::make_shared<ServerConfig>();
  Log(LogLevel::kDebug, fmt::format("web.ext serving fcgi {}\r\n", addr));
  std::shared_ptr<Listener> l = OpenListener(addr, "FCGI listen error", false);
  if (l == nullptr) return;
  // The lambda shares ownership of this object, so connections keep these settings even if Config
  // is replaced meanwhile.
  std::shared_ptr<ServerConfig> config = Config;
  base::Error e = ServeConnections(*l, *connections_, config->MaxConnections, [this, config](AcceptedConnection c) {
    HandleFcgiConnection(*this, std::move(c), *config);
  });
  // Only a stop with the listener still open is an accept error; after a close it is expected and
  // not logged.
  if (!l->closed()) Log(LogLevel::kError, fmt::format("FCGI accept error {}\r\n", e.message()));
  ForgetListener(l);
}

// Runs like RunFcgi, including the default configuration and the shared settings, but with
// HandleScgiRequest for each connection.
void Server::RunScgi(std::string_view addr) {
  if (Config == nullptr) Config = std::make_shared<ServerConfig>();
  Log(LogLevel::kDebug, fmt::format("web.ext serving scgi {}\r\n", addr));
  std::shared_ptr<Listener> l = OpenListener(addr, "SCGI listen error", false);
  if (l == nullptr) return;
  std::shared_ptr<ServerConfig> config = Config;
  base::Error e = ServeConnections(*l, *connections_, config->MaxConnections, [this, config](AcceptedConnection c) {
    HandleScgiRequest(*this, std::move(c), *config);
  });
  if (!l->closed()) Log(LogLevel::kError, fmt::format("SCGI accept error {}\r\n", e.message()));
  ForgetListener(l);
}

}  // namespace web
