// The layout dumps that description authors print with `dump-struct` and
// `dump-expanded`: the declared fields of a structure, and its expanded
// fields with offsets, sizes and paths. They print on standard output, and
// only while debug logging is switched on.
#ifndef ZEL_DEVICE_SUPPORT_DUMP_H_
#define ZEL_DEVICE_SUPPORT_DUMP_H_

#include <string>

#include "base/error.h"
#include "device/support/declarations.h"
#include "device/support/forms.h"

namespace device::support {

// Whether debug logging is on; the service hands in its configuration's
// setting at start-up. Without one, dumps print nothing.
using DebugLoggingCheck = bool (*)();
void SetDebugLoggingCheck(DebugLoggingCheck check);
bool DebugLoggingEnabled();

// The texts. A direction without a definition dumps no lines.
std::string DumpText(const DeviceStructure& structure);
std::string DumpText(const DeviceStructureDefinition* definition);
std::string DumpText(const ExpandedDeviceStructureDefinition& definition);
// Expands the structure anew in its own declaration; the expansion is not
// kept. Fails when the structure cannot be expanded.
base::Result<std::string> DumpExpandedText(const DeviceStructure& structure);

// Print the texts above when debug logging is on.
void Dump(const DeviceStructure& structure);
void Dump(const DeviceStructureDefinition* definition);
base::Error DumpExpanded(const DeviceStructure& structure);

// The primitives.
FormResult PrimDumpStruct(ostrum::Data* args, Env* env);
FormResult PrimDumpExpanded(ostrum::Data* args, Env* env);

}  // namespace device::support

#endif  // ZEL_DEVICE_SUPPORT_DUMP_H_
