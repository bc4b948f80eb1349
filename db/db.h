// Module start-up of the database layer.
#ifndef ZEL_DB_DB_H_
#define ZEL_DB_DB_H_

namespace db {

// Runs the start-up maintenance (write-ahead logging, orphaned user
// commands). Call once, right after db_connector::Initialize succeeded and
// before the models initialise.
void Initialize();

}  // namespace db

#endif  // ZEL_DB_DB_H_
