// A connected socket with read and write time limits, usable as a
// synchronous stream by the HTTP parser.
//
// Each read waits at most until the read deadline and at most the progress
// timeout; each write waits at most the progress timeout. A limit that runs
// out fails the operation with `timed_out`. The stream does not own the
// descriptor.
#ifndef ZEL_WEB_SOCKET_STREAM_H_
#define ZEL_WEB_SOCKET_STREAM_H_

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace web {

class SocketStream {
 public:
  using Clock = std::chrono::steady_clock;

  // Makes the descriptor non-blocking.
  explicit SocketStream(int fd);

  int fd() const { return fd_; }

  // No deadline: Clock::time_point::max().
  void set_read_deadline(Clock::time_point deadline) { read_deadline_ = deadline; }
  void set_progress_timeout(std::chrono::milliseconds timeout) { progress_timeout_ = timeout; }

  // Waits until data can be read (or the peer closed) for at most `timeout`.
  bool WaitReadable(std::chrono::milliseconds timeout);

  std::size_t ReadSome(void* data, std::size_t size, boost::system::error_code& ec);
  std::size_t WriteSome(const void* data, std::size_t size, boost::system::error_code& ec);
  // Writes everything or fails.
  boost::system::error_code WriteAll(std::string_view bytes);

  // The synchronous stream operations the HTTP parser uses.
  template <typename MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() > 0) return ReadSome(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <typename MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <typename ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() > 0) return WriteSome(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <typename ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // Waits for `events`; false (and ec = timed_out) when the limit ran out.
  bool Wait(short events, Clock::time_point limit, boost::system::error_code& ec);

  int fd_;
  Clock::time_point read_deadline_ = Clock::time_point::max();
  std::chrono::milliseconds progress_timeout_{120000};
};

}  // namespace web

#endif  // ZEL_WEB_SOCKET_STREAM_H_
