/*
 * Exercises the storage of configurations, their bindings, application links and factory templates
 * against the database that StoreTest provides. A typical test creates rows with the Mutable
 * helper, changes them through the db functions, and reads them back either through those
 * functions or with plain SQL by Count and Text, which does not depend on the code under test.
 * Calls that take no user act for the current one, so tests with two users switch with BecomeUser
 * first. Failures are provoked inside the database, by a trigger, a renamed table or a reference
 * to a missing row.
 */
#include "db/configuration.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/application.h"
#include "db/bindings.h"
#include "db/macro.h"
#include "db/testdata/store_fixture.h"
#include "db/zel_command.h"
#include "models/binding/binding.h"

namespace db {
namespace {

using Json = nlohmann::ordered_json;

// Builds a binding that is not stored yet. Fields without a parameter keep the record's defaults,
// and the configuration is left out because setBindingsForConfig receives its id separately.
domains::Binding MakeBinding(const std::string& type, const std::string& trigger, const std::string& macro = "",
                             const std::string& command = "") {
  domains::Binding b;
  b.TriggerData = trigger;
  b.Type = type;
  b.MacroId = macro;
  b.ZelCommandId = command;
  return b;
}

// Reduces bindings to their trigger texts in the order given, so one comparison checks both which
// bindings came back and their sequence.
std::vector<std::string> Triggers(const std::vector<domains::Binding>& bindings) {
  std::vector<std::string> out;
  for (const auto& b : bindings) out.push_back(b.TriggerData);
  return out;
}

class ConfigurationTest : public testing::StoreTest {
 protected:
  // Returns the id of the new configuration. Settings and undeployed settings get different texts,
  // so a mix-up of the two columns would show in the JSON. EXPECT is used because the ASSERT
  // macros only work in functions that return void.
  std::string Mutable(const std::string& name, std::int64_t user = 1, std::int64_t device = 1) {
    auto id = CreateMutableConfiguration(name, user, device, 0, "{\"s\":1}", "{\"u\":1}", 0, "", "");
    EXPECT_TRUE(id.ok()) << id.error.message();
    return id.value;
  }
};

TEST_F(ConfigurationTest, RecordJson) {
  std::string id = Mutable("Gaming");
  // The path is stored normalised: "/Applications/Editor.app" comes back below as
  // "/applications/editor", in lower case and without the suffix.
  auto app = FindOrCreateApplication(1, "Editor", "/Applications/Editor.app", "editor.png");
  ASSERT_TRUE(AssociateAppToConfig(app.value.Id, id, 1).ok());
  ASSERT_TRUE(setBindingsForConfig(id, {MakeBinding("os_macro", "{\"hidCode\":4}")}).ok());
  auto c = FindConfigurationById(id, true);
  ASSERT_TRUE(c.ok()) << c.error.message();
  // The database assigns this id, so it is spliced into the expected text instead of being written
  // out.
  std::int64_t binding_id = c.value.Bindings->at(0).Id;
  // Compares the whole text, so the order of the keys counts as well. Inside a configuration the
  // application's configuration_metadata is empty; it is filled when the application itself is
  // looked up, as the last check shows.
  EXPECT_EQ(Json(c.value).dump(),
            R"({"id":")" + id + R"(","name":"Gaming","active":0,"settings":"{\"s\":1}","undeployedSettings":)"
            R"("{\"u\":1}","device_id":1,"applications":[{"id":1,"name":"Editor","path":"/applications/editor",)"
            R"("image_path":"editor.png","configuration_metadata":[],"last_pid":0}],"last_deployed":0,"mutable":1,)"
            R"("bindings":[{"Id":)" + std::to_string(binding_id) +
                R"(,"trigger":"{\"hidCode\":4}","type":"os_macro","macro_id":"","zel_command_id":"",)"
                R"("transparent_macro_data":"","playback_options_data":"{ \"type\": 0, \"num_repeat\": 1, )"
                R"(\"repeat_delay\": 15}","os_macro_type":"","is_passthrough":false}],"cloud_last_updated_at":"",)"
                R"("is_deleted":0,"on_deploy_zel_command_id":"","config_page_modal_localization_key":""})");
  EXPECT_EQ(Json(c.value.MetaData()).dump(),
            R"({"id":")" + id + R"(","name":"Gaming","device_id":1,"last_deployed":0})");
  EXPECT_EQ(Json(FindApplicationById(app.value.Id).value)["configuration_metadata"][0]["name"], "Gaming");
}

TEST_F(ConfigurationTest, LookupsAndTheirEmptyAnswers) {
  std::string id = Mutable("Gaming");
  // An unknown id is an error, while having no last deployed configuration is a success with an
  // empty record. Callers of the second kind of lookup have to test the Id.
  EXPECT_EQ(FindConfigurationById("nope", false).error.message(), "No results from FindConfigurationById");
  auto none = LastDeployedConfigurationFor(1, 1);
  EXPECT_TRUE(none.ok());
  EXPECT_TRUE(none.value.Id.empty());
  ASSERT_TRUE(SetConfigToBeLastDeployed(id, 1, 1).ok());
  EXPECT_EQ(LastDeployedConfigurationFor(1, 1).value.Id, id);
  // Deletion keeps the row and sets IsDeleted to 1. The flags of the two lookups run in opposite
  // directions: true makes FindConfigurationById hide deleted rows, but makes
  // ConfigurationsForDevice include them.
  ASSERT_TRUE(DeleteConfiguration(id).ok());
  EXPECT_EQ(FindConfigurationById(id, true).error.message(), "No results from FindConfigurationById");
  auto deleted = FindConfigurationById(id, false);
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(deleted.value.IsDeleted, 1);
  EXPECT_FALSE(DoesConfigurationExistsForDevice(1, 1));
  EXPECT_TRUE(ConfigurationsForDevice(1, 1, false).value.empty());
  EXPECT_EQ(ConfigurationsForDevice(1, 1, true).value.size(), 1u);

  // The default configuration is found by its exact name: "default" in lower case does not count,
  // while "Default" is returned even after it has been deleted.
  Mutable("default");
  EXPECT_FALSE(GetDefaultConfigFor(1, 1).ok());
  std::string def = Mutable("Default");
  ASSERT_TRUE(DeleteConfiguration(def).ok());
  EXPECT_EQ(GetDefaultConfigFor(1, 1).value.Id, def);
}

TEST_F(ConfigurationTest, NameAvailability) {
  std::string gaming = Mutable("Gaming");
  struct Case {
    std::string name;
    std::int64_t device;
    std::string config;
    std::int64_t user;
    bool available;
  };
  // With "Gaming" stored for user 1 on device 1, any other casing is taken there. Passing the
  // configuration's own id excludes it from the search, so it may keep its name. Another user,
  // another device or a leading space makes the name free.
  for (const Case& c : {Case{"GAMING", 1, "", 1, false}, Case{"gaming", 1, "", 1, false},
                        Case{"Gaming", 1, gaming, 1, true}, Case{"gaming", 1, "", 2, true},
                        Case{"gaming", 2, "", 1, true}, Case{" Gaming", 1, "", 1, true}}) {
    auto r = IsConfigNameAvailable(c.name, c.device, c.config, c.user);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, c.available) << c.name << " " << c.device << " " << c.user;
  }
  // The comparison does not expand ß to ss, so "Straße" and "STRASSE" are two different names.
  Mutable("Straße");
  EXPECT_TRUE(IsConfigNameAvailable("STRASSE", 1, "", 1).value);
  EXPECT_TRUE(IsConfigNameAvailable("straSSE", 1, "", 1).value);
  // A deleted configuration no longer reserves its name.
  ASSERT_TRUE(DeleteConfiguration(gaming).ok());
  EXPECT_TRUE(IsConfigNameAvailable("GAMING", 1, "", 1).value);
}

TEST_F(ConfigurationTest, AnImmutableCopyKeepsNameAndSettingsButTakesAppsAndBindings) {
  // The caller chooses the id here, unlike CreateMutableConfiguration, which returns one of its
  // own.
  auto uid = CreateImmutableConfiguration("uid-1", "Factory", 1, 1, 0, "{\"f\":1}", "{}", 0, "", "key");
  ASSERT_TRUE(uid.ok()) << uid.error.message();
  auto app = FindOrCreateApplication(1, "Game", "/games/game", "");
  domains::Configuration c = FindConfigurationById("uid-1", true).value;
  c.Name = "Renamed";
  c.Settings = "{\"changed\":1}";
  c.Applications = {app.value};
  c.Bindings = std::vector{MakeBinding("transparent_macro", "t1")};
  // The update succeeds although part of the record is not taken over: for a row with Mutable 0
  // the changed name and settings are dropped without an error, while applications and bindings
  // replace the stored ones.
  ASSERT_TRUE(UpdateConfiguration(c).ok());
  auto after = FindConfigurationById("uid-1", true).value;
  EXPECT_EQ(after.Name, "Factory");
  EXPECT_EQ(after.Settings, "{\"f\":1}");
  EXPECT_EQ(after.Mutable, 0);
  ASSERT_EQ(after.Applications.size(), 1u);
  EXPECT_EQ(Triggers(*after.Bindings), (std::vector<std::string>{"t1"}));
  EXPECT_EQ(after.ConfigPageModalLocalizationKey, "key");

  std::string m = Mutable("Mine");
  domains::Configuration mine = FindConfigurationById(m, true).value;
  // A mutable configuration can be hidden and brought back through UpdateConfiguration alone. With
  // it hidden the metadata list holds just "uid-1", and after IsDeleted returns to 0 it holds
  // both.
  mine.IsDeleted = 1;
  mine.Name = "Hidden";
  ASSERT_TRUE(UpdateConfiguration(mine).ok());
  EXPECT_TRUE(ConfigurationsMetaDataForDevice(1, 1).value.size() == 1u);
  mine.IsDeleted = 0;
  ASSERT_TRUE(UpdateConfiguration(mine).ok());
  EXPECT_EQ(ConfigurationsMetaDataForDevice(1, 1).value.size(), 2u);
}

TEST_F(ConfigurationTest, TwoUsersSharingAnImmutableTemplateKeepTheirOwnCopies) {
  // Both users store a row with the id "shared", so an id identifies a configuration only together
  // with its user. BecomeUser has to come first, because setBindingsForConfig takes no user and
  // works on the current one's copy.
  for (std::int64_t user : {1, 2}) {
    BecomeUser(user);
    ASSERT_TRUE(CreateImmutableConfiguration("shared", "Factory", user, 1, 0, "{}", "{}", 0, "", "").ok());
    ASSERT_TRUE(setBindingsForConfig("shared", {MakeBinding("os_macro", "user" + std::to_string(user))}).ok());
    auto app = FindOrCreateApplication(user, "App", "/app" + std::to_string(user), "");
    ASSERT_TRUE(AssociateAppToConfig(app.value.Id, "shared", 1).ok());
  }
  // User 2's state, read as user 2.
  auto snapshot = [&] {
    // Reads everything that hangs on user 2's copy: the record with its applications and bindings,
    // and the per-type binding lists. It switches back to user 1 before returning, so the
    // statements after each snapshot act as user 1 again.
    BecomeUser(2);
    Json j = FindConfigurationById("shared", false).value;
    j["macros"] = Json(MacrosBindingsWithEventsForConfig("shared").value);
    j["os"] = Json(OSMacroBindingsForConfig("shared").value);
    BecomeUser(1);
    return j.dump();
  };
  // Taken before user 1 changes anything. Each later group of writes by user 1 is followed by a
  // comparison with this text, so a query that filters by id without the user shows up right after
  // the group that ran it.
  const std::string before = snapshot();

  BecomeUser(1);
  domains::Configuration c = FindConfigurationById("shared", false).value;
  c.Applications.clear();
  c.Bindings = std::vector{MakeBinding("os_macro", "changed")};
  ASSERT_TRUE(UpdateConfiguration(c).ok());
  EXPECT_EQ(Triggers(BindingsForConfig("shared").value), (std::vector<std::string>{"changed"}));
  EXPECT_EQ(snapshot(), before);
  // These calls take different routes to the row: some get the user or the whole record, others
  // only the id.
  ASSERT_TRUE(setBindingsForConfig("shared", {}).ok());
  ASSERT_TRUE(SetConfigToBeLastDeployed("shared", 1, 1).ok());
  ASSERT_TRUE(SetConfigToActive(c).ok());
  ASSERT_TRUE(UpdateConfigurationCloudLastUpdatedTime("shared", "stamp").ok());
  EXPECT_EQ(snapshot(), before);
  ASSERT_TRUE(DeleteConfiguration("shared").ok());
  EXPECT_EQ(snapshot(), before);
  ASSERT_TRUE(ReplaceConfigurationId("shared", "cloud-id").ok());
  EXPECT_EQ(snapshot(), before);
  // Asks the table directly, so the result does not rest on the lookups that snapshot uses: user
  // 2's row still has its old id and is not deleted.
  EXPECT_EQ(Count("select count(*) from configurations where id = 'shared' and user_id = 2 and is_deleted = 0"), 1);
}

TEST_F(ConfigurationTest, MarksAreOnePerUserAndDeviceAndOnePerDevice) {
  std::string a = Mutable("A");
  std::string b = Mutable("B");
  BecomeUser(2);
  std::string other = Mutable("Other", 2);
  // User 2 sets both marks first, so the steps below show which of them user 1 takes away on the
  // same device.
  ASSERT_TRUE(SetConfigToActive(FindConfigurationById(other, false).value).ok());
  ASSERT_TRUE(SetConfigToBeLastDeployed(other, 2, 1).ok());
  BecomeUser(1);
  // Marking A and then B moves the mark, since a user has one last deployed configuration per
  // device.
  ASSERT_TRUE(SetConfigToBeLastDeployed(a, 1, 1).ok());
  ASSERT_TRUE(SetConfigToBeLastDeployed(b, 1, 1).ok());
  ASSERT_TRUE(SetConfigToActive(FindConfigurationById(b, false).value).ok());
  // Activating B also cleared the active mark of user 2's configuration, because the device runs
  // one configuration whoever owns it.
  EXPECT_EQ(Count("select count(*) from configurations where active = 1"), 1);
  EXPECT_EQ(LastActiveConfigurationFor(1, 1).value.Id, b);
  // The last deployed mark is kept per user, so the two rows are B for user 1 and "Other" for user
  // 2.
  EXPECT_EQ(Count("select count(*) from configurations where last_deployed = 1"), 2);
  EXPECT_EQ(FindAllActiveConfigurations().value.at(0).Id, b);
}

TEST_F(ConfigurationTest, AFailingInsertLeavesThePreviousBindings) {
  std::string id = Mutable("Gaming");
  ASSERT_TRUE(setBindingsForConfig(id, {MakeBinding("os_macro", "old1"), MakeBinding("os_macro", "old2")}).ok());
  // The third insert of the replacement fails.
  Exec("create trigger no_third before insert on bindings when new.trigger_data = 'bad' "
       "begin select raise(abort, 'refused'); end");
  // Replacing bindings is all or nothing. "new1" and "new2" are accepted before "bad" is refused,
  // yet afterwards "old1" and "old2" are back in their order. The message is the trigger's own
  // text, passed on unchanged.
  base::Error err = setBindingsForConfig(
      id, {MakeBinding("os_macro", "new1"), MakeBinding("os_macro", "new2"), MakeBinding("os_macro", "bad")});
  EXPECT_EQ(err.message(), "refused");
  EXPECT_EQ(Triggers(BindingsForConfig(id).value), (std::vector<std::string>{"old1", "old2"}));
  domains::Configuration c = FindConfigurationById(id, false).value;
  // The same holds for a whole update: the refused binding also keeps the new name from being
  // stored.
  c.Name = "Changed";
  c.Bindings = std::vector{MakeBinding("os_macro", "bad")};
  EXPECT_EQ(UpdateConfiguration(c).message(), "refused");
  EXPECT_EQ(FindConfigurationById(id, false).value.Name, "Gaming");
}

TEST_F(ConfigurationTest, BindingsOfAConfiguration) {
  std::string id = Mutable("Gaming");
  auto macro = CreateMacro(1, "m", "[{\"type\":2}]", "{}");
  auto command = CreateZelCommand(1, "text_macro", "t", "", "{}", 0);
  domains::Binding with_options = MakeBinding("transparent_macro", "tm");
  with_options.PlaybackOptionsData = "{\"type\":1}";
  with_options.TransparentMacroData = "{\"hidCode\":30}";
  with_options.IsPassthrough = true;
  // Six bindings go in and five come back. "borked" has the type macro but no macro id and is left
  // out, whereas "gone" stays in the list although its command does not exist.
  ASSERT_TRUE(setBindingsForConfig(id, {MakeBinding("macro", "m1", macro.value), MakeBinding("macro", "borked"),
                                        MakeBinding("os_macro", "os-empty"), with_options,
                                        MakeBinding("zel_command", "z1", "", command.value),
                                        MakeBinding("zel_command", "gone", "", "no-such-command")})
                  .ok());
  EXPECT_EQ(Triggers(BindingsForConfig(id).value), (std::vector<std::string>{"m1", "os-empty", "tm", "z1", "gone"}));
  // No options were given for "m1", so it holds the default text, { "type": 0, "num_repeat": 1,
  // "repeat_delay": 15}, which is 49 characters long. Options that were given are stored as they
  // are.
  EXPECT_EQ(Text("select playback_options_data from bindings where trigger_data = 'm1'").size(), 49u);
  EXPECT_EQ(Text("select playback_options_data from bindings where trigger_data = 'tm'"), "{\"type\":1}");

  // The query for this type adds the events of the macro that the binding refers to, so its
  // callers need no second lookup.
  EXPECT_EQ(Json(MacrosBindingsWithEventsForConfig(id).value).dump(),
            R"([{"TriggerData":"m1","PlaybackOptionsData":"{ \"type\": 0, \"num_repeat\": 1, \"repeat_delay\": 15}",)"
            R"("Events":"[{\"type\":2}]","is_passthrough":false}])");
  EXPECT_EQ(Json(TransparentMacroBindingsForConfig(id).value).dump(),
            R"([{"TriggerData":"tm","PlaybackOptionsData":"{\"type\":1}","TransparentMacroData":"{\"hidCode\":30}",)"
            R"("is_passthrough":true}])");
  // A missing OS macro type does not drop the binding; it is returned with an empty value.
  EXPECT_EQ(Json(OSMacroBindingsForConfig(id).value).dump(),
            R"([{"TriggerData":"os-empty","PlaybackOptionsData":"{ \"type\": 0, \"num_repeat\": 1, )"
            R"(\"repeat_delay\": 15}","OSMacroType":"","is_passthrough":false}])");
  auto zel = ZelCommandBindingsForConfig(id).value;
  // Only "z1" is returned. "gone" refers to a command that does not exist, so this list leaves it
  // out, unlike BindingsForConfig.
  ASSERT_EQ(zel.size(), 1u);
  // ZelCommandId in this record is the command's numeric LocalId, not the text id stored in the
  // binding.
  EXPECT_EQ(Json(zel[0]).dump(), R"({"TriggerData":"z1","PlaybackOptionsData":"{ \"type\": 0, \"num_repeat\": 1, )"
                                 R"(\"repeat_delay\": 15}","ZelCommandId":)" +
                                     std::to_string(FindZelCommandById(command.value).value.LocalId) +
                                     R"(,"is_passthrough":false})");
  EXPECT_EQ(models::binding::Model()->FindAllByConfigAndType(id, "macro").value.size(), 1u);
  EXPECT_EQ(FindConfigsByMacro(macro.value).value, (std::vector<std::string>{id}));
  // A macro without configurations gives an empty array and not null.
  EXPECT_EQ(Json(FindConfigsByMacro("unused").value).dump(), "[]");

  // Deleting a macro marks its row as deleted, so it can still be found by id, but the binding
  // that used it disappears from the configuration.
  ASSERT_TRUE(DeleteMacro(macro.value).ok());
  EXPECT_TRUE(MacrosBindingsWithEventsForConfig(id).value.empty());
  EXPECT_EQ(FindMacroById(macro.value).value.IsDeleted, 1);
  EXPECT_EQ(Triggers(BindingsForConfig(id).value), (std::vector<std::string>{"os-empty", "tm", "z1", "gone"}));
}

TEST_F(ConfigurationTest, FactoryTemplatesOfTheSimulatedMouse) {
  auto immutable = GetImmutableConfigurationsForDevice(1, 1);
  ASSERT_TRUE(immutable.ok()) << immutable.error.message();
  ASSERT_EQ(immutable.value.size(), 1u);
  // A template is not a user's configuration yet, which is why its id is empty and its device and
  // binding ids are 0.
  EXPECT_EQ(Json(immutable.value[0]).dump(),
            R"({"ImmutableConfigurationId":1,"ImmutableConfigurationUUID":"8f0e2c4a-3b6d-4e1f-9a7c-5d2b1e0f6a31",)"
            R"("Config":{"id":"","name":"Factory Default","active":0,"settings":"{\"cpi\":{\"stages\":[800,1600]}}",)"
            R"("undeployedSettings":"{}","device_id":0,"applications":[],"last_deployed":0,"mutable":0,"bindings":)"
            R"([{"Id":0,"trigger":"{\"hidCode\":5,\"page\":1,\"type\":0,\"direction\":1}","type":"transparent_macro",)"
            R"("macro_id":"","zel_command_id":"","transparent_macro_data":"{\"hidCode\":30,\"page\":1,\"type\":2}",)"
            R"("playback_options_data":"{ \"type\": 0, \"num_repeat\": 1, \"repeat_delay\": 15}","os_macro_type":"",)"
            R"("is_passthrough":false}],"cloud_last_updated_at":"","is_deleted":0,"on_deploy_zel_command_id":"",)"
            R"("config_page_modal_localization_key":"configuration.modal.factory"}})");
  auto initial = GetInitialConfigurationsForDevice(1, 1, false);
  ASSERT_EQ(initial.value.size(), 2u);
  EXPECT_EQ(initial.value[1].InitialConfigurationId, 12);
  // The command of initial configuration 1's factory binding was copied.
  ASSERT_TRUE(initial.value[0].Config.Bindings);
  EXPECT_FALSE(initial.value[0].Config.Bindings->at(0).ZelCommandId.empty());
  // Loading the templates also writes: the command used by the factory binding was copied for user
  // 1, and exactly one copy exists.
  EXPECT_EQ(Count("select count(*) from zel_commands where user_id = 1"), 1);

  // No factory binding: null, not [].
  auto none = LoadInitialBindingsForDevice(1, 2);
  // Having no factory bindings is a success with an unset optional. The JSON keeps that apart from
  // an empty list by writing null.
  EXPECT_TRUE(none.ok());
  EXPECT_FALSE(none.value.has_value());
  domains::Configuration bare;
  bare.Bindings = none.value;
  EXPECT_TRUE(Json(bare)["bindings"].is_null());

  // Passing true narrows the result to templates flagged as added later and unprocessed, so one of
  // the two is left. Once the device is marked as processed, none is.
  Exec("update initial_configurations set added_later_and_unprocessed = 1 where id = 12");
  EXPECT_EQ(GetInitialConfigurationsForDevice(1, 1, true).value.size(), 1u);
  ASSERT_TRUE(MarkInitialConfigurationsForDeviceProcessed(1).ok());
  EXPECT_TRUE(GetInitialConfigurationsForDevice(2, 1, true).value.empty());
}

TEST_F(ConfigurationTest, AFailedCommandCopyLeavesOnlyThatBindingOut) {
  // Device 3 gets three bindings: "a" uses command 1, which exists, "b" uses command 99, which
  // does not, and "c" needs no command.
  Exec("insert into initial_bindings (id, trigger_data, type, initial_zel_command_id, default_config_device_id) values"
       " (10, 'a', 'zel_command', 1, 3), (11, 'b', 'zel_command', 99, 3), (12, 'c', 'os_macro', 0, 3)");
  auto loaded = LoadInitialBindingsForDevice(1, 3);
  // Error and value are both set here, so a caller that stops at the error would lose the bindings
  // that did load. "c" attempts no copy, so the error from "b" is still there at the end.
  EXPECT_TRUE(IsNoRows(loaded.error));  // the error of the last copy attempted
  ASSERT_TRUE(loaded.value);
  EXPECT_EQ(Triggers(*loaded.value), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(loaded.value->at(1).ZelCommandId.empty());
}

TEST_F(ConfigurationTest, PlaceholdersOfTemplatesOneAndTwelve) {
  // "#INITIALCONFIG_1" is also the start of "#INITIALCONFIG_12", so plain replacement in turn
  // would make "one2" of the second. Each placeholder has to match as a whole, and one without a
  // value, like the last, stays as it is.
  EXPECT_EQ(ReplacePlaceholders("#INITIALCONFIG_1,#INITIALCONFIG_12,#DEFAULTCONFIG_DEVICE_1,#DEFAULTCONFIG_DEVICE_12",
                                {{"#INITIALCONFIG_1", "one"},
                                 {"#INITIALCONFIG_12", "twelve"},
                                 {"#DEFAULTCONFIG_DEVICE_1", "def"}}),
            "one,twelve,def,#DEFAULTCONFIG_DEVICE_12");

  // A user's first set, as the configuration model makes it.
  auto initial = GetInitialConfigurationsForDevice(1, 1, false).value;
  std::vector<domains::Configuration> set;
  // Maps the id of each template to the id of the configuration made from it; the placeholders are
  // resolved through this map.
  std::map<std::int64_t, std::string> ids;
  for (auto& t : initial) {
    std::string id = Mutable(t.Config.Name);
    ids[t.InitialConfigurationId] = id;
    // A template without bindings has an unset optional, which is stored as an empty list.
    ASSERT_TRUE(setBindingsForConfig(id, t.Config.Bindings.value_or(std::vector<domains::Binding>{})).ok());
    // Read back after the bindings were saved, so the set holds what is stored and the update can
    // find the commands bound in it.
    set.push_back(FindConfigurationById(id, false).value);
  }
  std::string def = Mutable("Default");
  ASSERT_TRUE(UpdateZelCommandParamsForConfigurationSet(1, 1, set, def, ids).ok());
  auto commands = ZelCommandsForUser(1).value;
  ASSERT_EQ(commands.size(), 1u);
  // The parameters of the copied command named templates 1 and 12 and the default configuration by
  // placeholder; now they hold the ids of this user's configurations.
  EXPECT_EQ(commands[0].Params, R"({"configIds":[")" + ids[1] + R"(",")" + ids[12] + R"(",")" + def + R"("]})");
  // Nothing bound: nothing changes.
  EXPECT_TRUE(UpdateZelCommandParamsForConfigurationSet(1, 1, {}, def, ids).ok());
}

TEST_F(ConfigurationTest, ConfigurationExistenceIsAssumedWhenItCannotBeCounted) {
  EXPECT_FALSE(DoesConfigurationExistsForDevice(1, 1));
  // Renaming the table makes the count query fail. The function returns a plain bool and cannot
  // report that, so it answers true.
  Exec("alter table configurations rename to renamed");
  EXPECT_TRUE(DoesConfigurationExistsForDevice(1, 1));
}

TEST_F(ConfigurationTest, ApplicationsAndAssociations) {
  std::string a = Mutable("A");
  std::string b = Mutable("B");
  auto app = FindOrCreateApplication(1, "Game", "/games/Game.app", "");
  ASSERT_TRUE(AssociateAppToConfig(app.value.Id, a, 1).ok());
  // The second association succeeds without moving anything: the application stays with A.
  ASSERT_TRUE(AssociateAppToConfig(app.value.Id, b, 1).ok());  // one per application and device
  EXPECT_EQ(AssociatedConfigurationIdFor(app.value.Id, 1).value, a);
  EXPECT_EQ(AssociatedConfigurationIdFor(app.value.Id, 2).value, "");
  // Returns the name, not the id, of another configuration that uses the application. Asked on
  // behalf of B it finds "A"; asked on behalf of A itself it finds none and returns an empty
  // string without an error.
  EXPECT_EQ(GetConfigAlreadyUsingApplication(app.value.Id, b, 1, 1).value, "A");
  auto none = GetConfigAlreadyUsingApplication(app.value.Id, a, 1, 1);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.value, "");
  EXPECT_EQ(ConfigurationsForApplication(app.value.Id).value.at(0).Id, a);
  ASSERT_TRUE(DissociateAppFromConfig(app.value.Id, a).ok());
  EXPECT_TRUE(ConfigurationsMetaDataForApplication(app.value.Id).value.empty());
}

}  // namespace
}  // namespace db
