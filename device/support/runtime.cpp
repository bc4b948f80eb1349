/*
 * Loads device declarations and support code written in Lisp, ties connected hardware to those
 * declarations, and passes events between the driver library, the Lisp functions and the
 * connector. Open sets this up in a fixed order: declarations, connector, listeners, support code,
 * then the connection reports held back meanwhile. The shared registry is the Lisp list
 * __DEVICES__, which GetDeviceWithPID searches; a connection fills in the declaration found there
 * and a disconnection clears its connection state. Device behaviour is looked up by name in the
 * declaration's environment and run through EvalDeviceFunction. Load failures end in Abort, while
 * the connect and disconnect callbacks do their work under panic protection.
 */
#include "device/support/runtime.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "device/support/apps.h"
#include "device/support/device_api.h"
#include "device/support/events_recorder.h"
#include "device/support/forms.h"
#include "device/support/form_helpers.h"
#include "logger/logger.h"
#include "ostrum/environment.h"
#include "ostrum/error_report.h"
#include "ostrum/eval.h"
#include "ostrum/flags.h"
#include "ostrum/function.h"
#include "ostrum/json.h"
#include "ostrum/lists.h"
#include "ostrum/printer.h"
#include "ostrum/reader.h"
#include "ostrum/symbols.h"
#include "utils/commandbindings/commandbindings.h"
#include "utils/panic.h"

namespace device::support {
namespace fs = std::filesystem;
namespace {

// The marker the load log lines print for a successful evaluation.
constexpr std::string_view kNoError = "<nil>";

// The copy gives fnmatch the terminated string it needs, which a string_view does not promise.
// With flags 0 the match is case-sensitive and a leading dot is nothing special, so ".device"
// matches "*.device" but "a.DEVICE" does not.
bool Matches(const char* pattern, std::string_view name) {
  std::string text(name);
  return ::fnmatch(pattern, text.c_str(), 0) == 0;
}

std::string BaseName(const std::string& path) { return fs::path(path).filename().string(); }

// ---- Walks ------------------------------------------------------------------

// One entry of a walk: its path, whether it is a folder (symbolic links are
// not followed), and the walk's error at it.
using WalkStep = std::function<base::Error(const std::string& path, bool is_folder, const base::Error& error)>;

// Depth-first, the folder before its entries, entries in byte-wise order of
// their names; the first error a step returns ends the walk.
base::Error Walk(const std::string& path, const WalkStep& step) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // The step decides what a failed lstat means: if it returns no error, the walk goes on with
    // the next sibling.
    return step(path, false,
                base::Error::Format("lstat {}: {}", path, std::generic_category().message(errno)));
  }
  bool is_folder = S_ISDIR(info.st_mode);
  // A step cannot skip a folder: returning no error for it still leads into its entries.
  if (base::Error e = step(path, is_folder, base::Error()); e.failed()) return e;
  if (!is_folder) return base::Error();
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overloads report failure through ec instead of throwing. A failure midway ends
  // the loop, and then none of this folder's entries are visited, not even the names already
  // collected.
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // The step is called a second time for this folder, now with the error.
  if (ec) return step(path, true, base::Error::Format("open {}: {}", path, ec.message()));
  // Directory iteration has no defined order. Sorting makes the load order the same on each run,
  // with "B.device" ahead of "a.device".
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (base::Error e = Walk((fs::path(path) / name).string(), step); e.failed()) return e;
  }
  return base::Error();
}

base::Result<std::string> Decrypt(const std::string& path) {
  // Without a decryptor an encrypted file is an error, not a skipped file, so one such file in the
  // folder makes loadDeviceDeclarations abort.
  DeviceFileDecryptor decryptor = GetDeviceFileDecryptor();
  if (!decryptor) return {{}, base::Error("no decryption is available in this build")};
  return decryptor(path);
}

// A step for Walk: files that are not plain declarations return no error so that the walk
// continues, while a failed evaluation returns one and ends it.
base::Error loadDeviceDeclaration(const std::string& path, bool is_folder, const base::Error& error) {
  if (error.failed()) return error;
  std::string name = BaseName(path);
  // A folder that happens to be named like a declaration is not loaded itself, but Walk still
  // visits its entries.
  if (is_folder || !IsValidSpecificationFile(name)) return base::Error();
  base::Result<ostrum::Data*> result = ostrum::ProcessFile(path);
  logger::Info("Loaded device file: {} {}\r\n", path, result.error.ok() ? kNoError : result.error.message());
  if (result.error.failed()) {
    logger::Error("Could not load device file: '{}': {}\r\n", name, result.error.message());
    return base::Error::Format("Error declaring device: '{}': {}", name, result.error.message());
  }
  return base::Error();
}

// The counterpart of loadDeviceDeclaration for encrypted files. The text is decrypted in memory
// and evaluated from there, so the plain form is not written to disk here.
base::Error loadEncryptedDeviceDeclaration(const std::string& path, bool is_folder, const base::Error& error) {
  if (error.failed()) return error;
  std::string name = BaseName(path);
  if (is_folder || !IsValidEncryptedSpecificationFile(name)) return base::Error();
  base::Result<std::string> text = Decrypt(path);
  if (text.error.failed()) {
    logger::Error("Could not decrypt device file: '{}': {}\r\n", name, text.error.message());
    return base::Error::Format("Error declaring device (from encrypted file): '{}': {}", name,
                               text.error.message());
  }
  base::Result<ostrum::Data*> result = ostrum::ParseAndEvalAll(text.value);
  // The plain text is a secret of the installation: not kept longer than needed.
  std::fill(text.value.begin(), text.value.end(), '\0');
  logger::Info("Loaded encrypted device file: {} {}\r\n", path,
               result.error.ok() ? kNoError : result.error.message());
  if (result.error.failed()) {
    logger::Error("Could not load encrypted device file: '{}': {}\r\n", name, result.error.message());
    return base::Error::Format("Error declaring device (from encrypted file): '{}': {}", name,
                               result.error.message());
  }
  return base::Error();
}

// Unlike the declaration steps this one ignores is_folder, so its name check applies to folders
// too.
base::Error loadLispFile(const std::string& path, bool /*is_folder*/, const base::Error& error) {
  if (error.failed()) return error;
  std::string name = BaseName(path);
  // The name alone decides: a folder named like a support file fails to load.
  if (!Matches("*.lsp", name)) return base::Error();
  base::Result<ostrum::Data*> result = ostrum::ProcessFile(path);
  logger::Info("Loadsupport file: {} {}\r\n", path, result.error.ok() ? kNoError : result.error.message());
  if (result.error.failed()) {
    logger::Error("Could not load lisp support file: '{}': {}\r\n", name, result.error.message());
    return base::Error::Format("Error loading support file: '{}': {}", name, result.error.message());
  }
  return base::Error();
}

// ---- Registry ---------------------------------------------------------------

// Calls f(key, value) for each pair of __DEVICES__ in list order.
template <typename F>
void ForEachRegistryPair(F&& f) {
  // The list is fetched from the global binding on each call, so declarations added since the last
  // call are seen.
  ostrum::Data* devices = ostrum::Global->ValueOf(ostrum::Intern("__DEVICES__"));
  for (ostrum::Data* cell = devices; ostrum::IsConsType(cell) && ostrum::NotNilP(cell); cell = ostrum::Cdr(cell)) {
    ostrum::Data* pair = ostrum::Car(cell);
    // Entries that are not pairs are passed over, so one of them does not hide the declarations
    // behind it.
    if (!ostrum::IsConsType(pair)) continue;
    f(ostrum::Car(pair), ostrum::Cdr(pair));
  }
}

// Null until Open stores the connector. Until then RaiseDeviceEvent drops events and reports
// success.
std::atomic<IDeviceConnector*> g_device_event_handler{nullptr};

// Connection reports the library makes while Open has not loaded the
// support files yet; guarded by the bridge's connection lock.
struct HeldReport {
  // True for a connection, false for a disconnection; both kinds share one queue so that their
  // order survives.
  bool connected;
  driver::DeviceInfo record;
};
bool g_holding_reports = false;
std::vector<HeldReport> g_held_reports;

void PrintRecord(const driver::DeviceInfo& r) {
  std::printf("Name:          %s\n", r.ProductName.c_str());
  std::printf("Vendor ID:     0x%x\n", r.VendorId);
  std::printf("Product ID:    0x%x\n", r.ProductId);
  std::printf("Handle:        0x%x\n", r.DeviceHandle);
  std::printf("Usage:         0x%x\n", r.Usage);
  std::printf("UsagePage:     0x%x\n", r.UsagePage);
  std::printf("VersionNumber: 0x%x\n", r.VersionNumber);
}

// Evaluates the forms in order and drops their values. The first failure ends the run, but the
// effects of the forms before it remain. An empty list succeeds.
base::Error EvalForms(ostrum::Data* forms, ostrum::SymbolTableFrame* env) {
  for (ostrum::Data* cell = forms; ostrum::IsConsType(cell) && ostrum::NotNilP(cell); cell = ostrum::Cdr(cell)) {
    base::Result<ostrum::Data*> r = ostrum::Eval(ostrum::Car(cell), env);
    if (r.error.failed()) return r.error;
  }
  return base::Error();
}

// An integer value: integers unchanged, floats truncated toward zero, any
// other value 0.
std::int64_t IntegerValue(const ostrum::Data* value) {
  if (ostrum::TagOf(value) == ostrum::IntegerType) return ostrum::IntegerOf(value);
  if (ostrum::TagOf(value) == ostrum::FloatType) {
    float f = ostrum::FloatOf(value);
    // Converting NaN or an infinity to an integer is undefined in C++, so these count as 0.
    if (!std::isfinite(f)) return 0;
    return static_cast<std::int64_t>(std::trunc(static_cast<double>(f)));
  }
  return 0;
}

// The id that stands for a declaration in messages and in ConnectedDeviceIds; 0 if it lists none.
std::uint32_t FirstPid(const DeviceDeclaration* d) { return d->PIDs.empty() ? 0 : d->PIDs.front(); }

}  // namespace

bool IsValidSpecificationFile(std::string_view name) { return Matches("*.device", name); }
// The two patterns do not overlap: "a.edevice" ends in ".edevice", not ".device", so a file is
// taken by one of the two loaders at most.
bool IsValidEncryptedSpecificationFile(std::string_view name) { return Matches("*.edevice", name); }
// Matches names such as "common_base.device" and "common_base.edevice". The underscore and the dot
// are both required, so "base.device" is not a parent.
bool IsParentSpecificationFile(std::string_view name) { return Matches("*_base.*", name); }

// Walks the whole tree four times, so parent files at any depth are evaluated before the first
// file that is not a parent. Within each group the encrypted files come first. A file that builds
// on another must therefore build on a parent file or on one that loads earlier in this order.
void loadDeviceDeclarations(const std::string& folder) {
  auto parent = [](bool want_parent, auto load) {
    return [want_parent, load](const std::string& path, bool is_folder, const base::Error& error) {
      // Errors bypass the filter, so an unreadable folder reaches the loader and ends the walk
      // whatever its name. A folder that is filtered out loses only the load call; Walk still
      // enters it.
      if (error.ok() && IsParentSpecificationFile(BaseName(path)) != want_parent) return base::Error();
      return load(path, is_folder, error);
    };
  };
  const WalkStep walks[] = {
      parent(true, loadEncryptedDeviceDeclaration),
      parent(true, loadDeviceDeclaration),
      parent(false, loadEncryptedDeviceDeclaration),
      parent(false, loadDeviceDeclaration),
  };
  for (const WalkStep& step : walks) {
    // The first file that fails aborts the loading; later files and walks are not tried.
    if (base::Error e = Walk(folder, step); e.failed()) Abort(e);
  }
}

// One pass in Walk's order. A support file that uses another's definitions while it loads must
// sort after that file.
void loadLispSupportCode(const std::string& folder) {
  if (base::Error e = Walk(folder, loadLispFile); e.failed()) Abort(e);
}

// ---- Registry and binding ---------------------------------------------------

DeviceDeclaration* GetDeviceWithPID(std::uint32_t pid) {
  ostrum::Data* devices = ostrum::Global->ValueOf(ostrum::Intern("__DEVICES__"));
  base::Result<ostrum::Data*> pair = ostrum::Assoc(ostrum::MakeIntegerCell(pid), devices);
  // A failed lookup, a nil result and a result that is not a pair all mean that no declaration has
  // this id, so callers have just null to check for.
  if (pair.error.failed() || !ostrum::IsConsType(pair.value) || ostrum::NilP(pair.value)) return nullptr;
  return UnwrapDeclaration(ostrum::Cdr(pair.value));
}

base::Error Init(DeviceDeclaration* declaration) { return EvalForms(declaration->InitCode, declaration->Env); }
base::Error Shutdown(DeviceDeclaration* declaration) {
  return EvalForms(declaration->ShutdownCode, declaration->Env);
}

// Binds a reported interface to its declaration. The result is false if the id is unknown or the
// interface is not the declared one; otherwise it is true with the id of the main device, which is
// the interface's own id unless the declaration names another.
std::pair<bool, std::uint32_t> updateDeviceHandler(const driver::DeviceInfo& record) {
  std::uint32_t combined = record.CombinedProductId();
  DeviceDeclaration* d = GetDeviceWithPID(combined);
  if (d == nullptr) {
    logger::Debug("No device found for id 0x{:x}\n", combined);
    return {false, 0};
  }
  // A HID device can report several interfaces under one id. The one whose usage page and usage
  // match the declaration is bound, and the others change nothing.
  if (record.UsagePage != d->UsagePage || record.Usage != d->Usage) return {false, 0};
  // Handle, name and version are set before Init runs, so the init forms find them filled in.
  // Connected follows after Init, so a device whose init fails is not marked as connected here.
  d->Handle.store(record.DeviceHandle);
  d->Name = ostrum::Text::Make(record.ProductName);
  d->VersionNumber.store(record.VersionNumber);
  if (base::Error e = Init(d); e.failed()) Abort(e);
  d->Connected.store(true);
  std::uint32_t main_id = combined;
  if (ostrum::Data* fn = GetLocalOrInheritedFunctionNamed(d, "get-main-product-id"); fn != nullptr) {
    base::Result<ostrum::Data*> r = EvalDeviceFunction(d, "get-main-product-id");
    if (r.error.ok() && ostrum::NotNilP(r.value)) {
      // A result that is not a number becomes id 0 through IntegerValue. The id is also stored,
      // because DisconnectDevice hands it back when the device goes away.
      main_id = static_cast<std::uint32_t>(IntegerValue(r.value));
      d->MainDeviceProductId.store(main_id);
    }
  }
  if (Tracing()) {
    std::printf("------------------------\n");
    PrintRecord(record);
  }
  return {true, main_id};
}

// Binds what the driver lists now. Unlike OnDeviceConnected it does not tell the connector, and it
// runs the init forms of matching devices again even if they are already connected.
void GetDevices() {
  auto [devices, status] = driver::DeviceDriver().GetDevices();
  (void)status;
  for (const driver::DeviceInfo& record : devices) {
    if (Tracing()) PrintRecord(record);
    updateDeviceHandler(record);
  }
}

std::uint32_t DisconnectDevice(std::uint32_t pid) {
  std::uint32_t main_id = 0;
  if (DeviceDeclaration* d = GetDeviceWithPID(pid)) {
    d->CachedSettings.store(nullptr);
    // The exchange reads and clears the id in one step, so a second disconnection returns 0.
    // Handle keeps its old value, so Connected must be tested along with it, as ConnectedDeviceIds
    // does.
    main_id = d->MainDeviceProductId.exchange(0);
    d->Connected.store(false);
  }
  // Runs even if no declaration has the id. Ids without an app are skipped and results are
  // dropped, so an error returned for one app does not keep the rest from being handled.
  for (std::uint32_t app_id : GetAppsWithDevicePID(pid)) {
    if (AppDeclaration* app = GetAppWithID(app_id)) (void)app->RunApplication(false);
  }
  return main_id;
}

// The id must belong to a declaration, since an unknown one aborts; the device need not be
// connected.
bool DeviceSupportsDirectWrite(std::uint32_t pid) {
  DeviceDeclaration* d = GetDeviceWithPID(pid);
  if (d == nullptr) Abort(base::Error::Format("Can't find device with PID '0x{:x}'.", pid));
  return d->SupportsDirectWrite.load();
}
bool DeviceSupportsKeyBlink(std::uint32_t pid) {
  DeviceDeclaration* d = GetDeviceWithPID(pid);
  if (d == nullptr) Abort(base::Error::Format("Can't find device with PID '0x{:x}'.", pid));
  return d->SupportsKeyBlink.load();
}

// Returns the first id of each connected declaration, which can differ from the id under which the
// hardware was found if the declaration lists several.
std::vector<std::int64_t> ConnectedDeviceIds() {
  std::vector<std::int64_t> ids;
  ForEachRegistryPair([&](ostrum::Data*, ostrum::Data* value) {
    DeviceDeclaration* d = UnwrapDeclaration(value);
    if (d != nullptr && d->Connected.load() && d->Handle.load() != 0) ids.push_back(FirstPid(d));
  });
  return ids;
}

base::Error RaiseDeviceEvent(std::uint32_t pid, std::uint32_t event_type, const std::string& json) {
  if (IDeviceConnector* c = g_device_event_handler.load()) return c->DeviceEvent(pid, event_type, json);
  return base::Error();
}


namespace {
// An installation without one of the folders (a development tree, the
// tests of other parts of the service) declares nothing from it; a folder
// that exists but cannot be walked still stops the opening.
bool FolderIsAbsent(const std::string& folder) {
  std::error_code ec;
  // A dangling symbolic link counts as present, because the link itself is examined and not its
  // target. So does a folder whose status cannot be read for another reason, such as missing
  // permission.
  if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found) return false;
  logger::Warn("No folder {}: nothing is loaded from it\r\n", folder);
  return true;
}
}  // namespace

// Declarations come first because the library reports devices already plugged in while the
// listener is installed, and a report without a declaration is dropped.
void Open(IDeviceConnector* connector, const RuntimeFolders& folders) {
  if (!FolderIsAbsent(folders.device_specifications)) loadDeviceDeclarations(folders.device_specifications);
  g_device_event_handler.store(connector);
  // Static because the driver keeps a pointer to it, which must stay valid after Open returns.
  static SequenceListener sequence_listener;
  driver::InitializeSequencer(&sequence_listener);
  // The library reports the interfaces already present while the listener
  // is installed; they wait for the support code their `init` may use.
  driver::WithConnectionLock([] { g_holding_reports = true; });
  // The initializer runs on the first call only. A second Open reuses the object, which is why
  // Connector is assigned again below.
  static DeviceListener* listener = new DeviceListener(connector);
  listener->Connector = connector;
  driver::InitializeDeviceDriver(listener);
  if (!FolderIsAbsent(folders.support_lisp)) loadLispSupportCode(folders.support_lisp);
  // Taking the queue, clearing the flag and replaying all happen under one hold of the lock, so a
  // new report cannot overtake the held ones.
  driver::WithConnectionLock([] {
    std::vector<HeldReport> held;
    held.swap(g_held_reports);
    // Must come before the replay: with the flag still set, the listener would put each report
    // back into the queue instead of handling it.
    g_holding_reports = false;
    for (const HeldReport& report : held) {
      if (report.connected) {
        listener->OnDeviceConnected(report.record);
      } else {
        listener->OnDeviceDisconnected(report.record);
      }
    }
  });
}

// Restores the driver defaults first, then runs the shutdown forms of connected devices, and stops
// the applications last.
void ShutdownDevices() {
  if (driver::DriverStarted()) driver::DeviceDriver().RestoreDriverDefaults();
  ForEachRegistryPair([](ostrum::Data*, ostrum::Data* value) {
    DeviceDeclaration* d = UnwrapDeclaration(value);
    if (d == nullptr || !d->Connected.load()) return;
    // The protection wraps one device at a time, so a failing shutdown form does not keep the
    // remaining devices from theirs.
    utils::CallWithPanicProtection(
        [d] {
          if (base::Error e = Shutdown(d); e.failed()) Abort(e);
        },
        fmt::format("{}: Shutdown() ", d->name()), false);
  });
  StopAllApplications();
}

// ---- Listener ---------------------------------------------------------------

void DeviceListener::OnDeviceConnected(const driver::DeviceInfo& device) {
  // The flag is read without taking the lock here; the caller must already hold the connection
  // lock.
  if (g_holding_reports) {
    g_held_reports.push_back({true, device});
    return;
  }
  // Vendor in the upper 16 bits, product in the lower: 0x1234 and 0xABCD give 0x1234ABCD. The mask
  // keeps a wider product value out of the vendor bits.
  std::uint32_t connected = (device.VendorId << 16) | (device.ProductId & 0xFFFF);
  utils::CallWithPanicProtection(
      [&] {
        auto [usable, main_id] = updateDeviceHandler(device);
        // Unknown devices and interfaces that are not the declared one end here, so the connector
        // does not hear of them.
        if (!usable) return;
        if (base::Error e = Connector->Connect(main_id, connected); e.failed()) Abort(e);
      },
      fmt::format("DeviceConnection: PID: {} ", connected), false);
}

void DeviceListener::OnDeviceDisconnected(const driver::DeviceInfo& device) {
  if (g_holding_reports) {
    g_held_reports.push_back({false, device});
    return;
  }
  std::uint32_t connected = (device.VendorId << 16) | (device.ProductId & 0xFFFF);
  utils::CallWithPanicProtection(
      [&] {
        // The sequencer is stopped by handle before the declaration is marked as disconnected. The
        // connector is told afterwards even if no declaration has the id, with main id 0.
        driver::Sequencer().StopDevice(device.DeviceHandle);
        std::uint32_t main_id = DisconnectDevice(connected);
        (void)Connector->Disconnect(main_id, connected);
      },
      fmt::format("Device Disconnection: PID: {} ", device.CombinedProductId()), false);
}

void DeviceListener::OnFirmwareUpdateEvent(const driver::DeviceInfo& device, std::uint32_t status,
                                           std::uint32_t data) {
  (void)Connector->FirmwareUpdateProgress(device.CombinedProductId(), status, data);
}

void DeviceListener::OnHIDEvent(const driver::DeviceEvent& event) { FeedRecorder(event); }

// The result is dropped because a declaration need not define a handler for these events, and a
// missing one comes back as an error.
void DeviceListener::OnCommandInterfaceEvents(const driver::DeviceInfo& device, std::span<const std::uint8_t> bytes) {
  (void)SendCommandInterfaceEvents(device, bytes);
}

void DeviceListener::OnZELCommandBinding(const driver::DeviceInfo& device, std::int32_t command_id) {
  (void)utils::commandbindings::HandOverCommandBinding({command_id, device});
}

// ---- Device functions -------------------------------------------------------

ostrum::Data* GetLocalOrInheritedFunctionNamed(DeviceDeclaration* declaration, std::string_view name) {
  if (declaration == nullptr || declaration->Env == nullptr) return nullptr;
  ostrum::Binding* binding = declaration->Env->FindBindingFor(ostrum::Intern(name));
  if (binding == nullptr) return nullptr;
  ostrum::Data* value = binding->Val.load();
  return ostrum::NilP(value) ? nullptr : value;
}

base::Result<ostrum::Data*> EvalDeviceFunction(DeviceDeclaration* d, std::string_view name, ostrum::Data* args,
                                               bool restricted) {
  if (d == nullptr) return {nullptr, base::Error::Format("Error getting self environment when running function {}", name)};
  ostrum::Data* fn = GetLocalOrInheritedFunctionNamed(d, name);
  if (fn == nullptr) {
    return {nullptr, base::Error::Format("No function found named {} for device 0x{:x}.", name, FirstPid(d))};
  }
  if (ostrum::TagOf(fn) != ostrum::FunctionType) {
    return {nullptr, base::Error::Format("{} of device 0x{:x} is not a function: {}", name, FirstPid(d),
                                         ostrum::String(fn))};
  }
  ostrum::SymbolTableFrame* run_in = d->Env;
  if (restricted) {
    // The restriction goes on a fresh frame below the device's environment. Marking d->Env itself
    // would leave the device restricted for later calls too.
    run_in = ostrum::NewSymbolTableFrameBelow(d->Env, d->Env->Name());
    run_in->SetRestricted(true);
  }
  // The function runs in the frame of the device it was called for, not in the one where it was
  // defined, so an inherited function works with this device's bindings.
  base::Result<ostrum::Data*> r = ostrum::FunctionOf(fn)->ApplyOveriddingEnvironment(args, run_in);
  if (r.error.failed()) {
    return {r.value,
            base::Error::Format("Error evaluating Function {} for Device {}: {}.", name, d->name(), r.error.message())};
  }
  return r;
}

base::Result<std::string> EvalDeviceFunctionToJson(std::uint32_t pid, std::string_view name) {
  DeviceDeclaration* d = GetDeviceWithPID(pid);
  if (d == nullptr) return {{}, base::Error::Format("No device found for id 0x{:x}\n", pid)};
  base::Result<ostrum::Data*> r = EvalDeviceFunction(d, name);
  if (r.error.failed()) return {{}, r.error};
  // A nil result becomes an empty text without an error, so callers can tell it from a failure.
  if (ostrum::NilP(r.value)) return {};
  return ostrum::LispWithFramesToJsonText(r.value);
}

// An unknown id aborts, but a missing or failing post_deploy function is ignored, which makes that
// function optional.
void PostDeploy(std::uint32_t pid) {
  DeviceDeclaration* d = GetDeviceWithPID(pid);
  if (d == nullptr) Abort(base::Error::Format("Can't find device with PID '{:x}'.", pid));
  (void)EvalDeviceFunction(d, "post_deploy");
}

namespace {
// Errors and values that are not text become "", which isFirmwareCompatible then rejects for
// having fewer than two parts.
std::string VersionText(DeviceDeclaration* d, std::string_view name) {
  base::Result<ostrum::Data*> r = EvalDeviceFunction(d, name);
  if (r.error.failed()) return "";
  std::uint8_t tag = ostrum::TagOf(r.value);
  if (tag != ostrum::StringType && tag != ostrum::SymbolType) return "";
  return std::string(ostrum::TextOf(r.value));
}

// "2.1.0" gives "2", "1" and "0"; an empty text gives one empty part, so the result is never
// empty. The parts are views into the argument, which must outlive them.
std::vector<std::string_view> SplitAtPoints(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// An optional sign and decimal digits (no more than fit in 64 bits).
bool ParseDecimal(std::string_view s, std::int64_t* out) {
  std::size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  // Refuses an empty text and a lone sign. The output is written on success only.
  if (i == s.size()) return false;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    // Tested before multiplying, so that v * 10 + 9 cannot overflow. The limit is
    // 922337203685477579, which leaves a few values at the very top, INT64_MAX among them,
    // refused.
    if (v > (INT64_MAX - 9) / 10) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = negative ? -v : v;
  return true;
}
}  // namespace

// Compares a single version part. Supported 3 against device 2 is true, 2 against 3 is true only
// with downgrade, and equal numbers are false in both modes. Text that is not a number, such as
// "x", is false too.
bool isCompatibleVersion(std::string_view supported, std::string_view device, bool downgrade) {
  if (supported == "x") return false;
  std::int64_t s = 0;
  std::int64_t v = 0;
  if (!ParseDecimal(supported, &s) || !ParseDecimal(device, &v)) return false;
  return downgrade ? s != v : s > v;
}

// Looks at the first two parts, so device "2.1.3" fits supported "2.1.0". Device "2.1" with
// supported "3.0" is true because 3 > 2; device "2.3" with supported "2.1" needs downgrade. The
// device version comes first here but second in isCompatibleVersion.
bool isFirmwareCompatible(std::string_view device_version, std::string_view supported_version, bool downgrade) {
  std::vector<std::string_view> v = SplitAtPoints(device_version);
  std::vector<std::string_view> s = SplitAtPoints(supported_version);
  if (v.size() < 2 || s.size() < 2) return false;
  if (s[0] == v[0] && s[1] == v[1]) return true;
  if (isCompatibleVersion(s[0], v[0], downgrade)) return true;
  // The second part counts only when the first parts are equal: device "3.1" with supported "2.5"
  // stays false although 5 > 1.
  if (s[0] == v[0]) return isCompatibleVersion(s[1], v[1], downgrade);
  return false;
}

std::pair<std::string, bool> ReadDeviceFirmwareVersion(std::uint32_t pid) {
  DeviceDeclaration* d = GetDeviceWithPID(pid);
  if (d == nullptr) Abort(base::Error::Format("Can't find device with PID '0x{:x}'.", pid));
  std::string device_version = VersionText(d, "get_fw_version");
  std::string supported = VersionText(d, "fw_version_supported");
  bool downgrade = false;
  base::Result<ostrum::Data*> r = EvalDeviceFunction(d, "fw_allow_downgrade");
  if (r.error.ok() && ostrum::NotNilP(r.value)) {
    // A boolean counts by its value and other non-nil results count as true, even the number 0. If
    // the function is missing or fails, downgrade stays false.
    downgrade = ostrum::TagOf(r.value) == ostrum::BooleanType ? ostrum::BooleanValue(r.value) : true;
  }
  return {device_version, isFirmwareCompatible(device_version, supported, downgrade)};
}

base::Result<std::uint8_t> GetCachedTypeId(std::uint32_t pid) {
  DeviceDeclaration* d = GetDeviceWithPID(pid);
  if (d == nullptr) return {0, base::Error::Format("No device found for id 0x{:x}\n", pid)};
  ostrum::Data* value = GetLocalOrInheritedFunctionNamed(d, "cached-type-id");
  if (value == nullptr) return {0, base::Error()};
  // Keeps the low byte, so 0x123 gives 0x23. The binding is read and not called; if it holds
  // neither an integer nor a float, the result is 0.
  return {static_cast<std::uint8_t>(IntegerValue(value) & 0xFF), base::Error()};
}

base::Error SendCommandInterfaceEvents(const driver::DeviceInfo& record, std::span<const std::uint8_t> bytes) {
  DeviceDeclaration* d = GetDeviceWithPID(record.CombinedProductId());
  // Events from a device without a declaration are dropped without an error.
  if (d == nullptr) return base::Error();
  ostrum::Data* args = ostrum::InternalMakeList({ostrum::MakeByteArrayCell(bytes)});
  return EvalDeviceFunction(d, "command_interface_events", args).error;
}

// ---- Primitives ---------------------------------------------------------------

base::Result<ostrum::Data*> PrimConnectedDeviceIds(ostrum::Data*, ostrum::SymbolTableFrame*) {
  // Until the list is built the new cells are held by this vector alone, hence the garbage
  // collector's allocator.
  std::vector<ostrum::Data*, base::gc::Allocator<ostrum::Data*>> cells;
  for (std::int64_t id : ConnectedDeviceIds()) cells.push_back(ostrum::MakeIntegerCell(id));
  return {ostrum::ArrayToList(cells), base::Error()};
}

base::Result<ostrum::Data*> PrimGetDevices(ostrum::Data*, ostrum::SymbolTableFrame*) {
  GetDevices();
  return {nullptr, base::Error()};
}

base::Result<ostrum::Data*> PrimDumpDevices(ostrum::Data*, ostrum::SymbolTableFrame*) {
  ForEachRegistryPair([](ostrum::Data* key, ostrum::Data* value) {
    std::int64_t k = ostrum::IntegerOf(key);
    DeviceDeclaration* d = UnwrapDeclaration(value);
    if (d == nullptr) {
      std::printf("Nil device at PID %lld.\n", static_cast<long long>(k));
      return;
    }
    std::string pids;
    for (std::uint32_t pid : d->PIDs) pids += (pids.empty() ? "" : " ") + fmt::format("{:08X}", pid);
    std::printf("------------------------\n");
    std::printf("Key:        0x%llx\n", static_cast<unsigned long long>(k));
    std::printf("PIDs:        %s\n", pids.c_str());
    std::printf("Name:       %s\n", std::string(d->name()).c_str());
    std::printf("Handle:     0x%x\n", d->Handle.load());
    std::printf("Usage Page: 0x%x\n", d->UsagePage);
    std::printf("Usage:      0x%x\n", d->Usage);
    std::printf("Init:\n");
    for (ostrum::Data* c = d->InitCode; ostrum::IsConsType(c) && ostrum::NotNilP(c); c = ostrum::Cdr(c)) {
      std::printf("  %s\n", ostrum::String(ostrum::Car(c)).c_str());
    }
    std::printf("Structures:\n");
    for (const auto& [name, structure] : d->Structures) {
      std::printf("  %s\n", std::string(name->view()).c_str());
      // A structure without an outgoing layout is listed by name alone.
      if (structure->Outgoing == nullptr) continue;
      for (const DeviceField* f : structure->Outgoing->Fields) {
        std::printf("    %s: %s[%lld]\n", std::string(f->name()).c_str(), std::string(f->type_name()).c_str(),
                    static_cast<long long>(f->Size));
      }
    }
    std::printf("APIs:\n");
    for (const auto& entry : d->Apis) std::printf("  %s\n", std::string(entry.first->view()).c_str());
  });
  std::fflush(stdout);
  return {ostrum::MakeStringCell("OK"), base::Error()};
}

namespace {
// Shared by both primitives below. Arguments of the wrong type fail in either case; error_is_nil
// covers just what goes wrong in EvalDeviceFunction, including an unknown device, whose null
// declaration is turned into an error there.
base::Result<ostrum::Data*> CallDeviceFunction(ostrum::Data* args, ostrum::SymbolTableFrame* env, bool error_is_nil) {
  ostrum::Data* pid = ostrum::Car(args);
  if (ostrum::TagOf(pid) != ostrum::IntegerType) {
    return ostrum::Fail(fmt::format("call-device-function requires an integer as it's first argument, but "
                                    "received {}.",
                                    ostrum::String(pid)),
                        env);
  }
  DeviceDeclaration* d = GetDeviceWithPID(static_cast<std::uint32_t>(ostrum::IntegerOf(pid)));
  ostrum::Data* name = ostrum::Car(ostrum::Cdr(args));
  std::uint8_t tag = ostrum::TagOf(name);
  if (tag != ostrum::StringType && tag != ostrum::SymbolType) {
    return ostrum::Fail(fmt::format("call-device-function requires a string or symbol identifying the function as "
                                    "it's second argument, but received {}.",
                                    ostrum::String(name)),
                        env);
  }
  // The function gets no arguments. A restricted caller passes its restriction on; otherwise it
  // could reach refused primitives by way of a device function.
  base::Result<ostrum::Data*> r =
      EvalDeviceFunction(d, ostrum::TextOf(name), nullptr, env != nullptr && env->IsRestricted());
  if (r.error.failed()) {
    if (error_is_nil) return {nullptr, base::Error()};
    return ostrum::Fail(r.error.message(), env);
  }
  return r;
}
}  // namespace

base::Result<ostrum::Data*> PrimCallDeviceFunction(ostrum::Data* args, ostrum::SymbolTableFrame* env) {
  return CallDeviceFunction(args, env, false);
}
base::Result<ostrum::Data*> PrimCallDeviceFunctionErrorIsNil(ostrum::Data* args, ostrum::SymbolTableFrame* env) {
  return CallDeviceFunction(args, env, true);
}

base::Result<ostrum::Data*> PrimDeviceEvent(ostrum::Data* args, ostrum::SymbolTableFrame* env) {
  // Without a connector the event is dropped before the arguments are looked at, so wrong ones go
  // unnoticed.
  if (g_device_event_handler.load() == nullptr) return {nullptr, base::Error()};
  ostrum::Data* pid = ostrum::Car(args);
  ostrum::Data* flags = ostrum::Car(ostrum::Cdr(args));
  ostrum::Data* text = ostrum::Car(ostrum::Cdr(ostrum::Cdr(args)));
  std::string json;
  // A value that is neither string nor symbol sends an empty text, and an id or flags value that
  // is not a number is sent as 0.
  if (std::uint8_t tag = ostrum::TagOf(text); tag == ostrum::StringType || tag == ostrum::SymbolType) {
    json = std::string(ostrum::TextOf(text));
  }
  base::Error e = RaiseDeviceEvent(static_cast<std::uint32_t>(IntegerValue(pid)),
                                   static_cast<std::uint32_t>(IntegerValue(flags)), json);
  if (e.failed()) return ostrum::Fail(e.message(), env);
  return {nullptr, base::Error()};
}

}  // namespace device::support
