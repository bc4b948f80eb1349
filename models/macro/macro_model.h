// The macro model: the macro operations of the front-end API, the account
// synchroniser and the command executor; macro recording through the
// device runtime's recorder; and the macro-like bindings of a
// configuration (recorded, transparent and operating-system macros) as the
// uniform records the device handler deploys.
//
// A change or deletion of a macro redeploys the macro bindings of every
// active configuration that binds it, so devices play the new version at
// once. The model keeps no state and takes no lock.
#ifndef ZEL_MODELS_MACRO_MACRO_MODEL_H_
#define ZEL_MODELS_MACRO_MACRO_MODEL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/instance_slot.h"
#include "device/support/events_recorder.h"
#include "domains/binding.h"
#include "domains/macro.h"

namespace models::macro {

struct MacroValidations {
  std::vector<std::string> NameValidations;

  friend bool operator==(const MacroValidations&, const MacroValidations&) = default;
};

template <typename Json>
void to_json(Json& j, const MacroValidations& v) {
  j = Json::object();
  j["nameValidations"] = v.NameValidations;
}

inline constexpr const char* kNameRequired = "nameRequired";
inline constexpr const char* kNameTaken = "nameTaken";

class IMacroModel {
 public:
  virtual ~IMacroModel() = default;
  virtual base::Error ClearNew() = 0;
  // Stores a new macro; no validation, no deployment.
  virtual base::Result<std::string> Create(std::int64_t userId, const std::string& name, const std::string& events,
                                           const std::string& recordingOptions) = 0;
  // Deletes the macro and its bindings, then redeploys the active
  // configurations that bound it.
  virtual base::Error Delete(const std::string& macroId) = 0;
  // A missing macro is an empty record without error.
  virtual base::Result<domains::Macro> Find(const std::string& macroId) = 0;
  virtual base::Result<std::vector<domains::Macro>> FindAllByUser(std::int64_t userId) = 0;
  virtual base::Result<std::vector<domains::Macro>> FindNewMacros() = 0;
  virtual base::Error MarkAsNew(const std::string& macroId) = 0;
  // Stores the macro, then redeploys the active configurations that bind
  // it (a failing redeployment is not reported).
  virtual base::Error Update(const domains::Macro& macro) = 0;
  virtual base::Result<MacroValidations> ValidateMacro(std::int64_t userId, const domains::Macro& macro) = 0;
};

class MacroModel final : public IMacroModel {
 public:
  base::Error ClearNew() override;
  base::Result<std::string> Create(std::int64_t userId, const std::string& name, const std::string& events,
                                   const std::string& recordingOptions) override;
  base::Error Delete(const std::string& macroId) override;
  base::Result<domains::Macro> Find(const std::string& macroId) override;
  base::Result<std::vector<domains::Macro>> FindAllByUser(std::int64_t userId) override;
  base::Result<std::vector<domains::Macro>> FindNewMacros() override;
  base::Error MarkAsNew(const std::string& macroId) override;
  base::Error Update(const domains::Macro& macro) override;
  base::Result<MacroValidations> ValidateMacro(std::int64_t userId, const domains::Macro& macro) override;
};

std::shared_ptr<IMacroModel> MakeMacroModel();

inline base::InstanceSlot<IMacroModel>& ModelSlot() {
  static auto* const slot = new base::InstanceSlot<IMacroModel>();
  return *slot;
}
// The process-wide model; empty before InitializeModule.
inline std::shared_ptr<IMacroModel> Model() { return ModelSlot().Get(); }
inline std::shared_ptr<IMacroModel> SetModel(std::shared_ptr<IMacroModel> model) {
  return ModelSlot().Set(std::move(model));
}

// Starts the device runtime's recorder (ignored while one runs). The event
// callback receives each recorded input event; the stop callback runs when
// the recording ends by its time-out (not after StopRecording).
void StartRecording(std::int64_t timeoutSeconds, ::device::support::EventRecorderEventCallback eventCallback,
                    ::device::support::EventRecorderStopCallback stopCallback);
void StopRecording();

// Every macro-like binding of the configuration, ready for the device
// handler: recorded macros, then transparent macros, then
// operating-system macros. A binding that cannot be turned into events is
// left out; the error is that of the first or last read (the transparent
// read's failure only drops those bindings).
base::Result<std::vector<domains::MacroBindingWithEvents>> MacroBindingEventsForConfig(const std::string& configId);

// The transforms, for tests: nothing when the binding is not deployed.
std::optional<domains::MacroBindingWithEvents> TransformTransparentMacroBinding(
    const domains::TransparentMacroBinding& binding);
std::optional<domains::MacroBindingWithEvents> TransformOSMacroBinding(const domains::OSMacroBinding& binding);

// The package's start-up: the process-wide model and the
// operating-system macro table.
void InitializeModule();

}  // namespace models::macro

#endif  // ZEL_MODELS_MACRO_MACRO_MODEL_H_
