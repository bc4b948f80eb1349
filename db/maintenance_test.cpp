#include "db/maintenance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "db/statements.h"
#include "db/testdata/test_database.h"

namespace db {
namespace {

std::vector<std::string> CommandIds() {
  auto r = QueryRows<std::string>("select id from zel_commands order by id", {}, TransformToString);
  EXPECT_TRUE(r.ok()) << r.error.message();
  return r.value;
}

class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.error().ok()) << db_.error().message();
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

TEST_F(MaintenanceTest, DeletesOnlyUnboundCommandsOfTheTwoTypes) {
  ASSERT_TRUE(DeleteOrphanedUserCommands().ok());
  EXPECT_EQ(CommandIds(), (std::vector<std::string>{"cooldown-bound", "deploy-bound", "launch-orphan"}));
}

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
  ASSERT_TRUE(QueryRow("pragma journal_mode", {}, mode).ok());
  EXPECT_EQ(mode, "wal");
  EXPECT_EQ(CommandIds().size(), 3u);
  struct stat st {};
  ASSERT_EQ(::stat((db_.path() + "-wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(MaintenanceFailureTest, FailuresAreNotFatal) {
  // A database without the command tables: the clean-up fails, start-up
  // goes on, and write-ahead logging is still switched on.
  testing::TempDatabase db(std::vector<std::string>{});
  RunStartupMaintenance();
  EXPECT_EQ(DeleteOrphanedUserCommands().message(), "no such table: zel_commands");
  std::string mode;
  ASSERT_TRUE(QueryRow("pragma journal_mode", {}, mode).ok());
  EXPECT_EQ(mode, "wal");
}

}  // namespace
}  // namespace db
