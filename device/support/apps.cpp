/*
 * Implements the forms that declare applications, the registry of those applications, and the code
 * that starts them and sends them settings. DefApp makes the new application current in the build
 * state and evaluates the body: some nested forms change it through CurrentApp(), while structures
 * and pipes come back as wrapped values that DefApp stores by name. A finished application goes to
 * the front of the __APPS__ list, which the lookup and status functions read. WriteToApp first
 * handles the "running" setting, then turns each other setting into bytes and writes them to the
 * pipe of the same name. Process handles are shared under g_processes_mutex, and the build state
 * under BuildStateGuard.
 */
#include "device/support/apps.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "device/support/api.h"
#include "device/support/build_state.h"
#include "device/support/runtime.h"
#include "device/support/settings_json.h"
#include "device/support/form_helpers.h"
#include "ostrum/environment.h"
#include "ostrum/error_report.h"
#include "ostrum/eval.h"
#include "ostrum/flags.h"
#include "ostrum/json.h"
#include "ostrum/lists.h"
#include "ostrum/printer.h"
#include "ostrum/symbols.h"
#include "utils/process.h"
#include "utils/services.h"

namespace device::support {
namespace {

using ostrum::Data;
namespace fs = std::filesystem;

// Values that are neither strings nor symbols give an empty string, so a caller cannot tell a
// wrong type from empty text.
std::string TextValue(const Data* d) {
  std::uint8_t tag = ostrum::TagOf(d);
  return tag == ostrum::StringType || tag == ostrum::SymbolType ? std::string(ostrum::TextOf(d)) : std::string();
}

// Floats count as well as integers. Callers convert with IntegerOf afterwards.
bool IsNumber(const Data* d) {
  std::uint8_t tag = ostrum::TagOf(d);
  return tag == ostrum::IntegerType || tag == ostrum::FloatType;
}

std::string TypeNameOfValue(const Data* d) { return std::string(ostrum::TypeName(ostrum::TagOf(d))); }

// The tag is checked before the type name, and the type name is what makes the static_cast valid.
// Null for other values lets callers use this as a type test.
AppDeclaration* UnwrapApp(const Data* d) {
  if (ostrum::TagOf(d) != ostrum::ExtObjectType || ostrum::ExtTypeOf(d) != kAppDeclarationType) return nullptr;
  return static_cast<AppDeclaration*>(ostrum::ExtObjectOf(d));
}
AppPipe* UnwrapPipe(const Data* d) {
  if (ostrum::TagOf(d) != ostrum::ExtObjectType || ostrum::ExtTypeOf(d) != kAppPipeType) return nullptr;
  return static_cast<AppPipe*>(ostrum::ExtObjectOf(d));
}

// The running processes by application id. Applications are collected
// records whose destructors never run, so the handles live here.
std::mutex g_processes_mutex;
// Allocated once and not deleted, so the map is still usable while static objects are being
// destroyed. Callers must hold g_processes_mutex for as long as they use the reference.
std::map<std::uint32_t, std::shared_ptr<utils::Process>>& Processes() {
  static auto* processes = new std::map<std::uint32_t, std::shared_ptr<utils::Process>>();
  return *processes;
}

// Without a registry service the answer is false, so an application that names a required key does
// not count as connected there.
bool RegistryHas(const std::string& key) { return utils::Registry != nullptr && utils::Registry->CheckRegistryHKLM(key); }

// A text field that was not set reads the same as one set to empty text.
std::string TextOrEmpty(const ostrum::Text* t) { return t == nullptr ? std::string() : std::string(t->view()); }

// The configuration takes precedence. Without one, the language variable APP_INSTALL_PATH is used,
// and the result is empty if that holds no text.
std::string InstallFolder() {
  if (config::HasConfigs()) return config::Configs().InstallDirPath();
  return TextValue(ostrum::Global->ValueOf(ostrum::Intern("APP_INSTALL_PATH")));
}

// The current application, or null.
AppDeclaration* CurrentApp() {
  // Body forms call this while DefApp already holds a guard, so the guard has to nest. If it can't
  // be taken the result is null, and the form then reports that it is outside an app.
  BuildStateGuard guard;
  if (!guard.held()) return nullptr;
  return dynamic_cast<AppDeclaration*>(State().CurrentApp);
}

FormResult NoCurrentApp(std::string_view form, Env* env) {
  return ostrum::Fail(fmt::format("{} can only be used inside an app form", form), env);
}

// Visits the newest declaration first, since DefApp adds at the front. An ID declared twice is
// visited twice, although GetAppWithID finds only the newer one. List entries that are not pairs
// holding an application are skipped.
template <typename F>
void ForEachApp(F&& f) {
  // Before the interpreter starts there is no registry, so no application.
  if (ostrum::Global == nullptr) return;
  Data* apps = ostrum::Global->ValueOf(ostrum::Intern("__APPS__"));
  for (Data* cell = apps; ostrum::IsConsType(cell) && ostrum::NotNilP(cell); cell = ostrum::Cdr(cell)) {
    Data* pair = ostrum::Car(cell);
    if (!ostrum::IsConsType(pair) || ostrum::NilP(pair)) continue;
    if (AppDeclaration* app = UnwrapApp(ostrum::Cdr(pair))) f(app);
  }
}

}  // namespace

// ---- Declaration ----------------------------------------------------------------

void AppDeclaration::AddStructure(DeviceStructure* structure) { StoreNamed(Structures, structure->Name, structure); }

// Stops at the first structure that fails. Those expanded before it stay stored, but DefApp then
// doesn't register the application.
base::Error AppDeclaration::Expand() {
  for (const auto& [name, structure] : Structures) {
    base::Result<ExpandedDeviceStructure*> expanded = ExpandStructure(structure, this);
    if (expanded.error.failed()) return expanded.error;
    StoreNamed(ExpandedStructures, name, expanded.value);
  }
  return {};
}

DeviceStructure* AppDeclaration::GetStructureNamed(std::string_view name) const { return FindNamed(Structures, name); }
void AppDeclaration::AddPipe(AppPipe* pipe) { StoreNamed(Pipes, pipe->Name, pipe); }
AppPipe* AppDeclaration::GetPipeNamed(std::string_view name) const { return FindNamed(Pipes, name); }
ExpandedDeviceStructure* AppDeclaration::GetExpandedStructureNamed(std::string_view name) const {
  return FindNamed(ExpandedStructures, name);
}

// True from a successful start until RunApplication(false) removes the entry. This is bookkeeping
// and does not ask the process itself.
bool AppDeclaration::Running() const {
  std::lock_guard<std::mutex> lock(g_processes_mutex);
  return Processes().count(ID) != 0;
}

// Starting and stopping are both idempotent: starting an application that has an entry, or
// stopping one that has none, succeeds without doing anything.
base::Error AppDeclaration::RunApplication(bool run) {
  bool connected = GetAppStatus(ID).connected;
  if (run) {
    // An unmet requirement is no error. Nothing is started, Running() stays false, and WriteToApp
    // therefore drops the remaining settings.
    if (!connected) return base::Error();
    std::string program(name());
    {
      // The lock covers the check, the start and the insertion, so two threads can't both find the
      // entry missing and start the program twice.
      std::lock_guard<std::mutex> lock(g_processes_mutex);
      if (Processes().count(ID) != 0) return base::Error();
      // Only a program inside the install folder is started.
      fs::path relative(program);
      bool climbs = false;
      // Compares whole path components: "bin/tool" passes and "a..b" passes, but "bin/../tool" is
      // refused even though it would resolve to a place inside the folder. The application's name
      // doubles as its program path.
      for (const fs::path& part : relative) climbs = climbs || part == "..";
      if (program.empty() || relative.is_absolute() || climbs) {
        return base::Error::Format("Can't start application '{}': the name must be a path inside the install folder",
                                   program);
      }
      std::string folder = InstallFolder();
      utils::SpawnOptions options;
      options.working_folder = folder;
      base::Result<std::shared_ptr<utils::Process>> started =
          utils::StartProcess((fs::path(folder) / relative).string(), {}, options);
      if (started.error.failed()) return started.error;
      Processes()[ID] = started.value;
    }
    // Reached only after a fresh start. The wait gives the program time before WriteToApp goes on
    // to its pipes, and it happens after the lock is released so that other applications aren't
    // held up.
    if (StartDelay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(StartDelay));
    return base::Error();
  }
  std::shared_ptr<utils::Process> process;
  {
    std::lock_guard<std::mutex> lock(g_processes_mutex);
    auto it = Processes().find(ID);
    if (it == Processes().end()) return base::Error();
    // The handle is taken out of the map under the lock but killed after it, so a slow kill
    // doesn't block other callers. The shared pointer keeps the process object alive in between.
    // The result of Kill is ignored, and the entry is gone either way.
    process = it->second;
    Processes().erase(it);
  }
  (void)process->Kill();
  return base::Error();
}

// ---- Registry ---------------------------------------------------------------------

AppDeclaration* GetAppWithID(std::uint32_t id) {
  if (ostrum::Global == nullptr) return nullptr;
  Data* apps = ostrum::Global->ValueOf(ostrum::Intern("__APPS__"));
  // The search stops at the first match, so a redeclared ID yields its newest declaration. A
  // failed search and an unknown ID both give null.
  base::Result<Data*> pair = ostrum::Assoc(ostrum::MakeIntegerCell(id), apps);
  if (pair.error.failed() || !ostrum::IsConsType(pair.value) || ostrum::NilP(pair.value)) return nullptr;
  return UnwrapApp(ostrum::Cdr(pair.value));
}

std::vector<std::uint32_t> GetAppsWithDevicePID(std::uint32_t pid) {
  std::vector<std::uint32_t> ids;
  ForEachApp([&](AppDeclaration* app) {
    for (std::uint32_t required : app->RequireDevicePIDs) {
      // An application that lists the same product id twice contributes its ID twice.
      if (required == pid) ids.push_back(app->ID);
    }
  });
  return ids;
}

AppStatus GetAppStatus(std::int64_t id) {
  AppStatus status;
  // Narrowed in the same way as in DefApp, so an application declared with ID -1 is stored as
  // 4294967295 and is found again by -1. An unknown ID returns the default status.
  AppDeclaration* app = GetAppWithID(static_cast<std::uint32_t>(id));
  if (app == nullptr) return status;
  std::string require = TextOrEmpty(app->RequireRegistry);
  // A named registry key has to exist before devices are considered. With no required devices the
  // key alone decides, and otherwise one connected device from the list is enough.
  if (require.empty() || RegistryHas(require)) {
    if (app->RequireDevicePIDs.empty()) {
      status.connected = true;
    } else {
      for (std::uint32_t pid : app->RequireDevicePIDs) {
        DeviceDeclaration* d = GetDeviceWithPID(pid);
        if (d != nullptr && d->Connected.load()) status.connected = true;
      }
    }
  }
  // The download address is offered only while the software's key is not found. If no address was
  // declared, update_url stays empty and the device card is built as usual.
  if (!RegistryHas(TextOrEmpty(app->SoftwareRegistry))) status.update_url = TextOrEmpty(app->SoftwareURL);
  if (ostrum::NotNilP(app->DeviceCardApp)) {
    if (!status.update_url.empty()) {
      // While an update address is offered, the card is the literal text null and its expressions
      // are not evaluated.
      status.device_card = "null";
    } else {
      // Each expression is evaluated anew on every call and the texts are joined. One that fails
      // or gives no text adds nothing, so results "a", 5 and "b" make "ab".
      for (Data* c = app->DeviceCardApp; ostrum::IsConsType(c) && ostrum::NotNilP(c); c = ostrum::Cdr(c)) {
        base::Result<Data*> r = ostrum::Eval(ostrum::Car(c), app->Env);
        if (r.error.ok()) status.device_card += TextValue(r.value);
      }
    }
  }
  return status;
}

// Reports an application when its required registry key appears, not for as long as it exists.
// IsOld carries the last reading between calls: once reported, the application is not reported
// again until a call has found the key gone. Applications without a required key are not reported.
std::vector<AppDeclaration*> GetNewInstalledApps() {
  std::vector<AppDeclaration*> found;
  ForEachApp([&](AppDeclaration* app) {
    std::string require = TextOrEmpty(app->RequireRegistry);
    if (!require.empty() && RegistryHas(require)) {
      if (!app->IsOld) found.push_back(app);
      app->IsOld = true;
    } else {
      app->IsOld = false;
    }
  });
  return found;
}

// Every registered application can be asked, because stopping one that isn't running does nothing.
void StopAllApplications() {
  ForEachApp([](AppDeclaration* app) { (void)app->RunApplication(false); });
}

// ---- Settings -----------------------------------------------------------------------

base::Result<std::pair<std::string, std::vector<std::uint8_t>>> SerializeAppSettings(AppDeclaration* app,
                                                                                     std::string_view name,
                                                                                     Data* value) {
  {
    // The guard covers only these assignments. The application stays the current one after this
    // function returns.
    BuildStateGuard guard;
    if (!guard.held()) return base::Error(std::string(kBuildBusyError));
    State().CurrentApp = app;
    State().CurrentDeclaration = app;
  }
  // The setting's name is the key to both tables, so a pipe and a structure must be declared under
  // the same name for the setting to be sent.
  AppPipe* pipe = app->GetPipeNamed(name);
  if (pipe == nullptr) return base::Error::Format("Can't find pipe for {}", name);
  ExpandedDeviceStructure* structure = app->GetExpandedStructureNamed(name);
  if (structure == nullptr) return base::Error::Format("Can't find structure for {}", name);
  // Held until the function returns, because building the payload needs exclusive use of it. If it
  // is already taken, the caller gets the busy error and nothing is built.
  PayloadBinding exclusive;
  if (!exclusive.held()) return base::Error(std::string(kPayloadBusyError));
  base::Result<std::vector<std::uint8_t>> payload = SettingsToBytes(structure->Outgoing, value);
  if (payload.error.failed()) return payload.error;
  if (Tracing()) std::printf("WriteToDevice: bytearray len is %d\n", static_cast<int>(payload.value.size()));
  std::uint32_t length = static_cast<std::uint32_t>(payload.value.size());
  // The payload's length goes in front as four bytes, lowest first, and does not count itself: 300
  // bytes (0x12C) gives 2c 01 00 00.
  std::vector<std::uint8_t> message = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                       static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
  message.insert(message.end(), payload.value.begin(), payload.value.end());
  return std::pair<std::string, std::vector<std::uint8_t>>{std::string(pipe->PipeName->view()), std::move(message)};
}

base::Error WriteToApp(AppDeclaration* app, std::string_view settings_json) {
  base::Result<Data*> settings = ostrum::JsonStringToLisp(settings_json);
  if (settings.error.failed()) return settings.error;
  // Calls f with the key and value of each pair, skips entries that aren't pairs, and stops at the
  // first error.
  auto each = [&](auto&& f) -> base::Error {
    for (Data* c = settings.value; ostrum::IsConsType(c) && ostrum::NotNilP(c); c = ostrum::Cdr(c)) {
      Data* pair = ostrum::Car(c);
      if (!ostrum::IsConsType(pair) || ostrum::NilP(pair)) continue;
      if (base::Error e = f(ostrum::Car(pair), ostrum::Cdr(pair)); e.failed()) return e;
    }
    return base::Error();
  };
  // The settings are walked twice so that "running" takes effect first wherever it stands in the
  // JSON. With {"color": 1, "running": 1} the program is started before color is written to its
  // pipe.
  base::Error e = each([&](Data* key, Data* value) -> base::Error {
    if (TextValue(key) != "running") return base::Error();
    if (Tracing()) std::printf("Running loop: Writing %s\n", TextValue(key).c_str());
    return app->RunApplication(ostrum::IntegerOf(value) != 0);
  });
  if (e.failed()) return e;
  return each([&](Data* key, Data* value) -> base::Error {
    std::string name = TextValue(key);
    if (name == "running") return base::Error();
    if (Tracing()) std::printf("Non running loop: Writing %s\n", name.c_str());
    if (!app->Running()) return base::Error();  // settings for a stopped application are dropped
    // An error here or in the write ends the loop, but settings written before it have already
    // reached the application.
    auto message = SerializeAppSettings(app, name, value);
    if (message.error.failed()) return message.error;
    base::Error written = utils::PipeCmd == nullptr ? base::Error("no pipe service")
                                                   : utils::PipeCmd->Write(message.value.first, message.value.second);
    if (written.failed()) {
      return base::Error::Format("Error writing {} for {}: {}", name, ostrum::String(app->DeviceCardApp),
                                 written.message());
    }
    return base::Error();
  });
}

// ---- Forms ----------------------------------------------------------------------------

FormResult DefApp(Data* args, Env* env) {
  base::Result<Data*> id = ostrum::Eval(ostrum::First(args), env);
  if (id.error.failed()) return id;
  if (!IsNumber(id.value)) {
    return ostrum::Fail(fmt::format("App ID must be an integer but was a {}", TypeNameOfValue(id.value)), env);
  }
  base::Result<Data*> name = ostrum::Eval(ostrum::Second(args), env);
  if (name.error.failed()) return name;
  if (ostrum::TagOf(name.value) != ostrum::StringType) {
    return ostrum::Fail(fmt::format("App name must be a string but was a {}", TypeNameOfValue(name.value)), env);
  }
  Data* items = ostrum::Cddr(args);
  if (ostrum::NilP(items)) return ostrum::Fail("App must have at least one structure/pipe", env);

  // Held to the end of the function, body included, so another thread can't switch the current
  // application while nested forms rely on it.
  BuildStateGuard guard;
  if (!guard.held()) return ostrum::Fail(kBuildBusyError, env);
  AppDeclaration* app = base::gc::New<AppDeclaration>();
  app->Name = MakeText(ostrum::TextOf(name.value));
  app->ID = static_cast<std::uint32_t>(ostrum::IntegerOf(id.value));
  // The body is evaluated in a frame of its own below the caller's, and the device card is later
  // evaluated in the same frame.
  app->Env = ostrum::NewSymbolTableFrameBelow(env, app->name());
  BuildState& state = State();
  state.CurrentApp = app;
  state.CurrentDeclaration = app;
  // Cleared so that a device declared earlier isn't taken for the current one while the body runs.
  state.CurrentDevice = nullptr;
  for (Data* cell = items; ostrum::IsConsType(cell) && ostrum::NotNilP(cell); cell = ostrum::Cdr(cell)) {
    base::Result<Data*> value = ostrum::Eval(ostrum::Car(cell), app->Env);
    if (value.error.failed()) {
      state.CurrentStructure = nullptr;
      return value;
    }
    // Only structures and pipes are collected from the values. Forms such as start-delay have
    // already changed the application through CurrentApp(), and their values are ignored.
    if (DeviceStructure* structure = UnwrapStructure(value.value)) {
      app->AddStructure(structure);
    } else if (AppPipe* pipe = UnwrapPipe(value.value)) {
      app->AddPipe(pipe);
    }
  }
  state.CurrentStructure = nullptr;
  // Registration comes after this, so an application whose body or expansion fails does not get
  // into __APPS__.
  if (base::Error e = app->Expand(); e.failed()) return ostrum::Fail(e.message(), env);
  Data* registry_symbol = ostrum::Intern("__APPS__");
  // The new pair goes in front of the old list, so a second declaration with the same ID hides the
  // first from GetAppWithID without removing it.
  Data* apps = ostrum::Acons(ostrum::MakeIntegerCell(app->ID), ostrum::MakeExtObjectCell(kAppDeclarationType, app),
                             ostrum::Global->ValueOf(registry_symbol));
  ostrum::Global->BindTo(registry_symbol, apps);
  return {apps, base::Error()};
}

FormResult DefPipe(Data* args, Env* env) {
  base::Result<Data*> system_name = ostrum::Eval(ostrum::Second(args), env);
  if (system_name.error.failed()) return system_name;
  AppPipe* pipe = base::gc::New<AppPipe>();
  // The first argument is taken as written, so a symbol names the pipe without being looked up.
  // Only the system name is evaluated, and one that isn't text becomes empty.
  pipe->Name = MakeText(TextValue(ostrum::First(args)));
  pipe->PipeName = MakeText(TextValue(system_name.value));
  pipe->Env = ostrum::NewSymbolTableFrameBelow(env, pipe->PipeName->view());
  return {ostrum::MakeExtObjectCell(kAppPipeType, pipe), base::Error()};
}

FormResult DefRequireDevice(Data* args, Env* env) {
  base::Result<Data*> value = ostrum::Eval(ostrum::First(args), env);
  if (value.error.failed()) return value;
  // Collected separately and stored at the end, so a bad element leaves the application's previous
  // list as it was.
  GcVector<std::uint32_t> ids;
  if (ostrum::IsConsType(value.value) && ostrum::NotNilP(value.value)) {
    for (Data* c = value.value; ostrum::IsConsType(c) && ostrum::NotNilP(c); c = ostrum::Cdr(c)) {
      // Elements are evaluated once more after the list itself, so a quoted list of symbols bound
      // to numbers works too.
      base::Result<Data*> element = ostrum::Eval(ostrum::Car(c), env);
      if (element.error.failed()) return element;
      if (!IsNumber(element.value)) {
        return ostrum::Fail(
            fmt::format("require-device list must contain numbers but contained a {}", TypeNameOfValue(element.value)),
            env);
      }
      ids.push_back(static_cast<std::uint32_t>(ostrum::IntegerOf(element.value)));
    }
  } else if (IsNumber(value.value)) {
    ids.push_back(static_cast<std::uint32_t>(ostrum::IntegerOf(value.value)));
  } else {
    // An empty list also ends up here, since it is neither a number nor a list with elements. An
    // application that needs no device leaves the form out.
    return ostrum::Fail(fmt::format("require-device argument must be a number or list of numbers but was a {}",
                                    TypeNameOfValue(value.value)),
                        env);
  }
  AppDeclaration* app = CurrentApp();
  if (app == nullptr) return NoCurrentApp("require-device", env);
  // Replaces the list, so of several require-device forms in one body the last one counts.
  app->RequireDevicePIDs = std::move(ids);
  return {nullptr, base::Error()};
}

FormResult DefStartDelay(Data* args, Env* env) {
  // Not evaluated: the delay has to be written as a number, and a variable or an expression is
  // refused.
  Data* n = ostrum::First(args);
  if (!IsNumber(n)) return ostrum::Fail("start-delay must have a number as the first argument", env);
  AppDeclaration* app = CurrentApp();
  if (app == nullptr) return NoCurrentApp("start-delay", env);
  std::int64_t ms = ostrum::IntegerOf(n);
  // Negative delays become 0. Cast directly, -1 would turn into 4294967295 milliseconds, a wait of
  // about 49 days.
  app->StartDelay = ms < 0 ? 0 : static_cast<std::uint32_t>(ms);
  return {nullptr, base::Error()};
}

namespace {
// The member pointer picks the field, so the three text forms differ only in their name and slot.
// The argument is not evaluated, and an expression in its place is stored as empty text.
FormResult SetText(Data* args, Env* env, std::string_view form, const ostrum::Text* AppDeclaration::*slot) {
  AppDeclaration* app = CurrentApp();
  if (app == nullptr) return NoCurrentApp(form, env);
  app->*slot = MakeText(TextValue(ostrum::First(args)));
  return {nullptr, base::Error()};
}
}  // namespace

FormResult DefRequireRegistry(Data* args, Env* env) {
  return SetText(args, env, "require-registry", &AppDeclaration::RequireRegistry);
}
FormResult DefSoftwareRegistry(Data* args, Env* env) {
  return SetText(args, env, "software-registry", &AppDeclaration::SoftwareRegistry);
}
FormResult DefSoftwareUrl(Data* args, Env* env) { return SetText(args, env, "software-url", &AppDeclaration::SoftwareURL); }

FormResult DefDeviceCardApp(Data* args, Env* env) {
  AppDeclaration* app = CurrentApp();
  if (app == nullptr) return NoCurrentApp("device-card-app", env);
  // Keeps the argument list unevaluated. GetAppStatus evaluates it on each call, so the card
  // follows the current values rather than those at declaration time.
  app->DeviceCardApp = args;
  return {nullptr, base::Error()};
}

FormResult DefRegistryGet(Data* args, Env* env) {
  // The key and value name are evaluated and checked before the type is looked at, so a key that
  // isn't a string is reported ahead of an unknown type.
  base::Result<Data*> key = ostrum::Eval(ostrum::Second(args), env);
  if (key.error.failed()) return key;
  base::Result<Data*> value_name = ostrum::Eval(ostrum::Third(args), env);
  if (value_name.error.failed()) return value_name;
  if (ostrum::TagOf(key.value) != ostrum::StringType || ostrum::TagOf(value_name.value) != ostrum::StringType) {
    return ostrum::Fail("registry-get requires a string key and a string value name", env);
  }
  // Taken unevaluated, so both the symbol string and the text "string" are accepted.
  std::string type = TextValue(ostrum::First(args));
  if (type != "string") return ostrum::Fail(fmt::format("registry-get has unknown type '{}'", type), env);
  // Depends on whether a registry service is present, not on the platform the program was built
  // for.
  if (utils::Registry == nullptr) return ostrum::Fail("Windows Registry functions not supported on Darwin", env);
  base::Result<std::string> got =
      utils::Registry->GetStringValueHKLM(std::string(ostrum::TextOf(key.value)), std::string(ostrum::TextOf(value_name.value)));
  if (got.error.failed()) return ostrum::Fail(got.error.message(), env);
  return {ostrum::MakeStringCell(got.value), base::Error()};
}

}  // namespace device::support
