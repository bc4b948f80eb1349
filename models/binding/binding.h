// The binding model the front-end API uses.
#ifndef ZEL_MODELS_BINDING_BINDING_H_
#define ZEL_MODELS_BINDING_BINDING_H_

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "domains/binding.h"

namespace models::binding {

class IBindingModel {
 public:
  virtual ~IBindingModel() = default;
  // The configuration's bindings of one type; the read's error comes with
  // whatever it returned.
  virtual base::Result<std::vector<domains::Binding>> FindAllByConfigAndType(const std::string& configId,
                                                                             const std::string& type) = 0;
  virtual base::Result<std::vector<std::string>> FindConfigsByMacro(const std::string& macroId) = 0;
};

class BindingModel : public IBindingModel {
 public:
  base::Result<std::vector<domains::Binding>> FindAllByConfigAndType(const std::string& configId,
                                                                     const std::string& type) override;
  base::Result<std::vector<std::string>> FindConfigsByMacro(const std::string& macroId) override;
};

std::shared_ptr<IBindingModel> MakeBindingModel();
// The process-wide model.
std::shared_ptr<IBindingModel> Model();
// Puts a test double in place of the process-wide model; returns the one
// it replaces.
std::shared_ptr<IBindingModel> SetModelForTesting(std::shared_ptr<IBindingModel> model);

}  // namespace models::binding

#endif  // ZEL_MODELS_BINDING_BINDING_H_
