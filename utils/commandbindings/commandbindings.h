// The hand-over of command bindings that fire on a device to the task that
// runs their commands.
//
// The driver's listener thread puts a record on CommandBindingReceivedChannel
// for every bound key press; the command executor takes them one at a time.
#ifndef ZEL_UTILS_COMMANDBINDINGS_COMMANDBINDINGS_H_
#define ZEL_UTILS_COMMANDBINDINGS_COMMANDBINDINGS_H_

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/channel.h"
#include "device/driver/driver.h"

namespace utils::commandbindings {

struct CommandBindingChannelType {
  // The local id of the user command bound to the key.
  std::int64_t Id = 0;
  // The device the key was pressed on; none for commands raised in the core.
  std::optional<device::driver::DeviceInfo> Device;
};

inline constexpr std::size_t kCommandBindingChannelSize = 100;

// Process-wide; never destroyed, so a task waiting on it at exit stays valid.
base::Channel<CommandBindingChannelType>& CommandBindingReceivedChannel();

// How long a hand-over waits for room before the record is dropped.
inline constexpr std::chrono::milliseconds kHandOverWait{1000};

// Puts the record on the channel, waiting at most `wait` for room. When the
// channel stays full (nothing drains it) the record is dropped with a
// warning and false is returned: the caller is the device library's thread,
// which must not block for good. Once the channel is closed (the executor
// has shut down) the record is dropped at once, without a warning.
bool HandOverCommandBinding(CommandBindingChannelType record, std::chrono::milliseconds wait = kHandOverWait);

}  // namespace utils::commandbindings

#endif  // ZEL_UTILS_COMMANDBINDINGS_COMMANDBINDINGS_H_
