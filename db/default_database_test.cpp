/*
 * Checks the database that the SQL under db/default produces, the builder that writes it to a
 * file, the start-up path through dbconf.yml, and the zel3db tool run as a separate process.
 * Queries name no database and go to whichever one is currently installed, so two databases are
 * never compared while both are open. Tests that open a pool through db_connector::Initialize
 * remove it at the end with InstallPool(nullptr).
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "db/build_database.h"
#include "db/color_sequences.h"
#include "db/db.h"
#include "db/statements.h"
#include "db/testdata/test_database.h"
#include "db_connector/db_connector.h"

namespace db {
namespace {

namespace fs = std::filesystem;

std::string DefaultFolder() { return testing::SourceDir() + "/db/default"; }

// The environment variable wins when it is set and not empty, then the default compiled in, then
// the current directory.
std::string BinaryDir() {
  const char* dir = std::getenv("ZEL_BINARY_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
#ifdef ZEL_BINARY_DIR_DEFAULT
  return ZEL_BINARY_DIR_DEFAULT;
#else
  return ".";
#endif
}

// Columns of a table as "name type notnull default pk" lines.
std::vector<std::string> Columns(const std::string& table) {
  // Each column becomes one string, such as "id INTEGER 0 - 1". Joining with a NULL would make the
  // whole string NULL, so a missing default is written as "-". Sorting by cid makes a different
  // column order count as a difference.
  auto r = QueryRows<std::string>(
      "select name || ' ' || type || ' ' || \"notnull\" || ' ' || coalesce(dflt_value, '-') || ' ' || pk "
      "from pragma_table_info(?) order by cid",
      Params(table), TransformToString);
  EXPECT_TRUE(r.ok()) << r.error.message();
  return r.value;
}

class TempFolder {
 public:
  TempFolder() : path_(testing::MakeTempFolder()) {}
  ~TempFolder() {
    // The overload with an error code keeps remove_all from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(DefaultDatabaseTest, HoldsTheFixtureTablesWithTheSameColumns) {
  std::map<std::string, std::vector<std::string>> fixture;
  {
    // This block closes the fixture database before the default one is opened; Columns would
    // otherwise not know which of them to describe.
    testing::TempDatabase db;
    ASSERT_TRUE(db.error().ok()) << db.error().message();
    auto tables = QueryRows<std::string>("select name from sqlite_schema where type = 'table' and name not in "
                                         "('kinds', 'named', 'sqlite_sequence')",
                                         {}, TransformToString);
    ASSERT_TRUE(tables.ok());
    // Guards against an empty or nearly empty table list, with which the comparison below would
    // pass without checking much.
    ASSERT_GE(tables.value.size(), 5u);
    for (const auto& t : tables.value) fixture[t] = Columns(t);
  }
  auto files = DefaultDatabaseFiles(DefaultFolder());
  ASSERT_TRUE(files.ok()) << files.error.message();
  testing::TempDatabase db(files.value);
  ASSERT_TRUE(db.error().ok()) << db.error().message();
  // The comparison runs one way: each fixture table must exist here with equal columns, while
  // extra tables in the default database are not reported.
  for (const auto& [table, columns] : fixture) EXPECT_EQ(Columns(table), columns) << table;
}

TEST(DefaultDatabaseTest, IsSeededForAFirstStart) {
  auto files = DefaultDatabaseFiles(DefaultFolder());
  ASSERT_TRUE(files.ok()) << files.error.message();
  testing::TempDatabase db(files.value);
  ASSERT_TRUE(db.error().ok()) << db.error().message();

  std::string username;
  ASSERT_TRUE(QueryRow("select username from users where current = ?", Params(1), username).ok());
  EXPECT_EQ(username, "default");
  std::string major;
  std::string minor;
  // Two subqueries put both keys into a single row, which is what QueryRow reads.
  ASSERT_TRUE(QueryRow("select (select value from application_metadata where key = 'SCHEMA_VERSION_MAJOR'),"
                       " (select value from application_metadata where key = 'SCHEMA_VERSION_MINOR')",
                       {}, major, minor)
                  .ok());
  EXPECT_EQ(major + "." + minor, "1.0");
  auto colors = GetColorSequences();
  EXPECT_TRUE(colors.ok() && !colors.value.empty()) << colors.error.message();
  auto splash = GetFeatureSplashInfos();
  EXPECT_TRUE(splash.ok() && !splash.value.empty()) << splash.error.message();
  // Every catalogue model has its main physical device.
  std::int64_t orphans = -1;
  // The inner join makes a device count as an orphan both when it has no link row and when its
  // link points to a physical device that does not exist.
  ASSERT_TRUE(QueryRow("select count(*) from devices d where not exists (select 1 from"
                       " devices_to_physical_devices dpd join physical_devices pd on"
                       " pd.product_id = dpd.physical_device_product_id"
                       " where dpd.main_device_product_id = d.product_id)",
                       {}, orphans)
                  .ok());
  EXPECT_EQ(orphans, 0);
}

TEST(BuildDatabaseTest, AppearsWholeOrNotAtAll) {
  TempFolder tmp;
  std::string good = tmp.path() + "/good.sql";
  std::string bad = tmp.path() + "/bad.sql";
  std::ofstream(good) << "create table a (x); insert into a values (1);";
  // The first statement is valid and relies on the table from good.sql, so the build fails only
  // after rows have been written.
  std::ofstream(bad) << "insert into a values (2); this is not sql;";
  std::string out = tmp.path() + "/out.sqlite";

  auto err = BuildDatabase(out, {good, bad});
  // The message names the file without its folder, followed by SQLite's own text.
  EXPECT_EQ(err.message(), "bad.sql: near \"this\": syntax error");
  EXPECT_FALSE(fs::exists(out));
  // The database is built under this temporary name beside the target, and a failed build must not
  // leave it behind.
  EXPECT_FALSE(fs::exists(out + ".building"));

  ASSERT_TRUE(BuildDatabase(out, {good}).ok());
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // Only the owner may read or write the file; the mask removes the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(BuildDatabase(out, {good}).message(), out + " exists already");
  EXPECT_TRUE(BuildDatabase(out, {good}, true).ok());
  EXPECT_EQ(BuildDatabase(tmp.path() + "/x.sqlite", {tmp.path() + "/missing.sql"}).message(),
            "open " + tmp.path() + "/missing.sql: cannot read");
}

// The service's start-up path on a data folder: dbconf.yml with an
// environment variable in the location, the pool, the maintenance.
TEST(StartUpTest, OpensThroughDbconfWithAnEnvironmentVariable) {
  TempFolder data;
  fs::create_directories(data.path() + "/db");
  auto files = DefaultDatabaseFiles(DefaultFolder());
  ASSERT_TRUE(files.ok());
  ASSERT_TRUE(BuildDatabase(data.path() + "/db/zel3core.sqlite", files.value).ok());
  // The production entry points to a folder that does not exist, so opening succeeds only if the
  // test entry was chosen.
  std::ofstream(data.path() + "/db/dbconf.yml")
      << "production:\n  open: /nowhere/zel3core.sqlite\n"
         "test:\n  open: ${ZEL_STARTUP_TEST_DATA}/db/zel3core.sqlite\n";
  ::setenv("ZEL_STARTUP_TEST_DATA", data.path().c_str(), 1);

  // The location is expanded during this call; the variable is removed directly afterwards, and
  // the pool has to go on working without it.
  ASSERT_TRUE(db_connector::Initialize({data.path() + "/db", "test"}).ok());
  ::unsetenv("ZEL_STARTUP_TEST_DATA");
  EXPECT_EQ(db_connector::MaxConnections, 3);
  // Needs the installed pool, and it is this step that leaves the database in WAL mode, as checked
  // next.
  Initialize();
  std::string mode;
  ASSERT_TRUE(QueryRow("pragma journal_mode", {}, mode).ok());
  EXPECT_EQ(mode, "wal");
  std::int64_t devices = 0;
  ASSERT_TRUE(QueryRow("select count(*) from devices", {}, devices).ok());
  EXPECT_GT(devices, 0);
  db_connector::InstallPool(nullptr);
}

TEST(StartUpTest, AMissingConfigurationOrEntryIsAClearError) {
  TempFolder data;
  std::string folder = data.path() + "/db";
  fs::create_directories(folder);
  EXPECT_EQ(db_connector::Initialize({folder, "production"}).message(),
            "open " + folder + "/dbconf.yml: no such file");
  // Now the file exists but has no production entry, which gives a different message from a
  // missing file.
  std::ofstream(folder + "/dbconf.yml") << "test:\n  open: x.sqlite\n";
  EXPECT_EQ(db_connector::Initialize({folder, "production"}).message(),
            folder + "/dbconf.yml: no entry production.open");
}

// The real tool prepares a data folder that the start-up path opens.
TEST(Zel3dbToolTest, PreparesADataFolder) {
  TempFolder data;
  std::string tool = BinaryDir() + "/bin/zel3db";
  ASSERT_TRUE(fs::exists(tool)) << tool;
  // Standard error is merged into the output. The text has to equal the database path exactly, so
  // any extra message from the tool fails the test, and a failure shows what it said.
  std::string command = tool + " data-folder '" + data.path() + "' 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  int status = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  std::string database = data.path() + "/db/zel3core.sqlite";
  EXPECT_EQ(out, database + "\n");

  // The tool wrote dbconf.yml itself, so this also shows that it contains a production entry
  // leading to the new database.
  ASSERT_TRUE(db_connector::Initialize({data.path() + "/db", "production"}).ok());
  Initialize();
  std::string mode;
  ASSERT_TRUE(QueryRow("pragma journal_mode", {}, mode).ok());
  EXPECT_EQ(mode, "wal");
  db_connector::InstallPool(nullptr);

  // A second run keeps the existing database and configuration.
  p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  // The output is read to its end and dropped, so the tool can finish writing before pclose
  // collects its exit status.
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
  }
  status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Without arguments the tool prints its usage and exits with 2, which tells wrong usage apart
  // from a failed run, which gives 1.
  FILE* usage = ::popen((tool + " 2>&1").c_str(), "r");
  ASSERT_NE(usage, nullptr);
  while (std::fgets(buf, sizeof buf, usage) != nullptr) {
  }
  status = ::pclose(usage);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
}

}  // namespace
}  // namespace db
