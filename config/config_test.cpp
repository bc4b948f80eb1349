/*
 * Checks how configuration values come about: path cleaning, defaults taken from the environment,
 * and which source wins when several give a value. Environment variables come from a map through
 * FakeEnv and saved settings from a MemoryStore, so the machine's own environment does not decide
 * the results. Built turns these and a list of arguments into a ConfigStruct, and the record tests
 * read it through its accessors. Most tests loop over a table of rows and build afresh for each,
 * so rows do not affect one another. The last test fills the process-wide slot and leaves it
 * filled.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/appsetting/testing_store.h"

namespace config {
namespace {

// The lambda holds its own copy of the map, so it outlives the caller's temporary. A missing name
// gives the empty text, which the code under test cannot tell from a variable set to "".
Getenv FakeEnv(std::map<std::string, std::string> vars) {
  return [vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// The path is cleaned and its folder taken before the "bin" test: "/opt/x/bin/zel3core" gives
// "/opt/x/bin", which ends in "bin", so the parent "/opt/x" is the answer. "/opt/binary" merely
// contains the letters and stays.
TEST(ExecutableFolderTest, TakesTheFolderAndSkipsATrailingBin) {
  struct Row {
    const char* exe;
    const char* want;
  };
  const Row rows[] = {
      {"/opt/x/bin/zel3core", "/opt/x"},
      {"/opt/x/zel3core", "/opt/x"},
      {"/opt/cabin/zel3core", "/opt"},  // the test is on the last three characters
      {"/opt//x/./bin/../bin/zel3core", "/opt/x"},
      {"/bin/zel3core", "/"},
      {"/zel3core", "/"},
      {"/opt/binary/zel3core", "/opt/binary"},
  };
  for (const Row& row : rows) EXPECT_EQ(ExecutableFolderOf(row.exe), row.want) << row.exe;
}

// An empty element adds no separator, so "" and "c" give "c", not "/c", and two empty ones give
// "". At the root ".." has nowhere to climb and vanishes; in a relative path a leading ".." must
// survive.
TEST(PathTest, JoinCleansLikeThePlatformJoin) {
  struct Row {
    std::vector<std::string> parts;
    const char* want;
  };
  const Row rows[] = {
      {{"/data/Logs", "ostrum-log.txt"}, "/data/Logs/ostrum-log.txt"},
      {{"/data//Logs", "ostrum-log.txt"}, "/data/Logs/ostrum-log.txt"},
      {{"/data/", "coreProps.json"}, "/data/coreProps.json"},
      {{"rel/./a/../b", "c"}, "rel/b/c"},
      {{"", "c"}, "c"},
      {{"", ""}, ""},
      {{"/", "..", "x"}, "/x"},
      {{"..", "x"}, "../x"},
  };
  for (const Row& row : rows) {
    // The label reads the first two elements, so a new row needs at least two.
    EXPECT_EQ(JoinPath(row.parts), row.want) << row.parts[0] << " + " << row.parts[1];
  }
}

TEST(DefaultsTest, EnvironmentVariablesCountOnlyWhenNonEmpty) {
  auto d = BuildDefaults("/opt/x", FakeEnv({}), "127.0.0.1:1");
  EXPECT_EQ(d.data_path, "/opt/x");
  EXPECT_EQ(d.install_path, "/opt/x");
  EXPECT_EQ(d.lib_path, "/opt/x");
  EXPECT_EQ(d.db_env, "production");
  EXPECT_FALSE(d.admin_apis_enabled);

  // APP_LIB_PATH is present but empty here, which must give the executable folder just as an
  // absent variable does.
  d = BuildDefaults("/opt/x",
                    FakeEnv({{"APP_DATA_PATH", "/d"},
                             {"APP_INSTALL_PATH", "/i"},
                             {"APP_LIB_PATH", ""},
                             {"DBENV", "test"},
                             {"ENABLE_ADMIN_APIS", "true"}}),
                    "127.0.0.1:1");
  EXPECT_EQ(d.data_path, "/d");
  EXPECT_EQ(d.install_path, "/i");
  EXPECT_EQ(d.lib_path, "/opt/x");
  EXPECT_EQ(d.db_env, "test");
  EXPECT_TRUE(d.admin_apis_enabled);

  // Just the exact lower-case text "true" turns the admin APIs on; other spellings, "1" and a
  // leading blank leave them off.
  for (const char* text : {"TRUE", "True", "1", "yes", " true"}) {
    d = BuildDefaults("/opt/x", FakeEnv({{"ENABLE_ADMIN_APIS", text}}), "127.0.0.1:1");
    EXPECT_FALSE(d.admin_apis_enabled) << text;
  }
}

// A record built as start-up builds it, from an environment, arguments and
// an attached settings store.
struct Built {
  std::shared_ptr<appsetting::MemoryStore> store = std::make_shared<appsetting::MemoryStore>();
  std::unique_ptr<ConfigStruct> record;
  // Kept rather than checked in the constructor, so that tests can also expect a parse error.
  types::FlagSet::ParseResult parsed;
  Built(std::map<std::string, std::string> env, const std::vector<std::string>& args,
        std::map<std::string, std::string> saved = {}) {
    record = std::make_unique<ConfigStruct>(
        BuildDefaults("/opt/x", FakeEnv(std::move(env)), "127.0.0.1:4242"));
    types::FlagSet flags("zel3core");
    auto fields = record->Fields();
    // Flags are parsed before the store is attached, so attaching it must not overwrite an option
    // the command line has set: "-locale fr_FR" holds against a saved "de_DE".
    parsed = types::ParseFlags(fields, flags, args);
    // The rows go in before the options get the store, so the saved values are found however early
    // they are read.
    store->rows = std::move(saved);
    record->Locale.InitAppSettingString(store);
    record->ShouldAutoStart.InitAppSettingBool(store);
  }
};

TEST(ConfigStructTest, FlagBeatsSavedBeatsEnvironmentBeatsDefault) {
  struct Row {
    const char* what;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::map<std::string, std::string> saved;
    // Lets one table check different settings; the boolean one is turned into "on" or "off" to fit
    // the text column.
    std::function<std::string(const ConfigStruct&)> get;
    std::string want;
  };
  auto data = [](const ConfigStruct& c) { return c.DataPath(); };
  auto lib = [](const ConfigStruct& c) { return c.LibPath(); };
  auto locale = [](const ConfigStruct& c) { return c.UserLocale(); };
  auto dbenv = [](const ConfigStruct& c) { return c.DBEnvironment(); };
  auto admin = [](const ConfigStruct& c) { return std::string(c.AdminApisEnabled() ? "on" : "off"); };
  // An empty flag counts as a value, unlike an empty variable: "-libPath=" gives "" although
  // APP_LIB_PATH is "/env". In the last row "TRUE" does not enable anything, so the "on" can come
  // from the bare flag alone.
  const Row rows[] = {
      {"default data path", {}, {}, {}, data, "/opt/x"},
      {"env data path", {{"APP_DATA_PATH", "/env"}}, {}, {}, data, "/env"},
      {"flag beats env", {{"APP_DATA_PATH", "/env"}}, {"-dataPath", "/flag"}, {}, data, "/flag"},
      {"empty flag beats env", {{"APP_LIB_PATH", "/env"}}, {"-libPath="}, {}, lib, ""},
      {"default locale", {}, {}, {}, locale, "en_US"},
      {"saved locale", {}, {}, {{"locale", "de_DE"}}, locale, "de_DE"},
      {"flag beats saved", {}, {"-locale", "fr_FR"}, {{"locale", "de_DE"}}, locale, "fr_FR"},
      {"default dbEnv", {}, {}, {}, dbenv, "production"},
      {"env dbEnv", {{"DBENV", "test"}}, {}, {}, dbenv, "test"},
      {"flag beats env dbEnv", {{"DBENV", "test"}}, {"--dbEnv=development"}, {}, dbenv, "development"},
      {"admin env", {{"ENABLE_ADMIN_APIS", "true"}}, {}, {}, admin, "on"},
      {"admin flag false beats env", {{"ENABLE_ADMIN_APIS", "true"}}, {"-adminApisEnabled=false"}, {}, admin, "off"},
      {"admin flag without value", {{"ENABLE_ADMIN_APIS", "TRUE"}}, {"-adminApisEnabled"}, {}, admin, "on"},
  };
  for (const Row& row : rows) {
    Built b(row.env, row.args, row.saved);
    // A row that fails to parse ends the test, since its values would prove nothing.
    ASSERT_EQ(b.parsed.outcome, types::FlagSet::Outcome::kOk) << row.what << ": " << b.parsed.message;
    EXPECT_EQ(row.get(*b.record), row.want) << row.what;
  }
}

TEST(ConfigStructTest, DerivedPathsAreConcatenatedAsGiven) {
  // The trailing slash in "/d/" shows which paths are plainly concatenated ("/d//db") and which
  // are joined and cleaned ("/d/Logs/ostrum-log.txt").
  Built b({{"APP_DATA_PATH", "/d/"}, {"APP_INSTALL_PATH", "/i"}}, {});
  const ConfigStruct& c = *b.record;
  EXPECT_EQ(c.ApplicationIconsDirectory(), "/d//externalAppIcons/");
  EXPECT_EQ(c.DatabasePath(), "/d//db");
  EXPECT_EQ(c.LogPath(), "/d//Logs");
  EXPECT_EQ(c.OstrumLogFilePath(), "/d/Logs/ostrum-log.txt");
  EXPECT_EQ(c.Hax0rBindingsPath(), "/d//hax0rBindings");
  EXPECT_EQ(c.DeviceSpecificationsPath(), "/i/deviceSpecifications");
  EXPECT_EQ(c.LocalizationPath(), "/i/localization");
  EXPECT_EQ(c.SupportLispPath(), "/i/lisp");
  EXPECT_EQ(c.CorePropertiesFile(), "coreProps.json");
  EXPECT_EQ(c.ServerAddress(), "127.0.0.1:4242");
  EXPECT_EQ(c.WindowsClientExe(), "VardaneZelcore3Client.exe");
  EXPECT_EQ(c.MacStartupPlistFile(), std::string("/d//LaunchAgents/") + kLaunchAgentLabel + ".plist");
  EXPECT_EQ(c.ScreenFontPath(), "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  Built with_font({{"APP_SCREEN_FONT", "/fonts/screen.ttf"}}, {});
  EXPECT_EQ(with_font.record->ScreenFontPath(), "/fonts/screen.ttf");
}

TEST(ConfigStructTest, EnvironmentTestsAreExact) {
  struct Row {
    std::vector<std::string> args;
    bool dev, prod, test;
  };
  // "Production" with a capital matches none of the three names, so all three answers are false.
  const Row rows[] = {
      {{}, false, true, false},
      {{"-dbEnv", "Production"}, false, false, false},
      {{"-dbEnv", "development"}, true, false, false},
      {{"-dbEnv", "test"}, false, false, true},
  };
  for (const Row& row : rows) {
    Built b({}, row.args);
    std::string where = row.args.empty() ? "default" : row.args[1];
    EXPECT_EQ(b.record->IsDevelopmentEnv(), row.dev) << where;
    EXPECT_EQ(b.record->IsProductionEnv(), row.prod) << where;
    EXPECT_EQ(b.record->IsTestEnv(), row.test) << where;
  }
}

TEST(ConfigStructTest, ShouldShutdownOnlyForAnAutomaticStartWithStartAtLoginOff) {
  struct Row {
    std::vector<std::string> args;
    std::map<std::string, std::string> saved;
    bool want;
  };
  // Shutdown needs both an effective -auto and a saved "false". With nothing saved, start at login
  // counts as on, so the second row keeps running.
  const Row rows[] = {
      {{"-auto"}, {{"shouldAutoStart", "false"}}, true},
      {{"-auto"}, {}, false},
      {{"-auto"}, {{"shouldAutoStart", "true"}}, false},
      {{}, {{"shouldAutoStart", "false"}}, false},
      {{"-auto=false"}, {{"shouldAutoStart", "false"}}, false},
  };
  for (const Row& row : rows) {
    Built b({}, row.args, row.saved);
    EXPECT_EQ(b.record->ShouldShutdown(), row.want)
        << row.args.size() << " args, " << row.saved.size() << " saved";
  }
}

// These must be refused by the parser rather than silently ignored; shouldAutoStart, for one, gets
// its value from the settings store instead.
TEST(ConfigStructTest, OptionsOnlyForTheRecordAreUnknownOnTheCommandLine) {
  for (const char* arg : {"-shouldAutoStart", "-webServerAddress=1", "-corePropsFile=x",
                          "-clientExe=x", "-setdataPath=x"}) {
    Built b({}, {arg});
    EXPECT_EQ(b.parsed.outcome, types::FlagSet::Outcome::kError) << arg;
  }
}

TEST(ConfigsTest, InstalledDoubleIsWhatModulesRead) {
  Built b({{"APP_DATA_PATH", "/double"}}, {});
  // Ownership moves out of b, leaving b.record null, but the object stays at its address, so the
  // pointer comparison below holds.
  std::shared_ptr<ConfigStruct> record(std::move(b.record));
  InstallConfigs(record);
  EXPECT_TRUE(HasConfigs());
  EXPECT_EQ(Configs().DataPath(), "/double");
  EXPECT_EQ(Record(), record.get());
}

}  // namespace
}  // namespace config
