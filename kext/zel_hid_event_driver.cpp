/*
 * Turns a device's key, button and wheel state into macro playback and passes on what no macro
 * took. Reports update pressed, held and released sets; CheckLocked compares these with the
 * installed triggers, removes swallowed input and has Fire copy a macro into the playing list. A
 * playback thread calls Tick, which runs one step of each playing macro and sends its events past
 * the filters. Reports, sets and lists are changed under the state lock; waking and stopping the
 * thread use a separate mutex. init comes first, and free stops the thread before anything else
 * goes.
 */
#include "kext/zel_hid_event_driver.h"

#include <bit>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "kext/kx/memory_descriptor.h"
#include "kext/zel_user_client.h"

namespace kext {

namespace mr = macro_record;
namespace rf = report_forms;

namespace {

// ReadRecord copies the raw bytes over a ZELMacro without swapping any of them.
static_assert(std::endian::native == std::endian::little, "the macro record is read in place");

// Macro records name keyboard keys with page 1, but their events go out on page 7; RunStep and
// RunKeyRemap make the change.
constexpr std::uint8_t kPageGenericDesktopKeys = 1;
constexpr std::uint8_t kPageKeyboard = 7;
constexpr std::uint8_t kPageConsumer = 12;

// Key sets and button reports hold 8-bit values, so higher bits are dropped: 0x104 becomes 4.
std::uint8_t LowByte(std::uint32_t value) { return static_cast<std::uint8_t>(value & 0xFF); }

// The edge rule shared by keys and buttons: previous is what was down at the
// last update (pressed or held).
void UpdateEdges(rf::ExtKeyboardReport& pressed, rf::ExtKeyboardReport& held, rf::ExtKeyboardReport& released,
                 const rf::ExtKeyboardReport& current) {
  // Copied before held is overwritten below. With A down before and A and B down now, held becomes
  // A, pressed B, and released stays empty; the same report once more moves B from pressed to
  // held.
  rf::ExtKeyboardReport previous = held;
  rf::ORExtKeyboardReportWith(previous, pressed);
  released = previous;
  rf::NOTExtKeyboardReportWith(released, current);
  held = previous;
  rf::ANDExtKeyboardReportWith(held, current);
  pressed = current;
  rf::NOTExtKeyboardReportWith(pressed, held);
}

void UpdateButtonEdges(rf::mouse_report_t& pressed, rf::mouse_report_t& held, rf::mouse_report_t& released,
                       std::uint8_t current) {
  // With pressed 0x01, held 0x02 and current 0x06, previous is 0x03: released becomes 0x01, held
  // 0x02 and pressed 0x04. The new held value has to be there before pressed is worked out.
  const std::uint8_t previous = static_cast<std::uint8_t>(held.buttons | pressed.buttons);
  released.buttons = static_cast<std::uint8_t>(previous & ~current);
  held.buttons = static_cast<std::uint8_t>(previous & current);
  pressed.buttons = static_cast<std::uint8_t>(current & ~held.buttons);
}

}  // namespace

// The playback thread's control block. The thread's body shares it with the
// driver, so that a thread that starts only after the driver is gone still
// finds the stop flag and leaves without touching the driver.
struct ZELHIDEventDriver::Playback {
  std::mutex mutex;
  std::condition_variable changed;
  // Atomic because RunPlayback reads it without the mutex.
  std::atomic<bool> stop{false};
  bool running = false;  // the body is inside its loop
  // Remembers a wake-up that comes between an idle Tick and the wait, which a bare notification
  // would lose.
  bool wake = false;     // a macro started since the thread last looked
};

ZELHIDEventDriver::ZELHIDEventDriver() = default;
ZELHIDEventDriver::~ZELHIDEventDriver() = default;

// The defaults are restored through a virtual call, so a derived driver sets its own as well. This
// happens before the playback thread is started.
bool ZELHIDEventDriver::init(const kx::Properties* properties) {
  if (!kx::HidEventDriver::init(properties)) return false;
  restoreDriverDefaults();
  auto playback = std::make_shared<Playback>();
  playback_ = playback;
  threadFactory().Start([this, playback] {
    {
      std::lock_guard<std::mutex> hold(playback->mutex);
      // The stop check and the setting of running share one hold of the mutex. Otherwise
      // StopPlayback could see running as false and return just before this thread entered its
      // loop on a driver being freed.
      if (playback->stop.load()) return;
      playback->running = true;
    }
    RunPlayback(*playback);
    {
      std::lock_guard<std::mutex> hold(playback->mutex);
      playback->running = false;
    }
    // Wakes StopPlayback, which waits for running to fall. From here on the body uses the shared
    // block and no longer the driver.
    playback->changed.notify_all();
  });
  return true;
}

// While something plays, the loop alternates Tick with a short sleep; Tick measures the time that
// really passed, so the sleep need not be exact. When nothing plays, the thread blocks until a
// macro starts or the driver stops.
void ZELHIDEventDriver::RunPlayback(Playback& playback) {
  while (!playback.stop.load(std::memory_order_acquire)) {
    if (Tick()) {
      clock().Sleep(1);
      continue;
    }
    std::unique_lock<std::mutex> hold(playback.mutex);
    playback.changed.wait(hold, [&] { return playback.stop.load() || playback.wake; });
    playback.wake = false;
  }
}

// playMacro and Fire call this with the state lock held, so the playback mutex is taken inside the
// state lock. Code that holds the playback mutex must therefore not ask for the state lock;
// RunPlayback calls Tick before it takes the mutex.
void ZELHIDEventDriver::WakePlayback() {
  if (!playback_) return;
  {
    std::lock_guard<std::mutex> hold(playback_->mutex);
    playback_->wake = true;
  }
  playback_->changed.notify_all();
}

// Returns once the thread is out of its loop, or at once if it has not entered it. The caller must
// not hold the state lock, which a running Tick may need to finish, and must not be the playback
// thread, which would wait for itself.
void ZELHIDEventDriver::StopPlayback() {
  if (!playback_) return;
  std::unique_lock<std::mutex> hold(playback_->mutex);
  playback_->stop.store(true, std::memory_order_release);
  playback_->changed.notify_all();
  playback_->changed.wait(hold, [&] { return !playback_->running; });
}

// The thread is stopped first so that no Tick walks the lists while they are emptied. clearMacros
// then releases what remaps hold down. The lists are cleared once more below because clearMacros
// does nothing while the driver is not ready.
void ZELHIDEventDriver::free() {
  StopPlayback();
  clearMacros();
  clearCommandCallback();
  {
    std::lock_guard<kx::Lock> hold(stateLock_);
    playingMacros_.Clear();
    triggerMacros_.Clear();
  }
  kx::HidEventDriver::free();
}

bool ZELHIDEventDriver::ping() { return true; }

// Answers true only when the full record size was read. After false the macro may be partly
// filled, and both callers drop it.
bool ZELHIDEventDriver::ReadRecord(std::span<const std::uint8_t> record, mr::ZELMacro& macro) {
  kx::Ref<kx::MemoryDescriptor> descriptor = kx::MemoryDescriptor::withAddress(record, mr::kRecordSize);
  if (!descriptor) return false;
  descriptor->prepare();
  std::size_t read = descriptor->readBytes(0, &macro, mr::kRecordSize);
  descriptor->complete();
  return read == mr::kRecordSize;
}

// Keeps one installed macro for a trigger: a second one with the same trigger replaces the first
// in place. A playback already running has its own copy and goes on with the old steps.
kx::Status ZELHIDEventDriver::addMacro(std::span<const std::uint8_t> record) {
  if (!driverReady()) return kx::kStatusSuccess;
  mr::ZELMacro macro;
  if (!ReadRecord(record, macro)) return kx::kStatusSuccess;
  std::lock_guard<kx::Lock> hold(stateLock_);
  if (ZELMacroNode* installed = triggerMacros_.HasTrigger(&macro.trigger)) {
    installed->macro = macro;
    // The count comes from the record, and playback indexes the steps with it, so it is brought to
    // a usable value before the macro can be fired.
    installed->macro.stepCount = UsableStepCount(macro.stepCount);
    installed->ResetPlayState();
  } else {
    triggerMacros_.AddCopy(macro);
  }
  return kx::kStatusSuccess;
}

// Does not look for an equal trigger, so the same record sent twice plays twice side by side. The
// macro is in the list before the thread is woken, so the next Tick finds it.
kx::Status ZELHIDEventDriver::playMacro(std::span<const std::uint8_t> record) {
  if (!driverReady()) return kx::kStatusSuccess;
  mr::ZELMacro macro;
  if (!ReadRecord(record, macro)) return kx::kStatusSuccess;
  std::lock_guard<kx::Lock> hold(stateLock_);
  playingMacros_.AddCopy(macro);
  WakePlayback();
  return kx::kStatusSuccess;
}

// The playing list goes first, so no remap is left to press its key again. The releases are read
// from the virtual reports and must be sent before those are reset, or the system would keep the
// keys down.
kx::Status ZELHIDEventDriver::clearMacros() {
  if (!driverReady()) return kx::kStatusSuccess;
  std::lock_guard<kx::Lock> hold(stateLock_);
  playingMacros_.Clear();
  SendRemapReleasesLocked();
  resetVirtualState();
  triggerMacros_.Clear();
  return kx::kStatusSuccess;
}

void ZELHIDEventDriver::SendRemapReleasesLocked() {
  const std::uint64_t timestamp = clock().AbsoluteTime();
  for (std::uint32_t word = 0; word < virtualKeyboardReport_.words.size(); ++word) {
    // Visits the set bits from the lowest up, and bits & (bits - 1) removes the one just handled.
    // Word 1 with bit 2 set is usage 1 x 32 + 2 = 34.
    for (std::uint32_t bits = virtualKeyboardReport_.words[word]; bits != 0; bits &= bits - 1) {
      std::uint32_t usage = word * 32 + static_cast<std::uint32_t>(std::countr_zero(bits));
      macroKeyboardEvent(timestamp, kPageKeyboard, usage, 0, 0);
    }
  }
  for (std::uint8_t usage : virtualConsumerReport_.keys) {
    // A 0 marks an empty slot.
    if (usage != 0) macroKeyboardEvent(timestamp, kPageConsumer, usage, 0, 0);
  }
  // Clears the virtual buttons alone; the merge keeps those that the user still holds.
  if (virtualMouseReport_.buttons != 0) macroRelativePointerEvent(timestamp, 0, 0, 0, 0);
}

// Sends no events. A caller with keys or buttons down has to send their releases first.
void ZELHIDEventDriver::resetVirtualState() {
  virtualConsumerReport_ = {};
  virtualKeyboardReport_ = {};
  virtualMouseReport_ = {};
}

// Forgets what was down as well, so a key held across a restore counts as newly pressed at its
// next report.
void ZELHIDEventDriver::ZeroReportsLocked() {
  inputMouseReport_ = {};
  virtualMouseReport_ = {};
  buttonsPressed_ = {};
  buttonsHeld_ = {};
  buttonsReleased_ = {};
  filteredKeyboardReport_ = {};
  virtualKeyboardReport_ = {};
  keysPressed_ = {};
  keysHeld_ = {};
  keysReleased_ = {};
  virtualConsumerReport_ = {};
}

// Called without the state lock, which the two clearing methods take themselves. The ready flag is
// raised last, after the reports are zeroed.
kx::Status ZELHIDEventDriver::restoreDriverDefaults() {
  clearMacros();
  clearCommandCallback();
  {
    std::lock_guard<kx::Lock> hold(stateLock_);
    ZeroReportsLocked();
  }
  driverReady_.store(true, std::memory_order_release);
  return kx::kStatusSuccess;
}

// Keeps a reference of its own on the client until another one registers or the callback is
// cleared. Client and reference change under one lock, so a command step cannot pair the new
// client with the old reference.
kx::Status ZELHIDEventDriver::cacheCommandCallback(const kx::AsyncReference& reference, ZELUserClient* client) {
  if (!driverReady()) return kx::kStatusSuccess;
  kx::Ref<ZELUserClient> previous;
  {
    std::lock_guard<kx::Lock> hold(stateLock_);
    previous = std::move(commandClient_);
    commandClient_ = kx::Ref<ZELUserClient>::Retain(client);
    commandReference_ = reference;
  }
  // The previous client is let go outside the lock: its last release may
  // free it, and freeing is no business of the state lock.
  return kx::kStatusSuccess;
}

// The stored reference may stay behind, because RunStep does not use it without a client.
kx::Status ZELHIDEventDriver::clearCommandCallback() {
  if (!driverReady()) return kx::kStatusSuccess;
  kx::Ref<ZELUserClient> previous;
  {
    std::lock_guard<kx::Lock> hold(stateLock_);
    previous = std::move(commandClient_);
    commandClient_ = nullptr;
  }
  return kx::kStatusSuccess;
}

// Goes to the base class directly. The override in this class would drop a macro's key, since the
// user's report does not contain it.
void ZELHIDEventDriver::macroKeyboardEvent(std::uint64_t timestamp, std::uint32_t usagePage, std::uint32_t usage,
                                           std::uint32_t value, std::uint32_t options) {
  kx::HidEventDriver::dispatchKeyboardEvent(timestamp, usagePage, usage, value, options);
}

// The buttons are the full set that macros hold, not a change, so callers add to or take from the
// current virtual value. The state lock must be held.
void ZELHIDEventDriver::macroRelativePointerEvent(std::uint64_t timestamp, std::int32_t dx, std::int32_t dy,
                                                  std::uint32_t buttons, std::uint32_t options) {
  virtualMouseReport_.dx = static_cast<std::int16_t>(dx);
  virtualMouseReport_.dy = static_cast<std::int16_t>(dy);
  virtualMouseReport_.buttons = LowByte(buttons);
  dispatchMergedRelativePointerEvent(timestamp, options);
}

// Does not pass through CheckLocked, so a macro's scrolling cannot fire a wheel trigger.
void ZELHIDEventDriver::macroScrollWheelEvent(std::uint64_t timestamp, std::int32_t delta1, std::int32_t delta2,
                                              std::int32_t delta3, std::uint32_t options) {
  kx::HidEventDriver::dispatchScrollWheelEvent(timestamp, delta1, delta2, delta3, options);
}

// The user's pointer events and the macros' both take their values from here, so an override in a
// derived driver affects both paths.
rf::mouse_report_t ZELHIDEventDriver::MergedPointerReport() const {
  rf::mouse_report_t merged;
  rf::MergeMouseReports(inputMouseReport_, virtualMouseReport_, merged);
  return merged;
}

void ZELHIDEventDriver::dispatchMergedRelativePointerEvent(std::uint64_t timestamp, std::uint32_t options) {
  rf::mouse_report_t merged = MergedPointerReport();
  kx::HidEventDriver::dispatchRelativePointerEvent(timestamp, merged.dx, merged.dy, merged.buttons, options);
}

// Relies on KeyboardReportArrived having seen the same report first. With a swallowing trigger on
// key 4 and keys 4 and 5 down, the filtered report holds 5: the press of 4 is dropped and 5
// passes. The release of 4 is let through because it is among the released keys.
void ZELHIDEventDriver::dispatchKeyboardEvent(std::uint64_t timestamp, std::uint32_t usagePage, std::uint32_t usage,
                                              std::uint32_t value, std::uint32_t options) {
  if (driverReady()) {
    const std::uint8_t key = LowByte(usage);
    std::lock_guard<kx::Lock> hold(stateLock_);
    if (!rf::IsKeyInExtKeyboardReport(filteredKeyboardReport_, key) &&
        !rf::IsKeyInExtKeyboardReport(keysReleased_, key)) {
      return;
    }
  }
  kx::HidEventDriver::dispatchKeyboardEvent(timestamp, usagePage, usage, value, options);
}

void ZELHIDEventDriver::dispatchRelativePointerEvent(std::uint64_t timestamp, std::int32_t dx, std::int32_t dy,
                                                     std::uint32_t buttons, std::uint32_t options) {
  rf::mouse_report_t merged;
  {
    std::lock_guard<kx::Lock> hold(stateLock_);
    inputMouseReport_.buttons = LowByte(buttons);
    inputMouseReport_.dx = static_cast<std::int16_t>(dx);
    inputMouseReport_.dy = static_cast<std::int16_t>(dy);
    if (driverReady()) {
      // The edges are taken from the buttons as the user holds them, before CheckLocked removes
      // those of triggers. A swallowed button thus still counts as held for remaps and while-held
      // macros.
      UpdateButtonEdges(buttonsPressed_, buttonsHeld_, buttonsReleased_, inputMouseReport_.buttons);
      CheckLocked(&inputMouseReport_, nullptr);
    }
    // Merged before the movement is cleared below, and sent after the lock is released. Without
    // the clearing, the next macro pointer event would repeat the user's last movement.
    merged = MergedPointerReport();
    // The buttons stay: later macro pointer events merge with what the user
    // holds.
    inputMouseReport_.dx = 0;
    inputMouseReport_.dy = 0;
  }
  kx::HidEventDriver::dispatchRelativePointerEvent(timestamp, merged.dx, merged.dy, merged.buttons, options);
}

void ZELHIDEventDriver::dispatchScrollWheelEvent(std::uint64_t timestamp, std::int32_t delta1, std::int32_t delta2,
                                                 std::int32_t delta3, std::uint32_t options) {
  {
    std::lock_guard<kx::Lock> hold(stateLock_);
    inputMouseReport_.wheel = static_cast<std::int8_t>(LowByte(static_cast<std::uint32_t>(delta1)));
    if (driverReady()) {
      CheckLocked(&inputMouseReport_, nullptr);
      // A trigger that took the wheel has set it to 0. The event is still sent, with the other two
      // deltas unchanged.
      delta1 = inputMouseReport_.wheel;
    }
  }
  kx::HidEventDriver::dispatchScrollWheelEvent(timestamp, delta1, delta2, delta3, options);
}

kx::Status ZELHIDEventDriver::setSystemProperties(const kx::Properties& properties) {
  return kx::HidEventDriver::setSystemProperties(properties);
}

// Has to run before the key events of the same report are dispatched, since they are checked
// against what it leaves. The edges use the full report; CheckLocked then removes swallowed keys
// from the filtered copy alone.
void ZELHIDEventDriver::KeyboardReportArrived(const rf::ExtKeyboardReport& current) {
  std::lock_guard<kx::Lock> hold(stateLock_);
  UpdateEdges(keysPressed_, keysHeld_, keysReleased_, current);
  filteredKeyboardReport_ = current;
  CheckLocked(nullptr, &filteredKeyboardReport_);
}

// A trigger value of 1 means on press and 0 on release. A release trigger is never reported as
// held, and a wheel trigger is neither pressed nor held. Reads the edge sets, so callers hold the
// state lock.
void ZELHIDEventDriver::getTriggerPressedOrHeld(const mr::MacroEvent* trigger, bool& pressed, bool& held) const {
  pressed = false;
  held = false;
  if (trigger == nullptr) return;
  const bool onPress = mr::TriggerValue(*trigger) == 1;
  const bool onRelease = mr::TriggerValue(*trigger) == 0;
  if (trigger->type == mr::kTriggerKey) {
    const std::uint8_t key = LowByte(trigger->code);
    pressed = (onPress && rf::IsKeyInExtKeyboardReport(keysPressed_, key)) ||
              (onRelease && rf::IsKeyInExtKeyboardReport(keysReleased_, key));
    held = onPress && rf::IsKeyInExtKeyboardReport(keysHeld_, key);
  } else if (trigger->type == mr::kTriggerMouseButton) {
    // The code is a bit mask and one matching button is enough: mask 0x03 answers to button 0x02.
    const std::uint32_t mask = trigger->code;
    pressed = (onPress && (mask & buttonsPressed_.buttons) != 0) || (onRelease && (mask & buttonsReleased_.buttons) != 0);
    held = onPress && (mask & buttonsHeld_.buttons) != 0;
  }
}

// For callers without the state lock; the dispatch methods here already hold it and call
// CheckLocked.
void ZELHIDEventDriver::checkForTriggeredMacros(rf::mouse_report_t* mouse, rf::ExtKeyboardReport* keyboard,
                                                rf::consumer_report_t*) {
  std::lock_guard<kx::Lock> hold(stateLock_);
  CheckLocked(mouse, keyboard);
}

// A null report leaves out the triggers of that kind. The walk does not stop at the first match,
// so one report can fire several macros.
void ZELHIDEventDriver::CheckLocked(rf::mouse_report_t* mouse, rf::ExtKeyboardReport* keyboard) {
  for (ZELMacroNode* node = triggerMacros_.head(); node != nullptr; node = node->next) {
    const mr::MacroEvent& trigger = node->macro.trigger;
    switch (trigger.type) {
      case mr::kTriggerKey: {
        if (trigger.page == kPageConsumer || keyboard == nullptr) break;
        bool pressed = false;
        bool held = false;
        getTriggerPressedOrHeld(&trigger, pressed, held);
        if (pressed) Fire(*node);
        // Done at each report while the key is down and not just when the macro fires; otherwise
        // the key would reach the system at the next report.
        if (mr::PlaybackMode(trigger) != mr::kPlayPassThrough) {
          rf::RemoveKeyCodeFromExtKeyboardReport(*keyboard, LowByte(trigger.code));
        }
        break;
      }
      case mr::kTriggerWheel: {
        // Every pointer event carries the wheel value 0: a trigger on 0
        // would fire at each movement, so it never fires.
        const auto value = static_cast<std::int8_t>(mr::TriggerValue(trigger));
        if (mouse == nullptr || value == 0 || value != mouse->wheel) break;
        Fire(*node);
        // Marks the notch as used: the event goes out with 0, and later triggers on the same value
        // no longer match.
        mouse->wheel = 0;
        break;
      }
      case mr::kTriggerMouseButton: {
        if (mouse == nullptr) break;
        bool pressed = false;
        bool held = false;
        getTriggerPressedOrHeld(&trigger, pressed, held);
        if (pressed) Fire(*node);
        // Removed in any playback mode. The edge sets keep the button, so further triggers on it
        // in this walk still see the press.
        mouse->buttons = static_cast<std::uint8_t>(mouse->buttons & ~LowByte(trigger.code));
        break;
      }
      default:
        break;
    }
  }
}

// A trigger that fires while its macro is still playing starts no second copy. In toggle mode it
// flips the stop request, so a third press before the macro has ended lets it go on.
void ZELHIDEventDriver::Fire(const ZELMacroNode& installed) {
  if (ZELMacroNode* playing = playingMacros_.HasTrigger(&installed.macro.trigger)) {
    if (mr::PlaybackMode(installed.macro.trigger) == mr::kPlayToggle) {
      playing->stopRequested = !playing->stopRequested;
    }
    return;
  }
  playingMacros_.AddCopy(installed.macro);
  WakePlayback();
}

bool ZELHIDEventDriver::Tick() {
  if (playingMacros_.Empty()) {
    // Forgets the last tick, so that idle time is not charged to the first delay of the next
    // macro.
    havePreviousTick_ = false;
    return false;
  }
  const kx::Microtime time = clock().SystemMicrotime();
  const std::uint64_t now = std::uint64_t{time.seconds} * 1000 + time.microseconds / 1000;
  // The first tick after idling and a clock that went back both count as 0 ms. Very long gaps are
  // cut to 32 bits, the width RunStep takes.
  std::uint64_t elapsed = havePreviousTick_ && now > previousTickMs_ ? now - previousTickMs_ : 0;
  if (elapsed > 0xFFFFFFFF) elapsed = 0xFFFFFFFF;
  previousTickMs_ = now;
  havePreviousTick_ = true;
  const std::uint64_t timestamp = clock().AbsoluteTime();

  std::lock_guard<kx::Lock> hold(stateLock_);
  ZELMacroNode* previous = nullptr;
  ZELMacroNode* node = playingMacros_.head();
  // One step per macro and tick, so several macros advance side by side. A finished one is
  // unlinked at the tick after its last step; previous stays where it is then, because the node
  // before it has not changed.
  while (node != nullptr) {
    if (node->stepIndex >= node->macro.stepCount) {
      node = playingMacros_.Remove(previous, node);
      continue;
    }
    RunStep(*node, static_cast<std::uint32_t>(elapsed), timestamp);
    previous = node;
    node = node->next;
  }
  return true;
}

void ZELHIDEventDriver::RunStep(ZELMacroNode& node, std::uint32_t elapsed, std::uint64_t timestamp) {
  // A reference into the playing copy: the page changed in a key step below stays changed when the
  // macro repeats.
  mr::MacroEvent& step = node.macro.steps[node.stepIndex];
  const mr::MacroEvent& trigger = node.macro.trigger;
  const std::uint8_t mode = mr::PlaybackMode(trigger);
  const std::uint32_t end = node.macro.stepCount;
  switch (step.type) {
    case mr::kStepMouseButtons: {
      // Starts from the buttons the user holds. With 0x01 held and code 0x02, a value of 1 gives
      // 0x03 and another value gives 0x01.
      std::uint32_t buttons = inputMouseReport_.buttons;
      buttons = step.value == 1 ? (buttons | step.code) : (buttons & ~std::uint32_t{step.code});
      macroRelativePointerEvent(timestamp, 0, 0, LowByte(buttons), 0);
      ++node.stepIndex;
      break;
    }
    case mr::kStepScroll:
      macroScrollWheelEvent(timestamp, static_cast<std::int32_t>(step.value), 0, 0, 0);
      ++node.stepIndex;
      break;
    case mr::kStepKey:
      if (step.page == kPageGenericDesktopKeys) step.page = kPageKeyboard;
      macroKeyboardEvent(timestamp, step.page, step.code, step.value, 0);
      ++node.stepIndex;
      break;
    case mr::kStepDelay:
      // A delay of 50 with ticks of 20 ms ends at the third, at 60; the 10 too many are not
      // carried over. A delay of 0 ends at its first tick.
      node.delayElapsed += elapsed;
      if (node.delayElapsed >= step.value) {
        node.delayElapsed = 0;
        ++node.stepIndex;
      }
      break;
    case mr::kStepRepeat: {
      // Counted when the end of a pass is reached. A value of 3 goes back after passes 1 and 2 and
      // moves on after pass 3; values 0 and 1 both give a single pass.
      ++node.repeatCount;
      bool again = false;
      if (mode == mr::kPlayRepeatCount) {
        again = node.repeatCount < step.value;
      } else if (mode == mr::kPlayToggle) {
        again = !node.stopRequested;
      } else if (mode == mr::kPlayWhileHeld) {
        bool pressed = false;
        bool held = false;
        getTriggerPressedOrHeld(&trigger, pressed, held);
        again = pressed || held;
      }
      node.stepIndex = again ? 0 : node.stepIndex + 1;
      break;
    }
    case mr::kStepCommandBinding:
      // With no client registered the command is dropped and the macro goes on.
      if (commandClient_) {
        const std::uint64_t command = step.value;
        commandClient_->AsyncCallback(commandReference_, &command, 1);
      }
      ++node.stepIndex;
      break;
    case mr::kStepButtonRemap:
    case mr::kStepKeyRemap: {
      bool pressed = false;
      bool held = false;
      getTriggerPressedOrHeld(&trigger, pressed, held);
      // A wheel notch has no held state, so a wheel trigger counts as active at once. In toggle
      // mode the remap lasts until the stop request and not until the release.
      const bool active =
          (pressed || held || trigger.type == mr::kTriggerWheel || mode == mr::kPlayToggle) && !node.stopRequested;
      // Nothing would ever release a button pressed by a wheel notch, so press and release are
      // sent together unless toggle mode ends it.
      const bool click = trigger.type == mr::kTriggerWheel && mode != mr::kPlayToggle;
      if (step.type == mr::kStepButtonRemap) {
        RunButtonRemap(node, step, active, click, timestamp);
      } else {
        RunKeyRemap(node, step, active, click, timestamp);
      }
      break;
    }
    default:  // no step, or a type this driver does not know: the macro ends
      node.stepIndex = end;
      break;
  }
}

// While the trigger lasts the macro stays on this step, and each tick looks at it again. Ending it
// jumps to the step count, so steps after a remap do not run.
void ZELHIDEventDriver::RunButtonRemap(ZELMacroNode& node, const mr::MacroEvent& step, bool active, bool click,
                                       std::uint64_t timestamp) {
  const std::uint32_t mask = step.code;
  const bool holding = (mask & virtualMouseReport_.buttons) != 0;
  if (!active) {
    if (holding) {
      macroRelativePointerEvent(timestamp, 0, 0, virtualMouseReport_.buttons & ~mask, 0);
    }
    node.stepIndex = node.macro.stepCount;
    return;
  }
  // Already down from an earlier tick; without this a press would be sent at each tick.
  if (holding) return;
  macroRelativePointerEvent(timestamp, 0, 0, virtualMouseReport_.buttons | mask, 0);
  if (!click) return;
  // The call before has already put the button into the virtual report, so this takes it out
  // again: with mask 0x02 the buttons go 0x00, 0x02, 0x00.
  macroRelativePointerEvent(timestamp, 0, 0, virtualMouseReport_.buttons & ~std::uint32_t{LowByte(mask)}, 0);
  node.stepIndex = node.macro.stepCount;
}

// Works like the button remap, with the virtual key reports as the record of what is down.
// SendRemapReleasesLocked reads the same reports, so a key must be entered at its press and
// removed at its release.
void ZELHIDEventDriver::RunKeyRemap(ZELMacroNode& node, const mr::MacroEvent& step, bool active, bool click,
                                    std::uint64_t timestamp) {
  const std::uint8_t usage = LowByte(step.code);
  const mr::MacroEvent& trigger = node.macro.trigger;
  if (!active) {
    // The release is sent only if the report still holds the key, so a remap that never pressed it
    // ends silently.
    if (step.page == kPageConsumer && rf::IsKeyInConsumerReport(virtualConsumerReport_, usage)) {
      rf::RemoveKeyCodeFromConsumerReport(virtualConsumerReport_, usage);
      macroKeyboardEvent(timestamp, kPageConsumer, step.code, 0, 0);
    } else if (step.page == kPageGenericDesktopKeys && rf::IsKeyInExtKeyboardReport(virtualKeyboardReport_, usage)) {
      rf::RemoveKeyCodeFromExtKeyboardReport(virtualKeyboardReport_, usage);
      macroKeyboardEvent(timestamp, kPageKeyboard, step.code, 0, 0);
    }
    node.stepIndex = node.macro.stepCount;
    return;
  }
  if (step.page == kPageConsumer) {
    if (rf::IsKeyInConsumerReport(virtualConsumerReport_, usage)) return;
    rf::AddKeyCodeToConsumerReport(virtualConsumerReport_, usage);
    macroKeyboardEvent(timestamp, kPageConsumer, step.code, 1, 0);
    if (trigger.type == mr::kTriggerWheel) {
      rf::RemoveKeyCodeFromConsumerReport(virtualConsumerReport_, usage);
      macroKeyboardEvent(timestamp, kPageConsumer, step.code, 0, 0);
      node.stepIndex = node.macro.stepCount;
    }
  } else if (step.page == kPageGenericDesktopKeys) {
    // The key is already down, so later ticks send nothing until the trigger ends.
    if (rf::IsKeyInExtKeyboardReport(virtualKeyboardReport_, usage)) return;
    rf::AddKeyCodeToExtKeyboardReport(virtualKeyboardReport_, usage);
    macroKeyboardEvent(timestamp, kPageKeyboard, step.code, 1, 0);
    if (click) {
      rf::RemoveKeyCodeFromExtKeyboardReport(virtualKeyboardReport_, usage);
      macroKeyboardEvent(timestamp, kPageKeyboard, step.code, 0, 0);
      node.stepIndex = node.macro.stepCount;
    }
  }
}

// Copies everything under one hold of the lock, so the parts belong to the same moment. The values
// are given by position and must follow the member order of Snapshot; the two empty lists are
// filled below.
ZELHIDEventDriver::Snapshot ZELHIDEventDriver::TakeSnapshot() const {
  std::lock_guard<kx::Lock> hold(stateLock_);
  Snapshot snapshot{buttonsPressed_,         buttonsHeld_,           buttonsReleased_,       keysPressed_,
                    keysHeld_,               keysReleased_,          inputMouseReport_,      virtualMouseReport_,
                    filteredKeyboardReport_, virtualKeyboardReport_, virtualConsumerReport_, {},
                    {},                      commandClient_.get() != nullptr};
  for (ZELMacroNode* node = triggerMacros_.head(); node != nullptr; node = node->next) {
    snapshot.installed.push_back(node->macro);
  }
  for (ZELMacroNode* node = playingMacros_.head(); node != nullptr; node = node->next) {
    snapshot.playing.push_back(PlayState{node->macro.trigger, node->macro.stepCount, node->stepIndex,
                                         node->repeatCount, node->delayElapsed, node->stopRequested});
  }
  return snapshot;
}

}  // namespace kext
