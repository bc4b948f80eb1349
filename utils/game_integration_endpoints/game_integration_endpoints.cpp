/*
 * Locates two games through the Steam libraries, writes a configuration file into each game's
 * folder and checks the tokens that come back in posted states. Set-up runs from the path lookup
 * through the stored tokens to the creation of the file; clean-up repeats the lookup and unlinks
 * what it finds. Full set-up cleans up first, because the writing step leaves an existing file
 * alone. The hook and the settings are shared state, copied out under a mutex that is released
 * before file work begins. Both have to be in place before set-up runs.
 */
#include "utils/game_integration_endpoints/game_integration_endpoints.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "config/config.h"
#include "config/deployment.h"
#include "logger/logger.h"
#include "utils/game_integration_endpoints/steam_config_parsing/steam_config_parsing.h"
#include "utils/ioutils.h"
#include "utils/panic.h"
#include "utils/uuid.h"

namespace utils::game_integration_endpoints {
namespace {

namespace fs = std::filesystem;
namespace parsing = steam_config_parsing;

std::mutex g_mutex;
std::shared_ptr<gameIntegrationEndpointSetup> g_setup;
Settings g_settings;

// Returns a shared owner, so a hook that is replaced meanwhile lives on until the caller has
// finished with it.
std::shared_ptr<gameIntegrationEndpointSetup> Setup() {
  std::lock_guard lock(g_mutex);
  return g_setup;
}
Settings CurrentSettings() {
  std::lock_guard lock(g_mutex);
  return g_settings;
}

// lstat looks at the entry itself, so a link counts as existing even when its target is gone.
// Set-up then leaves it in place and clean-up can remove it. A lookup that fails for another
// reason also gives false.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Changes A to Z only and does not depend on the locale; bytes of non-ASCII names pass through as
// they are.
std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Joins with "/" and cleans (no doubled separators, no trailing one).
std::string Clean(const std::string& path) {
  // Works on the text alone, without looking at the disk: "/a//b/../c/" becomes "/a/c/". The
  // normal form keeps a trailing separator, which the loop below removes; the size test keeps "/"
  // itself.
  std::string cleaned = fs::path(path).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned;
}

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Draws 32 bytes a round and turns each accepted one into a character, going round again if fewer
// than 20 were accepted. Byte 63 gives 63 % 62 = 1, the letter B; byte 250 is dropped.
base::Result<std::string> RandomToken() {
  std::string token;
  while (token.size() < 20) {
    std::uint8_t bytes[32];
    int error = 0;
    if (!utils::SystemRandom(bytes, sizeof bytes, &error)) {
      return base::Error::Format("Could not read the system's random source: {}", std::strerror(error));
    }
    for (std::uint8_t b : bytes) {
      // 248 = 4 * 62: the bytes above it would favour the first letters.
      if (b < 248 && token.size() < 20) token += kAlphabet[b % kAlphabet.size()];
    }
  }
  return token;
}

// Accepts exactly the form RandomToken makes. A token that passes holds no quote or line break, so
// it can stand between quotes in the configuration texts without escaping.
bool IsToken(const std::string& text) {
  return text.size() == 20 && std::all_of(text.begin(), text.end(), [](char c) {
           return kAlphabet.find(c) != std::string_view::npos;
         });
}

// Writes the new file: created here (never through a link, never over an
// existing file), owner-only since it holds the tokens; a failed write
// leaves no partial file.
base::Error WriteNewFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error::Format("open {}: {}", path, std::strerror(errno));
  std::size_t written = 0;
  int error = 0;
  // write may take only part of the text, so each turn continues after the bytes already written.
  // A call interrupted by a signal is repeated.
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // close can report a write failure that surfaced late. An earlier error is kept, as it names the
  // first cause.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(path.c_str());
    return base::Error::Format("write {}: {}", path, std::strerror(error));
  }
  return {};
}

// Together with the Result around it this tells three cases apart: an error, a game that is not
// installed (no error, installed false), and a path to use.
struct GamePath {
  bool installed = false;
  std::string path;
};

// Creates no folder: if "csgo/cfg" is missing, the path is still returned and the later open fails
// with an error.
base::Result<GamePath> CsGoPath() {
  std::optional<std::string> folder = getSteamGameInstallDir(kCsGoAppId);
  if (!folder) return GamePath{};
  return GamePath{true, JoinFolded(*folder, {"csgo", "cfg"}) + "/" + std::string(kEndpointFileName)};
}

// Unlike the CS:GO lookup, this creates the last folders when they are missing. Since CleanupOne
// uses the same lookup, clean-up creates them too.
base::Result<GamePath> Dota2Path() {
  std::optional<std::string> folder = getSteamGameInstallDir(kDota2AppId);
  if (!folder) return GamePath{};
  const std::string dir = JoinFolded(*folder, {"game", "dota", "cfg", "gamestate_integration"});
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return base::Error::Format("mkdir {}: {}", dir, error.message());
  return GamePath{true, dir + "/" + std::string(kEndpointFileName)};
}

// The two function pointers choose the game. An absent game or an existing file ends in success
// before the tokens are touched, so the token file is read or made only when there is something to
// write.
base::Error SetupOne(base::Result<GamePath> (*pathOf)(), std::string (*textOf)(std::string_view, const Tokens&)) {
  base::Result<GamePath> path = pathOf();
  if (path.error.failed()) return path.error;
  if (!path.value.installed || Exists(path.value.path)) return {};
  const Settings settings = CurrentSettings();
  base::Result<Tokens> tokens = LoadOrCreateTokens(settings.dataFolder);
  if (tokens.error.failed()) return tokens.error;
  return WriteNewFile(path.value.path, textOf(settings.serverAddress, tokens.value));
}

// A lookup error is dropped here, so trouble with one game does not keep the other from being
// cleaned up.
void CleanupOne(base::Result<GamePath> (*pathOf)()) {
  base::Result<GamePath> path = pathOf();
  if (path.error.failed() || !path.value.installed) return;
  if (Exists(path.value.path)) ::unlink(path.value.path.c_str());
}

void cleanupEndpoints() {
  if (!Setup()) return;
  CleanupOne(CsGoPath);
  CleanupOne(Dota2Path);
}

// The old files go first, because SetupOne keeps whatever exists; this is how a changed address or
// new tokens reach the games. An error for one game is logged and the other is still handled.
void setupEndpoints() {
  cleanupEndpoints();
  if (!Setup()) return;
  if (base::Error e = SetupOne(CsGoPath, CsGoFileText); e.failed()) {
    logger::Error("Error creating CSGO game integration endpoint: {}", e.message());
  }
  if (base::Error e = SetupOne(Dota2Path, Dota2FileText); e.failed()) {
    logger::Error("Error creating DOTA2 game integration endpoint: {}", e.message());
  }
}

// A path without a slash is returned whole, and one that ends in a slash gives an empty name.
std::string AfterLastSlash(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// ---- Platform -----------------------------------------------------------------------

base::Result<std::string> linuxEndpointSetup::getSteamPath() {
  // An empty variable counts as unset. A set value is returned as it stands, without a check that
  // the folder exists.
  if (const char* root = std::getenv("ZEL_STEAM_ROOT"); root != nullptr && *root != '\0') return std::string(root);
  struct passwd record {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // The strings in the record point into buffer, so the home folder is copied while buffer is
  // alive. A missing user is reported as rc 0 with a null result; the message then uses ENOENT,
  // since rc holds no error.
  int rc = ::getpwuid_r(::geteuid(), &record, buffer.data(), buffer.size(), &found);
  if (rc != 0 || found == nullptr || record.pw_dir == nullptr) {
    return base::Error::Format("Could not read the user record: {}", std::strerror(rc != 0 ? rc : ENOENT));
  }
  const std::string home = record.pw_dir;
  for (const char* candidate :
       {".local/share/Steam", ".steam/steam", ".var/app/com.valvesoftware.Steam/.local/share/Steam"}) {
    std::string path = home + "/" + candidate;
    struct stat st {};
    // stat follows links, so a candidate that is a link to a folder is accepted.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return path;
  }
  return base::Error::Format("No Steam installation under {}", home);
}

void SetEndpointSetup(std::shared_ptr<gameIntegrationEndpointSetup> setup) {
  std::lock_guard lock(g_mutex);
  g_setup = std::move(setup);
}

// Files already written keep the old address until SetupEndpoints replaces them.
void SetSettings(Settings settings) {
  std::lock_guard lock(g_mutex);
  g_settings = std::move(settings);
}

// ---- Tokens -------------------------------------------------------------------------

base::Result<Tokens> LoadOrCreateTokens(const std::string& dataFolder) {
  // Held across the check, the read and the write. Otherwise two threads that both find no file
  // could each make a pair, and one would go on using tokens that the other has overwritten.
  static std::mutex tokens_mutex;
  std::lock_guard lock(tokens_mutex);
  const std::string path = dataFolder + "/" + std::string(kTokensFileName);
  if (config::CheckPrivateFile(path).ok()) {
    base::Result<std::string> text = utils::UtilsModel().ReadFileAsString(path);
    // With exceptions turned off, bad text gives a discarded value. That is no object, so it falls
    // through to the making of a new pair, as does each other failed test here.
    nlohmann::json j = nlohmann::json::parse(text.value, nullptr, false);
    if (j.is_object() && j.contains("key1") && j.contains("key2") && j["key1"].is_string() && j["key2"].is_string()) {
      Tokens tokens{j["key1"].get<std::string>(), j["key2"].get<std::string>()};
      if (IsToken(tokens.key1) && IsToken(tokens.key2)) return tokens;
    }
  }
  base::Result<std::string> key1 = RandomToken();
  if (key1.error.failed()) return key1.error;
  base::Result<std::string> key2 = RandomToken();
  if (key2.error.failed()) return key2.error;
  Tokens tokens{key1.value, key2.value};
  nlohmann::json j = {{"key1", tokens.key1}, {"key2", tokens.key2}};
  // The pair is stored before it is returned. Returning an unstored pair would put tokens into a
  // game's file that the next call could not find again.
  if (base::Error e = utils::WriteFileAtomically(path, j.dump(), 0600); e.failed()) return e;
  return tokens;
}

// ---- The tokens of a state post ---------------------------------------------------------

namespace {

// A lock of its own for the clock and the time of the last warning, apart from the one for the
// hook and the settings.
std::mutex g_warning_mutex;
std::function<std::chrono::steady_clock::time_point()> g_warning_clock;
std::optional<std::chrono::steady_clock::time_point> g_last_warning;

// The loop runs over the whole expected text and fills a shorter input with NUL characters. A
// length difference is noted at the start: "abcX" against "abc" matches in each step of the loop
// but is still refused.
bool SameInConstantTime(std::string_view given, std::string_view expected) {
  // The time depends only on the expected length, not on where they differ.
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const char g = i < given.size() ? given[i] : '\0';
    difference |= static_cast<unsigned char>(g ^ expected[i]);
  }
  return difference == 0;
}

// The time moves on only when a warning is written, so a steady stream of mismatches still warns
// once a minute. After a warning at 0 s, one at 59 s is silent and one at 61 s is logged.
void WarnAboutTokens() {
  std::lock_guard lock(g_warning_mutex);
  const auto now = g_warning_clock ? g_warning_clock() : std::chrono::steady_clock::now();
  if (g_last_warning && now - *g_last_warning < std::chrono::minutes(1)) return;
  g_last_warning = now;
  logger::Warn("A game state was posted without this installation's integration tokens; it is not dispatched\r\n");
}

}  // namespace

// Text that is not JSON, a missing "auth" and a key that is not a string all leave the key empty,
// and so end as a mismatch without a separate error path.
bool StatePostCarriesTokens(std::string_view jsonText, const Tokens& tokens) {
  nlohmann::json body = nlohmann::json::parse(jsonText, nullptr, false);
  std::string key1, key2;
  if (body.is_object()) {
    auto auth = body.find("auth");
    if (auth != body.end() && auth->is_object()) {
      auto k1 = auth->find("key1");
      auto k2 = auth->find("key2");
      if (k1 != auth->end() && k1->is_string()) key1 = k1->get<std::string>();
      if (k2 != auth->end() && k2->is_string()) key2 = k2->get<std::string>();
    }
  }
  // Both comparisons run before either result is used, so a wrong first key does not shorten the
  // work.
  const bool first = SameInConstantTime(key1, tokens.key1);
  const bool second = SameInConstantTime(key2, tokens.key2);
  // An empty expected token would equal a missing key, so empty tokens are refused outright.
  if (first && second && !tokens.key1.empty() && !tokens.key2.empty()) return true;
  WarnAboutTokens();
  return false;
}

// Forgetting the last warning keeps times of two different clocks from being subtracted. An empty
// function brings back the steady clock.
void SetWarningClockForTesting(std::function<std::chrono::steady_clock::time_point()> now) {
  std::lock_guard lock(g_warning_mutex);
  g_warning_clock = std::move(now);
  g_last_warning.reset();
}

// ---- File texts ------------------------------------------------------------------------

std::string CsGoFileText(std::string_view serverAddress, const Tokens& tokens) {
  std::string text;
  auto line = [&](std::string_view l) {
    text += l;
    text += "\r\n";
  };
  line("\"Vardane Zelcore v 1.0\"");
  line("{");
  line(" \"uri\" \"http://" + std::string(serverAddress) + "/csgo_game_event\"");
  line(" \"timeout\" \"5.0\"");
  line(" \"buffer\"  \"0.1\"");
  line(" \"throttle\" \"0.1\"");
  line(" \"heartbeat\" \"10.0\"");
  line(" \"auth\"");
  line(" {");
  line("   \"key1\" \"" + tokens.key1 + "\"");
  line("   \"key2\" \"" + tokens.key2 + "\"");
  line(" }");
  line(" \"data\"");
  line(" {");
  for (const char* key :
       {"provider", "map", "round", "player_id", "player_state", "player_weapons", "player_match_stats"}) {
    std::string l = "   \"" + std::string(key) + "\"";
    // "provider" with its quotes and indent takes 13 characters and gets 12 spaces. The maximum
    // keeps a name longer than the column from being cut.
    l.resize(std::max<std::size_t>(l.size(), 25), ' ');  // the value begins at the 26th character
    line(l + "\"1\"");
  }
  line(" }");
  line("}");
  return text;
}

std::string Dota2FileText(std::string_view serverAddress, const Tokens& tokens) {
  // The columns here are made of literal tabs instead of computed padding, so a new entry needs
  // its tabs counted by hand.
  std::string text;
  auto line = [&](std::string_view l) {
    text += l;
    text += "\r\n";
  };
  line("\"ZEL3 Ludex Integration Configuration\"");
  line("{");
  line("\t\"uri\"\t\"http://" + std::string(serverAddress) + "/dota2_game_event\"");
  line("\t\"timeout\"\t\"5.0\"");
  line("\t\"buffer\"\t\"0.1\"");
  line("\t\"throttle\"\t\"0.1\"");
  line("\t\"heartbeat\"\t\"10.0\"");
  line("\t\"auth\"");
  line("\t{");
  line("\t\t\"key1\"\t\"" + tokens.key1 + "\"");
  line("\t\t\"key2\"\t\"" + tokens.key2 + "\"");
  line("\t}");
  line("\t\"data\"");
  line("\t{");
  line("\t\t\"provider\"\t\t\t\"1\"");
  line("\t\t\"map\"\t\t\t\t\"1\"");
  line("\t\t\"player\"\t\t\t\"1\"");
  line("\t\t\"hero\"\t\t\t\t\"1\"");
  line("\t\t\"abilities\"\t\t\"1\"");
  line("\t\t\"items\"\t\t\t\"1\"");
  line("\t}");
  line("}");
  return text;
}

// ---- Finding the games ------------------------------------------------------------------

std::string JoinFolded(const std::string& folder, std::initializer_list<std::string_view> components) {
  // Each component is looked up inside the result of the one before. With "/s/STEAMAPPS" on disk,
  // "SteamApps" is not found as spelled, matches in lower case, and the path goes on as
  // "/s/STEAMAPPS". An exact match wins over other spellings.
  std::string path = folder;
  for (std::string_view component : components) {
    std::string exact = path + "/" + std::string(component);
    if (!Exists(exact)) {
      std::error_code error;
      const std::string wanted = LowerAscii(component);
      // The error code form is used so that a missing or unreadable folder ends the search without
      // an exception; the given spelling then stays.
      for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        if (LowerAscii(it->path().filename().string()) == wanted) {
          exact = path + "/" + it->path().filename().string();
          break;
        }
      }
    }
    path = std::move(exact);
  }
  return Clean(path);
}

// Searches the main library first and then the listed ones in order; the first manifest that
// yields a folder decides. An absent hook, an unknown Steam root and a game found nowhere all give
// the same empty result.
std::optional<std::string> getSteamGameInstallDir(int appId) {
  std::shared_ptr<gameIntegrationEndpointSetup> setup = Setup();
  if (!setup) return std::nullopt;
  base::Result<std::string> root = setup->getSteamPath();
  if (root.error.failed()) return std::nullopt;
  std::vector<std::string> libraries = {JoinFolded(root.value, {"SteamApps"})};
  auto list = parsing::Parse(JoinFolded(root.value, {"steamapps", "libraryfolders.vdf"}));
  if (list.ok()) {
    // Entries are numbered from 1, and the first number without a text value ends the list: with
    // "1" and "3" present, only "1" is used.
    for (int n = 1;; ++n) {
      base::Result<std::string> library = list.value->Value({"LibraryFolders", std::to_string(n)});
      if (library.error.failed()) break;
      libraries.push_back(JoinFolded(library.value, {"SteamApps"}));
    }
  }
  const std::string manifestName = "appmanifest_" + std::to_string(appId) + ".acf";
  for (const std::string& library : libraries) {
    const std::string manifest = JoinFolded(library, {manifestName});
    struct stat st {};
    // No manifest means the game is not in this library, which is normal and not logged. A
    // manifest that cannot be used is logged, and the search goes on.
    if (::stat(manifest.c_str(), &st) != 0) continue;
    auto parsed = parsing::Parse(manifest);
    if (parsed.error.failed()) {
      logger::Debug("Error reading installdir in manifest {}", manifest);
      continue;
    }
    base::Result<std::string> installdir = parsed.value->Value({"AppState", "installdir"});
    if (installdir.error.failed()) {
      logger::Debug("Error reading installdir in manifest {}\n", manifest);
      continue;
    }
    // The folder is not checked for existence; when it is missing, the manifest's spelling is
    // returned.
    return JoinFolded(library, {"common", installdir.value});
  }
  return std::nullopt;
}

// ---- The four operations -------------------------------------------------------------------

void SetupEndpoints() { utils::CallWithPanicProtection(setupEndpoints, "game endpoint setup", false); }

void CleanupEndpoints() { utils::CallWithPanicProtection(cleanupEndpoints, "game endpoint cleanup", false); }

// Runs without a clean-up first, so a file already in place is kept. The error is dropped here,
// while SetupEndpoints logs it.
void SetupCsGoEndpoint() {
  utils::CallWithPanicProtection([] { (void)SetupOne(CsGoPath, CsGoFileText); }, "CSGO endpoint setup", false);
}

void SetupDota2Endpoint() {
  utils::CallWithPanicProtection([] { (void)SetupOne(Dota2Path, Dota2FileText); }, "DOTA2 endpoint setup", false);
}

// The whole name must match, case included: "csgo_osx2" and "Csgo_osx" are both refused.
bool IsCsGoExecutable(std::string_view path) {
  const std::string name = AfterLastSlash(path);
  return name == "csgo_osx" || name == "csgo_linux64";
}

bool IsDota2Executable(std::string_view path) {
  const std::string name = AfterLastSlash(path);
  return name == "dota_osx" || name == "dota2";
}

// Replaces the current hook and leaves the settings alone; those come separately through
// SetSettings.
void Initialize() { SetEndpointSetup(std::make_shared<linuxEndpointSetup>()); }

}  // namespace utils::game_integration_endpoints
