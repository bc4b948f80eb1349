// The Lisp forms of the running device runtime: writes and reads, raw
// chunk streams, the settings cache, sequences, device events, and the
// flags of the current device declaration.
//
// Two ways to fail: an error result, which the calling Lisp code can catch
// (bad arguments, no current declaration), and an abort of the evaluation in
// progress (a failure inside a device operation), thrown to the panic
// protection of the task, or to the interactive loop.
#include "device/support/runtime_forms.h"

#include <string>

#include "config/config.h"
#include "device/support/api.h"
#include "device/support/build_state.h"
#include "device/support/device_api.h"
#include "device/support/device_io.h"
#include "device/support/forms.h"
#include "device/support/packing.h"
#include "device/support/runtime.h"
#include "device/support/settings_json.h"
#include "device/support/form_helpers.h"
#include "ostrum/environment.h"
#include "ostrum/error_report.h"
#include "ostrum/eval.h"
#include "ostrum/lists.h"
#include "ostrum/printer.h"
#include "ostrum/symbols.h"

namespace device::support {
namespace {

using ostrum::Data;

void AbortOnFailure(const base::Error& error) {
  if (error.failed()) Abort(error);
}

// The evaluated argument; its evaluation error aborts.
Data* EvalOrAbort(Data* form, Env* env) {
  base::Result<Data*> r = ostrum::Eval(form, env);
  if (r.error.failed()) Abort(r.error);
  return r.value;
}

// An integer's value, a float's truncated, anything else 0; cut to 32 bits.
std::uint32_t IdOf(const Data* d) { return static_cast<std::uint32_t>(ostrum::IntegerOf(d)); }

// Strings and symbols both give their text, so a name may be written with or without quotes. Any
// other value gives an empty text rather than an error, and the operation called with it decides
// what that means.
std::string TextValue(const Data* d) {
  std::uint8_t tag = ostrum::TagOf(d);
  return tag == ostrum::StringType || tag == ostrum::SymbolType ? std::string(ostrum::TextOf(d)) : std::string();
}

// The current device declaration, or null (also when another task holds the
// build state for too long).
DeviceDeclaration* CurrentDevice() {
  // The guard is held just for reading the pointer and is gone once this returns. Callers must
  // check for null before using the declaration.
  BuildStateGuard guard;
  if (!guard.held()) return nullptr;
  return State().CurrentDevice;
}

// CurrentDevice gives null for two reasons, so this error also answers a form that could not get
// hold of the build state in time.
FormResult NoCurrentDevice(std::string_view form, Env* env) {
  return ostrum::Fail(fmt::format("{} needs a device declaration, and no device has been declared", form), env);
}

// Only builds the error; the caller has already tested the value. The flag changes nothing but the
// wording, to match whether that caller also refuses an empty array.
FormResult Bytearray(std::string_view form, Data* value, bool non_empty, Env* env) {
  return ostrum::Fail(fmt::format("{} requires a{} bytearray as its third argument, but received {}.", form,
                                  non_empty ? " non-empty" : "", ostrum::String(value)),
                      env);
}

}  // namespace

// The arguments arrive unevaluated, so each one is evaluated here, from left to right, and an
// error in one aborts before the later ones run.
FormResult DefWriteToDevice(Data* args, Env* env) {
  Data* pid = EvalOrAbort(ostrum::First(args), env);
  Data* json = EvalOrAbort(ostrum::Second(args), env);
  bool force = false;
  // The third argument is optional and is evaluated only when present; without it the write is not
  // forced.
  if (ostrum::NotNilP(ostrum::Cddr(args))) force = ostrum::BooleanValue(EvalOrAbort(ostrum::Third(args), env));
  AbortOnFailure(WriteToDevice(IdOf(pid), TextValue(json), force));
  return {ostrum::MakeStringCell("OK"), base::Error()};
}

// All three arguments are evaluated before the type check, so their side effects happen even when
// the third turns out not to be a bytearray. An empty bytearray is accepted here, unlike in the
// raw read.
FormResult DefRawWriteToDevice(Data* args, Env* env) {
  Data* pid = EvalOrAbort(ostrum::First(args), env);
  Data* protocol = EvalOrAbort(ostrum::Second(args), env);
  Data* bytes = EvalOrAbort(ostrum::Third(args), env);
  if (!ostrum::IsByteArray(bytes)) return Bytearray("raw-write-to-device", bytes, false, env);
  const auto& stream = ostrum::ByteArrayOf(bytes)->bytes;
  // The span looks straight into the Lisp cell's own bytes without copying them, so the cell must
  // not be resized while the write is running.
  AbortOnFailure(RawWriteToDevice(IdOf(pid), IdOf(protocol), std::span<const std::uint8_t>(stream.data(), stream.size())));
  return {ostrum::MakeStringCell("OK"), base::Error()};
}

FormResult DefReadFromDevice(Data* args, Env* env) {
  Data* pid = EvalOrAbort(ostrum::First(args), env);
  Data* json = EvalOrAbort(ostrum::Second(args), env);
  base::Result<std::string> reply = ReadFromDevice(IdOf(pid), TextValue(json));
  AbortOnFailure(reply.error);
  return {ostrum::MakeStringCell(reply.value), base::Error()};
}

// The bytearray serves both ways: its bytes are the request, and the reply replaces them. This is
// why it must be a bytearray with something in it, and why it is taken by mutable reference below.
FormResult DefRawReadFromDevice(Data* args, Env* env) {
  Data* pid = EvalOrAbort(ostrum::First(args), env);
  Data* protocol = EvalOrAbort(ostrum::Second(args), env);
  Data* bytes = EvalOrAbort(ostrum::Third(args), env);
  if (!ostrum::IsByteArray(bytes) || ostrum::ByteArrayOf(bytes)->bytes.empty()) {
    return Bytearray("raw-read-from-device", bytes, true, env);
  }
  auto& buffer = ostrum::ByteArrayOf(bytes)->bytes;
  base::Result<std::vector<std::uint8_t>> reply =
      RawReadFromDevice(IdOf(pid), IdOf(protocol), std::span<const std::uint8_t>(buffer.data(), buffer.size()));
  // Checked before the buffer is touched, so a failed read leaves the caller's request bytes as
  // they were.
  AbortOnFailure(reply.error);
  // The reply lands in the caller's buffer, as the library writes it.
  buffer.assign(reply.value.begin(), reply.value.end());
  // The caller gets back the same cell it passed in, not a copy. Its length is now that of the
  // reply: a 64-byte request answered with 8 bytes leaves an array of 8.
  return {bytes, base::Error()};
}

// Registers the current declaration under one more product id. The argument is used as received,
// with no evaluation here, so it must already be an integer cell.
FormResult SetProductId(Data* args, Env* env) {
  Data* n = ostrum::First(args);
  if (ostrum::TagOf(n) != ostrum::IntegerType) return ostrum::Fail("set-product-id! requires an integer argument.", env);
  DeviceDeclaration* device = CurrentDevice();
  if (device == nullptr) return NoCurrentDevice("set-product-id!", env);
  if (device->PIDs.empty()) {
    return ostrum::Fail("set-product-id! needs a device declaration with a product id, and the current one has none",
                        env);
  }
  Data* registry_symbol = ostrum::Intern("__DEVICES__");
  Data* devices = ostrum::Global->ValueOf(registry_symbol);
  // The declaration's first product id is the key to its registry entry. This form does not change
  // PIDs, so a later call starts from the same entry again.
  base::Result<Data*> pair = ostrum::Assoc(ostrum::MakeIntegerCell(device->PIDs.front()), devices);
  if (pair.error.failed()) return pair;
  // With no entry under that id the new pair is still added, with nil as its value.
  Data* value = ostrum::IsConsType(pair.value) && ostrum::NotNilP(pair.value) ? ostrum::Cdr(pair.value) : nullptr;
  // The new pair goes in front and the old one stays, so both ids lead to the same value: ((100 .
  // d)) with 200 becomes ((200 . d) (100 . d)).
  ostrum::Global->BindTo(registry_symbol, ostrum::Acons(n, value, devices));
  ostrum::Global->BindTo(ostrum::Intern("__NEW_PRODUCT_ID__"), n);
  return {nullptr, base::Error()};
}

// With no argument this only reports the flag; with one it stores the argument's truth value
// first. The flag is shared by all devices, not kept per declaration.
FormResult DefOptimize(Data* args, Env*) {
  if (ostrum::NotNilP(args)) OptimizeDeviceCommunication.store(ostrum::BooleanValue(ostrum::First(args)));
  return {ostrum::BooleanCellFor(OptimizeDeviceCommunication.load()), base::Error()};
}

namespace {
// (pid-form name): the pid evaluated (its error returned), the name as
// written; the operation's failure aborts.
template <typename Operation>
FormResult PidAndName(Data* args, Env* env, Operation operation) {
  base::Result<Data*> pid = ostrum::Eval(ostrum::First(args), env);
  if (pid.error.failed()) return pid;
  AbortOnFailure(operation(IdOf(pid.value), TextValue(ostrum::Second(args))));
  return {nullptr, base::Error()};
}
}  // namespace

FormResult DefRewriteCachedValues(Data* args, Env* env) {
  return PidAndName(args, env, [](std::uint32_t pid, const std::string& name) { return rewriteCachedDataOnApi(pid, name); });
}
FormResult DefStopSequence(Data* args, Env* env) {
  return PidAndName(args, env, [](std::uint32_t pid, const std::string& name) { return stopSequence(pid, name); });
}
FormResult DefResumeSequence(Data* args, Env* env) {
  return PidAndName(args, env, [](std::uint32_t pid, const std::string& name) { return resumeSequence(pid, name); });
}

FormResult DefSerialize(Data* args, Env* env) {
  Data* name = ostrum::First(args);
  if (ostrum::TagOf(name) != ostrum::StringType) return ostrum::Fail("API name must be a string", env);
  DeviceDeclaration* device = CurrentDevice();
  if (device == nullptr) return NoCurrentDevice("serialize", env);
  std::string_view api_name = ostrum::TextOf(name);
  // The API is checked before its structure so that the two failures give different messages. Both
  // checks run before the payload lock is taken.
  if (device->GetApiNamed(api_name) == nullptr) Abort(base::Error::Format("Can't find api for {}", api_name));
  ExpandedDeviceStructure* structure = device->GetExpandedStructureNamed(api_name);
  if (structure == nullptr) Abort(base::Error::Format("Can't find structure for {}", api_name));
  // Filling and packing must not overlap another task's use of the
  // structure: the same lock as every serialisation.
  PayloadBinding exclusive;
  if (!exclusive.held()) return ostrum::Fail(kPayloadBusyError, env);
  // This fills the declaration's own Outgoing structure, not a temporary, so the values remain
  // there afterwards. Packing has to follow under the same lock, or another task's values could
  // end up in the bytes.
  PopulateFromJson(structure->Outgoing, ostrum::Second(args));
  base::Result<std::vector<std::uint8_t>> bytes = ByteArray(structure->Outgoing);
  if (bytes.error.failed()) Abort(bytes.error);
  return {ostrum::MakeByteArrayCell(bytes.value), base::Error()};
}

// Looks a name up in the current declaration's cached settings, a list of (name . value) pairs.
// The first match wins. A missing name and a cached nil both come back as nil, so the caller
// cannot tell them apart.
FormResult DefCached(Data* args, Env* env) {
  DeviceDeclaration* device = CurrentDevice();
  if (device == nullptr) return NoCurrentDevice("cached", env);
  Data* cache = nullptr;
  {
    // The lock covers only fetching the head of the list; the search below walks the list that was
    // current at this moment.
    std::lock_guard<std::mutex> lock(device->runtime_mutex);
    cache = device->CachedSettings.load();
  }
  // This comes before the name check, so with nothing cached even a name that is not a string
  // gives nil instead of an error.
  if (ostrum::NilP(cache)) return {nullptr, base::Error()};
  Data* name = ostrum::First(args);
  if (ostrum::TagOf(name) != ostrum::StringType) return ostrum::Fail("API name must be a string", env);
  for (Data* cell = cache; ostrum::IsConsType(cell) && ostrum::NotNilP(cell); cell = ostrum::Cdr(cell)) {
    Data* pair = ostrum::Car(cell);
    // Elements that are not pairs are passed over, since taking their key would make no sense.
    if (!ostrum::IsConsType(pair) || ostrum::NilP(pair)) continue;
    Data* key = ostrum::Car(pair);
    if (ostrum::TagOf(key) == ostrum::StringType && ostrum::TextOf(key) == ostrum::TextOf(name)) {
      return {ostrum::Cdr(pair), base::Error()};
    }
  }
  return {nullptr, base::Error()};
}

// Finds the device through the registry by product id, so unlike its neighbours it needs no
// current declaration. It returns the number stored in the declaration and does not ask the
// device.
FormResult DefFirmwareVersionOf(Data* args, Env* env) {
  Data* pid = ostrum::First(args);
  if (ostrum::TagOf(pid) != ostrum::IntegerType) {
    return ostrum::Fail("firmware-version-of requires an integer argument.", env);
  }
  DeviceDeclaration* device = GetDeviceWithPID(IdOf(pid));
  if (device == nullptr) {
    return ostrum::Fail(fmt::format("firmware-version-of: no device is declared with PID '0x{:x}'.", IdOf(pid)), env);
  }
  return {ostrum::MakeIntegerCell(device->VersionNumber.load()), base::Error()};
}

FormResult defWriteLogIfDebugLoggingEnabled(Data* args, Env* env) {
  // HasConfigs is tested first, so the configuration is not asked for when there is none; logging
  // then counts as disabled.
  if (!config::HasConfigs() || !config::Configs().DebugLoggingEnabled()) return {nullptr, base::Error()};
  // The function is looked up by name on each call, so a later redefinition of write-log takes
  // effect here too.
  Data* write_log = ostrum::Global->ValueOf(ostrum::Intern("write-log"));
  base::Result<Data*> r = ostrum::ApplyWithoutEval(write_log, args, env);
  if (r.error.failed()) return r;
  // The value of write-log is dropped, so the form gives nil whether or not logging is enabled;
  // only an error gets through.
  return {nullptr, base::Error()};
}

// The argument is not evaluated here, and one that is not a number becomes id 0.
FormResult defBustCache(Data* args, Env*) {
  BustCache(IdOf(ostrum::First(args)));
  return {nullptr, base::Error()};
}

FormResult defSupportDirectWrite(Data*, Env* env) {
  DeviceDeclaration* device = CurrentDevice();
  if (device == nullptr) return NoCurrentDevice("support-directwrite", env);
  // The flag is only ever switched on by this form; a declaration that leaves the form out keeps
  // its initial value.
  device->SupportsDirectWrite.store(true);
  return {nullptr, base::Error()};
}

FormResult defSupportKeyBlink(Data*, Env* env) {
  DeviceDeclaration* device = CurrentDevice();
  if (device == nullptr) return NoCurrentDevice("support-keyblink", env);
  device->SupportsKeyBlink.store(true);
  return {nullptr, base::Error()};
}

}  // namespace device::support
