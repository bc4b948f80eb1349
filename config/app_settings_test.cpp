/*
 * Checks the saved settings and start at login from the command line down to the files on disk.
 * Parsed builds a record as start-up would, InitializeDatabaseSettings attaches a store to it, and
 * values are then changed through the setter looked up by key. The database fixture proves that
 * values outlast a single record, while the in-memory store exposes its rows and can be told to
 * fail. The login fixture keeps its files in a temporary folder and records the log, because
 * property list errors are reported only there.
 */
#include "config/app_settings.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/appsetting/testing_store.h"
#include "config/autostart.h"
#include "config/config.h"
#include "db/keyvalue_datastore/keyvalue_datastore.h"
#include "db/testdata/test_database.h"
#include "logger/logger.h"
#include "logger/recording_writer.h"

namespace config {
namespace {

// Keeps the defaults independent of the environment the tests run in.
Getenv NoEnv() {
  return [](const char*) { return std::string(); };
}

// Each call stands for one start of the program with the given arguments; several records over one
// store play successive starts.
std::unique_ptr<ConfigStruct> Parsed(const std::vector<std::string>& args, const std::string& data_path = "/d") {
  auto defaults = BuildDefaults("/opt/x", NoEnv(), "127.0.0.1:4242");
  defaults.data_path = data_path;
  auto record = std::make_unique<ConfigStruct>(defaults);
  types::FlagSet flags("zel3core");
  auto fields = record->Fields();
  EXPECT_EQ(types::ParseFlags(fields, flags, args).outcome, types::FlagSet::Outcome::kOk);
  return record;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Gives 0 for a missing file, which the tests use to check that an entry does not exist. The mask
// drops the file type and keeps the permission bits.
unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  // readdir promises no order, so the names are sorted to make them comparable.
  std::sort(names.begin(), names.end());
  return names;
}

class SavedSettingsDbTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db_.error().ok()) << db_.error().message(); }
  // Each call makes a new interactor on the same table, so a value read through one and written
  // through another must have gone through the database.
  std::shared_ptr<db::keyvalue_datastore::KeyValueTableInteractor> Store() {
    return std::make_shared<db::keyvalue_datastore::KeyValueTableInteractor>(
        db::keyvalue_datastore::Table::kApplicationSettings);
  }
  db::testing::TempDatabase db_;
};

TEST_F(SavedSettingsDbTest, FirstStartSeedsTheLocaleOnlyAndLaterStartsKeepIt) {
  auto first = Parsed({});
  InitializeDatabaseSettings(*first, Store());
  auto store = Store();
  EXPECT_EQ(store->GetStringValue("locale").value.value, "en_US");
  EXPECT_FALSE(store->DoesKeyExist("shouldAutoStart").value);
  // Options that are no saved settings leave no row behind.
  EXPECT_FALSE(store->DoesKeyExist("dataPath").value);
  auto values = GetAppSettingValues(*first);
  // Two options are saved settings, locale and shouldAutoStart; both are listed, even though only
  // the first has a row.
  EXPECT_EQ(values.size(), 2u);
  EXPECT_EQ(std::get<std::string>(values["locale"]), "en_US");
  // Never saved: listed as false although its effective value is true.
  EXPECT_EQ(std::get<bool>(values["shouldAutoStart"]), false);
  // An automatic start with shouldAutoStart never saved must keep running: the effective value is
  // true, whatever the listing shows.
  auto automatic = Parsed({"-auto"});
  InitializeDatabaseSettings(*automatic, Store());
  EXPECT_FALSE(automatic->ShouldShutdown());
}

TEST_F(SavedSettingsDbTest, UpdateFlagSeedsOnceAndAGivenOptionWinsWithoutBeingStored) {
  auto first = Parsed({"-setlocale", "fr_FR"});
  InitializeDatabaseSettings(*first, Store());
  EXPECT_EQ(first->UserLocale(), "fr_FR");

  // The row from the first start exists by now, so this update flag has no effect and fr_FR stays.
  auto second = Parsed({"-setlocale=de_DE"});
  InitializeDatabaseSettings(*second, Store());
  EXPECT_EQ(Store()->GetStringValue("locale").value.value, "fr_FR");
  EXPECT_EQ(second->UserLocale(), "fr_FR");

  // A locale given on the command line wins for this run, even when it is
  // the default, and the saved one stays.
  auto third = Parsed({"-locale", "en_US"});
  InitializeDatabaseSettings(*third, Store());
  EXPECT_EQ(third->UserLocale(), "en_US");
  EXPECT_EQ(std::get<std::string>(GetAppSettingValues(*third)["locale"]), "fr_FR");

  // A saved change is read at the next call, without a restart.
  ASSERT_TRUE(GetAppSettingStringSetterByKey(*second, "locale").value->SetValueFromString("de").ok());
  EXPECT_EQ(second->UserLocale(), "de");
}

TEST(SavedSettingsTest, ErrorTextsAreExact) {
  // The in-memory store lets the test look at the rows directly and make writes fail.
  auto store = std::make_shared<appsetting::MemoryStore>();
  auto record = Parsed({});
  // Before anything is attached, even a saved setting is refused.
  EXPECT_EQ(GetAppSettingStringSetterByKey(*record, "locale").error.message(), "Key is not valid for app settings");
  InitializeDatabaseSettings(*record, store);
  struct Row {
    const char* key;
    const char* text;
    const char* want;
  };
  const Row rows[] = {
      {"dataPath", nullptr, "Key is not valid for app settings"},
      {"auto", nullptr, "Key is not valid for app settings"},
      {"Locale", nullptr, "Key not found"},
      {"", nullptr, "Key not found"},
      {"shouldAutoStart", "no", "strconv.ParseBool: parsing \"no\": invalid syntax"},
      {"shouldAutoStart", "", "strconv.ParseBool: parsing \"\": invalid syntax"},
  };
  for (const Row& row : rows) {
    auto setter = GetAppSettingStringSetterByKey(*record, row.key);
    // Rows without a text must already fail at the lookup. The others find their setter and fail
    // when the text is parsed as a boolean.
    if (row.text == nullptr) {
      EXPECT_EQ(setter.error.message(), row.want) << row.key;
      continue;
    }
    ASSERT_TRUE(setter.ok()) << row.key;
    EXPECT_EQ(setter.value->SetValueFromString(row.text).message(), row.want) << row.key;
  }
  // Both refused texts were turned down before the store was touched, so there is still no row.
  EXPECT_EQ(store->rows.count("shouldAutoStart"), 0u);
  EXPECT_EQ(record->ShouldAutoStart.GetAppSetting()->GetValue().error.message(), "Setting does not exist");
  // A refused text from outside is reported and not stored.
  auto guarded = Parsed({});
  guarded->Locale.SetAppSettingValidator([](std::string_view text) {
    return text == "de" ? base::Error() : base::Error("not a supported locale");
  });
  InitializeDatabaseSettings(*guarded, store);
  EXPECT_EQ(GetAppSettingStringSetterByKey(*guarded, "locale").value->SetValueFromString("../x").message(),
            "not a supported locale");
  // The refused text left the seeded value in place; only the accepted "de" below replaces it.
  EXPECT_EQ(store->rows["locale"], "en_US");
  EXPECT_TRUE(GetAppSettingStringSetterByKey(*guarded, "locale").value->SetValueFromString("de").ok());
  EXPECT_EQ(store->rows["locale"], "de");
  // A store that fails on write: the error reaches the caller.
  store->fail_set = true;
  EXPECT_EQ(GetAppSettingStringSetterByKey(*record, "locale").value->SetValueFromString("de").message(),
            "set failed");
}

class StartAtLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = db::testing::MakeTempFolder();
    // With the temporary folder as data path, the property list's path lies in the LaunchAgents
    // folder created below. XDG_CONFIG_HOME is redirected as well, so the real autostart folder of
    // whoever runs the tests is not touched.
    record_ = Parsed({}, folder_);
    ::mkdir((folder_ + "/LaunchAgents").c_str(), 0755);
    plist_ = record_->MacStartupPlistFile();
    // The logger shares the writer with the fixture, which reads the messages back; TearDown
    // removes the filter so that later tests do not log into it.
    logger::AddFilter("rec", logger::Level::kDebug, recording_);
    ::setenv("XDG_CONFIG_HOME", (folder_ + "/xdg").c_str(), 1);
  }
  void TearDown() override {
    logger::CloseAllFilters();
    ::unsetenv("XDG_CONFIG_HOME");
    std::string command = "rm -rf '" + folder_ + "'";
    (void)std::system(command.c_str());
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& r : recording_->records()) out.push_back(r.message);
    return out;
  }

  std::string folder_;
  std::unique_ptr<ConfigStruct> record_;
  std::string plist_;
  std::shared_ptr<logger::RecordingWriter> recording_ = std::make_shared<logger::RecordingWriter>();
};

const char kHeader[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

TEST_F(StartAtLoginTest, SavingRewritesRunAtLoadWithTheExactLayoutAndSwitchesTheAutostartEntry) {
  // The input differs from the expected output on purpose: it is indented with spaces, orders its
  // keys differently, has an extra KeepAlive key and gets mode 0666.
  WriteText(plist_, std::string(kHeader) +
                        "<plist version=\"1.0\">\n<dict>\n  <key>Label</key>\n  <string>com.zel3.zel3core</string>\n"
                        "  <key>KeepAlive</key>\n  <true/>\n"
                        "  <key>ProgramArguments</key>\n  <array>\n    <string>/opt/zel3/zel3core</string>\n"
                        "    <string>-auto</string>\n  </array>\n  <key>RunAtLoad</key>\n  <true/>\n</dict>\n</plist>\n");
  ::chmod(plist_.c_str(), 0666);
  auto shared = std::shared_ptr<ConfigStruct>(Parsed({}, folder_).release());
  // The save callback takes the property list's path from the installed configuration and not from
  // the record whose setter is called, so the same record has to be installed.
  InstallConfigs(shared);
  auto store = std::make_shared<appsetting::MemoryStore>();
  InitializeDatabaseSettings(*shared, store);

  // "0" is accepted as a boolean and stored in its normal form, "false".
  ASSERT_TRUE(GetAppSettingStringSetterByKey(*shared, "shouldAutoStart").value->SetValueFromString("0").ok());
  EXPECT_EQ(store->rows["shouldAutoStart"], "false");
  // The header is kept; an empty line follows it since the writer starts
  // with a line break; the key the record does not know is gone.
  EXPECT_EQ(ReadText(plist_), std::string(kHeader) +
                                  "\n<plist version=\"1.0\">\n<dict>\n"
                                  "\t<key>RunAtLoad</key>\n\t<false/>\n"
                                  "\t<key>Label</key>\n\t<string>com.zel3.zel3core</string>\n"
                                  "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>/opt/zel3/zel3core</string>\n"
                                  "\t\t<string>-auto</string>\n\t</array>\n</dict>\n</plist>\n");
  // The replacement gets 0644 although the old file had 0666.
  EXPECT_EQ(Mode(plist_), 0644u);
  // The property list is alone in its folder, so the atomic write left no temporary file behind.
  EXPECT_EQ(FolderEntries(folder_ + "/LaunchAgents"), std::vector<std::string>{"com.zel3.zel3core.plist"});
  const std::string entry = folder_ + "/xdg/autostart/" + kAutostartEntryName;
  EXPECT_EQ(Mode(entry), 0u) << "switched off: no autostart entry";
  EXPECT_EQ(Messages()[0], "ShouldAutoStart onAppSettingSave called with value: false\r\n");

  // Switching back on creates the autostart entry, and the "f" further down removes it again, so
  // both directions are covered.
  ASSERT_TRUE(GetAppSettingStringSetterByKey(*shared, "shouldAutoStart").value->SetValueFromString("True").ok());
  EXPECT_NE(ReadText(plist_).find("\t<key>RunAtLoad</key>\n\t<true/>\n"), std::string::npos);
  EXPECT_EQ(Mode(entry), 0644u);
  EXPECT_EQ(ReadText(entry), AutostartEntryText(StartAtLoginCommand(OwnExecutablePath())));

  ASSERT_TRUE(GetAppSettingStringSetterByKey(*shared, "shouldAutoStart").value->SetValueFromString("f").ok());
  EXPECT_EQ(Mode(entry), 0u);

  // A text that is no boolean changes nothing anywhere.
  std::string before = ReadText(plist_);
  // Parsing fails before the save callback runs, which is why neither the file nor the row
  // changes.
  EXPECT_TRUE(GetAppSettingStringSetterByKey(*shared, "shouldAutoStart").value->SetValueFromString("no").failed());
  EXPECT_EQ(ReadText(plist_), before);
  EXPECT_EQ(store->rows["shouldAutoStart"], "false");
}

TEST_F(StartAtLoginTest, UnusablePropertyListsAreLoggedAndLeftAlone) {
  struct Row {
    const char* content;  // null: no file
    const char* want_prefix;
  };
  // The rows fail in turn at reading the file, at finding "<plist", at the type of RunAtLoad and
  // at the missing closing tag.
  const Row rows[] = {
      {nullptr, "Error reading PList file: stat "},
      {"<?xml version=\"1.0\"?>\n<dict></dict>\n", "Error unmarshaling PList file: not a plist"},
      {"<plist><dict><key>RunAtLoad</key><string>x</string></dict></plist>",
       "Error unmarshaling PList file: cannot unmarshal <string> into non-string bool"},
      {"<plist><dict></dict>", "Error unmarshaling PList file: junk on end of plist"},
  };
  for (const Row& row : rows) {
    ::unlink(plist_.c_str());
    // The file of the previous row has just been removed, so the row without content really runs
    // without a file.
    if (row.content != nullptr) WriteText(plist_, row.content);
    recording_->Clear();
    shouldAutoStartUpdated(plist_, true);
    auto messages = Messages();
    // One message per failure shows that the function stops at the first problem.
    ASSERT_EQ(messages.size(), 1u) << row.want_prefix;
    // Only the start is compared, because the rest of a message, such as the path after "stat",
    // varies.
    EXPECT_EQ(messages[0].rfind(row.want_prefix, 0), 0u) << messages[0];
    EXPECT_EQ(recording_->records()[0].level, logger::Level::kError);
    if (row.content != nullptr) {
      EXPECT_EQ(ReadText(plist_), row.content);
    }
  }
}

TEST(AutostartTest, FolderAndEntryFollowTheDesktopRules) {
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars](const char* name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
  };
  EXPECT_EQ(AutostartFolder(env({{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}})), "/x/cfg/autostart");
  // A relative XDG_CONFIG_HOME is ignored and the folder under HOME is used instead.
  EXPECT_EQ(AutostartFolder(env({{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/u"}})),
            "/home/u/.config/autostart");
  EXPECT_EQ(AutostartFolder(env({})), "");
  EXPECT_EQ(SetAutostartEntry(true, "", "/bin/zel3core").message(),
            "no folder for autostart entries: neither XDG_CONFIG_HOME nor HOME is set");
  // Quoted so that spaces, quotes, dollars and per-cent signs in the path
  // reach the program unchanged.
  std::string text = AutostartEntryText("/opt/my apps/a\"b$c%d\\e/zel3core");
  // Two layers of escaping add up here. Quoting puts a backslash before the quote, the dollar and
  // the backslash, and the entry file's own string rules then double every backslash. So a quote
  // ends up behind two backslashes, a single backslash becomes four, and the per-cent sign is
  // simply doubled.
  EXPECT_NE(text.find("Exec=\"/opt/my apps/a\\\\\"b\\\\$c%%d\\\\\\\\e/zel3core\" -auto\n"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\n", 0), 0u);
}

// An installed service starts at login through the installation's session
// script, as its systemd user unit does; anything else starts itself.
TEST(AutostartTest, InstalledServiceStartsThroughTheSessionScript) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time out of each other's folder.
  const fs::path prefix = fs::path(::testing::TempDir()) / ("autostart-prefix-" + std::to_string(::getpid()));
  const std::string executable = (prefix / "bin/zel3core").string();
  const fs::path session = prefix / "libexec/zel3/zel3core-session";
  EXPECT_EQ(StartAtLoginCommand(executable), executable) << "no session script installed";
  fs::create_directories(session.parent_path());
  std::ofstream(session) << "#!/bin/sh\n";
  // The script now exists but lacks the execute bit, so the program itself must still be chosen.
  fs::permissions(session, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(StartAtLoginCommand(executable), executable) << "a session script that cannot run";
  fs::permissions(session, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  // From prefix/bin/zel3core the lookup goes to prefix/libexec/zel3/zel3core-session, which can
  // now be run.
  EXPECT_EQ(StartAtLoginCommand(executable), session.string());
  // The same prefix with the program outside bin: the script exists, yet a program run from a
  // build folder starts itself.
  EXPECT_EQ(StartAtLoginCommand((prefix / "build/zel3core").string()), (prefix / "build/zel3core").string());
  EXPECT_EQ(StartAtLoginCommand(""), "");
  // Reached even after a failed expectation, since EXPECT checks do not leave the test.
  fs::remove_all(prefix);
}

}  // namespace
}  // namespace config
