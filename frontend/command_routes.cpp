// User command routes: thin calls into the command model, no sync.
#include <string>

#include "frontend/handlers.h"
#include "models/user/user.h"
#include "models/zel_command/zel_command.h"

namespace frontend {

HandlerResult findAllZelCommandsByUser() {
  base::Result<models::user::User> user = models::user::Current();
  if (!user.ok()) return Failure(user.error);
  // Only a successful lookup gets here, so user.value.Id comes from a real answer and not from an
  // empty result.
  auto commands = models::zel_command::Model()->FindAllByUser(user.value.Id);
  return Result("zel_commands", commands.value, commands.error);
}

// The owner of the new command is the current user. Five fields of the argument are passed on; an
// Id set in it is ignored.
HandlerResult createZelCommand(domains::ZelCommand& command) {
  base::Result<models::user::User> user = models::user::Current();
  if (!user.ok()) return Failure(user.error);
  base::Result<std::string> id =
      models::zel_command::Model()->Create(user.value.Id, command.CommandType, command.DisplayName, command.Path,
                                           command.Params, command.LinkedApplicationId);
  return Result("zel_command_id", id.value, id.error);
}

HandlerResult deleteZelCommand(const std::string& id) {
  base::Error e = models::zel_command::Model()->Delete(id);
  return e.failed() ? Failure(e) : NoValue();
}

HandlerResult getZelCommand(const std::string& id) {
  base::Result<domains::ZelCommand> command = models::zel_command::Model()->Find(id);
  // A failed search leaves here with the model's own error, so the empty Id tested below can only
  // come from a search that succeeded.
  if (!command.ok()) return Failure(command.error);
  // The store answers a missing id with an empty record.
  if (command.value.Id.empty()) return Failure(base::Error("no user command with id " + id));
  return Value("zel_command", command.value);
}

HandlerResult updateZelCommand(const std::string& id, domains::ZelCommand& command) {
  // The id argument replaces whatever Id the command carried, so the record named by the caller is
  // updated even when the two differ.
  command.Id = id;
  base::Error e = models::zel_command::Model()->Update(command);
  return e.failed() ? Failure(e) : NoValue();
}

}  // namespace frontend
