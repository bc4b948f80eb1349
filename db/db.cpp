/*
 * Starts the database layer by handing over to the start-up maintenance.
 */
#include "db/db.h"

#include "db/maintenance.h"

namespace db {

void Initialize() { RunStartupMaintenance(); }

}  // namespace db
