// A response writer for tests that keeps what a handler wrote. Kept apart
// from the other test helpers so that a test needing only this does not pay
// for their network headers.
#ifndef ZEL_WEB_RECORDING_WRITER_H_
#define ZEL_WEB_RECORDING_WRITER_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "web/header.h"
#include "web/response_writer.h"

namespace web::testing {

// A writer that records what was written to it.
class RecordingWriter : public ResponseWriter {
 public:
  void Close() override { closed = true; }
  web::Header& Header() override { return header; }
  base::Result<std::size_t> Write(std::string_view bytes) override {
    if (status == 0) WriteHeader(200);
    body.append(bytes);
    return bytes.size();
  }
  void WriteHeader(int s) override {
    if (status != 0) return;
    status = s;
    sent = header;
  }

  web::Header header;
  web::Header sent;  // as it was when the status was written
  int status = 0;
  std::string body;
  bool closed = false;
};

}  // namespace web::testing

#endif  // ZEL_WEB_RECORDING_WRITER_H_
