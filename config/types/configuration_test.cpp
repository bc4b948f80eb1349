#include "config/types/configuration.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/appsetting/testing_store.h"

namespace config::types {
namespace {

using appsetting::MemoryStore;

// A saved text option (like "locale") and a saved boolean option that may
// not be given on the command line (like "shouldAutoStart"), plus a plain
// boolean option.
struct Record {
  ConfigurationString locale{"locale", "en_US", true, true, "Language"};
  ConfigurationBool autostart{"shouldAutoStart", true, true, false, "Start at login"};
  ConfigurationBool init{"init", false, false, true, "Init only"};
  ConfigurationString hidden{"corePropsFile", "coreProps.json", false, false, "File"};
  std::vector<Option*> fields{&locale, &autostart, &init, &hidden};
};

TEST(ConfigurationTest, CommandLineBeatsSavedBeatsDefault) {
  struct Row {
    std::vector<std::string> args;
    const char* saved;  // null: no row
    std::string want;
  };
  const Row rows[] = {
      {{}, nullptr, "en_US"},
      {{}, "de_DE", "de_DE"},
      {{"-locale", "fr_FR"}, "de_DE", "fr_FR"},
      // A given option wins even when it equals the default.
      {{"-locale=en_US"}, "de_DE", "en_US"},
      {{"-locale", "fr_FR"}, nullptr, "fr_FR"},
      // The update flag alone changes nothing about this run's value.
      {{"-setlocale", "it_IT"}, "de_DE", "de_DE"},
  };
  for (const Row& row : rows) {
    Record r;
    FlagSet flags("zel3core");
    auto result = ParseFlags(r.fields, flags, row.args);
    ASSERT_EQ(result.outcome, FlagSet::Outcome::kOk) << result.message;
    auto store = std::make_shared<MemoryStore>();
    if (row.saved) store->rows["locale"] = row.saved;
    r.locale.InitAppSettingString(store);
    std::string where = row.args.empty() ? "no args" : row.args[0];
    EXPECT_EQ(r.locale.Value(), row.want) << where;
    // Reading never writes.
    EXPECT_EQ(store->rows.count("locale"), row.saved ? 1u : 0u) << where;
  }
}

TEST(ConfigurationTest, SavedValueIsReadAtEveryCall) {
  Record r;
  auto store = std::make_shared<MemoryStore>();
  r.locale.InitAppSettingString(store);
  r.autostart.InitAppSettingBool(store);
  EXPECT_EQ(r.locale.Value(), "en_US");
  EXPECT_TRUE(r.autostart.Value());
  store->rows["locale"] = "de_DE";
  store->rows["shouldAutoStart"] = "false";
  EXPECT_EQ(r.locale.Value(), "de_DE");
  EXPECT_FALSE(r.autostart.Value());
}

TEST(ConfigurationTest, StoreFailuresFallBack) {
  Record r;
  auto store = std::make_shared<MemoryStore>();
  store->rows["locale"] = "de_DE";
  store->rows["shouldAutoStart"] = "false";
  r.locale.InitAppSettingString(store);
  r.autostart.InitAppSettingBool(store);
  // A failed existence query counts as no saved setting: the default.
  store->fail_exists = true;
  EXPECT_EQ(r.locale.Value(), "en_US");
  EXPECT_TRUE(r.autostart.Value());
  // A failed read of an existing setting: empty text, false.
  store->fail_exists = false;
  store->fail_get = true;
  EXPECT_EQ(r.locale.Value(), "");
  EXPECT_FALSE(r.autostart.Value());
  // A stored text that is no boolean: false.
  store->fail_get = false;
  store->rows["shouldAutoStart"] = "maybe";
  EXPECT_FALSE(r.autostart.Value());
}

TEST(ConfigurationTest, OptionsNotForTheCommandLineDeclareNoFlags) {
  for (const char* arg : {"-shouldAutoStart", "-setshouldAutoStart", "-corePropsFile=x",
                          "-setinit"}) {
    Record r;
    FlagSet flags("zel3core");
    auto result = ParseFlags(r.fields, flags, {arg});
    EXPECT_EQ(result.outcome, FlagSet::Outcome::kError) << arg;
  }
}

TEST(ConfigurationTest, ParseMarksGivenOptionsAndUpdateFlags) {
  Record r;
  FlagSet flags("zel3core");
  auto result = ParseFlags(r.fields, flags, {"-init", "-setlocale", "fr_FR"});
  ASSERT_EQ(result.outcome, FlagSet::Outcome::kOk);
  EXPECT_TRUE(r.init.IsSetCommandLine());
  EXPECT_TRUE(r.init.Value());
  EXPECT_FALSE(r.locale.IsSetCommandLine());
  EXPECT_TRUE(r.locale.IsAppSettingUpdatedCommandLine());
  EXPECT_EQ(r.locale.ValueForSettingUpdateCommandLine(), "fr_FR");

  // A second parse of the same set does nothing.
  Record again;
  auto second = ParseFlags(again.fields, flags, {"-init"});
  EXPECT_EQ(second.outcome, FlagSet::Outcome::kOk);
  EXPECT_FALSE(again.init.IsSetCommandLine());
}

TEST(ConfigurationTest, SaveCallbackReachesTheAttachedSetting) {
  std::vector<bool> saved;
  ConfigurationBool autostart("shouldAutoStart", true, true, false, "x",
                              [&](bool v) { saved.push_back(v); });
  auto store = std::make_shared<MemoryStore>();
  autostart.InitAppSettingBool(store);
  ASSERT_TRUE(autostart.GetAppSetting());
  EXPECT_TRUE(autostart.GetAppSetting()->SetValueFromString("f").ok());
  EXPECT_EQ(saved, std::vector<bool>{false});
  EXPECT_FALSE(autostart.Value());
}

}  // namespace
}  // namespace config::types
