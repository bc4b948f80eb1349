/*
 * Puts the device description language into the interpreter's global environment from constant
 * tables. One table holds the forms, with their kind, arity text, restricted flag and body, and
 * three smaller ones hold named integers. RegisterLanguage walks them in a fixed order, sending
 * form rows through Register and constants through Bind, while the accessors expose the same
 * tables as read-only spans. The interpreter's global frame must exist before anything is
 * registered. The form table is split by position, its first rows being the sequence forms and the
 * rest the device built-ins, so the order of rows matters.
 */
#include "device/support/registration.h"

#include <array>
#include <cstddef>
#include <utility>

#include "device/support/api.h"
#include "device/support/apps.h"
#include "device/support/conversion_prims.h"
#include "device/support/dump.h"
#include "device/support/forms.h"
#include "device/support/runtime.h"
#include "device/support/runtime_forms.h"
#include "device/support/sequencer_builtins.h"
#include "ostrum/environment.h"
#include "ostrum/error_report.h"
#include "ostrum/registry.h"
#include "ostrum/symbols.h"

namespace device::support {
namespace {

// Short names for the table's second column. Register compares against kSpecial to choose the
// maker, and treats the other kind as a primitive.
constexpr FormKind kSpecial = FormKind::kSpecialForm;
constexpr FormKind kPrimitive = FormKind::kPrimitive;

// Every form of the language, the five sequence forms first. A row whose
// body is null is registered with a body that says the form is not in this
// build yet, until its part of the language puts its body in the row.
//
// The forms that declare, replace or include descriptions (devices,
// structures, APIs, applications, sequences and their pieces) and those that
// act on the declaration being built are restricted, so that handler code
// running in a restricted environment cannot change what the service
// believes about a device, nor bind global names.
constexpr std::size_t kSequenceFormCount = 5;
// The first kSequenceFormCount rows must stay the sequence forms, because the accessors and both
// registration loops split the table by index. A new built-in goes after them, and the array
// length has to grow with it: too many rows do not compile, and too few leave an empty row with a
// null body. Some bodies serve two spellings, such as bytes-to-string and bytes->string, so a
// change to the arity or the restricted flag of one row belongs in its twin as well.
constexpr std::array<FormSpec, 89> kForms = {{
    {"template", kSpecial, ">=2", true, DefTemplate},
    {"rewrite-instructions", kSpecial, "3", true, DefInstructions},
    {"rewrite-instructions-range", kSpecial, "4", true, DefInstructionsRange},
    {"sequence", kSpecial, "4", true, DefSequence},
    {"force-rewrite-apis", kSpecial, ">=2", true, DefRewriteApis},
    // The device built-ins.
    {"device", kSpecial, "*", true, DefDevice},
    {"include", kPrimitive, "1", true, DefInclude},
    {"init", kSpecial, "*", true, DefInit},
    {"shutdown", kSpecial, "*", true, DefShutdown},
    {"usage-page", kPrimitive, "1", true, DefUsagePage},
    {"usage", kPrimitive, "1", true, DefUsage},
    {"struct", kSpecial, "*", true, DefStruct},
    {"unaligned", kPrimitive, "0", true, DefUnaligned},
    {"aligned", kPrimitive, "0", true, DefAligned},
    {"field", kSpecial, "*", false, DefField},
    {"outgoing", kSpecial, "*", true, DefOutgoing},
    {"incoming", kSpecial, "*", true, DefIncoming},
    {"common", kSpecial, "*", true, DefCommon},
    {"constant", kPrimitive, "1", false, DefConstant},
    {"range", kPrimitive, "2", false, DefRange},
    {"excluding", kPrimitive, "2", false, DefExcluding},
    {"values", kPrimitive, ">=1", false, DefValues},
    {"size", kPrimitive, "1", false, DefSize},
    {"deferred-validation", kSpecial, "1", false, DefDeferredValidation},
    {"repeat", kPrimitive, "1", false, DefRepeat},
    {"to-json", kSpecial, "1", false, DefToJson},
    {"from-json", kSpecial, "1", false, DefFromJson},
    {"derived-struct", kSpecial, "*", true, DefDerivedStruct},
    {"constant-replacement", kSpecial, "2", false, DefConstantReplacement},
    {"fields-from-struct", kSpecial, "1", true, DefFieldsFromStruct},
    {"app", kSpecial, "*", true, DefApp},
    {"require-device", kSpecial, "1", true, DefRequireDevice},
    {"start-delay", kPrimitive, "1", true, DefStartDelay},
    {"pipe", kSpecial, "*", true, DefPipe},
    {"require-registry", kPrimitive, "1", true, DefRequireRegistry},
    {"software-registry", kPrimitive, "1", true, DefSoftwareRegistry},
    {"software-url", kPrimitive, "1", true, DefSoftwareUrl},
    {"device-card-app", kSpecial, "*", true, DefDeviceCardApp},
    {"api", kSpecial, "*", true, DefApi},
    {"api-read", kSpecial, "*", true, ApiRead},
    {"api-write", kSpecial, "*", true, ApiWrite},
    {"cache-exempt", kPrimitive, "0", true, ApiCacheExempt},
    {"chunk", kSpecial, "3", false, DefChunk},
    {"read-chunk", kSpecial, "3", false, DefReadChunk},
    {"write-chunk", kSpecial, "3", false, DefWriteChunk},
    {"mixes-reads-writes", kSpecial, "0", true, ApiMixesReadsWrites},
    {"read-chunks-byte-specifiers", kSpecial, "1", true, ApiReadChunksByteSpecifiers},
    {"derived-api", kSpecial, "2", true, DefDerivedApi},
    {"dump-struct", kPrimitive, "1", false, PrimDumpStruct},
    {"dump-expanded", kPrimitive, "1", false, PrimDumpExpanded},
    {"firmware-version-of", kPrimitive, "1", false, DefFirmwareVersionOf},
    {"bytes-to-string", kPrimitive, "2", false, PrimBytesToString},
    {"bytes->string", kPrimitive, "2", false, PrimBytesToString},
    {"string-to-bytes", kPrimitive, "2", false, PrimStringToBytes},
    {"string->bytes", kPrimitive, "2", false, PrimStringToBytes},
    {"registry-get", kSpecial, "3", false, DefRegistryGet},
    {"alist-to-json", kPrimitive, "1", false, PrimAlistToJson},
    {"alist->json", kPrimitive, "1", false, PrimAlistToJson},
    {"json-to-alist", kPrimitive, "1", false, PrimJsonToAlist},
    {"json->alist", kPrimitive, "1", false, PrimJsonToAlist},
    {"write-to-device", kSpecial, "2|3", true, DefWriteToDevice},
    {"raw-write-to-device", kSpecial, "3", true, DefRawWriteToDevice},
    {"read-from-device", kSpecial, "2", true, DefReadFromDevice},
    {"raw-read-from-device", kSpecial, "3", true, DefRawReadFromDevice},
    {"get-devices", kPrimitive, "0", false, PrimGetDevices},
    {"dump-devices", kPrimitive, "0", false, PrimDumpDevices},
    {"set-product-id!", kPrimitive, "1", true, SetProductId},
    {"optimize", kPrimitive, "0|1", false, DefOptimize},
    {"device-event", kPrimitive, "3", true, PrimDeviceEvent},
    {"rewrite-cached-values", kSpecial, "2", false, DefRewriteCachedValues},
    {"stop-sequence", kSpecial, "2", false, DefStopSequence},
    {"resume-sequence", kSpecial, "2", false, DefResumeSequence},
    {"serialize", kPrimitive, "2", false, DefSerialize},
    {"cached", kPrimitive, "1", false, DefCached},
    {"uint32-to-bytes", kPrimitive, "1", false, PrimUint32ToBytes},
    {"uint32->bytes", kPrimitive, "1", false, PrimUint32ToBytes},
    {"uint32-to-uint8-bytes", kPrimitive, "1", false, PrimUint32ToUint8Bytes},
    {"uint32->uint8-bytes", kPrimitive, "1", false, PrimUint32ToUint8Bytes},
    {"uint32-to-uint16-bytes", kPrimitive, "1", false, PrimUint32ToUint16Bytes},
    {"uint32->uint16-bytes", kPrimitive, "1", false, PrimUint32ToUint16Bytes},
    {"uint16-from-bytes", kPrimitive, "1", false, PrimUint16FromBytes},
    {"bytes->uint16", kPrimitive, "1", false, PrimUint16FromBytes},
    {"call-device-function", kPrimitive, "2", false, PrimCallDeviceFunction},
    {"call-device-function-call-error-is-nil", kPrimitive, "2", false, PrimCallDeviceFunctionErrorIsNil},
    {"connected-device-ids", kPrimitive, "0", false, PrimConnectedDeviceIds},
    {"write-log-if-debug-logging-enabled", kPrimitive, "*", false, defWriteLogIfDebugLoggingEnabled},
    {"bust-cache", kPrimitive, "1", false, defBustCache},
    {"support-directwrite", kPrimitive, "0", true, defSupportDirectWrite},
    {"support-keyblink", kPrimitive, "0", true, defSupportKeyBlink},
}};

// Every form has its body: a name without one would only fail at run time.
constexpr bool EveryFormHasABody() {
  // Being constexpr, the loop can run over the whole table during compilation. It also finds a row
  // left empty by an array length larger than the list, since such a row has a null body.
  for (const FormSpec& form : kForms) {
    if (form.body == nullptr) return false;
  }
  return true;
}
// GCC cannot compare function addresses in a constant expression in the
// sanitizer builds (their instrumentation of the comparison is not
// constant); the other builds check it.
#if !defined(__SANITIZE_ADDRESS__)
static_assert(EveryFormHasABody());
#endif

// The values are written out and do not follow the position: PROGRAM is 123 and DTSHPX, after it,
// is 4. Rows can be moved without changing what a description sees, but changing a number changes
// every description that uses the name.
constexpr std::array<IntegerConstant, 6> kProtocols = {{
    {"HID", 0},
    {"CNXT", 1},
    {"ZEL", 2},
    {"READCONST", 3},
    {"PROGRAM", 123},
    {"DTSHPX", 4},
}};

// The numbering has gaps (1, 10, 18, 20, 24, 28 and 30 are not used), so a value cannot be worked
// out from its row: CLEARMACROS is the tenth row but has the value 11. Keep the array length equal
// to the number of rows. A larger length still compiles, and BindAll would then bind an empty name
// to 0.
constexpr std::array<IntegerConstant, 28> kChunkTypes = {{
    {"HIDIO", 0},
    {"HIDFEATURE", 2},
    {"HIDNOW", 3},
    {"FWFILE", 4},
    {"DRIVERCMD", 5},
    {"CNXTCMD", 6},
    {"HIDREADONLY", 7},
    {"SLEEP", 8},
    {"VDFW", 9},
    {"CLEARMACROS", 11},
    {"MOUSEACCELDECEL", 12},
    {"MOUSESMOOTHING", 13},
    {"CPIVALUES", 14},
    {"ACTIVECPI", 15},
    {"CPITOGGLEBUTTONMASK", 16},
    {"CLEARZELCOMMANDS", 17},
    {"VDFWLEGACY", 19},
    {"HIDCONFIG", 21},
    {"V2FWFILE", 22},
    {"VDFWEX", 23},
    {"GAMEPADANALOGSTICK", 25},
    {"BUTTON", 26},
    {"GAMEPADTRIGGER", 27},
    {"HOLTEKFW", 29},
    {"HIDFEATUREREADONLY", 31},
    {"VDFWGENERIC", 32},
    {"DTSHPXONOFF", 33},
    {"DTSHPXMODE", 34},
}};

// Each value is a separate bit, so flags can be added without clashing: DISPATCHTOUI and
// PROCESSINCORE together make 3. A further flag would need the next free bit, 8.
constexpr std::array<IntegerConstant, 3> kDeviceEventFlags = {{
    {"DISPATCHTOUI", 1},
    {"PROCESSINCORE", 2},
    {"PROCESSINCOREASYNC", 4},
}};

// Picks one of four interpreter makers from the row's kind and restricted flag. The kind has to
// match how the body is written: a special form gets its arguments unevaluated and evaluates them
// itself, as ApiReadChunksByteSpecifiers does with its list. The index is not checked, so callers
// must keep it below kForms.size().
void Register(std::size_t index) {
  const FormSpec& form = kForms[index];
  if (form.kind == kSpecial) {
    (form.restricted ? ostrum::MakeRestrictedSpecialForm : ostrum::MakeSpecialForm)(form.name, form.arity, form.body);
  } else {
    (form.restricted ? ostrum::MakeRestrictedPrimitiveFunction : ostrum::MakePrimitiveFunction)(form.name, form.arity,
                                                                                              form.body);
  }
}

// Interns the name first, so that the binding is attached to the same symbol the reader produces
// for that text. It goes through ostrum::Global, which must already be set up.
void Bind(std::string_view name, ostrum::Data* value) { ostrum::Global->BindTo(ostrum::Intern(name), value); }

// Makes a new integer cell for each constant on each call, so registering again binds the names to
// new cells of equal value.
void BindAll(std::span<const IntegerConstant> constants) {
  for (const IntegerConstant& constant : constants) Bind(constant.name, ostrum::MakeIntegerCell(constant.value));
}

}  // namespace

// The span points into a constant table that lives as long as the program, so callers may keep it.
std::span<const FormSpec> SequenceForms() { return std::span<const FormSpec>(kForms).first(kSequenceFormCount); }
// Everything after the sequence forms: 89 - 5 = 84 rows. Together the two spans cover the table
// once, with no row in both.
std::span<const FormSpec> DeviceBuiltins() {
  return std::span<const FormSpec>(kForms).subspan(kSequenceFormCount);
}
// This accessor and the two below return the very tables that RegisterLanguage binds, so what they
// list and what a description can name stay the same.
std::span<const IntegerConstant> ProtocolConstants() { return kProtocols; }
std::span<const IntegerConstant> ChunkTypeConstants() { return kChunkTypes; }
std::span<const IntegerConstant> DeviceEventFlags() { return kDeviceEventFlags; }

// Registers only the first five rows and binds no constants. RegisterLanguage calls it too, so a
// separate call beforehand just means these forms are registered twice.
void InitSequencerBuiltins() {
  for (std::size_t i = 0; i < kSequenceFormCount; ++i) Register(i);
}

// The specifications path is set before any form is registered, so `include` is never available
// without it. The order of the steps below is the one promised in the header, so a new group needs
// its place there as well.
void RegisterLanguage(const LanguageOptions& options) {
  SetDeviceSpecificationsPath(options.device_specifications_path);
  InitSequencerBuiltins();
  // Sits between the two groups of forms, which is why the table is registered in two loops
  // instead of one.
  Bind("APP_INSTALL_PATH", ostrum::MakeStringCell(options.install_dir_path));
  // Starts at the index where InitSequencerBuiltins stopped, so one call registers each row
  // exactly once.
  for (std::size_t i = kSequenceFormCount; i < kForms.size(); ++i) Register(i);
  BindAll(kProtocols);
  BindAll(kChunkTypes);
  // A fixed text from the header, not detected at run time, so descriptions that test it take the
  // same branch wherever this runs.
  Bind("__PLATFORM__", ostrum::MakeStringCell(kPlatformName));
  BindAll(kDeviceEventFlags);
}

}  // namespace device::support
