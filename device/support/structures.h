// Operations behind the structure forms: processing a body of field forms
// into a definition, and the copies that `derived-struct` and
// `fields-from-struct` make.
#ifndef ZEL_DEVICE_SUPPORT_STRUCTURES_H_
#define ZEL_DEVICE_SUPPORT_STRUCTURES_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/error.h"
#include "device/support/declarations.h"

namespace device::support {

// Field name -> new constant, for one copy.
using ReplacementMap = std::map<std::string, std::uint32_t, std::less<>>;

// Evaluates the forms in env with CurrentDirection set to the direction and
// adds the fields they yield. The value is the definition, or null when a
// form yielded nil (a section); with an error it is what was built so far.
// The caller holds a BuildStateGuard.
base::Result<DeviceStructureDefinition*> ProcessStructureDefinition(ostrum::Data* forms,
                                                                   ostrum::SymbolTableFrame* env,
                                                                   std::uint32_t direction);

// The map of an optional replacement expression (evaluated once).
base::Result<ReplacementMap> ProcessConstantReplacements(ostrum::Data* expression,
                                                         ostrum::SymbolTableFrame* env);

// Copies with new constraint records; code is shared. A replacement applies
// by field name to the structure's own fields (nested structures are not
// copied). A missing definition stays missing.
DeviceStructure* deepCopyStruct(const DeviceStructure* structure, const ostrum::Text* name,
                                const ReplacementMap& replacements);
DeviceStructureDefinition* deepCopyDeviceStructureDefinition(const DeviceStructureDefinition* definition,
                                                             DeviceStructure* parent,
                                                             const ReplacementMap& replacements);
DeviceField* deepCopyField(const DeviceField* field, const ReplacementMap& replacements);

}  // namespace device::support

#endif  // ZEL_DEVICE_SUPPORT_STRUCTURES_H_
