// zel3db: builds the service's database from the SQL of the repository.
//
//   zel3db build [--replace] DATABASE [SQL_FOLDER]
//       a new database file from SQL_FOLDER/schema/*.sql, then
//       SQL_FOLDER/seed/*.sql (by name)
//   zel3db data-folder DATA_FOLDER [SQL_FOLDER]
//       prepares a data folder for the service: DATA_FOLDER/db/dbconf.yml
//       naming DATA_FOLDER/db/zel3core.sqlite, and that database, each
//       only when missing
//
// SQL_FOLDER defaults to the repository's db/default.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "db/build_database.h"

#ifndef ZEL_DEFAULT_DB_DIR
#define ZEL_DEFAULT_DB_DIR "db/default"
#endif

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: zel3db build [--replace] DATABASE [SQL_FOLDER]\n"
               "       zel3db data-folder DATA_FOLDER [SQL_FOLDER]\n");
  return 2;
}

int Fail(const base::Error& err) {
  std::fprintf(stderr, "zel3db: %s\n", err.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  std::string command = args[0];
  args.erase(args.begin());
  bool replace = false;
  if (command == "build" && !args.empty() && args[0] == "--replace") {
    replace = true;
    args.erase(args.begin());
  }
  if (args.empty() || args.size() > 2) return Usage();
  std::string sql_folder = args.size() == 2 ? args[1] : ZEL_DEFAULT_DB_DIR;
  auto files = db::DefaultDatabaseFiles(sql_folder);
  if (!files.ok()) return Fail(files.error);

  namespace fs = std::filesystem;
  if (command == "build") {
    if (auto err = db::BuildDatabase(args[0], files.value, replace); err.failed()) return Fail(err);
    std::printf("%s\n", args[0].c_str());
    return 0;
  }
  if (command == "data-folder") {
    std::error_code ec;
    fs::path folder = fs::absolute(args[0], ec) / "db";
    fs::path database = folder / "zel3core.sqlite";
    if (auto err = db::WriteDBConf(folder.string(), database.string()); err.failed()) return Fail(err);
    if (!fs::exists(database, ec)) {
      if (auto err = db::BuildDatabase(database.string(), files.value); err.failed()) return Fail(err);
    }
    std::printf("%s\n", database.string().c_str());
    return 0;
  }
  return Usage();
}
