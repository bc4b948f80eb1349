/*
 * Writes JSON settings to declared devices, reads them back as JSON and passes raw bytes through
 * to the driver. A settings write is parsed into an association list, reduced by the cache,
 * extended by dependencies, then sent in passes: sequence entries, ordinary APIs and a closing
 * pass for commit_settings. A read serialises a request, exchanges it with the driver and converts
 * the reply. Steps report failure by Abort, which Run turns into a returned error at the entry
 * points. Each declaration's runtime_mutex guards its cache and its marks for running sequences,
 * while `payload` is shared through PayloadBinding.
 */
#include "device/support/device_io.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "device/driver/driver.h"
#include "device/support/api.h"
#include "device/support/apps.h"
#include "device/support/device_api.h"
#include "device/support/packing.h"
#include "device/support/runtime.h"
#include "device/support/sequencer_builtins.h"
#include "device/support/settings_json.h"
#include "device/support/form_helpers.h"
#include "devicelib/share/inc/ZELdevice.h"
#include "ostrum/environment.h"
#include "ostrum/flags.h"
#include "ostrum/json.h"
#include "ostrum/lists.h"
#include "ostrum/symbols.h"

namespace device::support {

// While this is false, SettingsDiff returns the settings whole, so a write sends them without
// comparing. The cache is still updated by unforced writes.
std::atomic<bool> OptimizeDeviceCommunication{true};

namespace {

using Bytes = std::vector<std::uint8_t>;
using ostrum::Data;

// A failure that ends the operation in progress; caught where the
// operation returns (Run below).
template <typename T>
T Must(base::Result<T> result) {
  // Abort leaves by an exception, so the line below runs only with a valid value. Code that uses
  // Must has to be running inside Run.
  if (result.error.failed()) Abort(result.error);
  return std::move(result.value);
}

// Runs the body; its abort becomes the returned error.
template <typename F>
base::Error Run(F&& body) {
  // Only base::Error is caught. Other exceptions, such as std::bad_alloc, pass on to the caller.
  try {
    body();
  } catch (const base::Error& error) {
    return error;
  }
  return base::Error();
}

// The text of a string or symbol key, else empty.
std::string_view KeyText(const Data* key) {
  std::uint8_t tag = ostrum::TagOf(key);
  return tag == ostrum::StringType || tag == ostrum::SymbolType ? ostrum::TextOf(key) : std::string_view();
}

constexpr std::string_view kSequenceSuffixText = "_sequence";
constexpr std::string_view kCommitSettings = "commit_settings";

// The comparison is strict, so the bare text "_sequence" is no sequence key, while "wave_sequence"
// is one.
bool IsSequenceKey(std::string_view key) { return key.size() > kSequenceSuffixText.size() && key.ends_with(kSequenceSuffixText); }

// Calls f(pair cell, key, value) for each pair of an association list.
template <typename F>
void ForEachPair(Data* alist, F&& f) {
  // The walk ends at a tail that is not a cell, and elements that are not pairs are skipped, so a
  // malformed list does not reach the callback.
  for (Data* cell = alist; ostrum::IsConsType(cell) && ostrum::NotNilP(cell); cell = ostrum::Cdr(cell)) {
    Data* pair = ostrum::Car(cell);
    if (!ostrum::IsConsType(pair) || ostrum::NilP(pair)) continue;
    f(pair, ostrum::Car(pair), ostrum::Cdr(pair));
  }
}

// The pair of the key in the association list, or null.
Data* PairOf(Data* key, Data* alist) {
  // A failed lookup is treated like a missing key.
  base::Result<Data*> pair = ostrum::Assoc(key, alist);
  if (pair.error.failed() || !ostrum::IsConsType(pair.value) || ostrum::NilP(pair.value)) return nullptr;
  return pair.value;
}

// Null means either that the key is missing or that its value is null. Use PairOf where the
// difference matters.
Data* ValueIn(Data* key, Data* alist) {
  Data* pair = PairOf(key, alist);
  return pair == nullptr ? nullptr : ostrum::Cdr(pair);
}

// The settings object as an association list; JSON that is not an object
// is refused, so no member is mistaken for something else.
Data* ParseSettings(std::string_view json) {
  // A nil result passes as a request without settings; the type check applies to everything else.
  Data* settings = Must(ostrum::JsonStringToLisp(json));
  if (ostrum::NotNilP(settings) && ostrum::TagOf(settings) != ostrum::AlistType) {
    Abort(base::Error::Format("Settings must be a JSON object: '{}'", json));
  }
  return settings;
}

// The format must hold exactly one placeholder, for the id. It is a parameter because the entry
// points word the message differently, and fmt::runtime is needed since it is not a compile-time
// constant.
DeviceDeclaration* DeclarationOrAbort(std::uint32_t pid, std::string_view format_with_point) {
  DeviceDeclaration* d = GetDeviceWithPID(pid);
  if (d == nullptr) Abort(base::Error(fmt::format(fmt::runtime(format_with_point), pid)));
  return d;
}

void UpdateCache(DeviceDeclaration* d, Data* key, Data* value) {
  // The lock covers the load and the store together. Otherwise two writers could start from the
  // same list and one update would be lost.
  std::lock_guard<std::mutex> lock(d->runtime_mutex);
  d->CachedSettings.store(ostrum::Acons(key, value, d->CachedSettings.load()));
}

void SetRunning(DeviceDeclaration* d, const ostrum::Text* api, bool running) {
  // A sequence need not belong to an API, and then there is nothing to mark.
  if (api == nullptr) return;
  std::lock_guard<std::mutex> lock(d->runtime_mutex);
  StoreNamed(d->ApiSequenceRunning, api, running);
}

// Write asks this before each direct write, so that it does not disturb an API that a sequence is
// driving.
bool IsRunning(DeviceDeclaration* d, std::string_view api) {
  std::lock_guard<std::mutex> lock(d->runtime_mutex);
  return FindNamed(d->ApiSequenceRunning, api);
}

// The sequence record bound to the name in the declaration's environment
// or one that encloses it.
Sequence* SequenceNamed(DeviceDeclaration* d, std::string_view symbol_name) {
  // Null covers a missing environment, an unbound name and a value that does not unwrap to a
  // sequence. Callers report all three as a sequence that can't be found.
  if (d->Env == nullptr) return nullptr;
  ostrum::Binding* binding = d->Env->FindBindingFor(ostrum::Intern(symbol_name));
  return binding == nullptr ? nullptr : UnwrapSequence(binding->Val.load());
}

// Sequencer answers that are failures, not ids.
bool IsSequencerFailure(std::uint32_t id) { return id >= SEQUENCER_ERR_RUNNING; }

// Starts, replaces or stops a sequence according to one settings entry. The key is the full symbol
// name, suffix included. Frames and repeat count are extracted and checked before the sequencer is
// asked for a new sequence, so malformed data aborts without starting anything.
void WriteSequenceEntry(DeviceDeclaration* d, std::string_view key, Data* value) {
  if (Tracing()) std::printf("Sequence Loop: Writing %s\n", std::string(key).c_str());
  Sequence* sequence = SequenceNamed(d, key);
  if (sequence == nullptr) Abort(base::Error::Format("Can't find a sequence named: {}.", key));
  Bytes frames = Must(extractSequenceDataFrom(value));
  // No frames is the request to stop: {"data": []} and an object without "data" both lead here.
  // Clearing the mark lets the later pass of the same write reach the API directly.
  if (frames.empty()) {
    (void)driver::Sequencer().StopSequence(sequence->Id.load());
    SetRunning(d, sequence->ApiName, false);
    return;
  }
  if (Tracing()) {
    std::printf("Writing sequence with %d bytes of data.\n", static_cast<int>(frames.size()));
    std::printf("Sequence template length: %d\n", static_cast<int>(sequence->TemplateBytes.size()));
  }
  std::uint32_t repeat = Must(extractRepeatingFrom(value));
  Bytes template_bytes(sequence->TemplateBytes.begin(), sequence->TemplateBytes.end());
  std::vector<std::uint16_t> instructions(sequence->Instructions.begin(), sequence->Instructions.end());
  std::uint32_t id = driver::Sequencer().NewSequence(std::string(sequence->SequenceName->view()), d->Handle.load(),
                                                     sequence->Protocol, repeat, template_bytes, instructions, frames);
  // A refused sequence leaves its API unmarked, so the API is written
  // directly again instead of being skipped for a sequence that never ran.
  if (IsSequencerFailure(id)) {
    Abort(base::Error::Format("Can't start sequence {}: 0x{:x}.", sequence->SequenceName->view(), id));
  }
  // The id is stored only after the sequencer accepted the sequence, because stopSequence and
  // resumeSequence use it to address the sequence. The mark follows, so it is never set for a
  // refused start.
  sequence->Id.store(id);
  SetRunning(d, sequence->ApiName, true);
}

struct Serialized {
  DeviceApi* api = nullptr;
  std::vector<Bytes> streams;  // one per write command
};

// Fill, validate, pack, bind `payload`, serialise every write command: all
// under one PayloadBinding.
Serialized SerializeToBytes(DeviceDeclaration* d, std::string_view api_name, Data* value) {
  Serialized out;
  // Both lookups come before the binding is taken, so an unknown name fails without claiming
  // `payload`.
  out.api = d->GetApiNamed(api_name);
  if (out.api == nullptr) Abort(base::Error::Format("Can't find api for {}", api_name));
  ExpandedDeviceStructure* structure = d->GetExpandedStructureNamed(api_name);
  if (structure == nullptr) Abort(base::Error::Format("Can't find structure for {}", api_name));
  PayloadBinding binding;
  if (!binding.held()) Abort(base::Error(std::string(kPayloadBusyError)));
  Bytes packed = Must(SettingsToBytes(structure->Outgoing, value));
  if (Tracing()) std::printf("WriteToDevice: bytearray len is %d\n", static_cast<int>(packed.size()));
  // The binding lasts to the end of the function, so the write commands all serialise from the
  // same packed bytes.
  binding.Bind(ostrum::MakeByteArrayCell(packed));
  for (const ApiCommand* command : out.api->Write) out.streams.push_back(Must(command->SerializePayload()));
  return out;
}

// Sends the streams in command order. They are all built before the first is sent, so a command
// that fails to serialise leaves the device untouched. A driver failure stops at that command, and
// the ones before it have already gone out. `payload` is free again by the time the driver is
// called.
void WriteApi(DeviceDeclaration* d, std::string_view api_name, Data* value) {
  Serialized s = SerializeToBytes(d, api_name, value);
  for (std::size_t i = 0; i < s.streams.size(); ++i) {
    // SerializeToBytes adds one stream for each write command in order, so the same index selects
    // the command that belongs to the stream.
    const ApiCommand* command = s.api->Write[i];
    // An API that mixes read and write chunks goes through SendCommand, which also returns a
    // reply. Only the status matters for a write.
    if (s.api->MixesReadAndWriteChunks) {
      auto [reply, status] = driver::DeviceDriver().SendCommand(d->Handle.load(), command->Protocol, s.streams[i]);
      (void)reply;
      if (status != 0) {
        Abort(base::Error::Format("Error writing to {}({}) via SendCommand: 0x{:x}.", d->name(), api_name, status));
      }
    } else {
      std::uint32_t status = driver::DeviceDriver().Write(d->Handle.load(), command->Protocol, s.streams[i]);
      if (status != 0) Abort(base::Error::Format("Error writing to {}({}): 0x{:x}.", d->name(), api_name, status));
    }
  }
}

// With force, the settings are neither compared with the cache nor stored in it. Otherwise each
// entry is cached right after its own write succeeds, so a failure halfway leaves the later
// entries uncached.
void Write(DeviceDeclaration* d, std::string_view settings_json, bool force) {
  Data* settings = ParseSettings(settings_json);
  Data* changes = force ? settings : SettingsDiff(d, settings);
  // Dependencies are added for forced writes too. Their values come from the full settings, since
  // the diff may have dropped them as unchanged.
  changes = pullApiDependencies(d, changes, settings);
  // Sequences go first because the next pass depends on their marks. If "wave_sequence" drives the
  // API "color", starting it here makes the next pass skip "color", and stopping it here lets
  // "color" be written.
  ForEachPair(changes, [&](Data*, Data* key, Data* value) {
    std::string_view k = KeyText(key);
    if (!IsSequenceKey(k)) return;
    WriteSequenceEntry(d, k, value);
    if (!force) UpdateCache(d, key, value);
  });
  bool commit_seen = false;
  ForEachPair(changes, [&](Data*, Data* key, Data* value) {
    std::string_view k = KeyText(key);
    if (k == kCommitSettings) commit_seen = true;
    // A skipped API is not cached either, because its value never reached the device.
    if (IsSequenceKey(k) || IsRunning(d, k)) return;
    if (Tracing()) std::printf("Non Sequence loop: Writing %s\n", std::string(k).c_str());
    WriteApi(d, k, value);
    if (!force) UpdateCache(d, key, value);
  });
  if (!commit_seen) return;
  ForEachPair(changes, [&](Data*, Data* key, Data* value) {
    std::string_view k = KeyText(key);
    if (k != kCommitSettings) return;
    if (Tracing()) {
      std::printf("Writing commit settings");
      std::fflush(stdout);
    }
    WriteApi(d, k, value);
    if (!force) UpdateCache(d, key, value);
  });
}

// Handles the requested APIs one after another and joins their JSON into one object. A request for
// "a" and "b" gives {"a":...,"b":...}, and an empty request gives {}. Any failure aborts the whole
// read, so no partial reply is returned.
std::string Read(DeviceDeclaration* d, std::string_view request_json) {
  Data* request = ParseSettings(request_json);
  std::string reply_text = "{";
  bool first = true;
  ForEachPair(request, [&](Data*, Data* key, Data* value) {
    std::string api_name(KeyText(key));
    DeviceApi* api = d->GetApiNamed(api_name);
    if (api == nullptr) Abort(base::Error::Format("Can't find api for {}", api_name));
    ExpandedDeviceStructure* structure = d->GetExpandedStructureNamed(api_name);
    if (structure == nullptr) Abort(base::Error::Format("Can't find structure for {}", api_name));
    // Nothing is sent for an API that cannot be read.
    if (api->Read == nullptr) Abort(base::Error::Format("Can't read {} from {}: the API has no read command", api_name, d->name()));
    const ApiCommand& command = *api->Read;
    // The working buffer: one bytearray bound to `payload`, whose bytes are
    // the request, then the reply, then what the byte specifiers leave.
    Data* buffer = nullptr;
    Bytes stream;
    {
      // The first of two bindings. It ends before the driver exchange, so `payload` is not held
      // during device traffic. The buffer pointer outlives it and is bound again for the reply.
      PayloadBinding binding;
      if (!binding.held()) Abort(base::Error(std::string(kPayloadBusyError)));
      // Outgoing belongs to the declaration and is filled in place, then packed by the next line.
      // Both steps stay under the binding so that another read or write cannot refill it in
      // between.
      PopulateFromJson(structure->Outgoing, value);
      buffer = ostrum::MakeByteArrayCell(Must(ByteArray(structure->Outgoing)));
      binding.Bind(buffer);
      stream = Must(command.SerializePayload());
      // From here the buffer holds the serialised request instead of the packed structure.
      ostrum::ByteArrayOf(buffer)->bytes.assign(stream.begin(), stream.end());
    }
    Bytes reply;
    // For this protocol value the driver is not called, and the serialised stream itself serves as
    // the reply.
    if (command.Protocol == 3) {
      reply = stream;
    } else {
      auto [bytes, status] = api->MixesReadAndWriteChunks
                                 ? driver::DeviceDriver().SendCommand(d->Handle.load(), command.Protocol, stream)
                                 : driver::DeviceDriver().Read(d->Handle.load(), command.Protocol, stream);
      if (status != 0) Abort(base::Error::Format("Error reading {}({}): 0x{:x}.", d->name(), api_name, status));
      reply = std::move(bytes);
    }
    std::string json;
    {
      PayloadBinding binding(buffer);
      if (!binding.held()) Abort(base::Error(std::string(kPayloadBusyError)));
      // The buffer must hold the reply before the specifiers and the extraction run, as `payload`
      // still shows the request until then.
      ostrum::ByteArrayOf(buffer)->bytes.assign(reply.begin(), reply.end());
      if (!api->ReadChunksByteSpecifiers.empty()) {
        base::Result<Bytes> cut = api->ApplyReadChunkSpecifiersToBytes(reply, d->Env);
        if (cut.error.failed()) {
          Abort(base::Error::Format("Error processing read chunk specifiers from {}({}): {}", d->name(), api_name,
                                    cut.error.message()));
        }
        reply = std::move(cut.value);
        // Keeps `payload` equal to the cut bytes that are handed to ExtractPayload below.
        ostrum::ByteArrayOf(buffer)->bytes.assign(reply.begin(), reply.end());
      }
      Bytes payload = Must(command.ExtractPayload(reply));
      json = Must(BytesToJsonString(structure->Incoming, payload));
    }
    // The name as a JSON string, so that the reply stays JSON whatever the
    // request named.
    if (!first) reply_text += ",";
    first = false;
    // The replace handler substitutes invalid UTF-8 in the name. With the default handler, dump
    // would throw a library exception, which Run does not catch.
    reply_text += nlohmann::json(api_name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    reply_text += ":";
    reply_text += json;
  });
  return reply_text + "}";
}

}  // namespace

// ---- Steps ------------------------------------------------------------------

Data* SettingsDiff(DeviceDeclaration* d, Data* settings) {
  // Picks the settings that have to be sent. With a=1 and b=2 cached and a=1, b=3 and c=4 wanted,
  // the first loop drops a and takes b, and the second adds c, which the cache lacks. The lock is
  // held throughout, so both loops see the same cache state.
  std::lock_guard<std::mutex> lock(d->runtime_mutex);
  Data* cache = d->CachedSettings.load();
  // Without a cache there is nothing to compare with, so everything is sent. This is what
  // BustCache relies on.
  if (!OptimizeDeviceCommunication.load() || ostrum::NilP(cache)) return settings;
  Data* changes = nullptr;
  ForEachPair(cache, [&](Data*, Data* key, Data* cached) {
    Data* value = ValueIn(key, settings);
    DeviceApi* api = d->GetApiNamed(KeyText(key));
    // An exempt API is taken without comparing, so repeating the same value still causes a write.
    if (api != nullptr && api->CacheExempt) {
      changes = ostrum::Acons(key, value, changes);
    } else if (ostrum::NotNilP(value) && !ostrum::IsEqual(value, cached)) {
      changes = ostrum::Acons(key, value, changes);
    }
  });
  ForEachPair(settings, [&](Data*, Data* key, Data* value) {
    Data* cached = PairOf(key, cache);
    // A key cached with a null value counts as not cached. PairOf is used here so that both cases
    // are tested openly.
    if (cached == nullptr || ostrum::NilP(ostrum::Cdr(cached))) changes = ostrum::Acons(key, value, changes);
  });
  return changes;
}

// Asks the device's `get-api-deps-for` function about each changed key and adds the APIs it names,
// with their values from the full settings. Callers must go on with the returned list.
Data* pullApiDependencies(DeviceDeclaration* d, Data* changes, Data* settings) {
  // Gathered in a separate list, so the walk over the changes does not meet them. Dependencies of
  // dependencies are therefore not looked up.
  Data* dependencies = nullptr;
  ForEachPair(changes, [&](Data*, Data* key, Data*) {
    base::Result<Data*> deps = EvalDeviceFunction(d, "get-api-deps-for", ostrum::InternalMakeList({key}));
    // A failed call counts as a key without dependencies and does not stop the write.
    if (deps.error.failed()) return;
    for (Data* cell = deps.value; ostrum::IsConsType(cell) && ostrum::NotNilP(cell); cell = ostrum::Cdr(cell)) {
      Data* dep = ostrum::Car(cell);
      dependencies = ostrum::Acons(dep, ValueIn(dep, settings), dependencies);
    }
  });
  if (ostrum::NilP(dependencies)) return changes;
  return ostrum::AppendBangList(changes, dependencies);
}

namespace {
// The member of a sequence entry's value, which must be an object.
base::Result<Data*> MemberOf(Data* value, std::string_view name) {
  // Nil passes as an object without members, so the lookup then finds nothing. Other types are
  // refused before Assoc sees them.
  if (ostrum::NotNilP(value) && ostrum::TagOf(value) != ostrum::AlistType) {
    return base::Error(std::string(ostrum::kAlistPairsError));
  }
  return ostrum::Assoc(ostrum::MakeStringCell(name), value);
}
}  // namespace

// Flattens the frames into one run of bytes. {"data": [[1, 2], [3]]} and {"data": [1, 2, 3]} both
// give 1, 2, 3. A missing "data" member is no error and gives an empty result, which
// WriteSequenceEntry takes as a stop. One bad element fails the whole extraction.
base::Result<Bytes> extractSequenceDataFrom(Data* value) {
  base::Result<Data*> pair = MemberOf(value, "data");
  if (pair.error.failed()) return pair.error;
  Bytes bytes;
  if (!ostrum::IsConsType(pair.value) || ostrum::NilP(pair.value)) return bytes;
  auto add = [&bytes](const Data* n) -> base::Error {
    std::uint8_t tag = ostrum::TagOf(n);
    if (tag != ostrum::IntegerType && tag != ostrum::FloatType) return base::Error("Sequence data must be all numbers.");
    std::int64_t v = ostrum::IntegerOf(n);
    // Tested on the 64-bit value before the cast, which would otherwise turn 256 into 0.
    if (v < 0 || v > 255) return base::Error("Sequence data must be all bytes.");
    bytes.push_back(static_cast<std::uint8_t>(v));
    return base::Error();
  };
  for (Data* row = ostrum::Cdr(pair.value); ostrum::IsConsType(row) && ostrum::NotNilP(row); row = ostrum::Cdr(row)) {
    Data* frame = ostrum::Car(row);
    if (!ostrum::IsConsType(frame)) {
      // A null row is skipped, whereas a bare number counts as a frame of one byte.
      if (ostrum::NilP(frame)) continue;
      if (base::Error e = add(frame); e.failed()) return e;
      continue;
    }
    for (Data* cell = frame; ostrum::IsConsType(cell) && ostrum::NotNilP(cell); cell = ostrum::Cdr(cell)) {
      if (base::Error e = add(ostrum::Car(cell)); e.failed()) return e;
    }
  }
  return bytes;
}

// A missing or non-numeric "repeat" gives 0, which is handed to the sequencer as it is. Only a
// value that is not an object is an error.
base::Result<std::uint32_t> extractRepeatingFrom(Data* value) {
  base::Result<Data*> pair = MemberOf(value, "repeat");
  if (pair.error.failed()) return pair.error;
  if (!ostrum::IsConsType(pair.value) || ostrum::NilP(pair.value)) return std::uint32_t{0};
  Data* n = ostrum::Cdr(pair.value);
  std::uint8_t tag = ostrum::TagOf(n);
  if (tag != ostrum::IntegerType && tag != ostrum::FloatType) return std::uint32_t{0};
  return static_cast<std::uint32_t>(ostrum::IntegerOf(n));
}

// Writes one API directly, past the diff, the dependencies and the check for a running sequence.
// The cache keeps its earlier value.
base::Error writeDataOnApi(DeviceDeclaration* d, std::string_view api_name, Data* value) {
  return Run([&] { WriteApi(d, api_name, value); });
}

// ---- Operations ---------------------------------------------------------------

base::Error WriteToDevice(std::uint32_t pid, std::string_view settings_json, bool force) {
  // Devices are searched before applications, so a device wins if both use the same id.
  return Run([&] {
    DeviceDeclaration* d = GetDeviceWithPID(pid);
    if (d == nullptr) {
      // An application's settings go to the application, neither diffed
      // nor cached here.
      if (AppDeclaration* app = GetAppWithID(pid)) {
        if (base::Error e = WriteToApp(app, settings_json); e.failed()) Abort(e);
        return;
      }
      Abort(base::Error::Format("Can't find device with PID '{:x}'.", pid));
    }
    Write(d, settings_json, force);
  });
}

// Run returns only an error, so the text is carried out through a local variable and handed over
// when nothing failed.
base::Result<std::string> ReadFromDevice(std::uint32_t pid, std::string_view request_json) {
  std::string reply;
  base::Error error = Run([&] {
    DeviceDeclaration* d = DeclarationOrAbort(pid, "Can't find device with PID '0x{:x}'.");
    reply = Read(d, request_json);
  });
  if (error.failed()) return error;
  return reply;
}

// Sends the bytes as given. The cache is not told, so after a raw write that changes a cached
// setting, call BustCache; otherwise the next settings write may leave that setting out as
// unchanged.
base::Error RawWriteToDevice(std::uint32_t pid, std::uint32_t protocol, std::span<const std::uint8_t> stream) {
  return Run([&] {
    DeviceDeclaration* d = DeclarationOrAbort(pid, "Can't find device with PID '{:x}'.");
    std::uint32_t status = driver::DeviceDriver().Write(d->Handle.load(), protocol, Bytes(stream.begin(), stream.end()));
    if (status != 0) Abort(base::Error::Format("Error writing to {}: 0x{:x}.", d->name(), status));
  });
}

// Passes the stream to the driver as the request and returns the answer without chunk specifiers
// or payload extraction.
base::Result<Bytes> RawReadFromDevice(std::uint32_t pid, std::uint32_t protocol, std::span<const std::uint8_t> stream) {
  Bytes reply;
  base::Error error = Run([&] {
    DeviceDeclaration* d = DeclarationOrAbort(pid, "Can't find device with PID '{:x}'.");
    auto [bytes, status] = driver::DeviceDriver().Read(d->Handle.load(), protocol, Bytes(stream.begin(), stream.end()));
    if (status != 0) Abort(base::Error::Format("Error reading from {}: 0x{:x}.", d->name(), status));
    reply = std::move(bytes);
  });
  if (error.failed()) return error;
  return reply;
}

// Forgets what was written, so the next settings write sends everything it is given. Marks for
// running sequences stay as they are.
void BustCache(DeviceDeclaration* d) {
  std::lock_guard<std::mutex> lock(d->runtime_mutex);
  d->CachedSettings.store(nullptr);
}

// An unknown id is ignored, since there is no cache to clear.
void BustCache(std::uint32_t pid) {
  if (DeviceDeclaration* d = GetDeviceWithPID(pid)) BustCache(d);
}

// Sends the remembered value of one API again. If the API has no cached entry, nothing is written
// and the call still succeeds.
base::Error rewriteCachedDataOnApi(std::uint32_t pid, std::string_view api_name) {
  return Run([&] {
    DeviceDeclaration* d = DeclarationOrAbort(pid, "Can't find device with PID '{:x}'.");
    Data* cache = nullptr;
    {
      // Only the list pointer is taken under the lock. The device is written after its release, so
      // slow traffic does not block other users of the cache or the sequence marks.
      std::lock_guard<std::mutex> lock(d->runtime_mutex);
      cache = d->CachedSettings.load();
    }
    ForEachPair(cache, [&](Data*, Data* key, Data* value) {
      // Only string keys match here; a symbol with the same text does not, unlike in KeyText.
      if (ostrum::TagOf(key) == ostrum::StringType && ostrum::TextOf(key) == api_name) WriteApi(d, api_name, value);
    });
  });
}

// Takes the name without its suffix, so "wave" finds the symbol "wave_sequence". The sequencer's
// answer is ignored and the mark is cleared in any case, so the next settings write sends the API
// directly.
base::Error stopSequence(std::uint32_t pid, std::string_view sequence_name) {
  return Run([&] {
    DeviceDeclaration* d = DeclarationOrAbort(pid, "Can't find device with PID '{:x}'");
    Sequence* sequence = SequenceNamed(d, std::string(sequence_name) + std::string(kSequenceSuffixText));
    if (sequence == nullptr) Abort(base::Error::Format("Can't find a sequence named: {}", sequence_name));
    (void)driver::Sequencer().StopSequence(sequence->Id.load());
    SetRunning(d, sequence->ApiName, false);
  });
}

// Continues the sequence under the id stored by its last successful start. Setting the mark makes
// settings writes skip the API again.
base::Error resumeSequence(std::uint32_t pid, std::string_view sequence_name) {
  return Run([&] {
    DeviceDeclaration* d = DeclarationOrAbort(pid, "Can't find device with PID '{:x}'.");
    Sequence* sequence = SequenceNamed(d, std::string(sequence_name) + std::string(kSequenceSuffixText));
    if (sequence == nullptr) Abort(base::Error::Format("Can't find a sequence named: {}.", sequence_name));
    (void)driver::Sequencer().ResumeSequence(sequence->Id.load());
    SetRunning(d, sequence->ApiName, true);
  });
}

}  // namespace device::support
