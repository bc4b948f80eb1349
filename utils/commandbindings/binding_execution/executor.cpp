/*
 * Carries out command bindings: execLoop takes records from a channel one at a time, and runRecord
 * loads the stored command by its id and runs the step for its type. Most parameters are JSON
 * texts, which the Parse functions turn into structs or refuse whole. Launches leave the loop in a
 * detached thread and the cooldown wait through startTask, whose threads share tasks_mu_ and
 * tasks_cv_ with Shutdown. Collaborators holds the outside services, so they can be replaced. The
 * functions at the end manage one process-wide Executor behind a mutex.
 */
#include "utils/commandbindings/binding_execution/executor.h"

#include <fmt/format.h>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "base/gc.h"
#include "db/application.h"
#include "db/zel_command.h"
#include "device/macros.h"
#include "device/support/device_io.h"
#include "device/support/runtime.h"
#include "logger/logger.h"
#include "models/user/user.h"
#include "ostrum/json.h"
#include "utils/panic.h"
#include "utils/services.h"

namespace utils::commandbindings::binding_execution {

namespace {

using ::device::driver::DeviceEvent;
using Json = nlohmann::json;

constexpr std::uint8_t kKeyFunction = 2;
constexpr std::uint8_t kButtonFunction = 0;
constexpr std::uint8_t kDelayFunction = 4;

// The wait goes in the fourth field, which EventsText prints as Data.
DeviceEvent Delay(std::uint32_t ms) { return {kDelayFunction, 0, 0, ms, 0}; }

// A text as a double-quoted literal with escapes.
std::string Quoted(const std::string& text) { return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string QuotedList(const std::vector<std::string>& items) {
  std::string out = "[]string{";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + Quoted(items[i]);
  return out + "}";
}

// Log form only: a 20 ms delay followed by a key with code 5 reads "[{4 0 0 20 0} {2 1 5 1 0}]".
std::string EventsText(const models::macro::Events& events) {
  std::string out = "[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    const DeviceEvent& e = events[i];
    out += fmt::format("{}{{{} {} {} {} {}}}", i ? " " : "", e.Function, e.Page, e.Code, e.Data, e.Timestamp);
  }
  return out + "]";
}

std::string KeysText(const std::vector<PrePostKeycode>& keys) {
  std::string out = "[]binding_execution.prePostKeycodes{";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    out += fmt::format("{}binding_execution.prePostKeycodes{{Type:{}, Code:0x{:x}}}", i ? ", " : "",
                       Quoted(keys[i].Type), keys[i].Code);
  }
  return out + "}";
}

// ---- Parameter parsing: missing members stay zero, a member of the wrong
// kind or out of range makes the whole text invalid.

base::Result<Json> ParseObject(const std::string& text) {
  // With exceptions turned off, bad input gives a discarded value, which has to be tested first.
  // An empty text is invalid JSON, but the text "null" counts as an object without members, so
  // every parameter keeps its default.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Error("invalid JSON");
  if (j.is_null()) return Json::object();
  if (!j.is_object()) return base::Error("the parameters are not a JSON object");
  return j;
}

// Stores the member only if it fits T; for an eight-bit unsigned T, 255 is taken while 256 and -1
// are refused. Values with a fraction or exponent, such as 1.0, are refused too, because the
// parser keeps them as floating point. On failure out is unchanged.
template <typename T>
base::Error ReadInteger(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (it->is_number_unsigned()) {
    const std::uint64_t v = it->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(v);
      return {};
    }
  } else if (it->is_number_integer()) {
    const std::int64_t v = it->get<std::int64_t>();
    // Negative numbers arrive here, since the parser stores the others as unsigned. Raising v to 0
    // before the cast keeps -1 from turning into a huge unsigned value and failing the upper limit
    // of a signed T.
    if (v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
        static_cast<std::uint64_t>(std::max<std::int64_t>(v, 0)) <=
            static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(v);
      return {};
    }
  }
  return base::Error::Format("\"{}\" is not a number in range", key);
}

base::Error ReadText(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Error::Format("\"{}\" is not a text", key);
  out = it->get<std::string>();
  return {};
}

// A null entry becomes a key with default members and is not skipped. On failure out may already
// hold the earlier entries, so the caller must drop it, as ParseTextMacroParams does.
base::Error ReadKeys(const Json& j, const char* key, std::vector<PrePostKeycode>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return base::Error::Format("\"{}\" is not a list", key);
  for (const Json& entry : *it) {
    PrePostKeycode k;
    if (!entry.is_null()) {
      if (!entry.is_object()) return base::Error::Format("an entry of \"{}\" is not an object", key);
      if (auto e = ReadText(entry, "type", k.Type); e.failed()) return e;
      if (auto e = ReadInteger(entry, "code", k.Code); e.failed()) return e;
    }
    out.push_back(std::move(k));
  }
  return {};
}

// Channels that are absent keep what out held: {"r":255} changes R alone.
base::Error ReadColor(const Json& j, const char* key, Color& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_object()) return base::Error::Format("\"{}\" is not a colour", key);
  if (auto e = ReadInteger(*it, "r", out.R); e.failed()) return e;
  if (auto e = ReadInteger(*it, "g", out.G); e.failed()) return e;
  return ReadInteger(*it, "b", out.B);
}

// Standard base64 (with padding) of the key codes.
base::Result<std::vector<std::uint8_t>> DecodeBase64(const std::string& text) {
  // Padded base64 comes in groups of four characters, each giving up to three bytes, which also
  // sets the size of the buffer.
  if (text.size() % 4 != 0) return base::Error("\"codes\" is not base64");
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return base::Error("\"codes\" is not base64");
  // The block decoder counts the padding as zero bytes.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // For "BAU=" the decoder reports 3 bytes, 4, 5 and a filler zero; one "=" is counted, so two
  // remain. Without the cut, code 0 would be added to the list.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Now is for deadlines and does not jump when the system time is changed; LocalTime gives the
// calendar fields that RecordedMacroName prints.
class SteadyClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  std::tm LocalTime() override {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
  }
};

}  // namespace

// The static is created on first use and shared, so the pointer kept in Collaborators stays valid.
Clock& SystemClock() {
  static SteadyClock clock;
  return clock;
}

// ---- Parameters -------------------------------------------------------------

base::Result<std::vector<std::string>> ParseConfigIds(const std::string& params) {
  auto j = ParseObject(params);
  if (j.error.failed()) return j.error;
  std::vector<std::string> ids;
  auto it = j.value.find("configIds");
  if (it == j.value.end() || it->is_null()) return ids;
  if (!it->is_array()) return base::Error("\"configIds\" is not a list");
  // One entry of the wrong kind refuses the whole list, so deployConfigs never deploys part of it.
  for (const Json& id : *it) {
    if (!id.is_string()) return base::Error("a configuration id is not a text");
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

base::Result<TextMacroParams> ParseTextMacroParams(const std::string& params) {
  auto j = ParseObject(params);
  if (j.error.failed()) return j.error;
  TextMacroParams p;
  // The braces run all the readers, left to right, before the loop looks at any result. With both
  // "text" and "delay" wrong, the error reported is the one for "text".
  for (base::Error e : {ReadText(j.value, "text", p.Text), ReadInteger(j.value, "delay", p.Delay),
                        ReadKeys(j.value, "preTextEvents", p.PreTextEvents),
                        ReadKeys(j.value, "postTextEvents", p.PostTextEvents)}) {
    if (e.failed()) return e;
  }
  return p;
}

base::Result<CooldownTimerParams> ParseCooldownTimerParams(const std::string& params) {
  auto j = ParseObject(params);
  if (j.error.failed()) return j.error;
  CooldownTimerParams p;
  for (base::Error e : {ReadColor(j.value, "readyColor", p.ReadyColor),
                        ReadColor(j.value, "cooldownColor", p.CooldownColor), ReadInteger(j.value, "ms", p.Ms)}) {
    if (e.failed()) return e;
  }
  auto it = j.value.find("codes");
  if (it != j.value.end() && !it->is_null()) {
    // The codes may come in two forms: the text "BAU=" and the list [4,5] give the same two codes.
    if (it->is_string()) {
      auto bytes = DecodeBase64(it->get<std::string>());
      if (bytes.error.failed()) return bytes.error;
      p.Codes = std::move(bytes.value);
    } else if (it->is_array()) {
      for (const Json& code : *it) {
        // An integer too large for a signed 64-bit value turns negative in the conversion, so the
        // test against 0 refuses it as well.
        if (!code.is_number_integer() || code.get<std::int64_t>() < 0 || code.get<std::int64_t>() > 255) {
          return base::Error("a key code is not a number from 0 to 255");
        }
        p.Codes.push_back(static_cast<std::uint8_t>(code.get<std::int64_t>()));
      }
    } else {
      return base::Error("\"codes\" is not a list");
    }
  }
  return p;
}

base::Result<RecordMacroParams> ParseRecordMacroParams(const std::string& params) {
  auto j = ParseObject(params);
  if (j.error.failed()) return j.error;
  RecordMacroParams p;
  for (base::Error e : {ReadInteger(j.value, "device_id", p.DeviceId), ReadInteger(j.value, "hid", p.Hid)}) {
    if (e.failed()) return e;
  }
  return p;
}

base::Result<GameEventParams> ParseGameEventParams(const std::string& params) {
  auto j = ParseObject(params);
  if (j.error.failed()) return j.error;
  GameEventParams p;
  for (base::Error e : {ReadText(j.value, "game", p.Game), ReadText(j.value, "event", p.Event),
                        ReadInteger(j.value, "value", p.Value)}) {
    if (e.failed()) return e;
  }
  return p;
}

// Cuts at every single blank and knows no quoting, so an argument cannot contain a blank. Two
// blanks in a row give an empty argument: "a  b" becomes "a", "" and "b". An empty text gives no
// arguments rather than one empty one.
std::vector<std::string> SplitLaunchArguments(const std::string& params) {
  std::vector<std::string> args;
  if (params.empty()) return args;
  std::size_t start = 0;
  for (;;) {
    std::size_t blank = params.find(' ', start);
    args.push_back(params.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
    if (blank == std::string::npos) return args;
    start = blank + 1;
  }
}

// Builds presses, a pause, then releases in reverse order, so the key pressed first is let go
// last. For two keys A and B the five slots are A down, B down, delay, B up, A up. An empty list
// still gives one event, the delay.
models::macro::Events keypressToMacro(const std::vector<PrePostKeycode>& keys) {
  const std::size_t n = keys.size();
  models::macro::Events events(2 * n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t function = keys[i].Type == "key" ? kKeyFunction : kButtonFunction;
    events[i] = {function, 1, keys[i].Code, 1, 0};
    // Mirrors slot i around the middle: with n = 2, key 0 is released in slot 4 and key 1 in slot
    // 3, leaving slot 2 for the delay.
    events[2 * n - i] = {function, 1, keys[i].Code, 0, 0};
  }
  events[n] = Delay(20);
  logger::Info("EVENTS: {}\n", EventsText(events));
  return events;
}

// The list has 256 entries whatever the number of codes: a shorter one is filled up with zeros,
// and codes beyond the 256th are left out.
std::string DirectWriteSettings(const std::vector<std::uint8_t>& codes, Color color) {
  std::string list;
  for (std::size_t i = 0; i < 256; ++i) {
    if (i) list += ',';
    list += std::to_string(i < codes.size() ? codes[i] : 0);
  }
  return fmt::format(R"({{"{}": {{"red":{},"green":{},"blue":{},"codes":[{}]}}}})", "keys_direct_write", color.R,
                     color.G, color.B, list);
}

// The flag is written as a number, not as true or false: code 30 switched on gives
// {"set_key_blink": {"code":30,"blinkEnable":1}}.
std::string KeyBlinkSettings(std::uint8_t code, bool on) {
  return fmt::format(R"({{"{}": {{"code":{},"blinkEnable":{}}}}})", "set_key_blink", code, on ? 1 : 0);
}

// tm_mon counts from 0, hence the + 1. With no window title, 7 May at 09:05:03 gives "Macro 05-07
// 09-05-03".
std::string RecordedMacroName(const std::string& windowTitle, const std::tm& local) {
  return fmt::format("{} {:02}-{:02} {:02}-{:02}-{:02}", windowTitle.empty() ? "Macro" : windowTitle,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// ---- The executor --------------------------------------------------------------

namespace {

std::mutex g_title_mu;
std::function<std::string()> g_window_title;

std::string CurrentWindowTitle() {
  std::function<std::string()> source;
  {
    std::lock_guard lock(g_title_mu);
    // The source is copied under the lock and called after its release, so a slow source does not
    // block SetWindowTitleSource, and one that calls it does not deadlock.
    source = g_window_title;
  }
  return source ? source() : std::string();
}

}  // namespace

// An empty function is allowed and takes the source away; CurrentWindowTitle then returns an empty
// text.
void SetWindowTitleSource(std::function<std::string()> source) {
  std::lock_guard lock(g_title_mu);
  g_window_title = std::move(source);
}

Collaborators Collaborators::Defaults() {
  Collaborators c;
  c.configurations = models::configuration::Model();
  c.macros = models::macro::Model();
  c.outgoing = frontend::outgoing::Model();
  // The handler is fetched at each use instead of being stored here as a reference.
  c.handler = []() -> ::device::IDeviceHandler& { return ::device::Handler(); };
  c.exec = utils::Exec;
  c.clipboard = utils::Clipboard;
  c.osMacros = &models::macro::OSMacros();
  c.writeSettings = [](std::uint32_t pid, const std::string& settings) {
    return ::device::support::WriteToDevice(pid, settings, true);
  };
  c.supportsDirectWrite = [](std::uint32_t pid) { return ::device::support::DeviceSupportsDirectWrite(pid); };
  c.supportsKeyBlink = [](std::uint32_t pid) { return ::device::support::DeviceSupportsKeyBlink(pid); };
  c.startRecording = models::macro::StartRecording;
  c.stopRecording = models::macro::StopRecording;
  // This is the function and not its present result, so a title source set after the executor was
  // built still counts.
  c.windowTitle = CurrentWindowTitle;
  c.dispatchGameEvent = [](const std::string& game, const std::string& event, ostrum::Data*) {
    logger::Debug("game_events.Dispatch ({} {}): not part of this build yet\r\n", game, event);
  };
  c.clock = &SystemClock();
  return c;
}

Executor::Executor(Collaborators collaborators, base::Channel<CommandBindingChannelType>& channel)
    : c_(std::move(collaborators)), channel_(channel) {
  guard_->executor = this;
}

// The tasks use this object, so they are joined first. Clearing the pointer under the guard's
// mutex waits for whoever holds it, and those who lock it later find null instead of a destroyed
// executor.
Executor::~Executor() {
  Shutdown();
  std::unique_lock lock(guard_->mu);
  guard_->executor = nullptr;
}

// A second call while the loop exists does nothing, and neither does a call after Shutdown,
// because a closed channel is not opened again.
void Executor::Start() {
  if (loop_.joinable() || channel_.closed()) return;
  loop_ = base::gc::StartThread([this] {
    utils::CallWithPanicProtection([this] { execLoop(); }, "binding execution loop", false);
  });
}

// Closing the channel ends the loop, which is joined before the tasks because its records can
// still start new ones. Setting the flag and notifying wakes waiting timers, which then end early.
// Do not call this from the loop or from a task: the thread would join itself. A repeated call
// finds nothing left to join.
void Executor::Shutdown() {
  channel_.Close();
  if (loop_.joinable()) loop_.join();
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    shutting_down_ = true;
    // The threads are moved out so that they are joined without the lock; each one needs tasks_mu_
    // to finish, and joining under it would deadlock.
    tasks.swap(tasks_);
    tasks_cv_.notify_all();
  }
  for (std::thread& t : tasks) t.join();
}

// Runs the body in a thread that Shutdown will join, or returns false once shut-down has begun;
// the caller must then undo whatever it prepared for the task. The body has to deal with its own
// exceptions, since one that leaves the thread ends the process.
bool Executor::startTask(std::function<void()> body) {
  std::lock_guard lock(tasks_mu_);
  if (shutting_down_) return false;
  // Counted before the thread exists, so WaitForTasks cannot see 0 between the start of a task and
  // its first step.
  ++running_tasks_;
  tasks_.push_back(std::thread([this, body = std::move(body)] {
    body();
    std::lock_guard done(tasks_mu_);
    --running_tasks_;
    tasks_cv_.notify_all();
  }));
  return true;
}

// Covers startTask threads only: the detached launch threads and records still in the channel are
// not counted.
void Executor::WaitForTasks() {
  std::unique_lock lock(tasks_mu_);
  tasks_cv_.wait(lock, [&] { return running_tasks_ == 0; });
}

void Executor::execLoop() {
  logger::Info("Beginning ZEL command binding execution loop");
  for (;;) {
    std::optional<CommandBindingChannelType> record = channel_.Receive();
    if (!record) return;
    Execute(*record);
  }
}

void Executor::Execute(const CommandBindingChannelType& record) {
  // The protection surrounds a single record as well as the whole loop, so trouble in one command
  // is dealt with before the next record is received.
  utils::CallWithPanicProtection([&] { runRecord(record); }, "binding execution", false);
}

// Apart from launches and the cooldown's wait, the steps run in the calling thread, so a slow one
// delays the records behind it. A record with id 0 is dropped without a lookup.
void Executor::runRecord(const CommandBindingChannelType& record) {
  if (record.Id == 0) return;
  logger::Info("id on command binding channel: {}", record.Id);
  auto command = db::FindZelCommandByLocalId(record.Id);
  if (command.error.failed()) {
    logger::Error("Error retrieving zel command binding for local id {}", record.Id);
    return;
  }
  const domains::ZelCommand& z = command.value;
  if (z.CommandType == "launch_application") {
    // The launch waits for the application to be asked to start; the loop
    // does not wait for it.
    std::thread([exec = c_.exec, path = z.Path, params = z.Params, app = z.LinkedApplicationId] {
      // The detached thread may outlive both this call and the executor, so it works on copies and
      // calls the free LaunchApp, which needs no this.
      utils::CallWithPanicProtection([&] { LaunchApp(*exec, path, params, app); }, "launch application", false);
    }).detach();
  } else if (z.CommandType == "deploy_configs") {
    deployConfigs(z.Params);
  } else if (z.CommandType == "cooldown_timer") {
    cooldownTimer(record.Device, z.Params, z.Id);
  } else if (z.CommandType == "text_macro") {
    textMacro(record.Device, z.Params);
  } else if (z.CommandType == "toggle_recording") {
    recordMacroToggle(z.Params);
  } else if (z.CommandType == "game_event") {
    dispatchGameEvent(z.Params);
  } else {
    logger::Error("Invalid ZEL Command type: {} for command with id: {}, params: {}, path: {}",
                  Quoted(z.CommandType), Quoted(z.Id), Quoted(z.Params), Quoted(z.Path));
  }
}

void Executor::launchApp(const std::string& path, const std::string& params, std::int64_t linkedApplicationId) {
  LaunchApp(*c_.exec, path, params, linkedApplicationId);
}

// Splits the parameters first and then puts the linked application's last process id in place of
// "$PID". With id 4321, "--attach=$PID" becomes "--attach=4321". Only the first "$PID" in each
// argument is replaced, and it stays as written when no application is linked or no process id is
// found.
void LaunchApp(utils::IExec& exec, const std::string& path, const std::string& params,
               std::int64_t linkedApplicationId) {
  std::vector<std::string> args = SplitLaunchArguments(params);
  for (std::string& arg : args) {
    const std::size_t at = arg.find("$PID");
    if (at == std::string::npos || linkedApplicationId == 0) continue;
    logger::Info("PID special handling in app launch");
    auto pid = db::GetLastPidForApplicationById(linkedApplicationId);
    if (pid.error.ok() && pid.value != 0) {
      logger::Info("PID special param replacement happened");
      arg.replace(at, 4, std::to_string(pid.value));
    }
  }
  logger::Info("Executing app launch with path: {}, and final args: {}", Quoted(path), QuotedList(args));
  (void)exec.LaunchApplication(path, args);
}

// The parameters and the current user are both settled before the first deployment, so a failure
// of either deploys nothing. The ids are then deployed in the order given.
void Executor::deployConfigs(const std::string& params) {
  logger::Info("Executing ZEL command binding to deploy configs: {}", Quoted(params));
  auto ids = ParseConfigIds(params);
  if (ids.error.failed()) {
    logger::Debug("Unmarshaling params failed in deployConfigs with error :{}", Quoted(ids.error.message()));
    return;
  }
  auto user = models::user::Current();
  if (user.error.failed()) {
    logger::Debug("Getting current user failed in deployConfigs with error :{}", Quoted(user.error.message()));
    return;
  }
  if (!c_.configurations) return;
  for (const std::string& id : ids.value) {
    logger::Info("deploying config ID {}", id);
    (void)c_.configurations->DeployConfiguration(id, user.value.Id, 1);
    // The event needs the device id, which only the stored configuration has; if it is not found,
    // the event for this id is left out and the loop goes on.
    auto stored = c_.configurations->FindNonDeleted(id);
    if (stored.error.ok() && c_.outgoing) (void)c_.outgoing->SwitchConfigEvent(stored.value.DeviceId, id);
  }
}

// Types a text by pasting it: the text goes on the clipboard, and the device then plays the keys
// before it, the paste shortcut and the keys after it, with the chosen delay on both sides of the
// paste. The clipboard must be filled before PlayMacro, or the shortcut would paste its earlier
// content.
void Executor::textMacro(const std::optional<::device::driver::DeviceInfo>& device, const std::string& params) {
  if (!device) {
    logger::Error("Text macro not triggered by device, aborting");
    return;
  }
  // The text is the user's own (it may be a password): only its length is
  // ever logged.
  auto p = ParseTextMacroParams(params);
  if (p.error.failed()) {
    logger::Error("Error unmarshaling text macro data from string: ({} bytes)", params.size());
    return;
  }
  logger::Info(
      "params: binding_execution.textMacroParams{{Text:({} bytes), Delay:0x{:x}, PreTextEvents:{}, "
      "PostTextEvents:{}}}\n",
      p.value.Text.size(), p.value.Delay, KeysText(p.value.PreTextEvents), KeysText(p.value.PostTextEvents));
  // Looked up before the clipboard is touched, so without a paste shortcut the user's clipboard
  // content is kept.
  std::optional<models::macro::Events> paste = c_.osMacros->GetEventsForMacro("paste");
  if (!paste) return;
  if (base::Error e = c_.clipboard->SetClipboardText(p.value.Text); e.failed()) {
    logger::Error("Error copying text to system clipboard: {}", e.message());
    return;
  }
  // With both key lists empty the sequence is still 20 ms, Delay, paste, Delay, 20 ms, since
  // keypressToMacro always adds its own pause.
  models::macro::Events events = keypressToMacro(p.value.PreTextEvents);
  events.push_back(Delay(p.value.Delay));
  events.insert(events.end(), paste->begin(), paste->end());
  events.push_back(Delay(p.value.Delay));
  models::macro::Events post = keypressToMacro(p.value.PostTextEvents);
  events.insert(events.end(), post.begin(), post.end());
  logger::Info("send macro data to driver: {}", EventsText(events));
  (void)c_.handler().PlayMacro(device->CombinedProductId(), events);
}

void Executor::dispatchGameEvent(const std::string& params) {
  logger::Info("dispatch game event, eventParams string: {}", params);
  auto p = ParseGameEventParams(params);
  if (p.error.failed()) {
    logger::Error("Error unmarshaling game event param data from string: {}", params);
    return;
  }
  logger::Info("dispatch game event for params: binding_execution.gameEventParams{{Game:{}, Event:{}, Value:{}}}\n",
               Quoted(p.value.Game), Quoted(p.value.Event), p.value.Value);
  // Declared before the Lisp value is made and kept to the end of the function, so the
  // registration with the collector covers both the creation of data and its use in the dispatch.
  base::gc::ThreadRegistration registered;
  // The number is wrapped in an object, so a Value of 7 is passed on as the converted form of
  // {"value":7}.
  ostrum::Data* data = ostrum::JsonStringToLispWithFrames(fmt::format(R"({{"value":{}}})", p.value.Value));
  c_.dispatchGameEvent(p.value.Game, p.value.Event, data);
}

// ---- The process-wide executor ------------------------------------------------

namespace {

std::mutex g_executor_mu;
// Never destroyed: tasks may still use it while the process exits.
Executor* g_executor = nullptr;  // guarded by g_executor_mu

}  // namespace

// Creates the executor once and starts no thread; later calls keep the existing one.
void InitializeModule() {
  std::lock_guard lock(g_executor_mu);
  if (!g_executor) g_executor = new Executor(Collaborators::Defaults(), CommandBindingReceivedChannel());
}

void Start() {
  // Called before the lock is taken, because it locks the same mutex, which one thread may not
  // lock twice.
  InitializeModule();
  std::lock_guard lock(g_executor_mu);
  g_executor->Start();
}

// The mutex is held until the loop and the tasks have been joined, so a Start in another thread
// waits for the end and then has no effect. Code run by the loop or a task must not call these
// module functions during that time, or both sides would wait forever.
void Shutdown() {
  logger::Info("Shutting down command binding executor");
  std::lock_guard lock(g_executor_mu);
  if (g_executor) {
    g_executor->Shutdown();
  } else {
    // With no executor yet, closing the channel is enough: one created later finds it closed and
    // starts no loop.
    CommandBindingReceivedChannel().Close();
  }
}

}  // namespace utils::commandbindings::binding_execution
