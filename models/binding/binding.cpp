/*
 * Looks up bindings in the database behind a replaceable process-wide model: callers get it from
 * Model(), and a test swaps it through the same slot.
 */
#include "models/binding/binding.h"

#include "base/instance_slot.h"
#include "db/bindings.h"

namespace models::binding {

namespace {

base::InstanceSlot<IBindingModel>& Slot() {
  // Built on first use and never deleted, so the slot is still there for code that runs during
  // static destruction.
  static auto* const slot = new base::InstanceSlot<IBindingModel>(MakeBindingModel());
  return *slot;
}

}  // namespace

base::Result<std::vector<domains::Binding>> BindingModel::FindAllByConfigAndType(const std::string& configId,
                                                                                 const std::string& type) {
  auto all = db::BindingsForConfig(configId);
  std::vector<domains::Binding> out;
  for (auto& b : all.value) {
    // Matches keep the order of the read; moving them out is fine because the local rows are not
    // read again.
    if (b.Type == type) out.push_back(std::move(b));
  }
  return base::Result<std::vector<domains::Binding>>(std::move(out), all.error);
}

base::Result<std::vector<std::string>> BindingModel::FindConfigsByMacro(const std::string& macroId) {
  return db::FindConfigsByMacro(macroId);
}

std::shared_ptr<IBindingModel> MakeBindingModel() { return std::make_shared<BindingModel>(); }

std::shared_ptr<IBindingModel> Model() { return Slot().Get(); }

std::shared_ptr<IBindingModel> SetModelForTesting(std::shared_ptr<IBindingModel> model) {
  return Slot().Set(std::move(model));
}

}  // namespace models::binding
