#include "db/maintenance.h"

#include "db/statements.h"
#include "db_connector/db_connector.h"
#include "logger/logger.h"

namespace db {

base::Error SwitchToWriteAheadLogging() {
  return ExecuteDBFunc([](db_connector::Connection& c) { return c.Execute("PRAGMA journal_mode=WAL"); });
}

base::Error DeleteOrphanedUserCommands() { return DeleteQuery(kDeleteOrphanedUserCommands, {}); }

base::Error ResetDatabase() {
  db_connector::Lease lease = db_connector::Take();
  if (!lease) return db_connector::NotInitializedError();
  base::Error first;
  for (const char* statement : kResetDatabaseStatements) {
    base::Error e = lease->Execute(statement);
    if (e.failed() && !first.failed()) first = e;
  }
  return first;
}

void RunStartupMaintenance() {
  // Start-up goes on without a failed step, but not unseen: a damaged or
  // foreign database file shows itself here first.
  if (base::Error e = SwitchToWriteAheadLogging(); e.failed()) {
    logger::Error("Database start-up: switching to write-ahead logging failed: {}\r\n", e.message());
  }
  if (base::Error e = DeleteOrphanedUserCommands(); e.failed()) {
    logger::Error("Database start-up: deleting orphaned user commands failed: {}\r\n", e.message());
  }
}

}  // namespace db
