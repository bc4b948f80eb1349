/*
 * Checks the start-up clean-up and the reset against temporary databases, comparing table contents
 * before and after. One fixture prepares bound and unbound commands for the clean-up, and the
 * other puts rows into the tables the reset empties and into those it keeps. Both members named
 * db_ have to be set up before the functions run, because these take no handle and work on the
 * current pool. Failure cases are made by leaving out or dropping a table.
 */
#include "db/maintenance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "db/statements.h"
#include "db/testdata/test_database.h"

namespace db {
namespace {

std::vector<std::string> CommandIds() {
  // Sorting by id gives a fixed order, so the tests can compare with a written list.
  auto r = QueryRows<std::string>("select id from zel_commands order by id", {}, TransformToString);
  EXPECT_TRUE(r.ok()) << r.error.message();
  return r.value;
}

class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.error().ok()) << db_.error().message();
    // Both clean-up types appear once with a binding and once without. The launch command has no
    // binding either, but its type is not one the clean-up deletes.
    ASSERT_TRUE(db_.Exec("insert into zel_commands(id, command_type) values"
                         " ('deploy-orphan', 'deploy_configs'),"
                         " ('deploy-bound', 'deploy_configs'),"
                         " ('cooldown-orphan', 'cooldown_timer'),"
                         " ('cooldown-bound', 'cooldown_timer'),"
                         " ('launch-orphan', 'launch_application');"
                         "insert into bindings(id, zel_command_id) values (1, 'deploy-bound'), (2, 'cooldown-bound');")
                    .ok());
  }

  testing::TempDatabase db_{testing::DefaultSchema(false)};
};

// Of the five commands, the two orphans of the listed types go. "launch-orphan" has to stay
// although nothing refers to it.
TEST_F(MaintenanceTest, DeletesOnlyUnboundCommandsOfTheTwoTypes) {
  ASSERT_TRUE(DeleteOrphanedUserCommands().ok());
  EXPECT_EQ(CommandIds(), (std::vector<std::string>{"cooldown-bound", "deploy-bound", "launch-orphan"}));
}

// The bindings are copied aside and the table is created again with a plain text column, so that
// binding 3 can hold NULL. The expected ids are the same as in the test above.
TEST_F(MaintenanceTest, ABindingWithoutACommandDoesNotStopTheCleanUp) {
  // A database whose bindings hold NULL for no command; the clean-up still
  // removes the orphans.
  ASSERT_TRUE(db_.Exec("create table loose as select id, zel_command_id from bindings; drop table bindings;"
                       "create table bindings (id integer primary key, zel_command_id text);"
                       "insert into bindings select * from loose;"
                       "insert into bindings(id, zel_command_id) values (3, NULL);")
                  .ok());
  ASSERT_TRUE(DeleteOrphanedUserCommands().ok());
  EXPECT_EQ(CommandIds(), (std::vector<std::string>{"cooldown-bound", "deploy-bound", "launch-orphan"}));
}

TEST_F(MaintenanceTest, StartupSwitchesToWriteAheadLogging) {
  RunStartupMaintenance();
  std::string mode;
  // RunStartupMaintenance returns nothing, so its effect is read back from the database.
  ASSERT_TRUE(QueryRow("pragma journal_mode", {}, mode).ok());
  EXPECT_EQ(mode, "wal");
  // Five commands less the two orphans leaves three, which shows that the second start-up step ran
  // as well.
  EXPECT_EQ(CommandIds().size(), 3u);
  struct stat st {};
  // In this mode SQLite keeps recent changes in a file beside the database, named with "-wal" at
  // the end.
  ASSERT_EQ(::stat((db_.path() + "-wal").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: 0600 lets just the owner read
  // and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(MaintenanceFailureTest, FailuresAreNotFatal) {
  // A database without the command tables: the clean-up fails, start-up
  // goes on, and write-ahead logging is still switched on.
  testing::TempDatabase db(std::vector<std::string>{});
  RunStartupMaintenance();
  // The start-up call logs this failure without returning it, so the step is called directly to
  // see its message.
  EXPECT_EQ(DeleteOrphanedUserCommands().message(), "no such table: zel_commands");
  std::string mode;
  ASSERT_TRUE(QueryRow("pragma journal_mode", {}, mode).ok());
  EXPECT_EQ(mode, "wal");
}

std::int64_t Rows(const std::string& table) {
  // Starts at a count no table can have, so a failed query is not taken for an empty table.
  std::int64_t n = -1;
  EXPECT_TRUE(QueryRow("select count(*) from " + table, {}, n).ok()) << table;
  return n;
}

// Mirrors the tables in kResetDatabaseStatements. A table added there has to be added here as
// well, or its emptying is not tested.
const std::vector<std::string> kEmptiedByReset = {
    "immutable_configurations", "applications", "users_devices",        "central_auth_tokens", "apps_configs",
    "macros",                   "configurations", "application_settings", "feature_splash_info",
};
const std::vector<std::string> kKeptByReset = {"users", "devices", "cloud_settings", "zel_commands", "bindings"};

class ResetDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.error().ok()) << db_.error().message();
    // One row at least in every table the reset meets (the seed fills the
    // immutable configurations and the feature splash flags).
    ASSERT_TRUE(db_.Exec("insert into applications(name, path, user_id) values ('Editor', '/opt/editor', 1);"
                         "insert into users_devices(user_id, device_id) values (1, 1);"
                         "insert into central_auth_tokens(access_token, refresh_token, expires_in, user_id)"
                         " values ('a', 'r', 60, 1);"
                         "insert into apps_configs(app_id, config_id, device_id, user_id) values (1, 'c', 1, 1);"
                         "insert into macros(id, user_id, name) values ('m', 1, 'M');"
                         "insert into configurations(id, device_id, user_id, name) values ('c', 1, 1, 'C');"
                         "insert into application_settings(key, value) values ('locale', 'de_DE');")
                    .ok());
    // A table that was empty from the start would pass the later check for 0 without the reset
    // doing anything.
    for (const std::string& table : kEmptiedByReset) ASSERT_GT(Rows(table), 0) << table;
    // Gives the tables that keep their rows something to lose, so that a reset touching them would
    // show up.
    ASSERT_TRUE(db_.Exec("insert into users(id, username, current) values (7, 'someone', 0);"
                         "insert into cloud_settings(key, value, user_id) values ('AUTO_SYNC', 'true', 7);"
                         "insert into zel_commands(id, command_type) values ('kept', 'launch_application');"
                         "insert into bindings(id, zel_command_id) values (9, 'kept');")
                    .ok());
    // Counts are recorded instead of written as fixed numbers, because the seed may add rows of
    // its own. This has to come after the last insert.
    for (const std::string& table : kKeptByReset) kept_[table] = Rows(table);
  }

  // Asks for the schema with its seed, which the setup relies on for the two tables it does not
  // fill itself.
  testing::TempDatabase db_{testing::DefaultSchema(true)};
  std::map<std::string, std::int64_t> kept_;
};

TEST_F(ResetDatabaseTest, EmptiesTheUserTablesAndKeepsTheRest) {
  ASSERT_TRUE(ResetDatabase().ok());
  for (const std::string& table : kEmptiedByReset) EXPECT_EQ(Rows(table), 0) << table;
  for (const std::string& table : kKeptByReset) EXPECT_EQ(Rows(table), kept_[table]) << table;
}

// A missing table is reported and stops nothing; the pool's one connection
// is back afterwards (the reads below borrow it).
TEST_F(ResetDatabaseTest, AMissingTableStopsNoOtherStatement) {
  // macros comes sixth of the nine reset statements, so three statements still have to run after
  // the failing one.
  ASSERT_TRUE(db_.Exec("drop table macros").ok());
  base::Error e = ResetDatabase();
  EXPECT_TRUE(e.failed());
  // Looks for the table name alone, which ties the returned error to the dropped table without
  // fixing the whole message.
  EXPECT_NE(e.message().find("macros"), std::string::npos) << e.message();
  for (const std::string& table : kEmptiedByReset) {
    // Counting rows in the dropped table would fail by itself, so it is left out here.
    if (table != "macros") {
      EXPECT_EQ(Rows(table), 0) << table;
    }
  }
  for (const std::string& table : kKeptByReset) EXPECT_EQ(Rows(table), kept_[table]) << table;
}

}  // namespace
}  // namespace db
