// Builds a database file from the SQL of the repository (schema, then seed
// rows). The service itself never creates or migrates tables; this is for
// the tools and tests that prepare its database.
#ifndef ZEL_DB_BUILD_DATABASE_H_
#define ZEL_DB_BUILD_DATABASE_H_

#include <string>
#include <vector>

#include "base/error.h"

namespace db {

// The ".sql" files of a folder, by name; an error when the folder cannot be
// read.
base::Result<std::vector<std::string>> SqlFilesIn(const std::string& folder);

// The schema files, then the seed files, of a default-database folder
// (its "schema" and "seed" subfolders).
base::Result<std::vector<std::string>> DefaultDatabaseFiles(const std::string& folder);

// Runs the files in order, in one transaction, into a new database at path.
// The file appears whole or not at all (built beside it, then renamed) and
// is readable and writable by its owner only. An existing file at path is
// an error unless replace is set.
base::Error BuildDatabase(const std::string& path, const std::vector<std::string>& sql_files,
                          bool replace = false);

// Writes the "dbconf.yml" of a data folder's "db" folder, naming the same
// location for every environment, unless the file exists.
base::Error WriteDBConf(const std::string& database_folder, const std::string& location);

}  // namespace db

#endif  // ZEL_DB_BUILD_DATABASE_H_
