// The FastCGI and SCGI fronts: the connection records that answer through
// the protocols, and the request decoding. Server::RunFcgi and
// Server::RunScgi feed the same dispatch as the HTTP front.
//
// Both answer with an HTTP status line and header block ("HTTP/1.1 404 Not
// Found\r\n...\r\n") followed by the body; FastCGI wraps every piece in a
// stdout record padded to a multiple of 8 bytes and ends the request with an
// end-request record (application status 200, protocol status 0).
#ifndef ZEL_WEB_CGI_FRONTS_H_
#define ZEL_WEB_CGI_FRONTS_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "web/request.h"
#include "web/response_writer.h"
#include "web/socket_stream.h"

namespace web {

inline constexpr std::uint8_t kFcgiBeginRequest = 1;
inline constexpr std::uint8_t kFcgiAbortRequest = 2;
inline constexpr std::uint8_t kFcgiEndRequest = 3;
inline constexpr std::uint8_t kFcgiParams = 4;
inline constexpr std::uint8_t kFcgiStdin = 5;
inline constexpr std::uint8_t kFcgiStdout = 6;
inline constexpr std::uint8_t kFcgiData = 8;

// "HTTP/1.1 <status> <phrase>\r\n", the header lines, "\r\n".
std::string StatusAndHeaderBlock(int status, const Header& headers);

// One FastCGI request's answer.
class FcgiConn : public ResponseWriter {
 public:
  FcgiConn(std::uint16_t request_id, SocketStream* fd) : requestId(request_id), fd(fd) {}

  std::uint16_t requestId;
  Request* req = nullptr;
  SocketStream* fd;
  web::Header headers;
  bool wroteHeaders = false;

  void Close() override {}
  web::Header& Header() override { return headers; }
  base::Result<std::size_t> Write(std::string_view bytes) override;
  void WriteHeader(int status) override;

  // One stdout record (at most 65535 content bytes).
  base::Error fcgiWrite(std::string_view content);
  // The end-request record.
  base::Error complete();
};

// One SCGI request's answer, written straight to the connection.
class ScgiConn : public ResponseWriter {
 public:
  ScgiConn(SocketStream* fd, Request* req) : fd(fd), req(req) {}

  SocketStream* fd;
  Request* req;
  web::Header headers;
  bool wroteHeaders = false;

  void Close() override;
  web::Header& Header() override { return headers; }
  base::Result<std::size_t> Write(std::string_view bytes) override;
  void WriteHeader(int status) override;
  // When nothing was written: the header lines and "\r\n", no status line.
  void finishRequest();
};

// Decodes the name-value pairs of a params record into `params` (a later
// pair replaces an earlier one). Fails when a length runs past the content.
base::Error DecodeFcgiParams(std::string_view content, std::map<std::string, std::string>* params);

// Parses a whole SCGI request (netstring of the header block, then the body).
base::Result<Request> ReadScgiRequest(std::string_view data);

}  // namespace web

#endif  // ZEL_WEB_CGI_FRONTS_H_
