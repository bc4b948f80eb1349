/*
 * Checks how a database location is found and how the process-wide pool is set up from it. The
 * expansion tests use a map-backed lookup instead of the real environment, so their results do not
 * depend on the machine. The DBLocationTest fixture gives a test its own temporary folder, into
 * which WriteConf puts the YAML that DBLocation or Initialize then reads. The two Initialize tests
 * change process-wide state and leave no pool installed.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "db_connector/db_connector.h"

namespace db_connector {
namespace {

namespace fs = std::filesystem;

TEST(MaxConnectionsPerEnvTest, OnlyTheTestEnvironmentGetsThree) {
  struct Row {
    const char* env;
    int want;
  };
  // The match is exact: a change of case, a trailing space or an empty name gets the single
  // connection.
  for (const Row& row : {Row{"test", 3}, Row{"production", 1}, Row{"development", 1}, Row{"Test", 1},
                         Row{"TEST", 1}, Row{"", 1}, Row{"staging", 1}, Row{"test ", 1}}) {
    EXPECT_EQ(MaxConnectionsPerEnv(row.env), row.want) << "env \"" << row.env << "\"";
  }
}

TEST(ExpandEnvTest, ReplacesVariablesAndLeavesEverythingElse) {
  std::map<std::string, std::string> env = {
      {"APP_DATA_PATH", "/home/u/data"}, {"X", "x"}, {"EMPTY", ""}, {"TRICK", "$X and ${X}"}};
  // An unknown name gives nullopt while EMPTY gives an empty string. The two are different
  // lookups, but both expand to nothing.
  EnvLookup lookup = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  struct Row {
    const char* in;
    const char* want;
  };
  // A name ends at the first character that cannot belong to it, so "a$X.b" looks up X and keeps
  // ".b". In "${BAD-NAME}" the hyphen comes before the closing brace, so the whole text stays.
  for (const Row& row : {
           Row{"$APP_DATA_PATH/db/zel.sqlite", "/home/u/data/db/zel.sqlite"},
           Row{"${APP_DATA_PATH}/db/zel.sqlite", "/home/u/data/db/zel.sqlite"},
           Row{"$UNSET_VAR/db/zel.sqlite", "/db/zel.sqlite"},
           Row{"${UNSET_VAR}/db/zel.sqlite", "/db/zel.sqlite"},
           Row{"a$X.b", "ax.b"},
           Row{"$X$X", "xx"},
           Row{"${X}y", "xy"},
           Row{"$Xy", ""},  // the name runs on: "Xy" is unset
           Row{"$EMPTY|", "|"},
           Row{"plain.sqlite", "plain.sqlite"},
           Row{"cost$", "cost$"},
           Row{"$ /x", "$ /x"},
           Row{"$$", "$$"},
           Row{"${unclosed", "${unclosed"},
           Row{"${}", "${}"},
           Row{"${BAD-NAME}", "${BAD-NAME}"},
           Row{"$(rm -rf /)", "$(rm -rf /)"},
           Row{"`id`$X", "`id`x"},
           Row{"$TRICK", "$X and ${X}"},  // values are never expanded again
       }) {
    EXPECT_EQ(ExpandEnv(row.in, lookup), row.want) << "input \"" << row.in << "\"";
  }
}

class DBLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running side by side out of one
    // another's folders.
    folder_ = fs::temp_directory_path() / fs::path("zel3-location-" + std::to_string(::getpid()) + "-" +
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // DBLocation opens it.
  void WriteConf(const std::string& text) { std::ofstream(folder_ / "dbconf.yml") << text; }

  fs::path folder_;
};

TEST_F(DBLocationTest, ReadsTheEnvironmentsOpenEntryWithVariablesExpanded) {
  WriteConf(
      "production:\n  open: $APP_DATA_PATH/db/zel.sqlite\n  driver: ignored\n"
      "test:\n  open: ${APP_DATA_PATH}/db/test.sqlite\n");
  EnvLookup lookup = [](const std::string& name) -> std::optional<std::string> {
    if (name == "APP_DATA_PATH") return std::string("/srv/zel");
    return std::nullopt;
  };
  auto prod = DBLocation(folder_.string(), "production", lookup);
  ASSERT_TRUE(prod.ok()) << prod.error.message();
  EXPECT_EQ(prod.value, "/srv/zel/db/zel.sqlite");
  auto test = DBLocation(folder_.string(), "test", lookup);
  ASSERT_TRUE(test.ok()) << test.error.message();
  EXPECT_EQ(test.value, "/srv/zel/db/test.sqlite");

  // An unset variable is not an error: only the name disappears, and
  // "$APP_DATA_PATH/db/zel.sqlite" becomes the absolute path "/db/zel.sqlite".
  EnvLookup unset = [](const std::string&) { return std::optional<std::string>(); };
  EXPECT_EQ(DBLocation(folder_.string(), "production", unset).value, "/db/zel.sqlite");
}

TEST_F(DBLocationTest, CleansTheJoinedPath) {
  WriteConf("production:\n  open: here.sqlite\n");
  // The folder "sub" does not exist, so a POSIX system would refuse this path as written. The file
  // is found only if "sub/.." is cancelled in the text before opening.
  std::string messy = folder_.string() + "//./sub/..//";
  auto loc = DBLocation(messy, "production");
  ASSERT_TRUE(loc.ok()) << loc.error.message();
  // A relative entry comes back as written; it is not joined to the configuration folder.
  EXPECT_EQ(loc.value, "here.sqlite");
}

TEST_F(DBLocationTest, FailuresNameTheFileAndTheEntry) {
  std::string file = (folder_ / "dbconf.yml").string();
  struct Row {
    const char* name;
    const char* conf;  // nullptr: no file at all
    const char* env;
    std::string want;
  };
  for (const Row& row : {
           Row{"missing file", nullptr, "production", "open " + file + ": no such file"},
           Row{"no such environment", "test:\n  open: a.sqlite\n", "production",
               file + ": no entry production.open"},
           Row{"no open entry", "production:\n  path: a.sqlite\n", "production",
               file + ": no entry production.open"},
           Row{"open is a list", "production:\n  open: [a, b]\n", "production",
               file + ": no entry production.open"},
           Row{"environment is a scalar", "production: a.sqlite\n", "production",
               file + ": no entry production.open"},
           Row{"not a mapping", "- production\n", "production",
               file + ": not a mapping of database environments"},
           Row{"case matters", "Production:\n  open: a.sqlite\n", "production",
               file + ": no entry production.open"},
       }) {
    // Removing a file that is not there is no error, so the first row gets through, and no row
    // sees the text of the row before it.
    fs::remove(file);
    if (row.conf != nullptr) WriteConf(row.conf);
    auto loc = DBLocation(folder_.string(), row.env);
    EXPECT_FALSE(loc.ok()) << row.name;
    EXPECT_EQ(loc.error.message(), row.want) << row.name;
  }
}

TEST_F(DBLocationTest, BadYamlIsAnError) {
  WriteConf("production:\n  open: [unclosed\n");
  auto loc = DBLocation(folder_.string(), "production");
  ASSERT_FALSE(loc.ok());
  // Only the file name is required in the message, which leaves the wording of the YAML error free
  // to change.
  EXPECT_NE(loc.error.message().find("dbconf.yml"), std::string::npos) << loc.error.message();
}

TEST_F(DBLocationTest, InitializeSizesThePoolByEnvironment) {
  WriteConf("production:\n  open: " + (folder_ / "p.sqlite").string() + "\ntest:\n  open: " +
            (folder_ / "t.sqlite").string() + "\n");
  ASSERT_TRUE(Initialize({folder_.string(), "test"}).ok());
  EXPECT_EQ(MaxConnections, 3);
  EXPECT_EQ(CurrentPool()->capacity(), 3);
  EXPECT_EQ(CurrentPool()->location(), (folder_ / "t.sqlite").string());
  // This second call replaces the pool of three, which is allowed because no lease on it is out.
  ASSERT_TRUE(Initialize({folder_.string(), "production"}).ok());
  EXPECT_EQ(MaxConnections, 1);
  EXPECT_EQ(CurrentPool()->capacity(), 1);
  // Creating the pool does not touch the file.
  EXPECT_FALSE(fs::exists(folder_ / "p.sqlite"));
  InstallPool(nullptr);
}

TEST_F(DBLocationTest, InitializeFailsWithoutTouchingThePool) {
  // Clears a pool that an earlier test may have left, so that the null check below speaks for this
  // call alone. The test writes no dbconf.yml, which is what makes Initialize fail.
  InstallPool(nullptr);
  auto err = Initialize({folder_.string(), "production"});
  EXPECT_TRUE(err.failed());
  EXPECT_EQ(CurrentPool(), nullptr);
  Lease lease = Take();
  EXPECT_FALSE(lease);
}

}  // namespace
}  // namespace db_connector
