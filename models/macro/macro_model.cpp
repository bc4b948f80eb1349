/*
 * Turns a configuration's recorded, transparent and operating-system macro bindings into one list
 * of trigger, playback options and JSON events, and resends that list to devices when a macro
 * changes. Storage and device access go through the db and device layers. Update and Delete choose
 * the affected configurations first, then write, then redeploy from a fresh read. Transparent and
 * operating-system bindings are converted by their own transforms, which return nothing for a
 * binding that should not reach the device. The process-wide model is set by InitializeModule.
 */
#include "models/macro/macro_model.h"

#include <fmt/format.h>

#include <utility>

#include "db/bindings.h"
#include "db/configuration.h"
#include "db/device.h"
#include "db/macro.h"
#include "device/handler.h"
#include "device/macros.h"
#include "logger/logger.h"
#include "models/macro/os_macros.h"
#include "utils/unicode_text.h"

namespace models::macro {

namespace {

using ::device::driver::DeviceEvent;

// Kinds of macro events.
constexpr std::uint8_t kButtonKind = 0;
constexpr std::uint8_t kScrollKind = 1;
constexpr std::uint8_t kKeyKind = 2;
// A pause carries its length in extraData, with page and code 0.
constexpr std::uint8_t kPauseKind = 4;
// A held kind stands for its plain kind when compared with a trigger, and becomes the plain kind
// when played as press and release.
constexpr std::uint8_t kHeldButtonKind = 7;
constexpr std::uint8_t kHeldKeyKind = 8;

// The scroll-wheel codes of a transparent key: up and down.
constexpr std::uint16_t kScrollUpCode = 0x31;
constexpr std::uint16_t kScrollDownCode = 0x32;

// Doubled braces are fmt's escape for literal ones. Code, page and type print in hexadecimal,
// direction in decimal: code 49 gives HidCode:0x31.
std::string TriggerText(const domains::Trigger& t) {
  return fmt::format("domains.Trigger{{HidCode:0x{:x}, Page:0x{:x}, Type:0x{:x}, Direction:{}}}", t.HidCode, t.Page,
                     t.Type, t.Direction);
}

// The match is one-way: trigger kind 0 matches key kind 7, but trigger kind 7 does not match key
// kind 0.
bool KindsMatch(std::uint8_t triggerKind, std::uint8_t keyKind) {
  return triggerKind == keyKind || (triggerKind == kButtonKind && keyKind == kHeldButtonKind) ||
         (triggerKind == kKeyKind && keyKind == kHeldKeyKind);
}

// A held kind played as a press and a release is its plain kind.
std::uint8_t PlainKind(std::uint8_t kind) {
  if (kind == kHeldButtonKind) return kButtonKind;
  if (kind == kHeldKeyKind) return kKeyKind;
  return kind;
}

// The event list as JSON; logged as the deploy path has always logged it.
std::string MarshalEvents(const Events& events) {
  // The JSON text is both logged and returned, so the log shows exactly what goes into the
  // binding's Events.
  std::string text = ::device::MarshalMacroEvents(events);
  logger::Info("Marshal success, bytes: {}", text.size());
  logger::Info("and resulting string: {}", text);
  return text;
}

// A binding ready to deploy with the events; the result's lines close the
// log of each transform.
domains::MacroBindingWithEvents WithEvents(const std::string& trigger, const std::string& playback,
                                           bool passthrough, const Events& events) {
  domains::MacroBindingWithEvents result;
  result.TriggerData = trigger;
  result.PlaybackOptionsData = playback;
  result.IsPassthrough = passthrough;
  result.Events = MarshalEvents(events);
  return result;
}

// Called last in both transforms, after the lines that describe the source binding.
void LogResult(const domains::MacroBindingWithEvents& result) {
  logger::Info("Result trigger data: {}", result.TriggerData);
  logger::Info("Result event data: {}", result.Events);
}

// The configurations to redeploy when a macro changes: the active ones
// that bind it, chosen before anything changes.
base::Result<std::vector<domains::Configuration>> ActiveConfigurationsBinding(const std::string& macroId) {
  // Failing to list the active configurations is returned, and stops the caller before it writes
  // anything.
  auto active = db::FindAllActiveConfigurations();
  if (active.error.failed()) return active.error;
  std::vector<domains::Configuration> kept;
  for (auto& c : active.value) {
    // A configuration whose bindings cannot be read is skipped like one that does not bind the
    // macro, so a single bad read does not block the change.
    auto bindings = db::MacrosBindingsWithEventsForConfigAndMacro(c.Id, macroId);
    if (bindings.error.ok() && !bindings.value.empty()) kept.push_back(std::move(c));
  }
  return kept;
}

// Replaces each configuration's macros on its device; never fails.
void Redeploy(const std::vector<domains::Configuration>& configurations) {
  // Each configuration stands alone: a missing device or a failed read moves on to the next, and
  // the handler's result is dropped because the macro is already stored.
  for (const auto& c : configurations) {
    auto device = db::FindDeviceById(c.DeviceId);
    if (device.error.failed()) continue;
    // Read again here, after the write, so the device gets the new events on Update and a list
    // without the macro on Delete.
    auto macros = MacroBindingEventsForConfig(c.Id);
    if (macros.error.failed()) continue;
    (void)::device::Handler().DeployMacros(device.value.ConnectedProductId, macros.value);
  }
}

}  // namespace

base::Error MacroModel::ClearNew() { return db::ClearNewMacroFlags(); }

base::Result<std::string> MacroModel::Create(std::int64_t userId, const std::string& name, const std::string& events,
                                             const std::string& recordingOptions) {
  return db::CreateMacro(userId, name, events, recordingOptions);
}

base::Error MacroModel::Delete(const std::string& macroId) {
  // Must come before the deletion, which also removes the bindings; searching afterwards would
  // find no configuration to redeploy.
  auto configurations = ActiveConfigurationsBinding(macroId);
  if (configurations.error.failed()) return configurations.error;
  // When the deletion fails, nothing is sent and devices keep their macros.
  if (base::Error e = db::DeleteMacro(macroId); e.failed()) return e;
  Redeploy(configurations.value);
  return {};
}

base::Result<domains::Macro> MacroModel::Find(const std::string& macroId) { return db::FindMacroById(macroId); }

base::Result<std::vector<domains::Macro>> MacroModel::FindAllByUser(std::int64_t userId) {
  return db::MacrosForUser(userId, false);
}

base::Result<std::vector<domains::Macro>> MacroModel::FindNewMacros() { return db::FindNewMacros(); }

base::Error MacroModel::MarkAsNew(const std::string& macroId) { return db::MarkMacroAsNew(macroId); }

base::Error MacroModel::Update(const domains::Macro& macro) {
  // Looked up by the macro's id before storing, so a failed lookup leaves the stored macro
  // unchanged.
  auto configurations = ActiveConfigurationsBinding(macro.Id);
  if (configurations.error.failed()) return configurations.error;
  if (base::Error e = db::UpdateMacro(macro); e.failed()) return e;
  Redeploy(configurations.value);
  return {};
}

// A bad name is a normal result with codes in NameValidations; the error is kept for a failed
// database read. An empty list means the name can be used.
base::Result<MacroValidations> MacroModel::ValidateMacro(std::int64_t userId, const domains::Macro& macro) {
  MacroValidations v;
  // Trimming serves this blank test alone. A name of U+3000 and U+00A0 counts as empty, and
  // returning here avoids a needless name lookup.
  if (utils::TrimUnicodeSpace(macro.Name).empty()) {
    v.NameValidations.push_back(kNameRequired);
    return v;
  }
  // The macro's own id goes along so that saving it under its present name is not reported as
  // taken. The name is passed untrimmed.
  auto available = db::IsMacroNameAvailable(macro.Name, macro.Id, userId);
  if (available.error.failed()) return available.error;
  if (!available.value) v.NameValidations.push_back(kNameTaken);
  return v;
}

std::shared_ptr<IMacroModel> MakeMacroModel() { return std::make_shared<MacroModel>(); }

void StartRecording(std::int64_t timeoutSeconds, ::device::support::EventRecorderEventCallback eventCallback,
                    ::device::support::EventRecorderStopCallback stopCallback) {
  logger::Debug("Starting macro recording!!");
  ::device::support::StartRecording(timeoutSeconds, std::move(eventCallback), std::move(stopCallback));
}

void StopRecording() {
  logger::Debug("Stopping macro recording!!");
  ::device::support::StopRecording();
}

// Decodes trigger, key and playback options, then picks the events in a fixed order of cases: same
// as trigger, empty key, scroll, press and release, single event. The order matters, since a
// scroll key is handled before the playback type is looked at. The original trigger and playback
// texts are passed on unchanged.
std::optional<domains::MacroBindingWithEvents> TransformTransparentMacroBinding(
    const domains::TransparentMacroBinding& binding) {
  // The three documents are read leniently: what does not decode is 0. The
  // key and the playback options share the trigger's member names.
  const domains::Trigger k = ::device::DecodeTrigger(binding.TransparentMacroData);
  const domains::Trigger g = ::device::DecodeTrigger(binding.TriggerData);
  // Reuses the trigger decoder just to get the "type" member: {"type":2} gives 2, and unreadable
  // options give 0.
  const std::uint8_t playbackType = ::device::DecodeTrigger(binding.PlaybackOptionsData).Type;

  Events events;
  // The key would merely repeat the trigger, so the binding is left out. This needs playback type
  // 0 and direction 1; with playback type 1, or direction 0, the same key is still deployed.
  if (g.HidCode == k.HidCode && g.Page == k.Page && KindsMatch(g.Type, k.Type) && playbackType == 0 &&
      g.Direction == 1) {
    logger::Info(
        "Transparent Macro Binding with trigger {} ignored because the transparent macro data is the same as the "
        "trigger",
        TriggerText(g));
    return std::nullopt;
  } else if (k.Type == 0 && k.HidCode == 0 && k.Page == 0) {
    // Nothing to send.
  } else if (k.Type == kScrollKind) {
    // Default for scroll codes other than up and down: the code is kept and extraData is 0.
    DeviceEvent first{kScrollKind, k.Page, k.HidCode, 0, 0};
    // Up and down move from the code into extraData: code 0x31 becomes code 0 with extraData 1.
    if (k.HidCode == kScrollUpCode) {
      first = {kScrollKind, k.Page, 0, 1, 0};
    } else if (k.HidCode == kScrollDownCode) {
      // 0xFFFFFFFF is -1 in 32-bit two's complement, the opposite step to scroll up; the JSON
      // shows it as 4294967295.
      first = {kScrollKind, k.Page, 0, 0xFFFFFFFFu, 0};
    }
    // The second event sets the scroll amount back to 0.
    events = {first, {kScrollKind, k.Page, 0, 0, 0}};
  } else if (playbackType == 1 || playbackType == 2 || playbackType == 3) {
    // Held kinds are reduced first because press and release are separate events here: kind 7,
    // code 2 gives kind 0 with extraData 1, a pause of 1, then kind 0 with extraData 0.
    const std::uint8_t kind = PlainKind(k.Type);
    events = {{kind, k.Page, k.HidCode, 1, 0}, {kPauseKind, 0, 0, 1, 0}, {kind, k.Page, k.HidCode, 0, 0}};
  } else {
    // Playback type 0 and unknown types such as 9 give one event that keeps the key's own kind, so
    // held kinds stay held.
    events = {{k.Type, k.Page, k.HidCode, 0, 0}};
  }
  auto result = WithEvents(binding.TriggerData, binding.PlaybackOptionsData, binding.IsPassthrough, events);
  logger::Info("Transparent Macro Binding marshaled into Macro Binding");
  logger::Info("TMB trigger data: {}", binding.TriggerData);
  logger::Info("TMB macro data: {}", binding.TransparentMacroData);
  LogResult(result);
  return result;
}

std::optional<domains::MacroBindingWithEvents> TransformOSMacroBinding(const domains::OSMacroBinding& binding) {
  // An unknown combination name yields no events, which drops the binding; the table lookup has
  // already logged a warning.
  std::optional<Events> events = OSMacros().GetEventsForMacro(binding.OSMacroType);
  if (!events) return std::nullopt;
  // The playback options are copied without being decoded.
  auto result = WithEvents(binding.TriggerData, binding.PlaybackOptionsData, binding.IsPassthrough, *events);
  logger::Info("OS Macro Binding marshaled into Macro Binding");
  logger::Info("OSMB trigger data: {}", binding.TriggerData);
  logger::Info("OSMB macro type: {}", binding.OSMacroType);
  LogResult(result);
  return result;
}

base::Result<std::vector<domains::MacroBindingWithEvents>> MacroBindingEventsForConfig(const std::string& configId) {
  auto macros = db::MacrosBindingsWithEventsForConfig(configId);
  if (macros.error.failed()) return macros.error;
  // Recorded macros already come as finished records, so the list starts with them and the
  // transforms append to it.
  std::vector<domains::MacroBindingWithEvents> list = std::move(macros.value);

  auto transparent = db::TransparentMacroBindingsForConfig(configId);
  // A failed read here just leaves out the transparent bindings; its error is not passed on.
  if (transparent.error.ok()) {
    for (const auto& b : transparent.value) {
      if (auto m = TransformTransparentMacroBinding(b)) list.push_back(std::move(*m));
    }
  }
  auto os = db::OSMacroBindingsForConfig(configId);
  if (os.error.ok()) {
    for (const auto& b : os.value) {
      if (auto m = TransformOSMacroBinding(b)) list.push_back(std::move(*m));
    }
  }
  // When the last read fails, the list still holds what was gathered before it, next to the error.
  // Redeploy checks the error first and sends nothing in that case.
  return {std::move(list), os.error};
}

// Asking for the table here builds it at start-up rather than at the first operating-system
// binding.
void InitializeModule() {
  (void)OSMacros();
  // A model that is already set stays, so repeated calls, or a substitute installed earlier, are
  // not overwritten.
  if (!Model()) SetModel(MakeMacroModel());
}

}  // namespace models::macro
