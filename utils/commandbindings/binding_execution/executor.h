// The command executor: the single consumer of the command-binding channel.
// For every record it looks the user command up by its local id and runs it
// by type: launch an application, deploy configurations, a cooldown timer,
// a text macro through the clipboard, the macro-recording toggle, or a game
// event.
//
// One task runs the loop; a launch runs on a task of its own; each running
// cooldown has a timer task and a recording toggled on with "hid" 0 a blink
// task. Shutdown closes the channel, lets the loop finish what was queued,
// wakes the timers (they end without writing) and the blink task (it writes
// the reset), and joins them all before it returns.
//
// Locks: `cooling_mu_` guards the cooling-down set, `recording_mu_` the
// recording state, `tasks_mu_` the task list. None is held while the
// recorder, the macro model, the device handler or a device write is
// called: the recorder may call back into the stop step from its own event
// callback. The recorder's callbacks reach the executor under the shared
// side of a guard that only the destructor takes exclusively.
#ifndef ZEL_UTILS_COMMANDBINDINGS_BINDING_EXECUTION_EXECUTOR_H_
#define ZEL_UTILS_COMMANDBINDINGS_BINDING_EXECUTION_EXECUTOR_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "device/driver/driver.h"
#include "device/handler.h"
#include "device/support/events_recorder.h"
#include "frontend/outgoing/outgoing.h"
#include "models/configuration/configuration_model.h"
#include "models/macro/macro_model.h"
#include "models/macro/os_macros.h"
#include "utils/clipboard.h"
#include "utils/commandbindings/commandbindings.h"
#include "utils/exec.h"

namespace ostrum {
struct Data;
}

namespace utils::commandbindings::binding_execution {

// Time as the executor sees it: a steady clock in milliseconds for the
// cooldowns and the blink, and the local wall-clock time that names
// recorded macros.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual std::tm LocalTime() = 0;
};
Clock& SystemClock();

// What the executor works with; Defaults() fills every member with the
// process-wide service.
struct Collaborators {
  std::shared_ptr<models::configuration::IConfigurationModel> configurations;
  std::shared_ptr<models::macro::IMacroModel> macros;
  std::shared_ptr<frontend::outgoing::IOutgoingModel> outgoing;
  std::function<::device::IDeviceHandler&()> handler;
  utils::IExec* exec = nullptr;
  utils::IClipboard* clipboard = nullptr;
  const models::macro::IOSMacros* osMacros = nullptr;
  // The settings write path (always forced here) and the support flags of
  // a declared device.
  std::function<base::Error(std::uint32_t pid, const std::string& settings)> writeSettings;
  std::function<bool(std::uint32_t pid)> supportsDirectWrite;
  std::function<bool(std::uint32_t pid)> supportsKeyBlink;
  // The recorder, through the macro model.
  std::function<void(std::int64_t timeoutSeconds, ::device::support::EventRecorderEventCallback,
                     ::device::support::EventRecorderStopCallback)>
      startRecording;
  std::function<void()> stopRecording;
  // The window title of the application in front (empty when unknown).
  std::function<std::string()> windowTitle;
  // Dispatches a game event as a top-level event.
  std::function<void(const std::string& game, const std::string& event, ostrum::Data* data)> dispatchGameEvent;
  Clock* clock = nullptr;
  // How long each colour of the recording blink shows.
  std::chrono::milliseconds blinkPeriod{500};

  static Collaborators Defaults();
};

// The parameters of the command types, as parsed (missing members zero).
struct PrePostKeycode {
  std::string Type;
  std::uint16_t Code = 0;
};
struct TextMacroParams {
  std::string Text;
  std::uint32_t Delay = 0;
  std::vector<PrePostKeycode> PreTextEvents;
  std::vector<PrePostKeycode> PostTextEvents;
};
struct Color {
  std::uint8_t R = 0, G = 0, B = 0;
};
struct CooldownTimerParams {
  Color ReadyColor;
  Color CooldownColor;
  std::int64_t Ms = 0;
  std::vector<std::uint8_t> Codes;
};
struct RecordMacroParams {
  std::int64_t DeviceId = 0;
  std::int64_t Hid = 0;
};
struct GameEventParams {
  std::string Game;
  std::string Event;
  std::int64_t Value = 0;
};

base::Result<std::vector<std::string>> ParseConfigIds(const std::string& params);
base::Result<TextMacroParams> ParseTextMacroParams(const std::string& params);
base::Result<CooldownTimerParams> ParseCooldownTimerParams(const std::string& params);
base::Result<RecordMacroParams> ParseRecordMacroParams(const std::string& params);
base::Result<GameEventParams> ParseGameEventParams(const std::string& params);

// The launch arguments: params split at every single blank (two blanks in
// a row give an empty argument); none for empty params.
std::vector<std::string> SplitLaunchArguments(const std::string& params);
// Launches the application with the arguments of params; a "$PID" in an
// argument becomes the linked application's last process id (the first
// occurrence only). Runs on a task of its own, apart from the executor.
void LaunchApp(utils::IExec& exec, const std::string& path, const std::string& params,
               std::int64_t linkedApplicationId);
// Presses in list order, a 20 ms delay, releases in reverse order.
models::macro::Events keypressToMacro(const std::vector<PrePostKeycode>& keys);
// The settings texts of the key and whole-device writes.
std::string DirectWriteSettings(const std::vector<std::uint8_t>& codes, Color color);
std::string KeyBlinkSettings(std::uint8_t code, bool on);
// "Terminal 03-03 14-05-09"; "Macro" stands for an empty title.
std::string RecordedMacroName(const std::string& windowTitle, const std::tm& local);

inline constexpr std::size_t kMaxRecordedEvents = 250;
inline constexpr std::int64_t kRecordingTimeoutSeconds = 120;
inline constexpr const char* kRecordingOptions = R"({"delay":15,"delayState":0})";

class Executor {
 public:
  Executor(Collaborators collaborators, base::Channel<CommandBindingChannelType>& channel);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Starts the loop on a task of its own.
  void Start();
  // Closes the channel, waits for the loop, wakes and joins the timers and
  // the blink task. Idempotent.
  void Shutdown();

  // Runs one record on the calling task, as the loop does.
  void Execute(const CommandBindingChannelType& record);

  // The pieces, callable directly by tests.
  void launchApp(const std::string& path, const std::string& params, std::int64_t linkedApplicationId);
  void deployConfigs(const std::string& params);
  void textMacro(const std::optional<::device::driver::DeviceInfo>& device, const std::string& params);
  void dispatchGameEvent(const std::string& params);
  void cooldownTimer(const std::optional<::device::driver::DeviceInfo>& device, const std::string& params,
                     const std::string& commandId);
  void recordMacroToggle(const std::string& params);
  base::Error addEvent(const ::device::driver::DeviceEvent& event);
  base::Error stopRecording();

  base::Error directWriteColorToDevice(std::int64_t deviceId, const std::vector<std::uint8_t>& codes, Color color);
  base::Error setKeyToBlink(std::int64_t deviceId, std::uint8_t code, bool on);
  bool deviceSupportsSetKeyToBlink(std::int64_t deviceId);
  void writeBlink(bool on, std::uint32_t pid);

  bool IsCoolingDown(const std::string& commandId);
  bool IsRecording();
  // Waits until every timer task and the blink task has ended (tests).
  void WaitForTasks();

 private:
  void execLoop();
  void runRecord(const CommandBindingChannelType& record);
  void blinkDevice(std::uint32_t connectedPid, std::shared_ptr<bool> done);
  // Starts a tracked task; refused (false) once shutting down.
  bool startTask(std::function<void()> body);

  // What the recorder's callbacks reach the executor through: the recorder
  // may still call one after the executor is gone (its task ends on its
  // own after a stop from inside a callback).
  struct CallbackGuard {
    std::shared_mutex mu;
    Executor* executor = nullptr;  // guarded by mu; null once destroyed
  };

  Collaborators c_;
  base::Channel<CommandBindingChannelType>& channel_;
  const std::shared_ptr<CallbackGuard> guard_ = std::make_shared<CallbackGuard>();
  std::thread loop_;

  // Wakes timers and the blink task at shut-down.
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  bool shutting_down_ = false;          // guarded by tasks_mu_
  std::vector<std::thread> tasks_;      // guarded by tasks_mu_
  std::size_t running_tasks_ = 0;       // guarded by tasks_mu_

  std::mutex cooling_mu_;
  std::set<std::string> coolingDownIds_;  // guarded by cooling_mu_

  std::mutex recording_mu_;
  // Guarded by recording_mu_:
  bool recording_ = false;
  std::int64_t blinkDeviceId_ = 0;
  std::int64_t blinkHid_ = 0;
  std::vector<::device::driver::DeviceEvent> eventKeys_;
  std::map<std::tuple<std::uint8_t, std::uint8_t, std::uint16_t>, std::int64_t> downEvents_;
  std::int64_t numDownEvents_ = 0;
  std::shared_ptr<bool> recordingDone_;  // set (under tasks_mu_) to end the blink
};

// The process-wide executor of zel3core: the package's start-up makes it
// with the default collaborators on the process-wide channel (records
// queue up until Start); Start runs its loop (once); Shutdown stops it.
void InitializeModule();
void Start();
void Shutdown();
// The window title source of the application detector, once it runs.
void SetWindowTitleSource(std::function<std::string()> source);

}  // namespace utils::commandbindings::binding_execution

#endif  // ZEL_UTILS_COMMANDBINDINGS_BINDING_EXECUTION_EXECUTOR_H_
