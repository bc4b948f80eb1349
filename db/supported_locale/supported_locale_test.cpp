/*
 * Runs the locale listing against temporary databases: found and missing texts, the process-wide
 * fallback, an empty table and an absent one. The database object installs the pool that the
 * interactor's query uses, so it has to exist before GetSupportedLocales is called. Lookups are
 * mostly maps wrapped by From; the test that goes through SetLocalizer clears it again, because
 * that state outlives a test.
 */
#include "db/supported_locale/supported_locale.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "db/testdata/test_database.h"

namespace db::supported_locale {
namespace {

LocalizeFunc From(std::map<std::string, std::string> texts) {
  // The map moves into the closure, so the lookup owns its texts and stays valid after From
  // returns.
  return [texts = std::move(texts)](std::string_view key) -> base::Result<std::string> {
    auto it = texts.find(std::string(key));
    if (it == texts.end()) return base::Error("Locale struct does not contain the specified key");
    return it->second;
  };
}

class SupportedLocaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.error().ok()) << db_.error().message();
    ASSERT_TRUE(db_.Exec("insert into supported_locales values ('en_US', 'nativeLanguage.language.en_US'),"
                         " ('de', 'nativeLanguage.language.de'), ('xx', 'nativeLanguage.language.xx');")
                    .ok());
  }

  testing::TempDatabase db_;
};

TEST_F(SupportedLocaleTest, LanguagesAreLocalisedAndUnknownOnesLeftOut) {
  // Only iso changes here; the row keeps its key ending in xx, which the map below lacks. Adding
  // fr afterwards puts a found row behind the missing one.
  ASSERT_TRUE(db_.Exec("update supported_locales set iso = 'zz' where iso = 'xx';"
                       "insert into supported_locales values ('fr', 'nativeLanguage.language.fr');")
                  .ok());
  SupportedLocaleInteractor interactor(From({{"nativeLanguage.language.en_US", "English"},
                                             {"nativeLanguage.language.de", "Deutsch"},
                                             {"nativeLanguage.language.fr", "Français"}}));
  auto locales = interactor.GetSupportedLocales();
  // The last row (fr) was found, so the missing one earlier is no error.
  EXPECT_TRUE(locales.ok()) << locales.error.message();
  std::vector<std::string> got;
  for (const auto& l : locales.value) got.push_back(l.Iso + "=" + l.Language);
  // The select has no order by, so the comparison must not depend on row order.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"de=Deutsch", "en_US=English", "fr=Français"}));
  nlohmann::ordered_json j = domains::SupportedLocale{"de", "Deutsch"};
  EXPECT_EQ(j.dump(), R"({"iso":"de","language":"Deutsch"})");
}

TEST_F(SupportedLocaleTest, AMissingLastLanguageIsTheListingsError) {
  // xx is the last row the table yields (insertion order).
  SupportedLocaleInteractor interactor(
      From({{"nativeLanguage.language.en_US", "English"}, {"nativeLanguage.language.de", "Deutsch"}}));
  auto locales = interactor.GetSupportedLocales();
  EXPECT_EQ(locales.error.message(), "Locale struct does not contain the specified key");
  // en_US and de were found before xx failed, and they are returned along with the error.
  EXPECT_EQ(locales.value.size(), 2u);
}

TEST_F(SupportedLocaleTest, UsesTheProcessWideLookupByDefault) {
  // Clears the process-wide lookup first, so that the branch without one is reached.
  SetLocalizer(nullptr);
  auto none = SupportedLocaleInteractor().GetSupportedLocales();
  EXPECT_EQ(none.error.message(), "no localisation service is set up");
  SetLocalizer([](std::string_view key) -> base::Result<std::string> { return "<" + std::string(key) + ">"; });
  auto locales = SupportedLocaleInteractor().GetSupportedLocales();
  // Reset before the assertions: a failing ASSERT leaves the test at once and would keep this
  // lookup installed for later tests.
  SetLocalizer(nullptr);
  ASSERT_TRUE(locales.ok());
  ASSERT_EQ(locales.value.size(), 3u);
  for (const auto& l : locales.value) EXPECT_EQ(l.Language, "<nativeLanguage.language." + l.Iso + ">");
}

TEST(SupportedLocaleEmptyTest, AnEmptyTableIsAnEmptyList) {
  testing::TempDatabase db;
  auto locales = SupportedLocaleInteractor(From({})).GetSupportedLocales();
  EXPECT_TRUE(locales.ok());
  EXPECT_TRUE(locales.value.empty());
}

TEST(SupportedLocaleMissingTableTest, TheEnginesErrorPassesThrough) {
  // No SQL files means a database without tables, so the select itself fails.
  testing::TempDatabase db(std::vector<std::string>{});
  auto locales = SupportedLocaleInteractor(From({})).GetSupportedLocales();
  EXPECT_EQ(locales.error.message(), "no such table: supported_locales");
  EXPECT_TRUE(locales.value.empty());
}

}  // namespace
}  // namespace db::supported_locale
