// Where the database is and the process-wide pool of connections to it.
//
// Start-up calls Initialize once, after the configuration is built and
// before the db module's start-up maintenance; a failure there is fatal
// (the caller logs its text followed by a line feed at error level and ends
// the process with a failure status). The pool then lives until the process
// ends; every database operation borrows a connection with Take().
#ifndef ZEL_DB_CONNECTOR_DB_CONNECTOR_H_
#define ZEL_DB_CONNECTOR_DB_CONNECTOR_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db_connector/connection.h"
#include "db_connector/pool.h"

namespace db_connector {

// What the pool needs of the configuration.
struct Options {
  // The folder holding "dbconf.yml": the data folder + "/db".
  std::string database_path;
  // The database environment ("production" by default, "test", ...).
  std::string db_env = "production";
};

inline constexpr std::string_view kConfigFileName = "dbconf.yml";

// The number of connections of the initialised pool (0 before).
extern int MaxConnections;

// 3 for exactly "test", 1 for every other environment name.
int MaxConnectionsPerEnv(std::string_view db_env);

// Looks up an environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
std::optional<std::string> GetEnv(const std::string& name);

// Replaces "$NAME" and "${NAME}" (NAME of letters, digits and underscores)
// by the variable's value, or by nothing when it is unset. Values are put in
// as they are, never expanded again, and nothing is run: a dollar sign that
// starts no name, and an unclosed or empty "${", stay as written.
std::string ExpandEnv(std::string_view text, const EnvLookup& lookup = GetEnv);

// The database location: the "open" entry of the environment in
// "dbconf.yml" of the folder, with its environment variables expanded.
base::Result<std::string> DBLocation(std::string_view database_path, std::string_view db_env,
                                     const EnvLookup& lookup = GetEnv);

// Finds the location and creates the pool of MaxConnectionsPerEnv
// connections on it. The file is opened by the first statement.
base::Error Initialize(const Options& options);

// The process-wide pool; nullptr before Initialize.
std::shared_ptr<Pool> CurrentPool();

// Replaces the process-wide pool (tests). No connection of the old pool may
// be borrowed; nullptr removes it.
void InstallPool(std::shared_ptr<Pool> pool);

// Borrows a connection of the process-wide pool, waiting while none is free.
// Before Initialize the lease is empty.
Lease Take();

// The error of a Take() before Initialize.
base::Error NotInitializedError();

}  // namespace db_connector

#endif  // ZEL_DB_CONNECTOR_DB_CONNECTOR_H_
