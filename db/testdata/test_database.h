// A temporary database for tests: a fresh folder holding a database built
// from SQL files, with the process-wide pool installed on it for the
// lifetime of the object.
#ifndef ZEL_DB_TESTDATA_TEST_DATABASE_H_
#define ZEL_DB_TESTDATA_TEST_DATABASE_H_

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "db_connector/pool.h"

namespace db::testing {

// The repository root (ZEL_SOURCE_DIR of the test environment).
std::string SourceDir();
// db/testdata/tables.sql of the repository.
std::string FixtureTables();
// The schema files of db/default, then (with seed) its seed files: the
// database the service ships.
std::vector<std::string> DefaultSchema(bool seed = true);

class TempDatabase {
 public:
  explicit TempDatabase(const std::vector<std::string>& sql_files = {FixtureTables()}, int connections = 1);
  ~TempDatabase();
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  const std::string& folder() const { return folder_; }
  const std::string& path() const { return path_; }
  std::shared_ptr<db_connector::Pool> pool() const { return pool_; }
  // The error of building the database, if any.
  const base::Error& error() const { return error_; }

  // Runs SQL of the test's own on a connection of the pool.
  base::Error Exec(const std::string& sql);

 private:
  std::string folder_;
  std::string path_;
  std::shared_ptr<db_connector::Pool> pool_;
  base::Error error_;
};

// A fresh empty temporary folder; removed by the caller.
std::string MakeTempFolder();

}  // namespace db::testing

#endif  // ZEL_DB_TESTDATA_TEST_DATABASE_H_
