/*
 * Tests the locale lookups against real files in a temporary folder, with the configured locale
 * and the list of supported codes under the test's control. Each test picks a locale, asks for
 * texts or the raw file and, where fallback matters, compares the recorded error logs. Because the
 * caches are process-wide, the setup empties them before each fixture test. The last test uses a
 * temporary database in place of the replaced list.
 */
#include "utils/localization/localization.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/appsetting/testing_store.h"
#include "config/config.h"
#include "db/testdata/test_database.h"
#include "logger/logger.h"
#include "logger/recording_writer.h"

namespace utils::localization {
namespace {

// Holds "other" outside "locale" to show that such a member cannot be reached, and has no "ko"
// entry, so that a known but absent text can be tested.
const char kEnglish[] = R"({"locale": {"main": {
  "taskbar": {"openClient": "Open", "exitCore": "Exit"},
  "language": {"en_US": "English", "de": "German"},
  "update": {"taskbarNotificationTitle": "Update", "taskbarNotificationText": "Version #VERSION# is out"}},
  "nativeLanguage": {"language": {"en_US": "English", "de": "Deutsch"}}}, "other": 1})";

// Supplies a single text, so that the others show what happens when a locale file is incomplete.
const char kGerman[] = R"({"locale": {"main": {
  "update": {"taskbarNotificationTitle": "Aktualisierung"}}}})";

class LocalizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = db::testing::MakeTempFolder();
    ::mkdir((folder_ + "/localization").c_str(), 0755);
    Write("en_US.json", kEnglish);
    Write("de.json", kGerman);
    config::ConfigStruct::Defaults d;
    d.data_path = folder_;
    d.install_path = folder_;
    d.lib_path = folder_;
    auto record = std::make_shared<config::ConfigStruct>(d);
    // Ties the locale setting to the in-memory store, so SetLocale takes effect at the next
    // lookup.
    record->Locale.InitAppSettingString(store_);
    config::InstallConfigs(record);
    // The lambda reads supported_ on each call, so a test can swap the list, or put an error in
    // its place, at any time. It captures the fixture, so TearDown has to remove it.
    SetSupportedLocales([this]() -> base::Result<std::vector<std::string>> { return supported_; });
    Initialize();
    logger::AddFilter("rec", logger::Level::kDebug, recording_);
  }
  void TearDown() override {
    logger::CloseAllFilters();
    SetSupportedLocales(nullptr);
    std::string command = "rm -rf '" + folder_ + "'";
    (void)std::system(command.c_str());
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(folder_ + "/localization/" + name) << text;
  }
  void SetLocale(const std::string& locale) { store_->rows["locale"] = locale; }
  std::string Text(const std::string& key) {
    auto r = LocaleUtils().GetLocalizedText(key);
    EXPECT_TRUE(r.ok()) << key << ": " << r.error.message();
    return r.value;
  }
  std::vector<std::string> Errors() {
    std::vector<std::string> out;
    for (const auto& r : recording_->records()) {
      if (r.level == logger::Level::kError) out.push_back(r.message);
    }
    return out;
  }

  std::string folder_;
  std::shared_ptr<config::appsetting::MemoryStore> store_ = std::make_shared<config::appsetting::MemoryStore>();
  // "fr" and "ko" are listed but have no file, which sends them past the name check and into the
  // missing-file fallback.
  base::Result<std::vector<std::string>> supported_ = std::vector<std::string>{"en_US", "de", "fr", "ko"};
  std::shared_ptr<logger::RecordingWriter> recording_ = std::make_shared<logger::RecordingWriter>();
};

// Only the first letter of each part may vary in case. A part below a text, a key ending at a
// group and an unknown name each give their own error with an empty value, and none of them is
// logged.
TEST_F(LocalizationTest, KeysFollowTheCaseRule) {
  SetLocale("en_US");
  struct Row {
    const char* key;
    const char* want;  // null: the error below
    const char* error;
  };
  const Row rows[] = {
      {"main.update.taskbarNotificationText", "Version #VERSION# is out", nullptr},
      {"Main.Update.TaskbarNotificationText", "Version #VERSION# is out", nullptr},
      {"nativeLanguage.language.de", "Deutsch", nullptr},
      {"NativeLanguage.Language.De", "Deutsch", nullptr},
      {"main.language.ko", "", nullptr},  // a member the file lacks is empty
      {"main.update.TASKBARNOTIFICATIONTEXT", nullptr, "Locale struct does not contain the specified key"},
      {"main.update.taskbarnotificationText", nullptr, "Locale struct does not contain the specified key"},
      {"", nullptr, "Locale struct does not contain the specified key"},
      {"other", nullptr, "Locale struct does not contain the specified key"},
      {"main.update.taskbarNotificationText.more", nullptr, "Cannot call fieldByName on non-struct values"},
      {"main.update", nullptr, "Locale key names a group of texts, not a text"},
  };
  for (const Row& row : rows) {
    auto r = LocaleUtils().GetLocalizedText(row.key);
    if (row.want != nullptr) {
      EXPECT_TRUE(r.ok()) << row.key << ": " << r.error.message();
      EXPECT_EQ(r.value, row.want) << row.key;
    } else {
      EXPECT_EQ(r.error.message(), row.error) << row.key;
      EXPECT_EQ(r.value, "") << row.key;
    }
  }
  EXPECT_TRUE(Errors().empty());
}

// Switching from English to German needs no reset: the remembered locale no longer matches, so
// both caches are refilled by the next calls.
TEST_F(LocalizationTest, SystemDefaultReadsEnglishAndALocaleChangeIsFollowed) {
  SetLocale("system_default");
  EXPECT_EQ(Text("main.update.taskbarNotificationTitle"), "Update");
  EXPECT_EQ(LocaleUtils().ReadAsString().value, kEnglish);
  SetLocale("de");
  EXPECT_EQ(Text("main.update.taskbarNotificationTitle"), "Aktualisierung");
  EXPECT_EQ(LocaleUtils().ReadAsString().value, kGerman);
  // The German file lacks this member: the previous locale's text stays.
  EXPECT_EQ(Text("main.update.taskbarNotificationText"), "Version #VERSION# is out");
  EXPECT_TRUE(Errors().empty());
}

// The second call of each kind is answered from its cache, so it adds no further record.
TEST_F(LocalizationTest, AMissingLocaleFileFallsBackToEnglishAndIsLoggedOnce) {
  SetLocale("fr");
  EXPECT_EQ(Text("main.update.taskbarNotificationTitle"), "Update");
  EXPECT_EQ(Text("main.taskbar.exitCore"), "Exit");
  EXPECT_EQ(LocaleUtils().ReadAsString().value, kEnglish);
  EXPECT_EQ(LocaleUtils().ReadAsString().value, kEnglish);
  const std::string path = folder_ + "/localization/fr.json";
  // One record per cache: the parsed texts and the raw file.
  EXPECT_EQ(Errors(), (std::vector<std::string>{
                          "Could not open original locale file " + path + ", attempting to default to english\r\n",
                          "Could not open original locale file " + path + ", attempting to default to english\r\n"}));
}

// With "ko" and English both missing, each call logs two errors: the original file, then the
// fallback. Failures are not cached, so the two calls make the four records expected below.
TEST_F(LocalizationTest, WithoutEnglishEitherTheStatusErrorIsReturned) {
  SetLocale("ko");
  ::unlink((folder_ + "/localization/en_US.json").c_str());
  auto r = LocaleUtils().GetLocalizedText("main.update.taskbarNotificationTitle");
  EXPECT_EQ(r.error.message(), "stat " + folder_ + "/localization/en_US.json: No such file or directory");
  auto raw = LocaleUtils().ReadAsString();
  EXPECT_TRUE(raw.error.failed());
  EXPECT_EQ(raw.value, "");
  auto errors = Errors();
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[1], "Failed to open both original locale file and the fallback to en_US.  Not recoverable.\r\n,");
}

// The first file does not parse at all, and the second parses but holds the number 5 where a text
// belongs. Neither marks the cache as filled, so the corrected file is picked up with the locale
// unchanged.
TEST_F(LocalizationTest, BadJsonIsAnErrorAndIsRetried) {
  Write("de.json", "{not json");
  SetLocale("de");
  EXPECT_TRUE(LocaleUtils().GetLocalizedText("main.update.taskbarNotificationTitle").error.failed());
  Write("de.json", R"({"locale": {"main": {"update": {"taskbarNotificationTitle": 5}}}})");
  EXPECT_TRUE(LocaleUtils().GetLocalizedText("main.update.taskbarNotificationTitle").error.failed());
  Write("de.json", kGerman);
  EXPECT_EQ(Text("main.update.taskbarNotificationTitle"), "Aktualisierung");
}

TEST_F(LocalizationTest, ALocaleOutsideTheSupportedListNeverNamesAFile) {
  // A file beside the localisation folder that a path-like locale would reach.
  std::ofstream(folder_ + "/secret.json") << R"({"locale": {"main": {"update": {"taskbarNotificationTitle": "leaked"}}}})";
  Write("xx.json", R"({"locale": {"main": {"update": {"taskbarNotificationTitle": "unlisted"}}}})");
  // "xx" is a plain name with an existing file and fails only for being unlisted. The names with
  // slashes or dots fail on their characters, and the last one for being empty.
  for (const char* locale : {"../secret", "xx", "/etc/passwd", "de/../../secret", ""}) {
    SCOPED_TRACE(locale);
    SetLocale(locale);
    // Emptied on each round so that the text must come from a new read and not from the previous
    // round's cache; the log is cleared for the same reason.
    ResetCachesForTesting();
    recording_->Clear();
    EXPECT_EQ(Text("main.update.taskbarNotificationTitle"), "Update");
    EXPECT_EQ(LocaleUtils().ReadAsString().value, kEnglish);
    auto errors = Errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].find("attempting to default to english"), std::string::npos) << errors[0];
  }
  // A listed code is a plain name even when the list says otherwise.
  supported_ = std::vector<std::string>{"../secret"};
  // The characters are checked before the list, so being listed does not help this name.
  EXPECT_EQ(CheckLocale("../secret").message(), "\"../secret\" is not a locale name");
  supported_ = base::Error("no database");
  EXPECT_EQ(CheckLocale("de").message(), "the supported locales cannot be listed: no database");
  // Accepted although the list still fails, because this name returns before the list is asked
  // for.
  EXPECT_TRUE(CheckLocale("system_default").ok());
}

// Runs without the fixture. Passing null selects the database query, so "de" is accepted because
// of the row inserted above, while "fr", which has no row, is refused.
TEST(LocalizationDbTest, SupportedCodesComeFromTheTable) {
  db::testing::TempDatabase db;
  ASSERT_TRUE(db.error().ok()) << db.error().message();
  ASSERT_TRUE(db.Exec("insert into supported_locales(iso, language) values ('de', 'nativeLanguage.language.de')").ok());
  SetSupportedLocales(nullptr);
  EXPECT_TRUE(CheckLocale("de").ok());
  EXPECT_EQ(CheckLocale("fr").message(), "\"fr\" is not a supported locale");
}

}  // namespace
}  // namespace utils::localization
