// The database's start-up maintenance, run once per process start after the
// connection pool exists and before the models initialise.
#ifndef ZEL_DB_MAINTENANCE_H_
#define ZEL_DB_MAINTENANCE_H_

#include "base/error.h"

namespace db {

// Switches the database to write-ahead logging and deletes orphaned user
// commands. A failed step is logged at error level with the database's
// message; start-up goes on without it.
void RunStartupMaintenance();

// The two steps on their own, with their errors.
base::Error SwitchToWriteAheadLogging();
base::Error DeleteOrphanedUserCommands();

// Empties the user-related tables for a fresh start without a user history
// (the admin interfaces' reset): immutable configurations, applications,
// device associations, tokens, application associations, macros,
// configurations, saved settings and feature splash flags, in this order,
// on one borrowed connection that goes back to the pool on every path.
// Users, devices, cloud settings, commands and bindings keep their rows. A
// failing statement does not stop the ones after it; the first failure is
// returned.
base::Error ResetDatabase();

// The statements of the reset, in order.
inline constexpr const char* kResetDatabaseStatements[] = {
    "delete from immutable_configurations", "delete from applications",  "delete from users_devices",
    "delete from central_auth_tokens",      "delete from apps_configs",  "delete from macros",
    "delete from configurations",           "delete FROM application_settings", "delete from feature_splash_info",
};

// The statement of the orphan clean-up. Bindings without a command (NULL)
// are left out of the list of referenced ids: one NULL in a NOT IN list
// would make the test unknown for every row and delete nothing.
inline constexpr const char* kDeleteOrphanedUserCommands =
    "delete from zel_commands where command_type in ('deploy_configs','cooldown_timer') and id not in "
    "(select distinct zel_command_id from bindings where zel_command_id is not null)";

}  // namespace db

#endif  // ZEL_DB_MAINTENANCE_H_
