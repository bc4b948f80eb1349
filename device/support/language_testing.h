// Helpers for the tests of the description language: an interpreter with the
// language registered, evaluation of declaration texts, and the innermost
// message of an evaluation error.
#ifndef ZEL_DEVICE_SUPPORT_LANGUAGE_TESTING_H_
#define ZEL_DEVICE_SUPPORT_LANGUAGE_TESTING_H_

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "device/support/build_state.h"
#include "device/support/declarations.h"
#include "device/support/registration.h"
#include "ostrum/environment.h"
#include "ostrum/interpreter.h"
#include "ostrum/lists.h"
#include "ostrum/printer.h"
#include "ostrum/reader.h"
#include "ostrum/symbols.h"

namespace device::support::testing {

inline void InitializeLanguage(std::string specifications_path = "/nonexistent-specifications") {
  ostrum::Initialize();
  LanguageOptions options;
  options.install_dir_path = "/opt/zel3/install";
  options.device_specifications_path = std::move(specifications_path);
  RegisterLanguage(options);
}

// The message an evaluation error started with, without the "\nEvaling
// (...). " context lines the evaluator puts in front of it.
inline std::string InnermostError(const std::string& message) {
  constexpr std::string_view kContext = "\nEvaling ";
  std::size_t at = message.rfind(kContext);
  if (at == std::string::npos) return message;
  std::size_t i = at + kContext.size();
  if (i >= message.size() || message[i] != '(') return message;
  int depth = 0;
  bool in_string = false;
  for (; i < message.size(); ++i) {
    char c = message[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '(') ++depth;
    else if (c == ')' && --depth == 0) break;
  }
  if (i + 3 > message.size() || message.compare(i + 1, 2, ". ") != 0) return message;
  return message.substr(i + 3);
}

struct Outcome {
  ostrum::Data* value = nullptr;
  std::string error;  // innermost message; empty when none
  bool aborted = false;  // the evaluation was aborted (error holds the abort's message)
  std::string printed() const { return ostrum::String(value); }
};

// Evaluates every expression of the text in the global environment. An
// abort (a failure thrown past the evaluator, as the runtime forms do) is
// caught and reported like an error, with `aborted` set.
inline Outcome Evaluate(std::string_view text) {
  base::Result<ostrum::Data*> result;
  try {
    result = ostrum::ParseAndEvalAll(text);
  } catch (const base::Error& abort) {
    Outcome outcome;
    outcome.error = abort.message();
    outcome.aborted = true;
    return outcome;
  }
  Outcome outcome;
  outcome.value = result.value;
  if (result.error.failed()) outcome.error = InnermostError(result.error.message());
  return outcome;
}

// Runs the text and fails the test on an error.
inline ostrum::Data* MustRun(std::string_view text) {
  Outcome outcome = Evaluate(text);
  EXPECT_EQ(outcome.error, "") << text;
  return outcome.value;
}

// The declaration registered under the product id, or null.
inline DeviceDeclaration* DeclarationFor(std::int64_t pid) {
  ostrum::Data* devices = ostrum::Global->ValueOf(ostrum::Intern("__DEVICES__"));
  base::Result<ostrum::Data*> pair = ostrum::Assoc(ostrum::MakeIntegerCell(pid), devices);
  return UnwrapDeclaration(ostrum::Cdr(pair.value));
}

// The structure held by the declaration under the name, or null.
inline DeviceStructure* StructureOf(DeviceDeclaration* device, std::string_view name) {
  return device == nullptr ? nullptr : device->GetStructureNamed(name);
}

// "name:type:size" of each field of a definition, space-separated; "-" for
// a missing definition.
inline std::string FieldList(const DeviceStructureDefinition* definition) {
  if (definition == nullptr) return "-";
  std::string text;
  for (const DeviceField* field : definition->Fields) {
    if (!text.empty()) text += ' ';
    text += std::string(field->name()) + ":" + std::string(field->type_name()) + ":" + std::to_string(field->Size);
    if (field->IsArray) text += "[" + std::to_string(field->RepeatCount) + "]";
  }
  return text;
}

// "path@offset+size" of each expanded field, space-separated.
inline std::string Layout(const ExpandedDeviceStructureDefinition* definition) {
  std::string text;
  for (const ExpandedField& field : definition->Fields) {
    if (!text.empty()) text += ' ';
    text += std::string(field.path()) + "@" + std::to_string(field.Offset) + "+" + std::to_string(field.Size);
  }
  return text;
}

}  // namespace device::support::testing

#endif  // ZEL_DEVICE_SUPPORT_LANGUAGE_TESTING_H_
