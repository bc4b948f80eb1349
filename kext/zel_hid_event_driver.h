// ZELHIDEventDriver: the HID event driver that plays device-level macros.
//
// It sits on the HID event path of one interface. Keyboard, button and wheel
// input is watched for the triggers of installed macros; trigger input is
// taken out of what the system sees; triggered macros (and macros played at
// once) run on the driver's own playback thread, one step per millisecond
// tick; remap steps keep keys and buttons down while their trigger is held;
// command-binding steps are posted to the user client that registered for
// them. Subclasses add the device specifics (VDKeyboard's key edge sets,
// the mouse's acceleration).
//
// Threads and locks. Three kinds of thread call in: the report path
// (handleInterruptReport and, through the base class's parse, the dispatch
// operations), the playback thread, and the user client's callers. One
// state lock guards both macro lists, their play state, the edge sets, the
// input and virtual reports and the command registration. The report path
// takes it to update and filter, and lets it go before it hands events on;
// the playback thread holds it for a whole walk of the playing macros and
// hands its events on while holding it, through the macro* operations,
// which go straight to the base class and never take it again.
//
// Playback: Tick() is one walk; the thread runs Tick() and sleeps a
// millisecond while anything plays, and otherwise waits until a macro
// starts. A test or the simulator may run Tick() itself under a SimClock
// when the driver was given a deferred thread factory.
//
// Nothing here logs: events and key codes stay out of every log.
#ifndef ZEL_KEXT_ZEL_HID_EVENT_DRIVER_H_
#define ZEL_KEXT_ZEL_HID_EVENT_DRIVER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kext/kx/hid_event_driver.h"
#include "kext/kx/lock.h"
#include "kext/kx/notification_port.h"
#include "kext/kx/user_client.h"
#include "kext/macro_list.h"
#include "kext/macro_record/macro_record.h"
#include "kext/report_forms/report_forms.h"

namespace kext {

class ZELUserClient;

class ZELHIDEventDriver : public kx::HidEventDriver {
 public:
  ZELHIDEventDriver();

  // Builds the lists, restores the defaults (the driver is then ready) and
  // starts the playback thread.
  bool init(const kx::Properties* properties = nullptr) override;

  virtual bool ping();
  // `record` is the caller's 2060-byte macro record; any other size installs
  // nothing. Every operation below reports success; before the driver is
  // ready they do nothing.
  virtual kx::Status addMacro(std::span<const std::uint8_t> record);
  // Releases what remap steps hold down, then forgets every macro.
  virtual kx::Status clearMacros();
  virtual kx::Status playMacro(std::span<const std::uint8_t> record);
  virtual kx::Status restoreDriverDefaults();
  // Command-binding results go to `client` under `reference` from now on;
  // the driver keeps a reference to the client until it is replaced or
  // cleared.
  virtual kx::Status cacheCommandCallback(const kx::AsyncReference& reference, ZELUserClient* client);
  virtual kx::Status clearCommandCallback();

  // The playback's outputs: straight to the base class, past the trigger
  // filter. Called with the state lock held.
  virtual void macroKeyboardEvent(std::uint64_t timestamp, std::uint32_t usagePage, std::uint32_t usage,
                                  std::uint32_t value, std::uint32_t options);
  virtual void macroRelativePointerEvent(std::uint64_t timestamp, std::int32_t dx, std::int32_t dy,
                                         std::uint32_t buttons, std::uint32_t options);
  virtual void macroScrollWheelEvent(std::uint64_t timestamp, std::int32_t delta1, std::int32_t delta2,
                                     std::int32_t delta3, std::uint32_t options);
  // The user's pointer input merged with what macros hold, to the base
  // class. Called with the state lock held.
  virtual void dispatchMergedRelativePointerEvent(std::uint64_t timestamp, std::uint32_t options);

  void dispatchKeyboardEvent(std::uint64_t timestamp, std::uint32_t usagePage, std::uint32_t usage,
                             std::uint32_t value, std::uint32_t options) override;
  void dispatchRelativePointerEvent(std::uint64_t timestamp, std::int32_t dx, std::int32_t dy,
                                    std::uint32_t buttons, std::uint32_t options) override;
  void dispatchScrollWheelEvent(std::uint64_t timestamp, std::int32_t delta1, std::int32_t delta2,
                                std::int32_t delta3, std::uint32_t options) override;
  kx::Status setSystemProperties(const kx::Properties& properties) override;

  // One playback tick: every playing macro runs at most one step, finished
  // ones are freed. False (and nothing read or locked) when nothing plays.
  bool Tick();

  bool driverReady() const { return driverReady_.load(std::memory_order_acquire); }

  // A copy of the state, taken under the lock, for tests and diagnostics.
  struct PlayState {
    macro_record::MacroEvent trigger;
    std::uint32_t stepCount = 0;
    std::uint32_t stepIndex = 0;
    std::uint32_t repeatCount = 0;
    std::uint32_t delayElapsed = 0;
    bool stopRequested = false;
  };
  struct Snapshot {
    report_forms::mouse_report_t buttonsPressed, buttonsHeld, buttonsReleased;
    report_forms::ExtKeyboardReport keysPressed, keysHeld, keysReleased;
    report_forms::mouse_report_t inputMouseReport, virtualMouseReport;
    report_forms::ExtKeyboardReport filteredKeyboardReport, virtualKeyboardReport;
    report_forms::consumer_report_t virtualConsumerReport;
    std::vector<macro_record::ZELMacro> installed;
    std::vector<PlayState> playing;
    bool hasCommandClient = false;
  };
  Snapshot TakeSnapshot() const;

 protected:
  ~ZELHIDEventDriver() override;
  void free() override;

  // The key edge sets from the keys now down, then the filtered report with
  // the trigger keys taken out (starting the macros they trigger). For the
  // keyboard subclass's report path; takes the state lock.
  void KeyboardReportArrived(const report_forms::ExtKeyboardReport& current);

  // The merged pointer report: the user's input and what macros hold.
  // Called with the state lock held.
  virtual report_forms::mouse_report_t MergedPointerReport() const;

  // Called with the state lock held.
  void getTriggerPressedOrHeld(const macro_record::MacroEvent* trigger, bool& pressed, bool& held) const;
  // Starts or toggles the macros whose triggers fire on this input, and
  // takes trigger buttons, wheel values and keys out of it. Takes the lock.
  void checkForTriggeredMacros(report_forms::mouse_report_t* mouse, report_forms::ExtKeyboardReport* keyboard,
                               report_forms::consumer_report_t* consumer);

  kx::Lock& stateLock() const { return stateLock_; }

 private:
  struct Playback;

  void CheckLocked(report_forms::mouse_report_t* mouse, report_forms::ExtKeyboardReport* keyboard);
  void Fire(const ZELMacroNode& installed);
  void RunStep(ZELMacroNode& node, std::uint32_t elapsed, std::uint64_t timestamp);
  void RunButtonRemap(ZELMacroNode& node, const macro_record::MacroEvent& step, bool active, bool click,
                      std::uint64_t timestamp);
  void RunKeyRemap(ZELMacroNode& node, const macro_record::MacroEvent& step, bool active, bool click,
                   std::uint64_t timestamp);
  void SendRemapReleasesLocked();
  void resetVirtualState();
  void ZeroReportsLocked();
  void WakePlayback();
  void RunPlayback(Playback& playback);
  void StopPlayback();
  static bool ReadRecord(std::span<const std::uint8_t> record, macro_record::ZELMacro& macro);

  mutable kx::Lock stateLock_;
  std::atomic<bool> driverReady_{false};
  std::shared_ptr<Playback> playback_;

  // Guarded by stateLock_.
  report_forms::mouse_report_t buttonsPressed_;
  report_forms::mouse_report_t buttonsHeld_;
  report_forms::mouse_report_t buttonsReleased_;
  report_forms::ExtKeyboardReport keysPressed_;
  report_forms::ExtKeyboardReport keysHeld_;
  report_forms::ExtKeyboardReport keysReleased_;
  report_forms::mouse_report_t inputMouseReport_;
  report_forms::mouse_report_t virtualMouseReport_;
  report_forms::ExtKeyboardReport filteredKeyboardReport_;
  report_forms::ExtKeyboardReport virtualKeyboardReport_;
  report_forms::consumer_report_t virtualConsumerReport_;
  ZELMacroList triggerMacros_;
  ZELMacroList playingMacros_;
  kx::AsyncReference commandReference_{};
  kx::Ref<ZELUserClient> commandClient_;

  // The playback thread's own (or the caller of Tick()'s).
  bool havePreviousTick_ = false;
  std::uint64_t previousTickMs_ = 0;
};

}  // namespace kext

#endif  // ZEL_KEXT_ZEL_HID_EVENT_DRIVER_H_
