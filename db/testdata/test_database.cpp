/*
 * Locates the repository's SQL files and builds throwaway databases from them. A TempDatabase
 * creates a folder, builds the database file in it, opens a pool on that file and installs the
 * pool process-wide. Since there is one installed pool, two objects alive at once would displace
 * each other's.
 */
#include "db/testdata/test_database.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include "db/build_database.h"
#include "db_connector/db_connector.h"

namespace db::testing {

namespace fs = std::filesystem;

std::string SourceDir() {
  const char* dir = std::getenv("ZEL_SOURCE_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
#ifdef ZEL_SOURCE_DIR_DEFAULT
  return ZEL_SOURCE_DIR_DEFAULT;
#else
  return ".";
#endif
}

std::string FixtureTables() { return SourceDir() + "/db/testdata/tables.sql"; }

std::vector<std::string> DefaultSchema(bool seed) {
  std::string folder = SourceDir() + "/db/default";
  auto schema = SqlFilesIn(folder + "/schema");
  std::vector<std::string> files = schema.value;
  if (seed) {
    auto rows = SqlFilesIn(folder + "/seed");
    files.insert(files.end(), rows.value.begin(), rows.value.end());
  }
  return files;
}

std::string MakeTempFolder() {
  std::string pattern = (fs::temp_directory_path() / "zel3db-test-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in place, so it needs a writable buffer. On failure it returns
  // null, which becomes an empty string here.
  char* made = ::mkdtemp(pattern.data());
  return made != nullptr ? std::string(made) : std::string();
}

TempDatabase::TempDatabase(const std::vector<std::string>& sql_files, int connections) {
  folder_ = MakeTempFolder();
  path_ = folder_ + "/test.sqlite";
  // Kept rather than thrown; tests check error() before they use the database.
  error_ = BuildDatabase(path_, sql_files);
  pool_ = std::make_shared<db_connector::Pool>(path_, connections);
  db_connector::InstallPool(pool_);
}

TempDatabase::~TempDatabase() {
  // The pool is let go before its files are deleted. The error_code overload keeps a failed
  // removal from throwing out of the destructor.
  db_connector::InstallPool(nullptr);
  pool_.reset();
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

base::Error TempDatabase::Exec(const std::string& sql) {
  db_connector::Lease lease = pool_->Take();
  return lease->ExecuteScript(sql);
}

}  // namespace db::testing
