// The macro model on a real SQLite file (the shipped schema and seed) with
// a device handler double.
#include "models/macro/macro_model.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/testdata/store_fixture.h"
#include "device/handler.h"
#include "logger/recording_writer.h"
#include "models/device/testing.h"

namespace models::macro {
namespace {

// Keeps what each DeployMacros received.
class MacroHandler : public models::device::testing::FakeHandler {
 public:
  // Writes one line per deployment: the product id and a colon, then a space and the events of
  // each macro. Two macros without events on device 7 give "7: [] []", and an empty list gives
  // "7:".
  base::Error DeployMacros(std::int64_t pid, const std::vector<domains::MacroBindingWithEvents>& macros) override {
    std::string line = std::to_string(pid) + ":";
    for (const auto& m : macros) line += " " + m.Events;
    // The tests read these lines back through calls(), so the text format is part of their
    // expectations.
    Record(line);
    return answer;
  }
  // What DeployMacros returns; the default value means success, and a test assigns an error to
  // play a failing device.
  base::Error answer;
};

// With type 0 and direction 1 this trigger meets the conditions under which a transparent key
// equal to it is left out.
constexpr const char* kButton4 = R"({"hidCode":4,"page":1,"type":0,"direction":1})";

// Gives each test a fresh store with two connected devices, three configurations and two macros,
// but no bindings of its own; tests add those with Bind. Deployments end up in handler_ instead of
// on a device.
class MacroModelTest : public db::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ::device::SetHandler(handler_);
    // Two devices connected; the mouse has an active and an inactive
    // configuration of user 1, the keyboard an active one.
    Exec("update devices set connected_product_id = product_id where id in (1, 2)");
    // mouse-off shares its device with mouse-on, so a deployment for the inactive configuration
    // would show up as an extra line with the same product id.
    Exec(
        "insert into configurations (id, device_id, user_id, name, active) values "
        "('mouse-on', 1, 1, 'Mouse on', 1), ('mouse-off', 1, 1, 'Mouse off', 0), "
        "('kbd-on', 2, 1, 'Keyboard on', 1)");
    // m1 has one event and m2 has none, so the recorded lines tell them apart: m2 appears as "[]".
    Exec(
        "insert into macros (id, user_id, name, events) values "
        "('m1', 1, 'One', '[{\"type\":2,\"page\":1,\"code\":4,\"extraData\":1,\"timestamp\":0}]'), "
        "('m2', 1, 'Two', '[]')");
  }
  // Takes the double out of the process-wide slot, so that code running after this test does not
  // deploy to it.
  void TearDown() override { ::device::SetHandler(nullptr); }

  // A binding of user 1 whose one type-specific column holds `value`.
  void Bind(const std::string& config, const std::string& type, const std::string& column,
            const std::string& value) {
    // The texts are pasted between single quotes, so no argument may contain one; JSON with double
    // quotes is fine. The column has to be the one that belongs to the binding type, such as
    // macro_id for "macro". Playback type is 0 for all bindings made here.
    Exec("insert into bindings (config_id, user_id, trigger_data, type, playback_options_data, " + column +
         ") values ('" + config + "', 1, '" + kButton4 + "', '" + type + "', '{\"type\":0}', '" + value + "')");
  }

  // Shared with the device layer through SetHandler, while the test keeps its own pointer to set
  // the answer and read the calls.
  std::shared_ptr<MacroHandler> handler_ = std::make_shared<MacroHandler>();
  // Used directly rather than through the process-wide slot, which works because the model has no
  // state.
  MacroModel model_;
};

TEST_F(MacroModelTest, UpdateRedeploysTheActiveConfigurationsOfEveryDeviceThatBindIt) {
  Bind("mouse-on", "macro", "macro_id", "m1");
  Bind("mouse-off", "macro", "macro_id", "m1");
  Bind("kbd-on", "macro", "macro_id", "m1");
  // Starts from the stored record, so the update changes the events and nothing else; the code
  // goes from 4 to 5.
  auto macro = model_.Find("m1").value;
  macro.Events = R"([{"type":2,"page":1,"code":5,"extraData":1,"timestamp":0}])";
  // The handler's failure does not fail the update.
  handler_->answer = base::Error("device gone");
  ASSERT_TRUE(model_.Update(macro).ok());
  // The leading space is the separator that MacroHandler writes before each macro.
  const std::string events = R"( [{"type":2,"page":1,"code":5,"extraData":1,"timestamp":0}])";
  // Two lines, mouse first and then keyboard, although the answer was an error: the first failure
  // does not stop the second device. There is no third line, because mouse-off is inactive. Code 5
  // shows that the bindings were read after the store.
  EXPECT_EQ(handler_->calls(), (std::vector<std::string>{"272166913:" + events, "272166914:" + events}));
}

TEST_F(MacroModelTest, AMacroBoundOnlyInInactiveConfigurationsDeploysNothing) {
  Bind("mouse-off", "macro", "macro_id", "m1");
  // The update itself must succeed even though there is no configuration to send to.
  ASSERT_TRUE(model_.Update(model_.Find("m1").value).ok());
  EXPECT_TRUE(handler_->calls().empty());
}

TEST_F(MacroModelTest, DeleteRedeploysWithoutTheDeletedMacro) {
  Bind("mouse-on", "macro", "macro_id", "m1");
  // A second macro on the same configuration shows that the device receives the remaining list,
  // not just an empty one.
  Bind("mouse-on", "macro", "macro_id", "m2");
  ASSERT_TRUE(model_.Delete("m1").ok());
  // One deployment, holding m2's empty event list. It happens only if the configuration was found
  // before m1's binding was removed.
  EXPECT_EQ(handler_->calls(), (std::vector<std::string>{"272166913: []"}));
  // The macro row stays and is flagged as deleted, while its binding rows are really removed.
  EXPECT_EQ(Count("select is_deleted from macros where id = 'm1'"), 1);
  EXPECT_EQ(Count("select count(*) from bindings where macro_id = 'm1'"), 0);
}

TEST_F(MacroModelTest, ValidationOfNames) {
  // The name and id to validate, and the codes expected in order; an empty id stands for a macro
  // not yet stored.
  struct Row {
    std::string name;
    std::string id;
    std::vector<std::string> codes;
  };
  // A deleted macro must not keep its name reserved, which the "Deleted" row below checks.
  Exec("insert into macros (id, user_id, name, is_deleted) values ('gone', 1, 'Deleted', 1)");
  // "one" clashes with the stored "One", so letter case is ignored. " One" is free because the
  // blank test trims but the lookup does not. "One" with id m1 is the macro itself and so is no
  // clash.
  const Row rows[] = {
      {"  \t", "", {"nameRequired"}},
      {"\u3000\u00a0", "", {"nameRequired"}},
      {"one", "", {"nameTaken"}},
      {" One", "", {}},  // looked up as it came, untrimmed
      {"One", "m1", {}},
      {"Deleted", "", {}},
      {"Free", "", {}},
  };
  for (const Row& row : rows) {
    domains::Macro m;
    m.Name = row.name;
    m.Id = row.id;
    auto v = model_.ValidateMacro(1, m);
    // Bad names are still a successful call; an error here would mean that the lookup failed.
    ASSERT_TRUE(v.ok()) << row.name;
    EXPECT_EQ(v.value.NameValidations, row.codes) << row.name;
  }
  // Another user's macros never block a name.
  domains::Macro m;
  // "One" belongs to user 1, so user 2 may take it.
  m.Name = "One";
  EXPECT_TRUE(model_.ValidateMacro(2, m).value.NameValidations.empty());
}

TEST_F(MacroModelTest, CreateMarkNewAndClear) {
  // Create returns the new macro's id, which MarkAsNew then needs.
  auto id = model_.Create(1, "Recorded", "[]", R"({"delay":15,"delayState":0})");
  ASSERT_TRUE(id.ok()) << id.error.message();
  ASSERT_TRUE(model_.MarkAsNew(id.value).ok());
  auto fresh = model_.FindNewMacros();
  // The macros from SetUp are not marked, so just the created one is found.
  ASSERT_EQ(fresh.value.size(), 1u);
  EXPECT_EQ(fresh.value[0].Name, "Recorded");
  ASSERT_TRUE(model_.ClearNew().ok());
  EXPECT_TRUE(model_.FindNewMacros().value.empty());
  // m1, m2 and the created macro: clearing the flag does not remove the macro from the list.
  EXPECT_EQ(model_.FindAllByUser(1).value.size(), 3u);
  // An unknown id gives a default record, so callers have to look at the content to see that
  // nothing was found.
  EXPECT_EQ(model_.Find("nothing").value, domains::Macro());
}

// The transforms, with the exact event list each gives.
TEST(TransparentMacroTest, KeysBecomeTheirEvents) {
  // One case per row; `what` names it in failure messages.
  struct Row {
    const char* what;
    const char* trigger;
    const char* key;
    const char* playback;
    const char* events;  // null: not deployed
  };
  // The first rows cover the same-as-trigger rule and its two ways out, direction 0 and playback
  // type 1. The rest cover empty and unreadable keys, scrolling, held kinds under several playback
  // types, and an unknown type. The events are compared as exact text, so member order and spacing
  // count.
  const Row rows[] = {
      {"same key as the trigger", kButton4, R"({"hidCode":4,"page":1,"type":0})", R"({"type":0})", nullptr},
      {"held buttons as the trigger", kButton4, R"({"hidCode":4,"page":1,"type":7})", R"({"type":0})", nullptr},
      {"same key, fired on release", R"({"hidCode":4,"page":1,"type":0,"direction":0})",
       R"({"hidCode":4,"page":1,"type":0})", R"({"type":0})",
       R"([{"type":0,"page":1,"code":4,"extraData":0,"timestamp":0}])"},
      {"same key, played once per press", kButton4, R"({"hidCode":4,"page":1,"type":0})", R"({"type":1})",
       R"([{"type":0,"page":1,"code":4,"extraData":1,"timestamp":0},)"
       R"({"type":4,"page":0,"code":0,"extraData":1,"timestamp":0},)"
       R"({"type":0,"page":1,"code":4,"extraData":0,"timestamp":0}])"},
      {"empty key", kButton4, R"({"hidCode":0,"page":0,"type":0})", R"({"type":1})", "[]"},
      {"unreadable key", kButton4, "not json", R"({"type":0})", "[]"},
      {"scroll up", kButton4, R"({"hidCode":49,"page":1,"type":1})", R"({"type":2})",
       R"([{"type":1,"page":1,"code":0,"extraData":1,"timestamp":0},)"
       R"({"type":1,"page":1,"code":0,"extraData":0,"timestamp":0}])"},
      {"scroll down", kButton4, R"({"hidCode":50,"page":1,"type":1})", R"({"type":0})",
       R"([{"type":1,"page":1,"code":0,"extraData":4294967295,"timestamp":0},)"
       R"({"type":1,"page":1,"code":0,"extraData":0,"timestamp":0}])"},
      {"other scroll code", kButton4, R"({"hidCode":7,"page":1,"type":1})", R"({"type":0})",
       R"([{"type":1,"page":1,"code":7,"extraData":0,"timestamp":0},)"
       R"({"type":1,"page":1,"code":0,"extraData":0,"timestamp":0}])"},
      {"held buttons under type 2: press and release", kButton4, R"({"hidCode":2,"page":1,"type":7})",
       R"({"type":2})",
       R"([{"type":0,"page":1,"code":2,"extraData":1,"timestamp":0},)"
       R"({"type":4,"page":0,"code":0,"extraData":1,"timestamp":0},)"
       R"({"type":0,"page":1,"code":2,"extraData":0,"timestamp":0}])"},
      {"held key under type 3", kButton4, R"({"hidCode":30,"page":1,"type":8})", R"({"type":3})",
       R"([{"type":2,"page":1,"code":30,"extraData":1,"timestamp":0},)"
       R"({"type":4,"page":0,"code":0,"extraData":1,"timestamp":0},)"
       R"({"type":2,"page":1,"code":30,"extraData":0,"timestamp":0}])"},
      {"held buttons under type 0 stay held", kButton4, R"({"hidCode":2,"page":1,"type":7})", R"({"type":0})",
       R"([{"type":7,"page":1,"code":2,"extraData":0,"timestamp":0}])"},
      {"unknown playback type", kButton4, R"({"hidCode":30,"page":1,"type":2})", R"({"type":9})",
       R"([{"type":2,"page":1,"code":30,"extraData":0,"timestamp":0}])"},
  };
  for (const Row& row : rows) {
    // The binding's fields are trigger, playback options, key and passthrough, so playback comes
    // before the key, unlike in Row.
    domains::TransparentMacroBinding b{row.trigger, row.playback, row.key, true};
    auto m = TransformTransparentMacroBinding(b);
    if (row.events == nullptr) {
      EXPECT_FALSE(m.has_value()) << row.what;
      // There is no result to look into for a binding that is left out.
      continue;
    }
    ASSERT_TRUE(m.has_value()) << row.what;
    // Even an empty key gives a result, with "[]" as its events; that differs from the null rows,
    // where there is no result.
    EXPECT_EQ(m->Events, row.events) << row.what;
    // Trigger and playback must come back exactly as given, even where the transform decoded them.
    EXPECT_EQ(m->TriggerData, row.trigger) << row.what;
    EXPECT_EQ(m->PlaybackOptionsData, row.playback) << row.what;
    EXPECT_TRUE(m->IsPassthrough) << row.what;
  }
}

TEST(TransparentMacroTest, IgnoredBindingIsLoggedWithItsTrigger) {
  auto log = std::make_shared<logger::RecordingWriter>();
  // Info level is needed because the message is logged with Info.
  logger::AddFilter("transparent-test", logger::Level::kInfo, log);
  domains::TransparentMacroBinding b{kButton4, R"({"type":0})", R"({"hidCode":4,"page":1,"type":0})", false};
  EXPECT_FALSE(TransformTransparentMacroBinding(b).has_value());
  // Flush before reading, so that the record has reached the writer.
  logger::Flush();
  auto records = log->records();
  // Closed before the assertions, since a failing ASSERT leaves the test and the filter would
  // remain for later tests.
  logger::CloseAllFilters();
  // Just one record: the transform returns before it marshals, so its other lines do not appear.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message,
            "Transparent Macro Binding with trigger domains.Trigger{HidCode:0x4, Page:0x1, Type:0x0, Direction:1} "
            "ignored because the transparent macro data is the same as the trigger");
}

TEST(OSMacroBindingTest, TableNamesBecomeTheLinuxCombinationAndOthersAreLeftOut) {
  // "opaque" is not JSON and still has to come through, which shows that the playback options are
  // not decoded.
  domains::OSMacroBinding paste{kButton4, "opaque", "paste", false};
  auto m = TransformOSMacroBinding(paste);
  ASSERT_TRUE(m.has_value());
  // Left Control is 224 (0xE0) and V is 25 (0x19): Control down, V down, a pause of 20, V up,
  // Control up.
  EXPECT_EQ(m->Events,
            R"([{"type":2,"page":1,"code":224,"extraData":1,"timestamp":0},)"
            R"({"type":2,"page":1,"code":25,"extraData":1,"timestamp":0},)"
            R"({"type":4,"page":0,"code":0,"extraData":20,"timestamp":0},)"
            R"({"type":2,"page":1,"code":25,"extraData":0,"timestamp":0},)"
            R"({"type":2,"page":1,"code":224,"extraData":0,"timestamp":0}])");
  EXPECT_EQ(m->PlaybackOptionsData, "opaque");
  // Names are matched exactly, so a capital letter makes the name unknown.
  paste.OSMacroType = "Paste";
  EXPECT_FALSE(TransformOSMacroBinding(paste).has_value());
}

TEST_F(MacroModelTest, BindingsOfAConfigurationInOrderWithTheUndeployableLeftOut) {
  // The bindings are inserted out of result order, with an unknown combination first, to show that
  // the order comes from the kinds and not from the rows.
  Bind("mouse-on", "os_macro", "os_macro_type", "nope");
  Bind("mouse-on", "transparent_macro", "transparent_macro_data", R"({"hidCode":30,"page":1,"type":2})");
  Bind("mouse-on", "os_macro", "os_macro_type", "copy");
  Bind("mouse-on", "macro", "macro_id", "m2");
  // Same key as kButton4 with playback type 0, so this one is left out.
  Bind("mouse-on", "transparent_macro", "transparent_macro_data", R"({"hidCode":4,"page":1,"type":0})");
  // Belongs to another configuration of the same device and must not appear.
  Bind("mouse-off", "macro", "macro_id", "m1");
  auto list = MacroBindingEventsForConfig("mouse-on");
  ASSERT_TRUE(list.ok()) << list.error.message();
  std::vector<std::string> events;
  for (const auto& m : list.value) events.push_back(m.Events);
  // Three of the five mouse-on bindings remain: the recorded macro m2, the transparent key 30,
  // then "copy" with Control and C (code 6).
  EXPECT_EQ(events, (std::vector<std::string>{
                        "[]",
                        R"([{"type":2,"page":1,"code":30,"extraData":0,"timestamp":0}])",
                        R"([{"type":2,"page":1,"code":224,"extraData":1,"timestamp":0},)"
                        R"({"type":2,"page":1,"code":6,"extraData":1,"timestamp":0},)"
                        R"({"type":4,"page":0,"code":0,"extraData":20,"timestamp":0},)"
                        R"({"type":2,"page":1,"code":6,"extraData":0,"timestamp":0},)"
                        R"({"type":2,"page":1,"code":224,"extraData":0,"timestamp":0}])",
                    }));
}

}  // namespace
}  // namespace models::macro
