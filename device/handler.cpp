/*
 * Carries out the operations on a connected device, mostly by passing a piece of work, the product
 * id and an operation name to callDeviceSupport, which hands back what went wrong. The work
 * reaches the device through the settings I/O object, the macro functions or the runtime's support
 * calls. The handler, the settings I/O and the game events sit in replaceable slots under one
 * mutex and are created on first use. A full deploy sends macros and bindings on a second thread
 * while it writes the settings. A firmware update takes the device's lock itself and leaves its
 * release to a detached task.
 */
#include "device/handler.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <thread>

#include "base/gc.h"
#include "device/macros.h"
#include "device/mutex.h"
#include "device/support/device_io.h"
#include "device/support/runtime.h"
#include "logger/logger.h"
#include "utils/panic.h"

namespace device {
namespace {

// The device runtime's settings write path and reads.
class RuntimeSettingsIo final : public ISettingsIo {
 public:
  void WriteToDevice(std::uint32_t pid, const std::string& settingsJson, bool force) override {
    // The runtime returns its errors, while ISettingsIo reports by throwing; the throw also skips
    // whatever steps follow in the caller's work.
    if (base::Error e = support::WriteToDevice(pid, settingsJson, force); e.failed()) throw e;
  }
  std::string ReadFromDevice(std::uint32_t pid, const std::string& commandJson) override {
    base::Result<std::string> r = support::ReadFromDevice(pid, commandJson);
    if (r.error.failed()) throw r.error;
    return r.value;
  }
};

class NoGames final : public IGameEvents {
 public:
  // With no game running, a deploy is forced only when its caller asks for it.
  bool IsAnyGameInitialized() override { return false; }
  void ReinitializeActiveGames() override {}
};

std::mutex g_slots_mutex;
std::shared_ptr<IDeviceHandler> g_handler;
std::shared_ptr<ISettingsIo> g_io;
std::shared_ptr<IGameEvents> g_games;

// Returns a shared owner, so an operation keeps its object alive even if SetSettingsIo replaces
// the slot meanwhile. A null slot gets the default here.
std::shared_ptr<ISettingsIo> Io() {
  std::lock_guard<std::mutex> lock(g_slots_mutex);
  if (!g_io) g_io = std::make_shared<RuntimeSettingsIo>();
  return g_io;
}
std::shared_ptr<IGameEvents> Games() {
  std::lock_guard<std::mutex> lock(g_slots_mutex);
  if (!g_games) g_games = std::make_shared<NoGames>();
  return g_games;
}

std::mutex g_type_ids_mutex;
// The table is never destroyed, so a thread still running at process exit cannot find it gone.
// Callers hold g_type_ids_mutex while they use the reference.
std::map<std::int64_t, std::uint8_t>& TypeIds() {
  static auto* table = new std::map<std::int64_t, std::uint8_t>();
  return *table;
}
void CacheTypeId(std::int64_t pid, std::uint8_t id) {
  std::lock_guard<std::mutex> lock(g_type_ids_mutex);
  TypeIds()[pid] = id;
}

// Keeps the low 32 bits, the width the runtime calls take.
std::uint32_t U32(std::int64_t pid) { return static_cast<std::uint32_t>(pid); }

// Joins the record task when the deploy's work ends, also when the settings
// write raised: the task uses the caller's arguments.
class Joined {
 public:
  explicit Joined(std::thread t) : t_(std::move(t)) {}
  ~Joined() {
    // Destroying a std::thread that is still joinable ends the process. After an explicit Join
    // this test is false and the destructor does nothing.
    if (t_.joinable()) t_.join();
  }
  void Join() {
    if (t_.joinable()) t_.join();
  }

 private:
  std::thread t_;
};

}  // namespace

IDeviceHandler& Handler() {
  std::lock_guard<std::mutex> lock(g_slots_mutex);
  if (!g_handler) g_handler = std::make_shared<DeviceHandler>();
  // The reference does not keep the handler alive: it holds only as long as the slot or someone
  // else owns the object.
  return *g_handler;
}
void SetHandler(std::shared_ptr<IDeviceHandler> handler) {
  std::lock_guard<std::mutex> lock(g_slots_mutex);
  g_handler = std::move(handler);
}
void SetSettingsIo(std::shared_ptr<ISettingsIo> io) {
  std::lock_guard<std::mutex> lock(g_slots_mutex);
  g_io = std::move(io);
}
void SetGameEvents(std::shared_ptr<IGameEvents> games) {
  std::lock_guard<std::mutex> lock(g_slots_mutex);
  g_games = std::move(games);
}

void InitializeModule() { RegisterDeployLockPrimitives(); }

// Writes each byte as a decimal number. The path "ab" gives 97,98 followed by 510 zeros; a path of
// 600 bytes gives 601 elements.
std::string FirmwareUpdateSettings(const std::string& firmwarePath) {
  std::string text = "{\"fw_update\": {\"filename\": [";
  text.reserve(text.size() + 4 * kFirmwareNameSize + 4);
  std::size_t n = 0;
  // Reading the bytes as unsigned keeps those above 127 in the range 128 to 255 instead of turning
  // them negative.
  for (unsigned char c : firmwarePath) {
    if (n++ != 0) text += ',';
    text += std::to_string(c);
  }
  // Zeros up to the name's size; a longer path still ends in one.
  std::size_t zeros = firmwarePath.size() < kFirmwareNameSize ? kFirmwareNameSize - firmwarePath.size() : 1;
  // For an empty path n is still 0 here, so the first zero goes in without a comma.
  for (std::size_t i = 0; i < zeros; ++i) text += n++ != 0 ? ",0" : "0";
  return text + "]}}";
}

base::Error DeviceHandler::DeployApplication(std::int64_t pid, const std::string& settingsJson) {
  auto io = Io();
  return callDeviceSupport(pid, [&] { io->WriteToDevice(U32(pid), settingsJson, false); }, "DeployApplication");
}

base::Error DeviceHandler::DeployMacros(std::int64_t pid, const std::vector<domains::MacroBindingWithEvents>& macros) {
  return callDeviceSupport(pid, [&] { deployMacros(U32(pid), macros, kAddMacroChunk); }, "DeployMacros");
}

base::Error DeviceHandler::DeployToDevice(std::int64_t pid, const std::string& settingsJson,
                                          const std::vector<domains::MacroBindingWithEvents>& macros,
                                          const std::vector<domains::ZelCommandBinding>& zelCommands,
                                          bool doPostDeploy, bool force) {
  auto io = Io();
  auto games = Games();
  return callDeviceSupport(
      pid,
      [&] {
        // While a game integration runs, settings are written whole.
        bool effectiveForce = force || games->IsAnyGameInitialized();
        // The panic protection sits inside the thread function because an exception leaving a
        // thread would end the process.
        Joined records(base::gc::StartThread([&] {
          ::utils::CallWithPanicProtection(
              [&] {
                // Clearing comes first, since it would otherwise wipe the bindings and macros sent
                // by the next two calls.
                clearMacrosAndZelCommandBindings(U32(pid));
                deployZelCommands(U32(pid), zelCommands);
                deployMacros(U32(pid), macros, kAddMacroChunk);
              },
              "DeployToDevice parallel func", false);
        }));
        // Runs on the calling thread beside the record task. If it throws, the steps below are
        // skipped and the destructor of records waits for the task.
        io->WriteToDevice(U32(pid), settingsJson, effectiveForce);
        // The post-deploy step must not start before the bindings and macros have been sent.
        records.Join();
        if (doPostDeploy) {
          support::PostDeploy(U32(pid));
          games->ReinitializeActiveGames();
        }
      },
      "DeployToDevice");
}

base::Result<std::string> DeviceHandler::EvalDeviceFunction(std::int64_t pid, const std::string& name) {
  base::Result<std::string> result;
  base::Error caught = callDeviceSupport(
      pid, [&] { result = support::EvalDeviceFunctionToJson(U32(pid), name); }, "ExecuteDeviceFunction");
  // An error that the evaluation itself reported is kept; the caught one fills in only when there
  // is none.
  if (caught.failed() && result.error.ok()) result.error = caught;
  return result;
}

base::Result<std::string> DeviceHandler::ExecuteCommand(std::int64_t pid, const std::string& commandJson) {
  logger::Debug("PID: {}, command: {}\n", pid, commandJson);
  auto io = Io();
  std::string reply;
  base::Error caught =
      callDeviceSupport(pid, [&] { reply = io->ReadFromDevice(U32(pid), commandJson); }, "ExecuteCommand");
  return {reply, caught};
}

base::Result<std::string> DeviceHandler::ExecuteWriteCommand(std::int64_t pid, const std::string& commandJson) {
  logger::Debug("Write.  PID: {}, command: {}\n", pid, commandJson);
  auto io = Io();
  std::string reply;
  base::Error caught = callDeviceSupport(
      pid,
      [&] {
        io->WriteToDevice(U32(pid), commandJson, true);
        // Set only after the write has returned, so a failed or skipped write leaves the reply
        // empty.
        reply = "{}";
      },
      "ExecuteWriteCommand");
  return {reply, caught};
}

base::Result<std::uint8_t> DeviceHandler::GetCachedTypeId(std::int64_t pid) {
  std::lock_guard<std::mutex> lock(g_type_ids_mutex);
  auto it = TypeIds().find(pid);
  // An unknown product id gives 0 without an error. The deploy lock is not taken, so this answers
  // even during a flash.
  return it == TypeIds().end() ? std::uint8_t{0} : it->second;
}

base::Error DeviceHandler::PlayMacro(std::int64_t pid, const std::vector<driver::DeviceEvent>& events) {
  // Played once as it stands: an all-zero trigger and playback options.
  domains::MacroBindingWithEvents binding;
  binding.TriggerData = R"({"type":0,"num_repeat":0,"repeat_delay":0})";
  binding.PlaybackOptionsData = binding.TriggerData;
  binding.Events = MarshalMacroEvents(events);
  std::vector<domains::MacroBindingWithEvents> list{std::move(binding)};
  // The same path as DeployMacros; the play chunk is what makes the device play the list instead
  // of adding it.
  return callDeviceSupport(pid, [&] { deployMacros(U32(pid), list, kPlayMacroChunk); }, "PlayMacro");
}

base::Result<FirmwareVersion> DeviceHandler::ReadDeviceFirmwareVersion(std::int64_t pid) {
  FirmwareVersion version;
  base::Error caught = callDeviceSupport(
      pid,
      [&] {
        auto [text, compatible] = support::ReadDeviceFirmwareVersion(U32(pid));
        version = {std::move(text), compatible};
      },
      "ReadFirmwareVersion");
  return {version, caught};
}

base::Error DeviceHandler::SetDeviceType(std::int64_t pid, std::uint8_t typeId) {
  auto io = Io();
  return callDeviceSupport(
      pid,
      [&] {
        // Doubled braces are fmt's escape for single ones: type 4 gives {"device_type": {"id":
        // 4}}.
        io->WriteToDevice(U32(pid), fmt::format("{{\"device_type\": {{\"id\": {}}}}}", typeId), true);
        // Cached after the write, so a write that throws leaves the earlier id in place.
        CacheTypeId(pid, typeId);
      },
      "SetDeviceType");
}

base::Error DeviceHandler::UpdateFirmware(std::int64_t pid, const std::string& firmwarePath) {
  if (firmwarePath.empty()) return base::Error::Format("No firmware file path provided for PID: {}", pid);
  // The device takes the name with its terminating zero in 512 bytes.
  if (firmwarePath.size() >= kFirmwareNameSize) {
    return base::Error::Format("Firmware file path too long for PID: {}", pid);
  }
  // The lock is held from the type id lookup to the flash's end, so
  // whatever the caller does next on the device waits for the flash.
  Mutex& lock = deviceMutexFor(pid);
  // Locked on this thread but unlocked on the flash task, so Mutex must not tie the unlock to the
  // locking thread. The argument checks above return before this point and need no unlock.
  lock.Lock();
  try {
    (void)runDeviceWork(
        pid,
        [&] {
          // A failed lookup is ignored and the flash goes ahead with whatever id was cached
          // before.
          base::Result<std::uint8_t> id = support::GetCachedTypeId(U32(pid));
          if (id.error.ok()) CacheTypeId(pid, id.value);
        },
        "Getting cached type ID before flashing firmware");
    auto io = Io();
    std::string settings = FirmwareUpdateSettings(firmwarePath);
    // The task outlives this call, so it owns copies of the product id, the I/O object and the
    // settings; only the lock is held by reference.
    base::gc::StartThread([pid, &lock, io, settings = std::move(settings)] {
      (void)runDeviceWork(pid, [&] { io->WriteToDevice(U32(pid), settings, true); }, "Flashing Firmware");
      lock.Unlock();
    }).detach();
  } catch (...) {
    // Reached when the task could not be started, so nobody else would release the lock.
    lock.Unlock();
    return base::Error::Format("Could not start the firmware update for PID: {}", pid);
  }
  // Success means only that the flash was started; its own outcome is not returned here.
  return {};
}

}  // namespace device
