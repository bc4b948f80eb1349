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

// The statement of the orphan clean-up. Bindings without a command (NULL)
// are left out of the list of referenced ids: one NULL in a NOT IN list
// would make the test unknown for every row and delete nothing.
inline constexpr const char* kDeleteOrphanedUserCommands =
    "delete from zel_commands where command_type in ('deploy_configs','cooldown_timer') and id not in "
    "(select distinct zel_command_id from bindings where zel_command_id is not null)";

}  // namespace db

#endif  // ZEL_DB_MAINTENANCE_H_
