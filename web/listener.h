// Listening sockets and the bookkeeping of served connections, shared by
// the HTTP, FastCGI and SCGI fronts.
#ifndef ZEL_WEB_LISTENER_H_
#define ZEL_WEB_LISTENER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace web {

class ConnectionSet;

// An accepted client. Whoever ends it calls Finish (the descriptor leaves
// the set, then is closed), or Detach when it hands the descriptor on.
struct AcceptedConnection {
  int fd = -1;
  std::string remote_addr;
  ConnectionSet* set = nullptr;
  // Set by HandOver; tells the serving thread which count to release.
  std::shared_ptr<std::atomic<bool>> handed_over;

  void Finish();
  // Returns the descriptor, which the caller now owns.
  int Detach();
  // The connection waits for (or is reading) a request: when every slot is
  // taken and another client knocks, it may be shut down to make room.
  void Waiting();
  // The connection is serving a request it has read whole.
  void Working();
  // Moves the connection from the count of HTTP connections to the count
  // of connections handed on to a long-lived protocol (WebSocket), which
  // has a cap of its own, so that such clients cannot take every slot of
  // the API. False (nothing changed) when that cap is reached.
  bool HandOver();
};

// A TCP listener on "host:port" (port 0 picks a free one), or a unix-domain
// one when the address begins with "/". Close may be called from any
// thread and wakes a blocked Accept.
class Listener {
 public:
  static base::Result<std::shared_ptr<Listener>> Open(std::string_view addr);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Whether a client waits to be accepted (never blocks).
  bool HasPending() const;
  // The next connection; fails once the listener is closed (the message is
  // then "use of closed network connection") or on an accept error that is
  // not temporary. Temporary shortages (out of descriptors) are waited out.
  base::Result<AcceptedConnection> Accept();
  void Close();
  bool closed() const { return closed_.load(); }
  // "127.0.0.1:41234", or the socket path.
  const std::string& address() const { return address_; }

 private:
  Listener(int fd, std::string address, bool unix_socket);
  int fd_;
  int wake_[2] = {-1, -1};
  std::string address_;
  bool unix_socket_;
  std::atomic<bool> closed_{false};
};

// The connections being served: caps their number and lets the owner shut
// them all down and wait for their threads.
class ConnectionSet {
 public:
  using Clock = std::chrono::steady_clock;

  // Waits for a free slot; false when `stop` became true meanwhile. While
  // every slot is taken and `pending` says a client knocks, the connection
  // that has waited longest for a request of its own (see Waiting) is shut
  // down to make room: slow or idle clients cannot lock out the others.
  bool Acquire(int max_connections, const std::function<bool()>& stop,
               const std::function<bool()>& pending = nullptr);
  void Release();
  // The release of a connection that was handed over (HandOver).
  void ReleaseHandedOver();
  // Counts a connection as handed over instead of as an HTTP one; false
  // when `max_handed_over` of them are open already.
  bool HandOver(int max_handed_over);
  void SetMaxHandedOver(int max_handed_over) { max_handed_over_.store(max_handed_over); }
  int max_handed_over() const { return max_handed_over_.load(); }
  void Waiting(int fd);
  void Working(int fd);
  // Registers an open connection so that ShutdownAll can reach it.
  void Track(int fd);
  void Untrack(int fd);
  // Shuts every tracked connection down (their threads see end of data)
  // and waits until every slot is released.
  void ShutdownAllAndWait();
  // Wakes Acquire waiters so they can re-check their stop condition.
  void Notify();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int active_ = 0;
  int handed_over_ = 0;
  std::atomic<int> max_handed_over_{512};
  std::set<int> fds_;
  // Connections waiting for a request: when each began to wait, by
  // descriptor (kNotWaiting for the others and for those already shut down
  // to make room). A table rather than a map: it changes twice a request.
  static constexpr Clock::time_point kNotWaiting = Clock::time_point::max();
  void StopWaiting(int fd);
  std::vector<Clock::time_point> waiting_since_;
  std::size_t waiting_count_ = 0;
};

// Accepts connections until the listener is closed or fails, at most
// `max_connections` at a time, and gives each to `take` on the accepting
// thread (so `take` must not block). Whoever ends a connection releases its
// slot: ConnectionSet::Release, or ReleaseHandedOver once it was handed over.
// Returns the accept error that ended accepting (closed listener included).
base::Error AcceptConnections(Listener& listener, ConnectionSet& connections, int max_connections,
                              const std::function<void(AcceptedConnection)>& take);

// Runs `serve` for every accepted connection on a thread of its own
// (registered with the memory collector), at most `max_connections` at a
// time, until the listener is closed or fails. `serve` owns the connection
// and ends it with Finish or Detach.
// Returns the accept error that ended serving (closed listener included).
base::Error ServeConnections(Listener& listener, ConnectionSet& connections, int max_connections,
                             std::function<void(AcceptedConnection)> serve);

}  // namespace web

#endif  // ZEL_WEB_LISTENER_H_
