// The user-command model the front-end API uses. It adds no checks of its
// own: types, names and parameters are stored as given.
#ifndef ZEL_MODELS_ZEL_COMMAND_ZEL_COMMAND_H_
#define ZEL_MODELS_ZEL_COMMAND_ZEL_COMMAND_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "domains/zel_command.h"

namespace models::zel_command {

// Callers work through this interface, so a test can put another implementation behind Model().
class IZelCommandModel {
 public:
  // Lets an implementation be destroyed through a pointer to the interface.
  virtual ~IZelCommandModel() = default;
  virtual base::Result<std::string> Create(std::int64_t userId, const std::string& commandType,
                                           const std::string& name, const std::string& path,
                                           const std::string& params, std::int64_t linkedApplicationId) = 0;
  virtual base::Error Delete(const std::string& id) = 0;
  virtual base::Result<domains::ZelCommand> Find(const std::string& id) = 0;
  virtual base::Result<std::vector<domains::ZelCommand>> FindAllByUser(std::int64_t userId) = 0;
  // There is no separate id argument, so the command itself must identify the row to change.
  virtual base::Error Update(const domains::ZelCommand& command) = 0;
};

// Keeps no state of its own, so any two instances behave alike.
class ZelCommandModel : public IZelCommandModel {
 public:
  base::Result<std::string> Create(std::int64_t userId, const std::string& commandType, const std::string& name,
                                   const std::string& path, const std::string& params,
                                   std::int64_t linkedApplicationId) override;
  base::Error Delete(const std::string& id) override;
  base::Result<domains::ZelCommand> Find(const std::string& id) override;
  base::Result<std::vector<domains::ZelCommand>> FindAllByUser(std::int64_t userId) override;
  base::Error Update(const domains::ZelCommand& command) override;
};

// Makes a new instance at each call and leaves the shared one alone.
std::shared_ptr<IZelCommandModel> MakeZelCommandModel();
// The returned pointer shares ownership: a caller still holding it can finish its work after the
// model has been replaced.
std::shared_ptr<IZelCommandModel> Model();
// The change is process-wide, so later Model() calls on other threads see it too.
std::shared_ptr<IZelCommandModel> SetModelForTesting(std::shared_ptr<IZelCommandModel> model);

}  // namespace models::zel_command

#endif  // ZEL_MODELS_ZEL_COMMAND_ZEL_COMMAND_H_
