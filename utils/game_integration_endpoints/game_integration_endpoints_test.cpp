/*
 * Runs set-up and clean-up against a Steam tree built in a temporary folder and compares the files
 * and log messages that result. The fixture makes the folders, points the hook and the settings at
 * them and records the log, so its tests mostly differ in the games, libraries and links they lay
 * out. The remaining tests need no tree: they check posted tokens under a hand-moved clock,
 * executable names and the Steam root. Hook, settings, clock and environment are shared by the
 * process, so these tests cannot run side by side in one process.
 */
#include "utils/game_integration_endpoints/game_integration_endpoints.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "logger/recording_writer.h"
#include "utils/ioutils.h"

namespace utils::game_integration_endpoints {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) { return utils::UtilsModel().ReadFileAsString(path.string()).value; }

// Splits at CR LF, with "at" standing just past the last line end. "a\r\nb\r\n" gives two lines
// and leaves "at" at 6, the size; text after the last line end makes the check below fail.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", at)) {
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  EXPECT_EQ(at, text.size()) << "every line ends in CR LF";
  return lines;
}

// The mask drops the file type, so the result compares directly with a mode such as 0600.
unsigned ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Stands in for the platform's lookup, so that neither the environment nor the user's real Steam
// folder affects the tests.
class FixedRoot final : public gameIntegrationEndpointSetup {
 public:
  explicit FixedRoot(std::string root) : root_(std::move(root)) {}
  base::Result<std::string> getSteamPath() override { return root_; }

 private:
  std::string root_;
};

class EndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so the pattern must be a writable string.
    std::string pattern = (fs::temp_directory_path() / "zel-steam.XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    steam_ = root_ / "Steam";
    fs::create_directories(root_ / "data");
    fs::create_directories(steam_ / "steamapps");
    SetEndpointSetup(std::make_shared<FixedRoot>(steam_.string()));
    // A data folder of its own for each test, so each starts without stored tokens.
    SetSettings({(root_ / "data").string(), "127.0.0.1:4711"});
    // Debug level is needed because problems with a manifest are logged no higher than that.
    logger::AddFilter("endpoints-test", logger::Level::kDebug, log_);
  }
  // The hook goes before the folder does, so nothing is left pointing into a removed tree. Errors
  // in the removal do not fail the test.
  void TearDown() override {
    SetEndpointSetup(nullptr);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // Replaces an existing file's text. The temporary stream is closed at the end of the statement,
  // so the text can be read at once.
  void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Installs the game in the library: its manifest and its folder.
  fs::path Install(const fs::path& library, int appId, const std::string& dir, bool withCfg = true) {
    Write(library / ("appmanifest_" + std::to_string(appId) + ".acf"),
          "\"AppState\"\n{\n\t\"appid\"\t\"" + std::to_string(appId) + "\"\n\t\"installdir\"\t\"" + dir + "\"\n}\n");
    fs::path game = library / "common" / dir;
    // Leaving out the CS:GO cfg folder is how a test provokes a failing write. For Dota 2 the
    // "gamestate_integration" folder is left out in each case, since set-up has to create it.
    fs::create_directories(appId == kCsGoAppId && withCfg ? game / "csgo" / "cfg" : game);
    if (appId == kDota2AppId) fs::create_directories(game / "game" / "dota" / "cfg");
    return game;
  }
  fs::path CsGoFile(const fs::path& game) { return game / "csgo" / "cfg" / std::string(kEndpointFileName); }
  fs::path Dota2File(const fs::path& game) {
    return game / "game" / "dota" / "cfg" / "gamestate_integration" / std::string(kEndpointFileName);
  }
  // Joins the messages into one text, so a test can search for part of a message without knowing
  // its position.
  std::string Logged() {
    std::string all;
    for (const logger::Record& r : log_->records()) all += r.message + "\n";
    return all;
  }

  fs::path root_;
  fs::path steam_;
  // The fixture is built anew for each test, so each gets an empty recorder.
  std::shared_ptr<logger::RecordingWriter> log_ = std::make_shared<logger::RecordingWriter>();
};

TEST_F(EndpointsTest, FileTextsByteForByte) {
  // Two tokens that differ in each character, so that swapping them in the text would show.
  const Tokens tokens{"AAAAAAAAAAAAAAAAAAA1", "bbbbbbbbbbbbbbbbbbb2"};
  std::vector<std::string> csgo = Lines(CsGoFileText("127.0.0.1:4711", tokens));
  // The size is asserted first because the loop further down indexes into the lines.
  ASSERT_EQ(csgo.size(), 23u);
  const std::vector<std::string> csgoHead = {
      "\"Vardane Zelcore v 1.0\"",
      "{",
      " \"uri\" \"http://127.0.0.1:4711/csgo_game_event\"",
      " \"timeout\" \"5.0\"",
      " \"buffer\"  \"0.1\"",
      " \"throttle\" \"0.1\"",
      " \"heartbeat\" \"10.0\"",
      " \"auth\"",
      " {",
      "   \"key1\" \"AAAAAAAAAAAAAAAAAAA1\"",
      "   \"key2\" \"bbbbbbbbbbbbbbbbbbb2\"",
      " }",
      " \"data\"",
      " {",
      "   \"provider\"            \"1\"",
      "   \"map\"                 \"1\"",
      "   \"round\"               \"1\"",
      "   \"player_id\"           \"1\"",
      "   \"player_state\"        \"1\"",
      "   \"player_weapons\"      \"1\"",
      "   \"player_match_stats\"  \"1\"",
      " }",
      "}",
  };
  EXPECT_EQ(csgo, csgoHead);
  // Indexes 14 to 20 are the seven data entries. Offset 25 is the 26th character, where the
  // padding must place each value.
  for (std::size_t i = 14; i < 21; ++i) EXPECT_EQ(csgo[i].find("\"1\""), 25u) << csgo[i];
  std::vector<std::string> dota = Lines(Dota2FileText("127.0.0.1:4711", tokens));
  const std::vector<std::string> dotaAll = {
      "\"ZEL3 Ludex Integration Configuration\"",
      "{",
      "\t\"uri\"\t\"http://127.0.0.1:4711/dota2_game_event\"",
      "\t\"timeout\"\t\"5.0\"",
      "\t\"buffer\"\t\"0.1\"",
      "\t\"throttle\"\t\"0.1\"",
      "\t\"heartbeat\"\t\"10.0\"",
      "\t\"auth\"",
      "\t{",
      "\t\t\"key1\"\t\"AAAAAAAAAAAAAAAAAAA1\"",
      "\t\t\"key2\"\t\"bbbbbbbbbbbbbbbbbbb2\"",
      "\t}",
      "\t\"data\"",
      "\t{",
      "\t\t\"provider\"\t\t\t\"1\"",
      "\t\t\"map\"\t\t\t\t\"1\"",
      "\t\t\"player\"\t\t\t\"1\"",
      "\t\t\"hero\"\t\t\t\t\"1\"",
      "\t\t\"abilities\"\t\t\"1\"",
      "\t\t\"items\"\t\t\t\"1\"",
      "\t}",
      "}",
  };
  EXPECT_EQ(dota, dotaAll);
}

TEST_F(EndpointsTest, TokensAreMadeOnceOwnerOnlyAndRemadeWhenExposed) {
  const std::string data = (root_ / "data").string();
  base::Result<Tokens> first = LoadOrCreateTokens(data);
  ASSERT_TRUE(first.ok()) << first.error.message();
  for (const std::string& key : {first.value.key1, first.value.key2}) {
    EXPECT_EQ(key.size(), 20u);
    for (char c : key) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << key;
  }
  // The two tokens come from separate draws, so a repeated value would mean that one draw was used
  // twice.
  EXPECT_NE(first.value.key1, first.value.key2);
  const fs::path file = root_ / "data" / std::string(kTokensFileName);
  EXPECT_EQ(ModeOf(file), 0600u);
  // The second call must find the stored pair and return it unchanged; otherwise the files already
  // written would carry outdated tokens.
  base::Result<Tokens> again = LoadOrCreateTokens(data);
  EXPECT_EQ(again.value.key1, first.value.key1);
  EXPECT_EQ(again.value.key2, first.value.key2);
  // Readable by others, or not valid tokens: made anew.
  ::chmod(file.c_str(), 0644);
  // The content is still valid here, so the wider mode alone causes the new pair, and the new file
  // is private again.
  base::Result<Tokens> remade = LoadOrCreateTokens(data);
  EXPECT_NE(remade.value.key1, first.value.key1);
  EXPECT_EQ(ModeOf(file), 0600u);
  // The reverse case: the mode is set back to 0600, so the content alone is the reason. "short"
  // has 5 characters where 20 are required.
  Write(file, R"({"key1":"short","key2":"x"})");
  ::chmod(file.c_str(), 0600);
  EXPECT_EQ(LoadOrCreateTokens(data).value.key1.size(), 20u);
}

TEST_F(EndpointsTest, MainLibraryOnlyWithoutALibraryList) {
  fs::path csgo = Install(steam_ / "steamapps", kCsGoAppId, "Counter-Strike Global Offensive");
  SetupEndpoints();
  const fs::path file = CsGoFile(csgo);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(ModeOf(file), 0600u);
  // Set-up has stored its tokens by now, so this call reads the same pair back and the expected
  // text can be built from it.
  base::Result<Tokens> tokens = LoadOrCreateTokens((root_ / "data").string());
  EXPECT_EQ(Slurp(file), CsGoFileText("127.0.0.1:4711", tokens.value));
  EXPECT_EQ(Logged().find("Error creating"), std::string::npos) << Logged();
  CleanupEndpoints();
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(EndpointsTest, LibraryListsLeadToFurtherLibraries) {
  struct Row {
    std::string name;
    std::string list;  // %1 and %2 stand for the two further libraries
    int installedIn;   // 0 main, 1 or 2 a further library
    bool found;
  };
  // The list is read from "1" upward and ends at the first number without a text. So "3" is not
  // reached when "2" is missing, and a block under "1" ends the list at once. The main library
  // does not depend on the list, as the fourth row shows.
  const Row rows[] = {
      {"second of two", "\"LibraryFolders\" { \"1\" \"%1\" \"2\" \"%2\" }", 2, true},
      {"gap after 1", "\"libraryfolders\" { \"1\" \"%1\" \"3\" \"%2\" }", 2, false},
      {"blocks, not texts", "\"LibraryFolders\" { \"1\" { \"path\" \"%1\" } }", 1, false},
      {"blocks but the game in the main library", "\"LibraryFolders\" { \"1\" { \"path\" \"%1\" } }", 0, true},
      {"unparsable list", "} \"1\" \"%1\"", 1, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    // New folders for each row, so a game installed for an earlier row cannot be found by a later
    // one.
    const fs::path base = root_ / ("libraries" + std::to_string(n++));
    // The further libraries spell their folder in two ways, so finding the game in the second one
    // also needs the match that ignores case.
    const fs::path libs[] = {steam_ / "steamapps", base / "one" / "SteamApps", base / "two" / "steamapps"};
    std::string list = row.list;
    list.replace(list.find("%1"), 2, (base / "one").string());
    // Only the first two rows contain %2; replacing at npos would throw, hence the test.
    if (list.find("%2") != std::string::npos) list.replace(list.find("%2"), 2, (base / "two").string());
    Write(steam_ / "steamapps" / "libraryfolders.vdf", list);
    // The main library is shared by the rows. The manifest left there by the fourth row would
    // otherwise let the fifth find the game.
    fs::remove_all(steam_ / "steamapps" / "appmanifest_570.acf");
    fs::path game = Install(libs[row.installedIn], kDota2AppId, "dota 2 beta");
    std::optional<std::string> found = getSteamGameInstallDir(kDota2AppId);
    EXPECT_EQ(found.has_value(), row.found) << row.name;
    if (found) {
      // The function returns a cleaned path, so the expected one is brought into normal form as
      // well.
      EXPECT_EQ(*found, game.lexically_normal().string()) << row.name;
    }
  }
}

TEST_F(EndpointsTest, AnUnparsableManifestIsLoggedAndTheNextLibraryServes) {
  const fs::path second = root_ / "second";
  Write(steam_ / "steamapps" / "libraryfolders.vdf", "\"LibraryFolders\" { \"1\" \"" + second.string() + "\" }");
  // A lone closing brace does not parse, so the main library has a manifest but yields no folder,
  // and the search has to go on to the second library.
  Write(steam_ / "steamapps" / "appmanifest_730.acf", "}");
  fs::path csgo = Install(second / "steamapps", kCsGoAppId, "csgo game");
  SetupEndpoints();
  EXPECT_TRUE(fs::exists(CsGoFile(csgo)));
  EXPECT_NE(Logged().find("Error reading installdir in manifest " + (steam_ / "steamapps" / "appmanifest_730.acf").string()),
            std::string::npos)
      << Logged();
}

TEST_F(EndpointsTest, SetUpRewritesAnExistingFileWhileTheDetectorsHookKeepsIt) {
  fs::path csgo = Install(steam_ / "steamapps", kCsGoAppId, "csgo game");
  const fs::path file = CsGoFile(csgo);
  Write(file, "old");
  // The file exists, so this call returns before writing anything. SetupEndpoints below removes it
  // first and therefore replaces the text.
  SetupCsGoEndpoint();
  EXPECT_EQ(Slurp(file), "old");
  SetupEndpoints();
  EXPECT_NE(Slurp(file), "old");
  fs::remove(file);
  // With the file gone, the same call that kept it before now writes it.
  SetupCsGoEndpoint();
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(EndpointsTest, AMissingCfgFolderIsLoggedAndDota2IsStillWritten) {
  // Without the cfg folder the CS:GO path is still returned, but the file cannot be created there.
  // That error is logged and must not stop the Dota 2 part, which comes second.
  Install(steam_ / "steamapps", kCsGoAppId, "csgo game", false);
  fs::path dota = Install(steam_ / "steamapps", kDota2AppId, "dota 2 beta");
  SetupEndpoints();
  EXPECT_NE(Logged().find("Error creating CSGO game integration endpoint: "), std::string::npos) << Logged();
  EXPECT_TRUE(fs::exists(Dota2File(dota)));
  EXPECT_EQ(ModeOf(Dota2File(dota)), 0600u);
  // The clean-up makes the Dota 2 folder when it is missing.
  fs::remove_all(dota / "game" / "dota" / "cfg" / "gamestate_integration");
  // Clean-up finds the file's place with the same lookup as set-up, and that lookup creates the
  // folder even when there is no file to remove.
  CleanupEndpoints();
  EXPECT_TRUE(fs::is_directory(dota / "game" / "dota" / "cfg" / "gamestate_integration"));
}

TEST_F(EndpointsTest, FoldersMatchWhateverTheirCase) {
  // On disk both names are spelled differently from the request: "SteamApps" has to find
  // "STEAMAPPS" and "common" has to find "Common". "missing" matches nothing and is kept as given.
  fs::create_directories(root_ / "Case" / "STEAMAPPS" / "Common");
  EXPECT_EQ(JoinFolded((root_ / "Case").string(), {"SteamApps", "common", "missing"}),
            (root_ / "Case" / "STEAMAPPS" / "Common" / "missing").string());
  fs::path dota = Install(steam_ / "steamapps", kDota2AppId, "dota 2 beta");
  // Renamed after the installation, so the lookup of "dota" has to settle on "Dota" and put the
  // file there, not in a second folder beside it.
  fs::rename(dota / "game" / "dota", dota / "game" / "Dota");
  SetupDota2Endpoint();
  EXPECT_TRUE(fs::exists(dota / "game" / "Dota" / "cfg" / "gamestate_integration" / std::string(kEndpointFileName)));
}

TEST_F(EndpointsTest, ALinkAtTheFilesPlaceIsNotFollowed) {
  fs::path csgo = Install(steam_ / "steamapps", kCsGoAppId, "csgo game");
  const fs::path target = root_ / "elsewhere.txt";
  Write(target, "mine");
  // The target exists and can be written, so following the link would replace its text; the
  // comparison below would show that.
  fs::create_symlink(target, CsGoFile(csgo));
  SetupEndpoints();  // the clean-up removes the link itself, then the file is made new
  EXPECT_EQ(Slurp(target), "mine");
  EXPECT_FALSE(fs::is_symlink(CsGoFile(csgo)));
}

TEST_F(EndpointsTest, WithoutAHookNothingHappens) {
  fs::path csgo = Install(steam_ / "steamapps", kCsGoAppId, "csgo game");
  // Undoes the fixture's hook while the game stays installed, so the missing hook is the only
  // reason for the missing file.
  SetEndpointSetup(nullptr);
  SetupEndpoints();
  EXPECT_FALSE(fs::exists(CsGoFile(csgo)));
}

TEST(EndpointsHooksTest, StatePostsCarryBothTokensAndMismatchesWarnOnceAMinute) {
  auto log = std::make_shared<logger::RecordingWriter>();
  logger::AddFilter("tokens-test", logger::Level::kDebug, log);
  auto now = std::chrono::steady_clock::time_point{};
  // The lambda holds a reference, so moving "now" moves the clock of the warnings. It has to be
  // taken out again before "now" goes out of scope, which the last line of the test does.
  SetWarningClockForTesting([&] { return now; });
  const Tokens tokens{"AAAAAAAAAAAAAAAAAAA1", "BBBBBBBBBBBBBBBBBBB2"};
  // Only the first row passes. The others change one character, swap the keys, leave one out, add
  // a character to a right key, give a number in place of a text, or have no "auth" at all.
  const std::pair<std::string, bool> rows[] = {
      {R"({"auth":{"key1":"AAAAAAAAAAAAAAAAAAA1","key2":"BBBBBBBBBBBBBBBBBBB2"},"map":{}})", true},
      {R"({"auth":{"key1":"AAAAAAAAAAAAAAAAAAA1","key2":"BBBBBBBBBBBBBBBBBBB3"}})", false},
      {R"({"auth":{"key2":"AAAAAAAAAAAAAAAAAAA1","key1":"BBBBBBBBBBBBBBBBBBB2"}})", false},
      {R"({"auth":{"key1":"AAAAAAAAAAAAAAAAAAA1"}})", false},
      {R"({"auth":{"key1":"AAAAAAAAAAAAAAAAAAA1x","key2":"BBBBBBBBBBBBBBBBBBB2"}})", false},
      {R"({"auth":{"key1":1,"key2":"BBBBBBBBBBBBBBBBBBB2"}})", false},
      {R"({"map":{}})", false},
      {"not json", false},
  };
  for (const auto& [body, expected] : rows) EXPECT_EQ(StatePostCarriesTokens(body, tokens), expected) << body;
  // The empty keys equal the empty expected tokens, so only the separate test for emptiness
  // refuses this post.
  EXPECT_FALSE(StatePostCarriesTokens(R"({"auth":{"key1":"","key2":""}})", Tokens{}));
  // Counts the warnings so far and, on the way, checks that none of them shows part of the first
  // token.
  auto warnings = [&] {
    int n = 0;
    for (const logger::Record& r : log->records()) {
      if (r.level == logger::Level::kWarning) {
        ++n;
        EXPECT_EQ(r.message.find("AAAA"), std::string::npos);
      }
    }
    return n;
  };
  // Seven rows and the empty pair were refused, eight in all, but the clock stood still, so only
  // the first one warned.
  EXPECT_EQ(warnings(), 1);
  // 59 seconds after the warning is still inside the minute; the 2 seconds added below make it 61
  // and allow the second warning.
  now += std::chrono::seconds(59);
  EXPECT_FALSE(StatePostCarriesTokens("{}", tokens));
  EXPECT_EQ(warnings(), 1);
  now += std::chrono::seconds(2);
  EXPECT_FALSE(StatePostCarriesTokens("{}", tokens));
  EXPECT_EQ(warnings(), 2);
  SetWarningClockForTesting(nullptr);
}

TEST(EndpointsHooksTest, GameExecutables) {
  // The name is what follows the last slash: "/x/csgo_osx/" leaves an empty name and does not
  // match.
  const std::pair<std::string, bool> csgo[] = {{"/Applications/csgo_osx", true}, {"csgo_osx", true},
                                               {"/games/csgo_linux64", true},    {"/x/csgo_osx2", false},
                                               {"/x/Csgo_osx", false},           {"/x/csgo_osx/", false}};
  for (const auto& [path, expected] : csgo) EXPECT_EQ(IsCsGoExecutable(path), expected) << path;
  const std::pair<std::string, bool> dota[] = {
      {"/a/dota_osx", true}, {"/a/dota2", true}, {"/a/Dota2", false}, {"/a/dota_osx.app", false}};
  for (const auto& [path, expected] : dota) EXPECT_EQ(IsDota2Executable(path), expected) << path;
}

TEST(EndpointsHooksTest, TheLinuxSteamRootFollowsTheEnvironment) {
  ::setenv("ZEL_STEAM_ROOT", "/some/steam", 1);
  // The folder does not exist and is returned all the same, since a set variable is taken without
  // a check.
  EXPECT_EQ(linuxEndpointSetup().getSteamPath().value, "/some/steam");
  ::unsetenv("ZEL_STEAM_ROOT");
  // Whether this machine has Steam is unknown, so both outcomes pass, but a failure must be the
  // one about no installation and not about the user record.
  base::Result<std::string> home = linuxEndpointSetup().getSteamPath();
  EXPECT_TRUE(home.ok() || home.error.message().rfind("No Steam installation under ", 0) == 0) << home.error.message();
}

}  // namespace
}  // namespace utils::game_integration_endpoints
