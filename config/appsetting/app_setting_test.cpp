/*
 * Checks the setting wrappers against an in-memory store: which texts parse as booleans, what
 * missing keys and store failures return, and when a write reaches the store and the callback. The
 * tests plant and inspect text directly in the store's rows and set its failure flags to make a
 * chosen call fail. Callbacks append to a vector, so both the number and the order of saves can be
 * compared.
 */
#include "config/appsetting/app_setting.h"
#include "config/appsetting/testing_store.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace config::appsetting {
namespace {

TEST(ParseBoolTest, AcceptsExactlyTheTwelveTexts) {
  struct Row {
    const char* text;
    std::optional<bool> want;
  };
  // The first twelve rows are the accepted spellings. The others must give no value at all, which
  // is different from false: mixed case, a leading space and other words or numbers are refused.
  const Row rows[] = {
      {"1", true},         {"t", true},        {"T", true},         {"TRUE", true},
      {"true", true},      {"True", true},     {"0", false},        {"f", false},
      {"F", false},        {"FALSE", false},   {"false", false},    {"False", false},
      {"tRUE", std::nullopt}, {"yes", std::nullopt}, {"", std::nullopt}, {" true", std::nullopt},
      {"2", std::nullopt}, {"no", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ParseBool(row.text), row.want) << "text \"" << row.text << "\"";
  }
}

TEST(AppSettingTest, MissingKeyIsAnErrorNamedInTheText) {
  auto store = std::make_shared<MemoryStore>();
  AppSettingString locale("locale", store);
  auto value = locale.GetValue();
  EXPECT_EQ(value.error.message(), "Setting does not exist");
  EXPECT_EQ(value.value, "");
  AppSettingBool autostart("shouldAutoStart", store);
  auto flag = autostart.GetValue();
  EXPECT_EQ(flag.error.message(), "Setting does not exist");
  EXPECT_FALSE(flag.value);
}

TEST(AppSettingTest, BoolStoredAsTextThatIsNoBooleanReadsFalseWithError) {
  auto store = std::make_shared<MemoryStore>();
  // Planted in the map directly, because SetValueFromString would refuse this text.
  store->rows["shouldAutoStart"] = "yes";
  AppSettingBool setting("shouldAutoStart", store);
  auto value = setting.GetValue();
  EXPECT_TRUE(value.error.failed());
  EXPECT_FALSE(value.value);
  // The existing setting object must see the changed row, since it holds only the key and the
  // store.
  store->rows["shouldAutoStart"] = "True";
  EXPECT_TRUE(setting.GetValue().value);
}

TEST(AppSettingTest, StoreFailuresArePassedOn) {
  auto store = std::make_shared<MemoryStore>();
  store->rows["locale"] = "de_DE";
  AppSettingString setting("locale", store);
  store->fail_exists = true;
  EXPECT_EQ(setting.GetValue().error.message(), "exists failed");
  // GetValue asks for existence first, so this flag has to be cleared before the failing fetch can
  // be reached.
  store->fail_exists = false;
  store->fail_get = true;
  EXPECT_EQ(setting.GetValue().error.message(), "get failed");
}

TEST(AppSettingTest, BoolSetFromTextStoresCanonicalTextAndRunsCallback) {
  auto store = std::make_shared<MemoryStore>();
  std::vector<bool> saved;
  AppSettingBool setting("shouldAutoStart", store, [&](bool v) { saved.push_back(v); });

  EXPECT_TRUE(setting.SetValueFromString("0").ok());
  // The given text was "0"; the row holds the spelling SetValue writes for false.
  EXPECT_EQ(store->rows["shouldAutoStart"], "false");
  EXPECT_EQ(saved, std::vector<bool>{false});

  // A text that is no boolean stores nothing and runs no callback.
  EXPECT_TRUE(setting.SetValueFromString("no").failed());
  EXPECT_EQ(store->rows["shouldAutoStart"], "false");
  EXPECT_EQ(saved.size(), 1u);

  // A failed write is reported and its side effect does not happen: the
  // stored value still says false.
  store->fail_set = true;
  EXPECT_EQ(setting.SetValue(true).message(), "set failed");
  // This fails in the store and not in the parser: "1" parses to true and then meets the same
  // failing write.
  EXPECT_EQ(setting.SetValueFromString("1").message(), "set failed");
  EXPECT_EQ(saved, std::vector<bool>{false});
  EXPECT_EQ(store->rows["shouldAutoStart"], "false");
  store->fail_set = false;
  EXPECT_TRUE(setting.SetValue(true).ok());
  // The two failed writes left no entry, so the successful save of true directly follows the first
  // false.
  EXPECT_EQ(saved, (std::vector<bool>{false, true}));
}

TEST(AppSettingTest, TextSetStoresUnchanged) {
  auto store = std::make_shared<MemoryStore>();
  std::vector<std::string> saved;
  AppSettingString setting("locale", store, [&](const std::string& v) { saved.push_back(v); });
  // No validator is set, so the surrounding spaces must reach the store and the callback
  // untrimmed.
  EXPECT_TRUE(setting.SetValueFromString(" fr_FR ").ok());
  EXPECT_EQ(setting.GetValue().value, " fr_FR ");
  store->fail_set = true;
  EXPECT_EQ(setting.SetValue("de").message(), "set failed");
  EXPECT_EQ(saved, std::vector<std::string>{" fr_FR "});
}

}  // namespace
}  // namespace config::appsetting
