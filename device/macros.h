// Macro and command-binding records for the driver's macro engine.
//
// Every macro binding and command binding of a deployment becomes one chunk
// of the chunk stream (protocol ZEL): an add-macro (10) or play-macro (24)
// chunk holding the 8-byte trigger, the step count and the steps, or an
// add-command-binding (18) chunk holding the trigger and the command's local
// id. The device access library hands each to the driver engine, which
// plays the steps on its 1 ms tick.
//
// The writers raise their failures (they throw base::Error); the device
// handler runs them under panic protection.
#ifndef ZEL_DEVICE_MACROS_H_
#define ZEL_DEVICE_MACROS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "device/driver/driver.h"
#include "device/utils/chunks.h"
#include "domains/binding.h"
#include "domains/macro.h"
#include "kext/macro_record/macro_record.h"

namespace device {

inline constexpr std::uint32_t kAddMacroChunk = 10;
inline constexpr std::uint32_t kClearMacrosChunk = 11;
inline constexpr std::uint32_t kClearZelCommandsChunk = 17;
inline constexpr std::uint32_t kAddZelCommandChunk = 18;
inline constexpr std::uint32_t kRestoreDriverDefaultsChunk = 20;
inline constexpr std::uint32_t kPlayMacroChunk = 24;
inline constexpr std::uint32_t kZelProtocol = 2;

using Steps = std::vector<driver::DeviceEvent>;

class SerializableMacroBinding final : public utils::Serializable {
 public:
  SerializableMacroBinding(std::string triggerData, domains::PlaybackOptions playbackOptions, Steps events,
                           std::uint32_t macroType, bool isPassthrough)
      : triggerData_(std::move(triggerData)),
        playbackOptions_(playbackOptions),
        events_(std::move(events)),
        macroType_(macroType),
        isPassthrough_(isPassthrough) {}

  std::size_t SerializedSize() const override { return 20 + 8 * events_.size(); }
  void SerializeInto(utils::Bytes& out) const override;
  domains::Trigger getMacroTrigger() const;
  // The trigger as the engine reads it (mode and direction filled in).
  kext::macro_record::MacroEvent TriggerEvent() const;
  const Steps& events() const { return events_; }

 private:
  std::string triggerData_;
  domains::PlaybackOptions playbackOptions_;
  Steps events_;
  std::uint32_t macroType_;
  bool isPassthrough_;
};

class SerializableZelCommandBinding final : public utils::Serializable {
 public:
  SerializableZelCommandBinding(std::string triggerData, domains::PlaybackOptions playbackOptions,
                                std::int64_t zelCommandId, bool isPassthrough)
      : triggerData_(std::move(triggerData)),
        playbackOptions_(playbackOptions),
        zelCommandId_(zelCommandId),
        isPassthrough_(isPassthrough) {}

  std::size_t SerializedSize() const override { return 20; }
  void SerializeInto(utils::Bytes& out) const override;
  domains::Trigger getZelCommandTrigger() const;
  kext::macro_record::MacroEvent TriggerEvent() const;

 private:
  std::string triggerData_;
  domains::PlaybackOptions playbackOptions_;
  std::int64_t zelCommandId_;
  bool isPassthrough_;
};

using Records = std::vector<std::unique_ptr<utils::Serializable>>;

// Decoders. A trigger decodes leniently (what does not decode stays 0);
// events and playback options fail on anything that is not their JSON.
domains::Trigger DecodeTrigger(std::string_view text);
base::Result<Steps> unmarshalMacroEvents(std::string_view text);
base::Result<domains::PlaybackOptions> unmarshalPlaybackOptions(std::string_view text);
// The events as their JSON list (keys "type", "page", "code", "extraData",
// "timestamp").
std::string MarshalMacroEvents(const Steps& events);

// Playback types 1, 2 and 3 end with a delay of repeat_delay and a repeat
// of num_repeat.
Steps adjustDeviceEventsForPlaybackOptionsData(Steps events, const domains::PlaybackOptions& options);

// Playback mode and direction of the two record kinds.
std::uint8_t MacroPlaybackMode(std::uint8_t playbackType, bool isPassthrough);
std::uint8_t ZelCommandPlaybackMode(std::uint8_t playbackType, bool isPassthrough);

// Build every record first; the first binding that does not decode fails
// the whole list.
base::Result<Records> createSerializableMacros(const std::vector<domains::MacroBindingWithEvents>& bindings,
                                               std::uint32_t macroType);
base::Result<Records> createSerializableZelCommands(const std::vector<domains::ZelCommandBinding>& bindings);

// Raise their failures. macroType 10 stores the macros, 24 plays them at
// once (and skips the device's do-deploy-macros check).
void deployMacros(std::uint32_t pid, const std::vector<domains::MacroBindingWithEvents>& bindings,
                  std::uint32_t macroType);
void deployZelCommands(std::uint32_t pid, const std::vector<domains::ZelCommandBinding>& bindings);
// Runs the device's clear-macros function; its result and errors are
// ignored.
void clearMacrosAndZelCommandBindings(std::uint32_t pid);

}  // namespace device

#endif  // ZEL_DEVICE_MACROS_H_
