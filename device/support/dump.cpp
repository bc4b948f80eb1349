/*
 * Turns the declared fields of a structure, or its expanded layout, into text and prints it on
 * standard output. The DumpText overloads build the text and do not look at the debug switch; Dump
 * and DumpExpanded ask the switch first and then print. The two primitives unwrap their argument,
 * call these and return nil or a failure. The switch is one function pointer for the process, null
 * until SetDebugLoggingCheck is called.
 */
#include "device/support/dump.h"

#include <atomic>
#include <cstdio>

#include "ostrum/error_report.h"
#include "ostrum/lists.h"

namespace device::support {
namespace {

std::atomic<DebugLoggingCheck> debug_logging_check{nullptr};

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void SetDebugLoggingCheck(DebugLoggingCheck check) { debug_logging_check.store(check); }

bool DebugLoggingEnabled() {
  // Loaded once, so that the null test and the call see the same pointer even if another thread
  // sets a new one in between.
  DebugLoggingCheck check = debug_logging_check.load();
  return check != nullptr && check();
}

std::string DumpText(const DeviceStructureDefinition* definition) {
  std::string text;
  if (definition == nullptr) return text;
  for (const DeviceField* field : definition->Fields) {
    if (field->IsArray) {
      // Size is that of one element: a uint8 field c with (repeat 3) gives "c [3]uint8 (1 bytes)".
      text += fmt::format("    {} [{}]{} ({} bytes)\n", field->name(), field->RepeatCount, field->type_name(),
                          field->Size);
    } else {
      text += fmt::format("    {} {} ({} bytes)\n", field->name(), field->type_name(), field->Size);
    }
  }
  return text;
}

std::string DumpText(const DeviceStructure& structure) {
  // No line break follows the labels, so the first field stands on the label's own line, and a
  // side without a definition leaves just its label.
  return "Outgoing:" + DumpText(structure.Outgoing) + "Incoming:" + DumpText(structure.Incoming);
}

std::string DumpText(const ExpandedDeviceStructureDefinition& definition) {
  std::string_view name = definition.Parent != nullptr ? definition.Parent->name() : std::string_view();
  std::string text = fmt::format("  {} ({} bytes)\n", name, definition.Size);
  for (const ExpandedField& field : definition.Fields) {
    text += fmt::format("    {} {} (offset: {}, size: {} bytes) path: {}\n", field.FieldDefinition->name(),
                        field.FieldDefinition->type_name(), field.Offset, field.Size, field.path());
  }
  return text;
}

base::Result<std::string> DumpExpandedText(const DeviceStructure& structure) {
  // The structure's own declaration resolves its nested structures, whatever
  // was declared since.
  base::Result<ExpandedDeviceStructure*> expanded = ExpandStructure(&structure, structure.Parent);
  if (expanded.error.failed()) return expanded.error;
  return "Outgoing:" + DumpText(*expanded.value->Outgoing) + "Incoming:" + DumpText(*expanded.value->Incoming);
}

void Dump(const DeviceStructure& structure) {
  if (DebugLoggingEnabled()) Print(DumpText(structure));
}

void Dump(const DeviceStructureDefinition* definition) {
  if (DebugLoggingEnabled()) Print(DumpText(definition));
}

base::Error DumpExpanded(const DeviceStructure& structure) {
  // Tested before the expansion, so with logging off nothing is expanded and a structure that
  // cannot be expanded is not reported.
  if (!DebugLoggingEnabled()) return {};
  base::Result<std::string> text = DumpExpandedText(structure);
  if (text.error.failed()) return text.error;
  Print(text.value);
  return {};
}

FormResult PrimDumpStruct(ostrum::Data* args, Env* env) {
  DeviceStructure* structure = UnwrapStructure(ostrum::Car(args));
  if (structure == nullptr) return ostrum::Fail("dump-structure expected a DeviceStructure", env);
  Dump(*structure);
  return FormResult(nullptr);
}

FormResult PrimDumpExpanded(ostrum::Data* args, Env* env) {
  DeviceStructure* structure = UnwrapStructure(ostrum::Car(args));
  if (structure == nullptr) return ostrum::Fail("dump-expanded expected a DeviceStructure", env);
  base::Error error = DumpExpanded(*structure);
  if (error.failed()) return ostrum::Fail(error.message(), env);
  return FormResult(nullptr);
}

}  // namespace device::support
