// Where a program receives the asynchronous results of its driver
// connections. A program makes one port, passes it with its asynchronous
// calls, and takes the results from it in the order they were posted, on
// any thread. A port is an Object: the user clients that were handed it keep
// it alive until they end.
#ifndef ZEL_KEXT_KX_NOTIFICATION_PORT_H_
#define ZEL_KEXT_KX_NOTIFICATION_PORT_H_

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "kext/kx/object.h"
#include "kext/kx/status.h"

namespace kext::kx {

// Eight 64-bit words that travel with an asynchronous call and come back
// with each of its results. Word 0 names the port (set by the user client);
// the caller fills the others (typically a callback token and its context).
using AsyncReference = std::array<std::uint64_t, 8>;
inline constexpr std::size_t kAsyncReservedIndex = 0;
// At most this many 64-bit arguments travel with one result.
inline constexpr std::size_t kMaxAsyncArguments = 16;

struct AsyncResult {
  AsyncReference reference{};
  Status status = kStatusSuccess;
  std::vector<std::uint64_t> arguments;
};

class NotificationPort final : public Object {
 public:
  // A port that holds at most `capacity` results not yet taken (0: no
  // limit); a post to a full port is dropped and counted, never waited for.
  static Ref<NotificationPort> Create(std::size_t capacity = 0);

  // A number that names this port in an AsyncReference; unique in the process.
  std::uint64_t id() const { return id_; }

  // False when the port was full and the result dropped.
  bool Post(AsyncResult result);
  std::uint64_t dropped() const;
  // The oldest result not yet taken, if any; never waits.
  std::optional<AsyncResult> TryTake();
  // The oldest result, waiting until one is posted.
  AsyncResult WaitTake();

 private:
  explicit NotificationPort(std::size_t capacity);

  const std::uint64_t id_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::uint64_t dropped_ = 0;
  std::condition_variable posted_;
  std::deque<AsyncResult> results_;
};

}  // namespace kext::kx

#endif  // ZEL_KEXT_KX_NOTIFICATION_PORT_H_
