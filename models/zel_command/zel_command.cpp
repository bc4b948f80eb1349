/*
 * Forwards user-command operations to the db functions and holds the one model instance shared by
 * the process. Arguments and results pass through unchanged, so a database error reaches the
 * caller as the db function returned it. Model reads the instance from a slot, and
 * SetModelForTesting replaces it in that same slot.
 */
#include "models/zel_command/zel_command.h"

#include "base/instance_slot.h"
#include "db/zel_command.h"

namespace models::zel_command {

namespace {

base::InstanceSlot<IZelCommandModel>& Slot() {
  // Built on first use with the default model in place. It is never deleted, so code running
  // during static destruction can still reach it.
  static auto* const slot = new base::InstanceSlot<IZelCommandModel>(MakeZelCommandModel());
  return *slot;
}

}  // namespace

base::Result<std::string> ZelCommandModel::Create(std::int64_t userId, const std::string& commandType,
                                                  const std::string& name, const std::string& path,
                                                  const std::string& params, std::int64_t linkedApplicationId) {
  return db::CreateZelCommand(userId, commandType, name, path, params, linkedApplicationId);
}

base::Error ZelCommandModel::Delete(const std::string& id) { return db::DeleteZelCommand(id); }

base::Result<domains::ZelCommand> ZelCommandModel::Find(const std::string& id) { return db::FindZelCommandById(id); }

base::Result<std::vector<domains::ZelCommand>> ZelCommandModel::FindAllByUser(std::int64_t userId) {
  return db::ZelCommandsForUser(userId);
}

base::Error ZelCommandModel::Update(const domains::ZelCommand& command) { return db::UpdateZelCommand(command); }

std::shared_ptr<IZelCommandModel> MakeZelCommandModel() { return std::make_shared<ZelCommandModel>(); }

std::shared_ptr<IZelCommandModel> Model() { return Slot().Get(); }

std::shared_ptr<IZelCommandModel> SetModelForTesting(std::shared_ptr<IZelCommandModel> model) {
  return Slot().Set(std::move(model));
}

}  // namespace models::zel_command
