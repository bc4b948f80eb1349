#include "utils/commandbindings/commandbindings.h"

#include "logger/logger.h"

namespace utils::commandbindings {

base::Channel<CommandBindingChannelType>& CommandBindingReceivedChannel() {
  static auto* const channel = new base::Channel<CommandBindingChannelType>(kCommandBindingChannelSize);
  return *channel;
}

bool HandOverCommandBinding(CommandBindingChannelType record, std::chrono::milliseconds wait) {
  const std::int64_t id = record.Id;
  const std::uint32_t pid = record.Device ? record.Device->CombinedProductId() : 0;
  if (CommandBindingReceivedChannel().SendFor(std::move(record), wait)) return true;
  // After the executor's shut-down nothing runs commands any more: the
  // record is dropped at once, as the process is about to end.
  if (CommandBindingReceivedChannel().closed()) return false;
  logger::Warn("Command binding {} from 0x{:x} dropped: the command queue stayed full for {} ms\r\n", id, pid,
               wait.count());
  return false;
}

}  // namespace utils::commandbindings
