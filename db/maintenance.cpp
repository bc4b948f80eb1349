#include "db/maintenance.h"

#include "db/statements.h"

namespace db {

base::Error SwitchToWriteAheadLogging() {
  return ExecuteDBFunc([](db_connector::Connection& c) { return c.Execute("PRAGMA journal_mode=WAL"); });
}

base::Error DeleteOrphanedUserCommands() { return DeleteQuery(kDeleteOrphanedUserCommands, {}); }

void RunStartupMaintenance() {
  (void)SwitchToWriteAheadLogging();
  (void)DeleteOrphanedUserCommands();
}

}  // namespace db
