// The writer through which every answer is written, and the standard
// handler that handler routes (the WebSocket endpoint) register.
#ifndef ZEL_WEB_RESPONSE_WRITER_H_
#define ZEL_WEB_RESPONSE_WRITER_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "web/header.h"
#include "web/request.h"

namespace web {

// Operations in this order: Close, Header, Write, WriteHeader.
//  - Header: the answer's header table; what is in it when the status is
//    written is sent with it, later changes are lost.
//  - Write: body bytes; writes the status 200 first if none was written.
//  - WriteHeader: the status; only the first call counts.
//  - Close: ends the answer in a way that depends on the front.
// A writer belongs to one request and one thread.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void Close() = 0;
  virtual web::Header& Header() = 0;
  virtual base::Result<std::size_t> Write(std::string_view bytes) = 0;
  virtual void WriteHeader(int status) = 0;
};

// A standard HTTP handler.
class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

// Wraps a function as a standard handler.
std::shared_ptr<HttpHandler> HandlerFromFunction(
    std::function<void(ResponseWriter& w, Request& r)> function);

// The error a writer returns for body bytes that the request or status does
// not allow (HEAD, 304...).
inline constexpr std::string_view kBodyNotAllowed = "Body Not Allowed";

}  // namespace web

#endif  // ZEL_WEB_RESPONSE_WRITER_H_
