// The `device` form and the device-level forms `include`, `init`,
// `shutdown`, `usage-page` and `usage`.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "device/support/build_state.h"
#include "device/support/declarations.h"
#include "device/support/device_api.h"
#include "device/support/form_helpers.h"
#include "device/support/forms.h"
#include "ostrum/environment.h"
#include "ostrum/error_report.h"
#include "ostrum/eval.h"
#include "ostrum/lists.h"
#include "ostrum/parser.h"
#include "ostrum/printer.h"
#include "ostrum/symbols.h"

namespace device::support {

using ostrum::Data;

bool IsNumeric(const Data* d) {
  std::uint8_t tag = ostrum::TagOf(d);
  return tag == ostrum::IntegerType || tag == ostrum::FloatType;
}

// The cast keeps the low 32 bits, so -1 becomes 4294967295. The callers here test the value with
// IsNumeric first.
std::uint32_t Uint32Of(const Data* d) { return static_cast<std::uint32_t>(ostrum::IntegerOf(d)); }

FormResult NoDeviceError(std::string_view form, Env* env) {
  return ostrum::Fail(fmt::format("{} can only be used while a device is being declared", form), env);
}

namespace {

// How deeply included files may include further files: a file that
// includes itself would otherwise recurse until the stack runs out.
constexpr int kMaxIncludeDepth = 16;
// Counts the DefInclude calls whose element loop is running. It goes up just before the loop and
// must come down on both ways out of it.
int include_depth = 0;  // guarded by the build state

// One mutex guards both the specifications path and the decryptor. The three objects are
// function-local statics, built at first use, so a setter that runs during static initialisation
// still finds them constructed.
std::mutex& IncludeSettingsMutex() {
  static std::mutex mutex;
  return mutex;
}
std::string& SpecificationsPath() {
  static std::string path;
  return path;
}
DeviceFileDecryptor& Decryptor() {
  static DeviceFileDecryptor decryptor;
  return decryptor;
}

// Stores a structure or API value in the device; other values are ignored.
void Merge(DeviceDeclaration* device, Data* value) {
  // The structure test comes first and the API test runs only when it yields null. A form in a
  // device body may therefore return anything: what is neither of the two passes without an error.
  if (DeviceStructure* structure = UnwrapStructure(value)) {
    device->AddStructure(structure);
  } else if (DeviceApi* api = UnwrapApi(value)) {
    device->AddApi(api);
  }
}

// The product ids of the `device` form's first argument, evaluated.
struct ProductIdOutcome {
  // Stays empty for a nil argument, which DefDevice accepts.
  GcVector<std::uint32_t> pids;
  base::Error error;      // an element's evaluation error, as it came
  std::string complaint;  // the form's own failure message
};

// Turns one number into a one-element list and evaluates the elements of a list in turn, so a list
// may name variables that hold numbers. At most one of error and complaint is set, and the first
// bad element ends the walk. The ids gathered before it stay in the outcome, so the caller must
// look at both failure fields before it uses them.
ProductIdOutcome ProductIds(Data* value, Env* env) {
  ProductIdOutcome outcome;
  std::uint8_t tag = ostrum::TagOf(value);
  // A null value counts as the empty list and gives no ids and no complaint.
  if (value == nullptr || tag == ostrum::ListType || tag == ostrum::AlistType) {
    for (Data* cell = value; ostrum::NotNilP(cell); cell = ostrum::Cdr(cell)) {
      base::Result<Data*> element = ostrum::Eval(ostrum::Car(cell), env);
      if (element.error.failed()) {
        outcome.error = element.error;
        return outcome;
      }
      if (!IsNumeric(element.value)) {
        outcome.complaint = fmt::format("Device PID list must contain numbers but contained a {}",
                                        ostrum::TypeName(ostrum::TagOf(element.value)));
        return outcome;
      }
      outcome.pids.push_back(Uint32Of(element.value));
    }
  } else if (IsNumeric(value)) {
    outcome.pids.push_back(Uint32Of(value));
  } else {
    outcome.complaint =
        fmt::format("Device PID must be a number or list of numbers but was a {}", ostrum::TypeName(tag));
  }
  return outcome;
}

// Looks at the unevaluated expression, so DefInclude can find or skip a form without running it.
bool HeadIs(Data* expression, std::string_view name) {
  return ostrum::IsConsType(expression) && TypeNameOf(ostrum::Car(expression)) == name;
}

// The file name of `include`: a plain name inside the specifications folder.
bool IsPlainFileName(std::string_view name) {
  // The name is later joined to the specifications folder, so anything that could lead out of it
  // is refused. The ".." test looks at the whole text, so "a..b" is refused too. A NUL is refused
  // because C file calls would end the name there, before the extension.
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find("..") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Tries the decryptor on the ".edevice" file first and falls back to the plain ".device" file. For
// a base path ending in "mouse" these are "mouse.edevice" and "mouse.device".
base::Result<std::string> ReadDescription(const std::string& base_path) {
  DeviceFileDecryptor decryptor;
  {
    // The decryptor is copied under the lock and called after its release, so a slow decryption
    // does not block the setters, and a decryptor that calls them does not deadlock.
    std::lock_guard<std::mutex> lock(IncludeSettingsMutex());
    decryptor = Decryptor();
  }
  if (decryptor) {
    base::Result<std::string> decrypted = decryptor(base_path + ".edevice");
    // A decryption failure is dropped on purpose of the fallback: the error a caller sees is then
    // the one from reading the plain file.
    if (decrypted.error.ok()) return decrypted;
  }
  return ostrum::ReadFile(base_path + ".device");
}

// Keeps the argument list itself, unevaluated, as code to run later. The member pointer picks the
// field, so `init` and `shutdown` share the checks. A form without arguments sets the field to
// null, which clears code stored earlier.
FormResult StoreCode(Data* args, Env* env, std::string_view form, Data* DeviceDeclaration::*slot) {
  BuildStateGuard guard;
  if (!guard.held()) return BusyError(env);
  DeviceDeclaration* device = State().CurrentDevice;
  if (device == nullptr) return NoDeviceError(form, env);
  device->*slot = ostrum::NilP(args) ? nullptr : args;
  return FormResult(nullptr);
}

// Reads the first argument as it stands, without evaluating it, so it must be a literal number and
// a variable name is refused. That check needs no build state and therefore comes before the
// guard.
FormResult StoreUsage(Data* args, Env* env, std::string_view form,
                      std::uint32_t DeviceDeclaration::*slot) {
  Data* value = ostrum::Car(args);
  if (!IsNumeric(value)) return ostrum::Fail(fmt::format("{} requires a numeric argument", form), env);
  BuildStateGuard guard;
  if (!guard.held()) return BusyError(env);
  DeviceDeclaration* device = State().CurrentDevice;
  if (device == nullptr) return NoDeviceError(form, env);
  device->*slot = Uint32Of(value);
  return FormResult(nullptr);
}

}  // namespace

// The path is read again at each `include`, so a change takes effect from the next one.
void SetDeviceSpecificationsPath(std::string path) {
  std::lock_guard<std::mutex> lock(IncludeSettingsMutex());
  SpecificationsPath() = std::move(path);
}

std::string DeviceSpecificationsPath() {
  std::lock_guard<std::mutex> lock(IncludeSettingsMutex());
  return SpecificationsPath();
}

DeviceFileDecryptor GetDeviceFileDecryptor() {
  std::lock_guard<std::mutex> lock(IncludeSettingsMutex());
  return Decryptor();
}

void SetDeviceFileDecryptor(DeviceFileDecryptor decryptor) {
  std::lock_guard<std::mutex> lock(IncludeSettingsMutex());
  Decryptor() = std::move(decryptor);
}

// Evaluates the product ids in the caller's environment, makes the new device current, evaluates
// the body in the device's own frame, expands the result and only then registers it. Returns the
// updated `__DEVICES__` list.
FormResult DefDevice(Data* args, Env* env) {
  BuildStateGuard guard;
  if (!guard.held()) return BusyError(env);

  base::Result<Data*> pid_value = ostrum::Eval(ostrum::Car(args), env);
  if (pid_value.error.failed()) return pid_value;
  ProductIdOutcome pids = ProductIds(pid_value.value, env);
  if (pids.error.failed()) return {nullptr, pids.error};
  if (!pids.complaint.empty()) return ostrum::Fail(pids.complaint, env);
  Data* body = ostrum::Cdr(args);
  if (ostrum::NilP(body)) return ostrum::Fail("Device must have at least one structure/api", env);

  // Must be computed before the ids are moved into the declaration on the next line. The last id
  // names the frame: ids 1 and 2 give "2", and no ids give "0".
  const std::string env_name = pids.pids.empty() ? "0" : std::to_string(pids.pids.back());
  DeviceDeclaration* device = DeviceDeclaration::Make(std::move(pids.pids));
  BuildState& state = State();
  // The device has to be current before the body runs, because forms such as `usage` and `include`
  // find their target through this state.
  state.CurrentDevice = device;
  state.CurrentDeclaration = device;
  state.CurrentApp = nullptr;
  // Bindings made in the body land in this frame, while names from the enclosing environment stay
  // visible. Sequences are later looked up from the same frame.
  device->Env = ostrum::NewSymbolTableFrameBelow(env, env_name);

  for (Data* cell = body; ostrum::NotNilP(cell); cell = ostrum::Cdr(cell)) {
    base::Result<Data*> value = ostrum::Eval(ostrum::Car(cell), device->Env);
    if (value.error.failed()) {
      // CurrentStructure is cleared on the failure path as well as after the loop, so that no
      // later form finds a structure of this body still current.
      state.CurrentStructure = nullptr;
      return value;
    }
    Merge(device, value.value);
  }
  state.CurrentStructure = nullptr;

  // Expansion waits until the whole body is merged. It also precedes registration, so a device
  // that fails to expand never reaches `__DEVICES__`.
  base::Error expanded = device->Expand();
  if (expanded.failed()) return ostrum::Fail(expanded.message(), env);

  Data* devices_symbol = ostrum::Intern("__DEVICES__");
  Data* devices = ostrum::Global->ValueOf(devices_symbol);
  Data* wrapped = Wrap(device);
  // Each id gets an entry of its own, and the entries share one wrapped declaration. Ids 1 and 2
  // thus lead to the same device.
  for (std::uint32_t pid : device->PIDs) {
    devices = ostrum::Acons(ostrum::MakeIntegerCell(pid), wrapped, devices);
  }
  ostrum::Global->BindTo(devices_symbol, devices);
  return devices;
}

// Pulls the elements of another file's `device` form into the device being declared. The name is
// taken unevaluated, so a symbol stands for its own text. The result is the string "OK", which
// Merge ignores when the `include` itself is an element of a body.
FormResult DefInclude(Data* args, Env* env) {
  Data* name_cell = ostrum::Car(args);
  std::uint8_t tag = ostrum::TagOf(name_cell);
  if (tag != ostrum::StringType && tag != ostrum::SymbolType) {
    return ostrum::Fail(
        fmt::format("Included filename must be a string or symbol, but was {}", ostrum::String(name_cell)),
        env);
  }
  const std::string name(ostrum::TextOf(name_cell));
  if (!IsPlainFileName(name)) {
    return ostrum::Fail(
        fmt::format("Included filename must name a file of the device specifications folder, without "
                    "a path separator or \"..\", but was {}",
                    ostrum::String(name_cell)),
        env);
  }
  BuildStateGuard guard;
  if (!guard.held()) return BusyError(env);
  DeviceDeclaration* device = State().CurrentDevice;
  if (device == nullptr) return NoDeviceError("include", env);
  // The guard above must be held before the counter is read. With a limit of 16, the sixteenth
  // nested file still loads and the seventeenth is refused.
  if (include_depth >= kMaxIncludeDepth) {
    return ostrum::Fail(fmt::format("Included files nest more than {} deep (including {}); does a file "
                                    "include itself?",
                                    kMaxIncludeDepth, name),
                        env);
  }

  const std::string base_path =
      (std::filesystem::path(DeviceSpecificationsPath()) / name).lexically_normal().string();
  base::Result<std::string> text = ReadDescription(base_path);
  if (text.error.failed()) return ostrum::Fail(text.error.message(), env);
  base::Result<ostrum::CellVector> expressions = ostrum::ParseAll(text.value);
  if (expressions.error.failed()) return ostrum::Fail(expressions.error.message(), env);

  Data* device_form = nullptr;
  // Only the first `device` form counts. Other top-level expressions of the file are parsed but
  // not evaluated.
  for (Data* expression : expressions.value) {
    if (HeadIs(expression, "device")) {
      device_form = expression;
      break;
    }
  }
  if (device_form == nullptr) {
    return ostrum::Fail(fmt::format("Included file {} has no device form", name), env);
  }

  ++include_depth;
  // Cddr steps over the word `device` and the product ids, so the including device keeps its own
  // ids.
  for (Data* cell = ostrum::Cddr(device_form); ostrum::NotNilP(cell); cell = ostrum::Cdr(cell)) {
    Data* element = ostrum::Car(cell);
    // The usage values also stay those of the including device.
    if (HeadIs(element, "usage") || HeadIs(element, "usage-page")) continue;
    // Evaluated in the environment of the `include` form, with no new frame, so that included
    // definitions are visible to the forms that follow it.
    base::Result<Data*> value = ostrum::Eval(element, env);
    if (value.error.failed()) {
      --include_depth;
      return value;
    }
    // The included forms may have declared another device; merge into the
    // one that is current now, as the including file would.
    if (State().CurrentDevice != nullptr) Merge(State().CurrentDevice, value.value);
  }
  --include_depth;
  return ostrum::MakeStringCell("OK");
}

FormResult DefInit(Data* args, Env* env) { return StoreCode(args, env, "init", &DeviceDeclaration::InitCode); }

FormResult DefShutdown(Data* args, Env* env) {
  return StoreCode(args, env, "shutdown", &DeviceDeclaration::ShutdownCode);
}

FormResult DefUsagePage(Data* args, Env* env) {
  return StoreUsage(args, env, "usage-page", &DeviceDeclaration::UsagePage);
}

FormResult DefUsage(Data* args, Env* env) { return StoreUsage(args, env, "usage", &DeviceDeclaration::Usage); }

}  // namespace device::support
