// The configuration model on a real SQLite file (the shipped schema and
// seed: user 1 current, the simulated mouse is device 1 with its factory
// set) with a device handler double.
#include "models/configuration/configuration.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/configuration.h"
#include "db/testdata/store_fixture.h"
#include "device/handler.h"
#include "logger/recording_writer.h"
#include "models/device/testing.h"
#include "utils/commandbindings/commandbindings.h"

namespace models::configuration {
namespace {

constexpr std::int64_t kMousePid = 272166913;

// Records every deploy with what it carried.
class DeployHandler : public models::device::testing::FakeHandler {
 public:
  // Each call is flattened into one text line, so a test compares whole strings. The settings
  // appear in full, but macros and commands only as counts: two macros and one command read
  // "macros=2 commands=1", whatever they contain.
  base::Error DeployToDevice(std::int64_t pid, const std::string& settings,
                             const std::vector<domains::MacroBindingWithEvents>& macros,
                             const std::vector<domains::ZelCommandBinding>& commands, bool post,
                             bool force) override {
    Record(fmt::format("deploy {} {} macros={} commands={} post={} force={}", pid, settings, macros.size(),
                       commands.size(), post, force));
    // The call is recorded before the answer is given, so a deploy that is made to fail still
    // shows up in calls().
    return answer;
  }
  base::Error DeployApplication(std::int64_t pid, const std::string& settings) override {
    Record(fmt::format("application {} {}", pid, settings));
    return answer;
  }
  // What both deploy methods return. As constructed it counts as success; a test that assigns an
  // error makes every later deploy through this handler fail until it is assigned again.
  base::Error answer;
};

// The local ids posted on the command-binding channel since the last call
// (a post from the core carries no device).
std::vector<std::int64_t> Posted() {
  auto& channel = utils::commandbindings::CommandBindingReceivedChannel();
  std::vector<std::int64_t> ids;
  // The size is checked before each Receive, so the loop ends on an empty channel instead of
  // waiting for a post. Reading also removes the ids, so two calls in a row do not report the same
  // post twice.
  while (channel.size() > 0) {
    auto record = channel.Receive();
    EXPECT_FALSE(record->Device.has_value());
    ids.push_back(record->Id);
  }
  return ids;
}

// Fixture for the model tests: a store from StoreTest, a recording device handler and a recording
// log writer. The handler, the log filter and the command channel are shared by the whole process,
// so SetUp installs or drains them and TearDown undoes that, keeping one test's calls and posts
// out of the next.
class ConfigurationModelTest : public db::testing::StoreTest {
 protected:
  // One connection is enough for tests that run on a single thread; the concurrent fixture below
  // passes a larger number.
  explicit ConfigurationModelTest(int connections = 1) : StoreTest(connections) {}
  void SetUp() override {
    StoreTest::SetUp();
    models::device::testing::InstallConfigs();
    ::device::SetHandler(handler_);
    log_ = std::make_shared<logger::RecordingWriter>();
    // The info level lets both the creation messages and the errors through, and Lines() then
    // picks one level out of them.
    logger::AddFilter("configuration-test", logger::Level::kInfo, log_);
    (void)Posted();
  }
  void TearDown() override {
    logger::CloseAllFilters();
    ::device::SetHandler(nullptr);
    (void)Posted();
  }

  // Copying product_id into connected_product_id is what makes the mouse count as present. While
  // the column is 0, a deploy by id still succeeds but writes nothing.
  void ConnectMouse() { Exec("update devices set connected_product_id = product_id where id = 1"); }
  // A configuration of the mouse for user 1 with the given marks.
  void AddConfig(const std::string& id, const std::string& name, int active, int lastDeployed,
                 const std::string& onDeploy = "0", std::int64_t user = 1) {
    // The settings carry the configuration's name, so a recorded deploy shows which one was
    // written: the name Mine gives {"n":"Mine"}. The doubled braces are fmt's escape for single
    // ones. Values go into the SQL unescaped, so ids and names must not contain a single quote.
    Exec(fmt::format(
        "insert into configurations (id, device_id, user_id, name, active, last_deployed, settings, "
        "on_deploy_zel_command_id) values ('{}', 1, {}, '{}', {}, {}, '{{\"n\":\"{}\"}}', '{}')",
        id, user, name, active, lastDeployed, name, onDeploy));
  }
  // The user is part of the lookup because an id alone need not be unique: two users can hold
  // copies of one template under the same id. The result reads like "active=0 last=1".
  std::string Marks(const std::string& id, std::int64_t user = 1) {
    return Text(fmt::format(
        "select 'active=' || active || ' last=' || last_deployed from configurations where id = '{}' and user_id = {}",
        id, user));
  }
  std::vector<std::string> Lines(logger::Level level) {
    // Flushing first makes sure that messages still on their way to the writer are counted. The
    // list covers everything since the log was last cleared, not since the previous call.
    logger::Flush();
    return log_->Messages(level);
  }

  std::shared_ptr<DeployHandler> handler_ = std::make_shared<DeployHandler>();
  std::shared_ptr<logger::RecordingWriter> log_;
  ConfigurationModel model_;
};

// The same deploy by id is run against four device states. In the first two it succeeds without
// touching the handler, so only the last-deployed mark moves; in the other two the handler is
// called once and the active mark moves as well.
TEST_F(ConfigurationModelTest, DeployingByIdInEachDeviceState) {
  struct Row {
    const char* what;
    const char* setup;
    std::vector<std::string> calls;
    const char* marks;
  };
  // The last row leaves connected_product_id at 0 on purpose: a device of type 6 is written
  // through DeployApplication even though it is not connected, and its configuration still becomes
  // active.
  const Row rows[] = {
      {"absent", "", {}, "active=0 last=1"},
      {"in its bootloader",
       "update devices set connected_product_id = product_id where id = 1;"
       "update physical_devices set bootloader_mode = 1 where product_id = 272166913",
       {},
       "active=0 last=1"},
      {"connected",
       "update devices set connected_product_id = product_id where id = 1",
       {R"(deploy 272166913 {"n":"Mine"} macros=0 commands=0 post=true force=false)"},
       "active=1 last=1"},
      {"an application device, not connected",
       "update devices set type = 6 where id = 1",
       {R"(application 272166913 {"n":"Mine"})"},
       "active=1 last=1"},
  };
  for (const Row& row : rows) {
    // Every row starts from the same state: no configurations, no device connected, all devices of
    // type 1 and no bootloader. Without this reset the connection made by one row would carry over
    // into the next.
    SCOPED_TRACE(row.what);
    Exec("delete from configurations; update devices set connected_product_id = 0, type = 1;"
         "update physical_devices set bootloader_mode = 0");
    if (*row.setup) Exec(row.setup);
    AddConfig("was-active", "Old", 1, 1);
    AddConfig("mine", "Mine", 0, 0);
    // The reset does not empty zel_commands, so the id is built from the row's name, such as
    // cmd-absent, to keep it different in each row.
    Exec("insert into zel_commands (id, user_id, command_type) values ('cmd-" + std::string(row.what) +
         "', 1, 'launch_application')");
    Exec("update configurations set on_deploy_zel_command_id = 'cmd-" + std::string(row.what) +
         "' where id = 'mine'");
    // Drops the calls of the previous row, so that the comparison below sees this deploy alone.
    handler_->Clear();
    ASSERT_TRUE(model_.DeployConfiguration("mine", 1, 1).ok());
    EXPECT_EQ(handler_->calls(), row.calls);
    EXPECT_EQ(Marks("mine"), row.marks);
    // The choice moves; the active mark only with a deploy that reached it.
    EXPECT_EQ(Marks("was-active"), row.calls.empty() ? "active=1 last=0" : "active=0 last=0");
    // The on-deploy command runs only after a deploy that reached the device.
    EXPECT_EQ(Posted().size(), row.calls.size());
  }
}

TEST_F(ConfigurationModelTest, OnDeployCommandIdsPostOnlyARealCommand) {
  ConnectMouse();
  Exec("insert into zel_commands (id, user_id, command_type) values ('real', 1, 'launch_application')");
  // A command has two ids. The configuration refers to it by its text id, here 'real', while the
  // channel carries the numeric local_id, so the expected value has to be read from the table.
  const std::int64_t localId = Count("select local_id from zel_commands where id = 'real'");
  struct Row {
    const char* onDeploy;
    std::vector<std::int64_t> posted;
  };
  // The values "0", an empty text and an id that matches no command all mean there is nothing to
  // post. None of them is an error: the deploy still succeeds and both marks are set in every row.
  const Row rows[] = {{"0", {}}, {"", {}}, {"unknown", {}}, {"real", {localId}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.onDeploy);
    // Each row stores its configuration under the same id "c", so the previous one has to go
    // first.
    Exec("delete from configurations");
    AddConfig("c", "C", 0, 0, row.onDeploy);
    ASSERT_TRUE(model_.DeployConfiguration("c", 1, 1).ok());
    EXPECT_EQ(Posted(), row.posted);
    EXPECT_EQ(Marks("c"), "active=1 last=1");
  }
}

TEST_F(ConfigurationModelTest, FailuresOfTheDeployPaths) {
  ConnectMouse();
  AddConfig("gone", "Gone", 0, 0);
  AddConfig("kept", "Kept", 1, 1);
  // The row stays in the table with is_deleted set, so the first case below covers a configuration
  // that exists but may no longer be deployed.
  Exec("update configurations set is_deleted = 1 where id = 'gone'");
  struct Row {
    const char* what;
    std::function<base::Error()> call;
    const char* error;
  };
  const Row rows[] = {
      {"a deleted id", [&] { return model_.DeployConfiguration("gone", 1, 1); },
       "No results from FindConfigurationById"},
      {"an unknown id", [&] { return model_.DeployConfiguration("nothing", 1, 1); },
       "No results from FindConfigurationById"},
      {"no last deployed", [&] { return model_.DeployLastDeployedConfiguration(2, 1); },
       "deviceFrom: Device not found"},
      {"no last deployed, forced", [&] { return model_.ForceDeployLastDeployedConfiguration(2, 1, false); },
       "deviceFrom: Device not found"},
      {"no active one", [&] { return model_.ForceDeployLastActiveConfiguration(2, 1, true); },
       "deviceFrom: Device not found"},
      {"no last deployed, following the front", [&] { return model_.DeployLastDeployedIfActiveChanged(2, 1); },
       "deviceFrom: Device not found"},
  };
  // The calls run here, not where the table is built. The last four ask for device 2, for which
  // this test stores no configuration, so there is neither a last deployed nor an active one to
  // find.
  for (const Row& row : rows) {
    EXPECT_EQ(row.call().message(), row.error) << row.what;
  }
  // The lookup fails before any mark is touched. If the last-deployed mark were set first, a
  // failed deploy would take it away from "kept".
  EXPECT_EQ(Marks("gone"), "active=0 last=0");
  EXPECT_EQ(Marks("kept"), "active=1 last=1");
  EXPECT_TRUE(handler_->calls().empty());
  // A handler failure is returned and marks nothing active.
  handler_->answer = base::Error("write failed");
  AddConfig("other", "Other", 0, 0);
  EXPECT_EQ(model_.DeployConfiguration("other", 1, 1).message(), "write failed");
  // This shows the order inside a deploy. The last-deployed mark moves to "other" before the
  // write, so it stays there although the write failed; the active mark waits for success, so it
  // remains on "kept", which is what the device still holds.
  EXPECT_EQ(Marks("other"), "active=0 last=1");
  EXPECT_EQ(Marks("kept"), "active=1 last=0");
}

TEST_F(ConfigurationModelTest, RedeployingTheMarkedConfigurationsWithTheirFlags) {
  ConnectMouse();
  // The two marks start on different configurations, so the calls below can be told apart by the
  // settings they write.
  AddConfig("chosen", "Chosen", 0, 1);
  AddConfig("front", "Front", 1, 0);
  ASSERT_TRUE(model_.DeployLastDeployedConfiguration(1, 1).ok());
  ASSERT_TRUE(model_.ForceDeployLastDeployedConfiguration(1, 1, false).ok());
  // This one follows the active mark, yet it also writes Chosen: the first deploy above moved the
  // mark from Front to Chosen. Run before the other two, it would have written Front.
  ASSERT_TRUE(model_.ForceDeployLastActiveConfiguration(1, 1, true).ok());
  EXPECT_EQ(handler_->calls(), (std::vector<std::string>{
                                   R"(deploy 272166913 {"n":"Chosen"} macros=0 commands=0 post=true force=false)",
                                   R"(deploy 272166913 {"n":"Chosen"} macros=0 commands=0 post=false force=true)",
                                   R"(deploy 272166913 {"n":"Chosen"} macros=0 commands=0 post=true force=true)",
                               }));
}

TEST_F(ConfigurationModelTest, FollowingTheFrontWritesTheChoiceBackOnce) {
  ConnectMouse();
  AddConfig("chosen", "Chosen", 1, 1);
  AddConfig("front", "Front", 0, 0);
  // The application's configuration in front: only the active mark moves.
  ASSERT_TRUE(model_.DeployConfiguration("front", 1, 0).ok());
  // With 0 as the last argument, DeployConfiguration leaves the last-deployed mark alone. The
  // user's choice therefore stays on "chosen" while the device holds "front", and this gap is what
  // the next calls close.
  EXPECT_EQ(Marks("front"), "active=1 last=0");
  EXPECT_EQ(Marks("chosen"), "active=0 last=1");
  handler_->Clear();
  ASSERT_TRUE(model_.DeployLastDeployedIfActiveChanged(1, 1).ok());
  // The first call found "chosen" inactive, wrote it and made it active. This second call finds it
  // active already and returns success without a write, so one deploy is expected for two calls.
  ASSERT_TRUE(model_.DeployLastDeployedIfActiveChanged(1, 1).ok());
  EXPECT_EQ(handler_->calls(), (std::vector<std::string>{
                                   R"(deploy 272166913 {"n":"Chosen"} macros=0 commands=0 post=true force=false)"}));
  EXPECT_EQ(Marks("chosen"), "active=1 last=1");
}

TEST_F(ConfigurationModelTest, ActivatingOneUsersConfigurationClearsAnotherUsersActiveMark) {
  ConnectMouse();
  AddConfig("theirs", "Theirs", 1, 1, "0", 2);
  AddConfig("mine", "Mine", 0, 0);
  ASSERT_TRUE(model_.DeployConfiguration("mine", 1, 1).ok());
  // A device holds one configuration at a time, whoever owns it, so the active mark is cleared
  // across users. The last-deployed mark belongs to each user separately, so user 2 keeps the
  // choice for the next time.
  EXPECT_EQ(Marks("theirs", 2), "active=0 last=1");
  EXPECT_EQ(Marks("mine"), "active=1 last=1");
}

TEST_F(ConfigurationModelTest, BindingsAreReadFromTheStoreNotFromTheRecord) {
  ConnectMouse();
  AddConfig("c", "C", 0, 0);
  Exec("insert into macros (id, user_id, name, events) values ('m', 1, 'M', '[]')");
  Exec("insert into zel_commands (id, user_id, command_type) values ('z', 1, 'launch_application')");
  Exec(
      "insert into bindings (config_id, user_id, trigger_data, type, macro_id, zel_command_id, os_macro_type, "
      "playback_options_data) values "
      "('c', 1, '{}', 'macro', 'm', '', '', '{}'), ('c', 1, '{}', 'os_macro', '', '', 'copy', '{}'), "
      "('c', 1, '{}', 'os_macro', '', '', 'unknown', '{}'), ('c', 1, '{}', 'zel_command', '', 'z', '', '{}')");
  // A live deploy: the record's settings, the stored bindings.
  domains::Configuration live = model_.Find("c").value;
  live.Settings = R"({"live":1})";
  // The record now claims to have no bindings, but the deploy below still carries the stored ones.
  // Of the four rows, the macro and the "copy" system macro give macros=2, the command gives
  // commands=1, and the system macro of type "unknown" is left out without an error.
  live.Bindings = std::vector<domains::Binding>{};
  ASSERT_TRUE(model_.DeployToDevice(live, false, false).ok());
  // A record no stored configuration has: its settings, no bindings, and no
  // configuration of the device is marked active.
  domains::Configuration stray = live;
  // The id is what leads to the stored bindings, so with an id that matches no row the deploy
  // carries macros=0 and commands=0. The settings still come from the record.
  stray.Id = "stray";
  ASSERT_TRUE(model_.DeployToDevice(stray, false, false).ok());
  EXPECT_EQ(handler_->calls(), (std::vector<std::string>{
                                   R"(deploy 272166913 {"live":1} macros=2 commands=1 post=false force=false)",
                                   R"(deploy 272166913 {"live":1} macros=0 commands=0 post=false force=false)",
                               }));
  // The first deploy had made "c" active. The stray one clears the device's active mark and then
  // finds no row to set it on, so the count falls from 1 to 0.
  EXPECT_EQ(Count("select count(*) from configurations where device_id = 1 and active = 1"), 0);
}

TEST_F(ConfigurationModelTest, DefaultAfterSyncStopsAtTheFirstDeviceItCannotServe) {
  ConnectMouse();
  Exec("update devices set connected_product_id = product_id where id = 2");
  // Listed mouse first, then keyboard; only the keyboard has a Default.
  Exec("insert into users_devices (user_id, device_id) values (1, 2), (1, 1)");
  Exec("insert into configurations (id, device_id, user_id, name) values ('kbd-default', 2, 1, 'Default')");
  // The mouse has no Default, so the walk ends there with an error. The keyboard comes second and
  // is not reached, although it has a Default and is connected, which is why its marks stay at 0
  // below.
  EXPECT_TRUE(model_.DeployDefaultIfNothingDeployed(1).failed());
  EXPECT_EQ(Lines(logger::Level::kError),
            (std::vector<std::string>{
                "Sync Cleanup: Error in fetching Default: No configuration named \"Default\" for device 1 of user "
                "1\r\n"}));
  EXPECT_EQ(Marks("kbd-default"), "active=0 last=0");
  EXPECT_TRUE(handler_->calls().empty());

  // With a Default for the mouse, both get theirs as last deployed.
  AddConfig("default", "Default", 0, 0);
  // The error of the first call is still in the log; clearing it lets the last check expect
  // exactly one line.
  log_->Clear();
  ASSERT_TRUE(model_.DeployDefaultIfNothingDeployed(1).ok());
  EXPECT_EQ(Marks("default"), "active=1 last=1");
  EXPECT_EQ(Marks("kbd-default"), "active=1 last=1");
  // Devices with a last deployed configuration are left alone.
  handler_->Clear();
  ASSERT_TRUE(model_.DeployDefaultIfNothingDeployed(1).ok());
  EXPECT_TRUE(handler_->calls().empty());
  // A Default that cannot be deployed (deleted).
  Exec("update configurations set last_deployed = 0, is_deleted = 1");
  // The deleted Default is still found by its name, and only the deploy by id refuses it. The
  // error is therefore the one from FindConfigurationById and not the "No configuration named"
  // message seen above.
  EXPECT_EQ(model_.DeployDefaultIfNothingDeployed(1).message(), "No results from FindConfigurationById");
  EXPECT_EQ(Lines(logger::Level::kError),
            (std::vector<std::string>{
                "Sync Cleanup: Unable to deploy Default after Delete sync: No results from FindConfigurationById\r\n"}));
}

TEST_F(ConfigurationModelTest, DefaultAfterSyncReportsAFailingLastDeployedRead) {
  Exec("insert into users_devices (user_id, device_id) values (1, 1)");
  // Renaming the table makes the first read of configurations fail in the database itself, which
  // is a different case from finding no row. The name is put back right after the call.
  Exec("alter table configurations rename to configurations_away");
  EXPECT_TRUE(model_.DeployDefaultIfNothingDeployed(1).failed());
  Exec("alter table configurations_away rename to configurations");
  auto lines = Lines(logger::Level::kError);
  ASSERT_EQ(lines.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix. The
  // rest of the line is the database's own error text and is left unchecked.
  EXPECT_EQ(lines[0].rfind("Sync Cleanup: Could not fetch Last Deployed: ", 0), 0u) << lines[0];
}

// ---- Creation and validation ----------------------------------------------

TEST_F(ConfigurationModelTest, CreationFillsInFromTheFactoryWhereNothingWasGiven) {
  // The two factory columns hold different values, so a mix-up between settings and undeployed
  // settings would show in the rows below.
  Exec("update devices set settings = '{\"factory\":1}', undeployedsettings = '{\"later\":1}' where id = 1");
  struct Row {
    const char* what;
    std::string settings;
    std::string undeployed;
    std::vector<domains::Binding> bindings;
    std::string storedSettings;
    std::string storedUndeployed;
    std::int64_t storedBindings;
  };
  // A binding of the caller's own, used by the last row to show that given bindings are kept and
  // not joined by the factory one: one goes in and one is stored.
  domains::Binding own;
  own.Type = "os_macro";
  own.OSMacroType = "copy";
  own.TriggerData = "{}";
  const Row rows[] = {
      // The factory bindings for new configurations: initial binding 1.
      {"nothing given", "", "", {}, R"({"factory":1})", R"({"later":1})", 1},
      {"blank settings", " \t\u00a0", "", {}, R"({"factory":1})", R"({"later":1})", 1},
      {"settings given", R"( {"mine":1} )", "", {}, R"( {"mine":1} )", R"({"later":1})", 0},
      {"bindings given", "", R"({"u":1})", {own}, R"({"factory":1})", R"({"u":1})", 1},
  };
  // Each settings field is filled in on its own when it is blank, and a tab or a no-break space
  // counts as blank. Factory bindings are taken only when both settings and bindings are missing:
  // the third row gives settings without bindings and ends with 0. Given settings are stored as
  // they came, outer spaces included.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto c = model_.CreateWithoutDeploy(1, 1, row.what, 0, row.settings, row.undeployed, "key", {}, row.bindings);
    ASSERT_TRUE(c.ok()) << c.error.message();
    EXPECT_EQ(c.value.Settings, row.storedSettings);
    EXPECT_EQ(c.value.UndeployedSettings, row.storedUndeployed);
    EXPECT_EQ(c.value.Mutable, 1);
    EXPECT_EQ(c.value.LastDeployed, 0);
    EXPECT_EQ(c.value.OnDeployZelCommandId, "0");
    EXPECT_EQ(c.value.ConfigPageModalLocalizationKey, "key");
    ASSERT_TRUE(c.value.Bindings.has_value());
    EXPECT_EQ(static_cast<std::int64_t>(c.value.Bindings->size()), row.storedBindings);
  }
  // Every row adds a message of its own, so front() picks the one for the first row, "nothing
  // given". The space before the line end is part of the expected message.
  EXPECT_EQ(Lines(logger::Level::kInfo).front(), "User 1 created configuration nothing given \r\n");
}

TEST_F(ConfigurationModelTest, CreateDeploysAndStillAnswersWhenTheDeployFails) {
  ConnectMouse();
  auto c = model_.Create(1, 1, "New", 0, R"({"a":1})", "{}", "", {"Game", "Editor"}, {});
  ASSERT_TRUE(c.ok()) << c.error.message();
  EXPECT_EQ(c.value.LastDeployed, 1);
  // The configuration was created with active 0, yet the answer says 1. The returned record
  // therefore reflects the marks as they stand after the deploy, not the arguments.
  EXPECT_EQ(c.value.Active, 1);
  ASSERT_EQ(c.value.Applications.size(), 2u);
  EXPECT_EQ(handler_->calls().size(), 1u);
  // For an unknown device the deploy fails: logged, the record still comes.
  auto stray = model_.Create(1, 99, "Stray", 0, R"({"a":1})", "{}", "", {}, {});
  ASSERT_TRUE(stray.ok()) << stray.error.message();
  EXPECT_EQ(stray.value.Name, "Stray");
  // The first Create logged no error, so this single line belongs to the unknown device.
  EXPECT_EQ(Lines(logger::Level::kError),
            (std::vector<std::string>{"Unable to deploy after creating configuration: Stray\r\n"}));
}

TEST_F(ConfigurationModelTest, ImmutableCopiesKeepTheUidAndAreNeverDeployed) {
  // The mouse is connected so that a deploy, if one happened, would reach the handler. Otherwise
  // the empty call list below would prove nothing.
  ConnectMouse();
  auto c = model_.CreateImmutable("uid-1", 1, 1, "Copy", 0, "", "", "", {});
  ASSERT_TRUE(c.ok()) << c.error.message();
  EXPECT_EQ(c.value.Id, "uid-1");
  EXPECT_EQ(c.value.Mutable, 0);
  // Empty settings stay empty here, whereas an editable configuration would have received the
  // device's factory settings.
  EXPECT_EQ(c.value.Settings, "");
  EXPECT_TRUE(handler_->calls().empty());
  // Another user's copy of the same template has the same id.
  BecomeUser(2);
  auto theirs = model_.CreateImmutable("uid-1", 2, 1, "Copy", 0, "", "", "", {});
  ASSERT_TRUE(theirs.ok()) << theirs.error.message();
  // Both rows exist side by side, so code that looks for a copy by id alone could meet the other
  // user's row.
  EXPECT_EQ(Count("select count(*) from configurations where id = 'uid-1'"), 2);
}

TEST_F(ConfigurationModelTest, ValidationCodes) {
  AddConfig("taken", "Taken", 0, 0);
  AddConfig("other", "Other", 0, 0);
  // A stored name that is not well-formed UTF-8 either.
  Exec("insert into configurations (id, device_id, user_id, name) values ('bad', 1, 1, cast(X'42ff' as text))");
  Exec("insert into applications (id, name, user_id) values (7, 'Game', 1), (8, 'Editor', 1)");
  Exec("insert into apps_configs (app_id, config_id, device_id, user_id) values (7, 'other', 1, 1)");
  struct Row {
    std::string name;
    std::string id;
    std::vector<std::int64_t> apps;
    std::vector<std::string> names;
    std::vector<std::string> appCodes;
  };
  const Row rows[] = {
      {" \u2003 ", "", {}, {"configNameRequired"}, {}},
      {"taken", "", {}, {"configNameTaken"}, {}},
      {std::string("Taken\0x", 7), "", {}, {"invalidCharacters"}, {}},
      {"b\xff", "", {}, {"configNameTaken", "invalidCharacters"}, {}},
      {"Taken", "taken", {}, {}, {}},
      {"Fresh", "", {7, 8}, {}, {"alreadyAutolaunches|Game|Other"}},
      {"Other", "other", {7}, {}, {}},
  };
  // Names are compared without regard to case, and a record is not held against itself: "Taken"
  // with its own id passes, "taken" without an id does not. The explicit length 7 keeps the zero
  // byte inside the third name. The fourth name matches the stored bytes 42 ff apart from case, so
  // it gets both codes, taken first. For "Fresh" only application 7 is objected to, as 8 belongs
  // to no configuration.
  for (const Row& row : rows) {
    domains::Configuration c;
    c.Name = row.name;
    c.Id = row.id;
    c.DeviceId = 1;
    for (std::int64_t app : row.apps) {
      domains::Application a;
      a.Id = app;
      a.Name = app == 7 ? "Game" : "Editor";
      c.Applications.push_back(a);
    }
    auto v = model_.ValidateConfiguration(1, c);
    ASSERT_TRUE(v.ok()) << v.error.message();
    EXPECT_EQ(v.value.NameValidations, row.names) << row.name;
    EXPECT_EQ(v.value.AppValidations, row.appCodes) << row.name;
  }
}

TEST_F(ConfigurationModelTest, UpdateAndDeployOfAMissingConfigurationDeploysNothing) {
  // With the mouse present, an attempted deploy would be recorded, so the empty call list shows
  // that the failed update stopped the sequence.
  ConnectMouse();
  domains::Configuration missing;
  missing.Id = "missing";
  missing.Name = "Missing";
  missing.DeviceId = 1;
  EXPECT_TRUE(model_.UpdateAndDeploy(1, missing).failed());
  EXPECT_TRUE(handler_->calls().empty());
  auto lines = Lines(logger::Level::kError);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Unable to update configuration: {Id:missing Name:Missing ", 0), 0u) << lines[0];
}

// ---- Set-up of a device for a user -----------------------------------------

TEST_F(ConfigurationModelTest, FirstSetUpCreatesTheFactorySetAndRewritesPlaceholders) {
  // Set-up deploys the Default it creates, and only a connected mouse lets that deploy reach the
  // handler and set the active mark checked below.
  ConnectMouse();
  Exec("update devices set settings = '{\"factory\":1}' where id = 1");
  auto first = model_.InitConfigsforDevice(1, 1);
  ASSERT_TRUE(first.ok()) << first.error.message();
  EXPECT_FALSE(first.value);
  // The inner select sorts by name so that the joined text has a fixed order. Of the four
  // configurations, only the read-only Factory Default has mutable 0, and only Default carries the
  // two marks.
  EXPECT_EQ(Text("select group_concat(name || ':' || mutable || ':' || active || ':' || last_deployed, ',') from "
                 "(select * from configurations where user_id = 1 order by name)"),
            "Default:1:1:1,Factory Default:0:0:0,Gaming:1:0:0,Office:1:0:0");
  EXPECT_EQ(Text("select id from configurations where name = 'Factory Default'"),
            "8f0e2c4a-3b6d-4e1f-9a7c-5d2b1e0f6a31");
  EXPECT_EQ(Text("select settings from configurations where name = 'Default'"), R"({"factory":1})");
  // Editable configurations get new ids on creation, so the ids have to be read back before the
  // rewritten command parameters can be compared.
  const std::string gaming = Text("select id from configurations where name = 'Gaming'");
  const std::string office = Text("select id from configurations where name = 'Office'");
  const std::string fallback = Text("select id from configurations where name = 'Default'");
  // The Default's command (initial binding 1) and Gaming's (binding 3).
  EXPECT_EQ(Count("select count(*) from zel_commands where params = '{\"configIds\":[\"" + gaming + "\",\"" + office +
                  "\",\"" + fallback + "\"]}'"),
            2);
  // Four configurations were created but only Default was written to the device, with the one
  // command bound to it.
  EXPECT_EQ(handler_->calls(), (std::vector<std::string>{
                                   R"(deploy 272166913 {"factory":1} macros=0 commands=1 post=true force=false)"}));

  // A second call creates nothing.
  auto second = model_.InitConfigsforDevice(1, 1);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second.value);
  // The true value above reports that configurations already existed, and the count confirms that
  // the second call added none to the four.
  EXPECT_EQ(Count("select count(*) from configurations"), 4);
}

TEST_F(ConfigurationModelTest, TemplatesAddedLaterReachOnlyTheUsersWhoCallFirst) {
  // The mouse is not connected in this test. Set-up still succeeds, because deploying the Default
  // to an absent device is not a failure.
  ASSERT_TRUE(model_.InitConfigsforDevice(1, 1).ok());
  Exec("insert into initial_configurations (id, device_id, name, settings, added_later_and_unprocessed) values "
       "(30, 1, 'Later', '', 1)");
  ASSERT_TRUE(model_.InitConfigsforDevice(1, 1).value);
  EXPECT_EQ(Count("select count(*) from configurations where user_id = 1 and name = 'Later'"), 1);
  // The flag sits on the template and not on a user, so the first call that handles it clears it
  // for everyone. A user who was already set up and calls later no longer sees the template as
  // new.
  EXPECT_EQ(Count("select added_later_and_unprocessed from initial_configurations where id = 30"), 0);
  // A user setting the device up afterwards gets it with the others.
  BecomeUser(2);
  ASSERT_FALSE(model_.InitConfigsforDevice(2, 1).value);
  // User 2 had no configurations, so the full set is made: the four of the factory and "Later",
  // whose flag no longer matters on first use.
  EXPECT_EQ(Count("select count(*) from configurations where user_id = 2"), 5);
}

TEST_F(ConfigurationModelTest, EmptyTemplateSettingsFillInOnlyForEditableConfigurations) {
  Exec("update devices set settings = '{\"factory\":1}' where id = 1");
  // Both kinds of template are emptied, so the two checks below differ only in whether the
  // resulting configuration is editable.
  Exec("update initial_configurations set settings = '' where id = 1");
  Exec("update immutable_configurations set settings = '' where id = 1");
  ASSERT_TRUE(model_.InitConfigsforDevice(1, 1).ok());
  EXPECT_EQ(Text("select settings from configurations where name = 'Gaming'"), R"({"factory":1})");
  EXPECT_EQ(Text("select settings from configurations where name = 'Factory Default'"), "");
}

// Two set-ups of one user and device at once make one factory set.
class ConcurrentSetUpTest : public ConfigurationModelTest {
 protected:
  // Four connections instead of one, so that the two threads do not have to take turns on a single
  // connection and their set-ups can overlap.
  ConcurrentSetUpTest() : ConfigurationModelTest(4) {}
};

TEST_F(ConcurrentSetUpTest, TwoSetUpsAtOnceGiveOneFactorySet) {
  // How the threads interleave differs from run to run, so several rounds give an overlap more
  // chances to happen.
  for (int round = 0; round < 5; ++round) {
    // Bindings and commands go too, so that each round is a first use again and nothing is left
    // from the set made before.
    Exec("delete from configurations; delete from bindings; delete from zel_commands");
    // Both elements exist before the threads start and each thread writes only its own, so no lock
    // is needed. Growing the vector inside the threads would break that.
    std::vector<base::Result<bool>> answers(2);
    std::thread a([&] { answers[0] = model_.InitConfigsforDevice(1, 1); });
    std::thread b([&] { answers[1] = model_.InitConfigsforDevice(1, 1); });
    // Both threads must have ended before the answers and the tables are read; otherwise the
    // counts could catch a set that is half made.
    a.join();
    b.join();
    EXPECT_EQ(Count("select count(*) from configurations where user_id = 1"), 4) << "round " << round;
    EXPECT_EQ(Count("select count(*) from configurations where name = 'Default'"), 1) << "round " << round;
    // One call made the set, the other found it.
    EXPECT_NE(answers[0].value, answers[1].value);
  }
}

}  // namespace
}  // namespace models::configuration
