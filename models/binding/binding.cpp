#include "models/binding/binding.h"

#include <mutex>

#include "db/bindings.h"

namespace models::binding {

namespace {

std::mutex g_mu;

std::shared_ptr<IBindingModel>& Slot() {
  static auto* const model = new std::shared_ptr<IBindingModel>(MakeBindingModel());
  return *model;
}

}  // namespace

base::Result<std::vector<domains::Binding>> BindingModel::FindAllByConfigAndType(const std::string& configId,
                                                                                 const std::string& type) {
  auto all = db::BindingsForConfig(configId);
  std::vector<domains::Binding> out;
  for (auto& b : all.value) {
    if (b.Type == type) out.push_back(std::move(b));
  }
  return base::Result<std::vector<domains::Binding>>(std::move(out), all.error);
}

base::Result<std::vector<std::string>> BindingModel::FindConfigsByMacro(const std::string& macroId) {
  return db::FindConfigsByMacro(macroId);
}

std::shared_ptr<IBindingModel> MakeBindingModel() { return std::make_shared<BindingModel>(); }

std::shared_ptr<IBindingModel> Model() {
  std::lock_guard lock(g_mu);
  return Slot();
}

std::shared_ptr<IBindingModel> SetModelForTesting(std::shared_ptr<IBindingModel> model) {
  std::lock_guard lock(g_mu);
  std::swap(Slot(), model);
  return model;
}

}  // namespace models::binding
