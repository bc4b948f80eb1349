/*
 * Gathers SQL files in a fixed order and runs them as one transaction into a temporary file, which
 * takes the target's name only after the commit. Schema files go before seed files because the
 * seed rows need their tables. A separate function writes the configuration file that tells where
 * the database is.
 */
#include "db/build_database.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "db_connector/connection.h"

namespace db {

namespace fs = std::filesystem;

// Opening and stepping both report through the error code instead of throwing; a failure ends the
// loop and discards the names found so far.
base::Result<std::vector<std::string>> SqlFilesIn(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".sql") files.push_back(it->path().string());
  }
  if (ec) return base::Error::Format("read folder {}: {}", folder, ec.message());
  // Directory order is unspecified, so sorting makes the run repeatable. It compares text:
  // "10.sql" comes before "2.sql", so numbered files need leading zeros.
  std::sort(files.begin(), files.end());
  return files;
}

base::Result<std::vector<std::string>> DefaultDatabaseFiles(const std::string& folder) {
  auto schema = SqlFilesIn((fs::path(folder) / "schema").string());
  if (!schema.ok()) return schema.error;
  auto seed = SqlFilesIn((fs::path(folder) / "seed").string());
  if (!seed.ok()) return seed.error;
  // A missing schema is an error, while an empty seed folder is accepted and gives a database
  // without seed rows.
  if (schema.value.empty()) return base::Error::Format("no schema files in {}/schema", folder);
  schema.value.insert(schema.value.end(), seed.value.begin(), seed.value.end());
  return schema.value;
}

namespace {

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error::Format("open {}: cannot read", path);
  std::ostringstream text;
  text << in.rdbuf();
  // Only the input stream is tested. An empty file sets the fail bit on the output stream instead,
  // so it counts as read and gives empty text.
  if (in.bad()) return base::Error::Format("read {}: failed", path);
  return text.str();
}

}  // namespace

base::Error BuildDatabase(const std::string& path, const std::vector<std::string>& sql_files, bool replace) {
  std::error_code ec;
  if (!replace && fs::exists(path, ec)) return base::Error::Format("{} exists already", path);
  std::string temp = path + ".building";
  // A file left by an interrupted run would already hold content that the scripts are about to
  // create.
  fs::remove(temp, ec);
  base::Error err;
  {
    // Lives in its own block so that the database is closed before the file is renamed or removed.
    db_connector::Connection c(temp, nullptr);
    err = c.ExecuteScript("BEGIN");
    for (const auto& file : sql_files) {
      if (err.failed()) break;
      auto text = ReadFile(file);
      if (!text.ok()) {
        err = text.error;
        break;
      }
      err = c.ExecuteScript(text.value).Wrap(fs::path(file).filename().string());
    }
    if (err.ok()) err = c.ExecuteScript("COMMIT");
    // If BEGIN itself failed there is no open transaction to roll back.
    if (err.failed() && c.InTransaction()) c.Rollback();
  }
  if (err.failed()) {
    fs::remove(temp, ec);
    return err;
  }
  fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp, ec);
    return base::Error::Format("rename to {}: {}", path, ec.message());
  }
  return {};
}

base::Error WriteDBConf(const std::string& database_folder, const std::string& location) {
  std::error_code ec;
  fs::create_directories(database_folder, ec);
  if (ec) return base::Error::Format("create {}: {}", database_folder, ec.message());
  fs::path file = fs::path(database_folder) / "dbconf.yml";
  if (fs::exists(file, ec)) return {};
  std::ofstream out(file);
  // Quoted so that the location is always read as one plain text.
  std::string quoted = "'";
  // Inside single quotes YAML writes a quote as two, so it's becomes 'it''s'.
  for (char ch : location) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
  quoted += "'";
  for (const char* env : {"production", "development", "test"}) {
    out << env << ":\n  open: " << quoted << "\n";
  }
  // Closing flushes the buffer, so the check below also catches a write that fails only at that
  // point.
  out.close();
  if (!out) return base::Error::Format("write {}: failed", file.string());
  return {};
}

}  // namespace db
