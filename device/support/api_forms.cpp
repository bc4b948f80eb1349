// The API forms: `api`, the forms that fill the API under construction,
// the chunk forms and `derived-api`.
#include <string>
#include <string_view>

#include "device/support/api.h"
#include "device/support/build_state.h"
#include "device/support/declarations.h"
#include "device/support/device_api.h"
#include "device/support/form_helpers.h"
#include "ostrum/environment.h"
#include "ostrum/error_report.h"
#include "ostrum/eval.h"
#include "ostrum/lists.h"
#include "ostrum/symbols.h"

namespace device::support {

using ostrum::Data;

namespace {

// The chunk form's three arguments (TYPE SIZE CODE) evaluated in env.
FormResult MakeChunkHelper(Data* args, Env* env, bool read_bit) {
  // TYPE is evaluated before SIZE, and the first failure is returned before any chunk is made.
  base::Result<Data*> type = ostrum::Eval(ostrum::First(args), env);
  if (type.error.failed()) return type;
  base::Result<Data*> size = ostrum::Eval(ostrum::Second(args), env);
  if (size.error.failed()) return size;
  ApiChunk* chunk = base::gc::New<ApiChunk>();
  chunk->DataType = Uint32Of(type.value);
  chunk->DataSize = Uint32Of(size.value);
  // CODE is stored unevaluated together with env, so it can be evaluated later with the names that
  // were visible where the form stood.
  chunk->Code = ostrum::Third(args);
  chunk->Env = env;
  chunk->SetReadBit = read_bit;
  return Wrap(chunk);
}

// Runs `act` on the API under construction, under the build state.
template <typename Act>
FormResult WithCurrentApi(std::string_view form, Env* env, Act act) {
  // DefApi holds a guard of its own while its body runs these forms, so this relies on the guard
  // letting the same task in again. When it is not held, the build state must not be touched.
  BuildStateGuard guard;
  if (!guard.held()) return BusyError(env);
  DeviceApi* api = State().CurrentApi;
  if (api == nullptr) return ostrum::Fail(NoApiError(form), env);
  return act(api);
}

// A null cell is the empty list and therefore counts as a list.
bool IsListCell(const Data* d) {
  std::uint8_t tag = ostrum::TagOf(d);
  return d == nullptr || tag == ostrum::ListType || tag == ostrum::AlistType || tag == ostrum::AlistCellType;
}

}  // namespace

std::string NoApiError(std::string_view form) {
  return fmt::format("{} can only be used in the body of an api form", form);
}

ostrum::Data* Wrap(ApiChunk* chunk) { return ostrum::MakeExtObjectCell(kApiChunkType, chunk); }

// The cell holds an untyped pointer, so both the tag and the extension type name must match before
// the cast.
ApiChunk* UnwrapChunk(const ostrum::Data* d) {
  if (ostrum::TagOf(d) != ostrum::ExtObjectType || ostrum::ExtTypeOf(d) != kApiChunkType) return nullptr;
  return static_cast<ApiChunk*>(ostrum::ExtObjectOf(d));
}

// The first element gives the protocol and the rest the chunks: a description (2 A B) makes a
// command with protocol 2 and chunks A and B in that order. On failure the partly filled command
// is not handed out.
base::Result<ApiCommand*> makeApiCommand(Data* description, Env* env) {
  base::Result<Data*> protocol = ostrum::Eval(ostrum::Car(description), env);
  if (protocol.error.failed()) return protocol.error;
  ApiCommand* command = base::gc::New<ApiCommand>();
  command->Protocol = Uint32Of(protocol.value);
  for (Data* cell = ostrum::Cdr(description); ostrum::NotNilP(cell); cell = ostrum::Cdr(cell)) {
    // Each element is evaluated, so it may be any expression that yields a chunk, such as a
    // variable, and not only a chunk form.
    base::Result<Data*> value = ostrum::Eval(ostrum::Car(cell), env);
    if (value.error.failed()) return value.error;
    ApiChunk* chunk = UnwrapChunk(value.value);
    if (chunk == nullptr) {
      std::string_view kind =
          ostrum::TagOf(value.value) == ostrum::ExtObjectType ? ostrum::ExtTypeOf(value.value) : std::string_view();
      return ostrum::ProcessError(
          fmt::format("API commands expect a series of chunks but a {} was found.", kind), env);
    }
    command->Chunks.push_back(chunk);
  }
  return command;
}

// Builds an API by evaluating the body for its side effects: forms such as api-read and api-write
// fill the object, and the values they return are dropped. The first body form that fails ends the
// build with its error.
FormResult DefApi(Data* args, Env* env) {
  BuildStateGuard guard;
  if (!guard.held()) return BusyError(env);
  const ostrum::Text* name = MakeText(TypeNameOf(ostrum::Car(args)));
  DeviceApi* api = base::gc::New<DeviceApi>();
  api->Name = name;
  // The body gets a frame of its own below env. Chunks made directly in the body keep this frame
  // as their environment, so their code can use names defined there.
  api->Env = ostrum::NewSymbolTableFrameBelow(env, name->view());
  // Must be set before the body runs, because the body's forms find their API through the build
  // state and not through an argument.
  State().CurrentApi = api;
  for (Data* cell = ostrum::Cdr(args); ostrum::NotNilP(cell); cell = ostrum::Cdr(cell)) {
    base::Result<Data*> value = ostrum::Eval(ostrum::Car(cell), api->Env);
    if (value.error.failed()) return value;
  }
  return Wrap(api);
}

FormResult ApiRead(Data* args, Env* env) {
  return WithCurrentApi("api-read", env, [&](DeviceApi* api) -> FormResult {
    base::Result<ApiCommand*> command = makeApiCommand(args, env);
    // A later api-read replaces an earlier one, and a failed one clears the read command instead
    // of leaving the old one in place.
    api->Read = command.error.failed() ? nullptr : command.value;
    if (command.error.failed()) return {nullptr, command.error};
    return FormResult(nullptr);
  });
}

// Accepts two shapes, told apart by the first argument alone. (api-write 2 A B) is one command
// with protocol 2, while (api-write (2 A) (2 B)) is two commands. In the flat shape the protocol
// must therefore not be written as a list expression. Commands are appended, so several api-write
// forms add up.
FormResult ApiWrite(Data* args, Env* env) {
  return WithCurrentApi("api-write", env, [&](DeviceApi* api) -> FormResult {
    if (!IsListCell(ostrum::Car(args))) {
      base::Result<ApiCommand*> command = makeApiCommand(args, env);
      if (command.error.failed()) return {nullptr, command.error};
      api->Write.push_back(command.value);
      return FormResult(nullptr);
    }
    for (Data* cell = args; ostrum::NotNilP(cell); cell = ostrum::Cdr(cell)) {
      base::Result<ApiCommand*> command = makeApiCommand(ostrum::Car(cell), env);
      // Commands appended before the failing one stay in the API.
      if (command.error.failed()) return {nullptr, command.error};
      api->Write.push_back(command.value);
    }
    return FormResult(nullptr);
  });
}

// Takes no notice of its arguments: the presence of the form sets the flag, and nothing here sets
// it back.
FormResult ApiCacheExempt(Data*, Env* env) {
  return WithCurrentApi("cache-exempt", env, [](DeviceApi* api) -> FormResult {
    api->CacheExempt = true;
    return FormResult(nullptr);
  });
}

FormResult ApiMixesReadsWrites(Data*, Env* env) {
  return WithCurrentApi("mixes-reads-writes", env, [](DeviceApi* api) -> FormResult {
    api->MixesReadAndWriteChunks = true;
    return FormResult(nullptr);
  });
}

// The plain chunk and the write chunk are built alike; only the read chunk asks for the read bit.
FormResult DefChunk(Data* args, Env* env) { return MakeChunkHelper(args, env, false); }
FormResult DefWriteChunk(Data* args, Env* env) { return MakeChunkHelper(args, env, false); }
FormResult DefReadChunk(Data* args, Env* env) { return MakeChunkHelper(args, env, true); }

ApiChunk* deepCopyApiChunk(const ApiChunk* source) {
  ApiChunk* copy = base::gc::New<ApiChunk>();
  copy->DataType = source->DataType;
  copy->DataSize = source->DataSize;
  // The code is copied so that a change to one chunk's code does not reach the other. The
  // environment stays that of the source, so names from the original API's body still resolve.
  copy->Code = ostrum::Copy(source->Code);
  copy->Env = source->Env;
  copy->SetReadBit = source->SetReadBit;
  return copy;
}

ApiCommand* deepCopyApiCommand(const ApiCommand* source) {
  // An API without a read command has null here, and its copy keeps it that way.
  if (source == nullptr) return nullptr;
  ApiCommand* copy = base::gc::New<ApiCommand>();
  copy->Protocol = source->Protocol;
  for (const ApiChunk* chunk : source->Chunks) copy->Chunks.push_back(deepCopyApiChunk(chunk));
  return copy;
}

GcVector<ChunkBytesSpecifier*> deepCopyReadChunksByteSpecifiers(const GcVector<ChunkBytesSpecifier*>& source) {
  GcVector<ChunkBytesSpecifier*> copies;
  for (const ChunkBytesSpecifier* specifier : source) {
    // The copy constructor takes over the pointer to the verification function, which the next
    // statement replaces with a deep copy. A null function stays null.
    ChunkBytesSpecifier* copy = base::gc::New<ChunkBytesSpecifier>(*specifier);
    copy->DataVerificationFunc =
        specifier->DataVerificationFunc == nullptr ? nullptr : ostrum::Copy(specifier->DataVerificationFunc);
    copies.push_back(copy);
  }
  return copies;
}

// The name and the environment come from the caller; the commands, both flags and the byte
// specifiers come from the source.
DeviceApi* deepCopyApi(const DeviceApi* source, const ostrum::Text* name, Env* env) {
  DeviceApi* copy = base::gc::New<DeviceApi>();
  copy->Name = name;
  copy->Env = env;
  copy->Read = deepCopyApiCommand(source->Read);
  for (const ApiCommand* command : source->Write) copy->Write.push_back(deepCopyApiCommand(command));
  copy->CacheExempt = source->CacheExempt;
  copy->MixesReadAndWriteChunks = source->MixesReadAndWriteChunks;
  copy->ReadChunksByteSpecifiers = deepCopyReadChunksByteSpecifiers(source->ReadChunksByteSpecifiers);
  return copy;
}

// Both names are used as written, without evaluation, so they must be bare symbols. They are
// checked before the guard is taken, so a malformed form fails without needing the build state.
FormResult DefDerivedApi(Data* args, Env* env) {
  Data* new_name = ostrum::First(args);
  Data* base_name = ostrum::Second(args);
  if (ostrum::TagOf(new_name) != ostrum::SymbolType) return ostrum::Fail("Api name must be a symbol", env);
  if (ostrum::TagOf(base_name) != ostrum::SymbolType) {
    return ostrum::Fail("Name of api to derive from must be a symbol", env);
  }
  BuildStateGuard guard;
  if (!guard.held()) return BusyError(env);
  IDeclaration* declaration = State().CurrentDeclaration;
  // The base is looked up in the declaration under construction, so having no declaration and
  // having no API of that name give the same error.
  DeviceApi* base = declaration == nullptr ? nullptr : declaration->GetApiNamed(ostrum::TextOf(base_name));
  if (base == nullptr) return ostrum::Fail("Api specified to derive could not be found", env);
  const ostrum::Text* name = MakeText(ostrum::TextOf(new_name));
  // The copy is returned without becoming the current API, so a following api-read or api-write
  // does not act on it.
  return Wrap(deepCopyApi(base, name, ostrum::NewSymbolTableFrameBelow(env, name->view())));
}

}  // namespace device::support
