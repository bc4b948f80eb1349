// The game-state integration files of two Steam games, CS:GO (application
// 730) and Dota 2 (570): found through the user's Steam library list and
// application manifests, written at start-up and when a game comes to the
// front, removed at shut-down. Each file names this service's state path and
// carries the installation's two integration tokens, which the games send
// back with every state they post.
#ifndef ZEL_UTILS_GAME_INTEGRATION_ENDPOINTS_GAME_INTEGRATION_ENDPOINTS_H_
#define ZEL_UTILS_GAME_INTEGRATION_ENDPOINTS_GAME_INTEGRATION_ENDPOINTS_H_

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace utils::game_integration_endpoints {

inline constexpr int kCsGoAppId = 730;
inline constexpr int kDota2AppId = 570;
inline constexpr std::string_view kEndpointFileName = "gamestate_integration_vardane.cfg";
inline constexpr std::string_view kTokensFileName = "gameIntegrationTokens.json";

// The platform's part: where the Steam installation is.
class gameIntegrationEndpointSetup {
 public:
  virtual ~gameIntegrationEndpointSetup() = default;
  virtual base::Result<std::string> getSteamPath() = 0;
};

// Linux: ZEL_STEAM_ROOT when set, else the first existing of the usual
// Steam folders under the home folder of the user record.
class linuxEndpointSetup final : public gameIntegrationEndpointSetup {
 public:
  base::Result<std::string> getSteamPath() override;
};

// The process-wide hook (none: set-up and clean-up do nothing).
void SetEndpointSetup(std::shared_ptr<gameIntegrationEndpointSetup> setup);

// The two integration tokens: 20 ASCII letters and digits each.
struct Tokens {
  std::string key1;
  std::string key2;
};
// The installation's tokens, kept in the data folder (owner-only); made on
// first use, and made anew when the file is missing, unreadable, not the
// owner's alone, or holds no valid tokens.
base::Result<Tokens> LoadOrCreateTokens(const std::string& dataFolder);
// Where the files' tokens are kept and the server address they name (the
// service sets the configuration's before its set-up; tests their own).
struct Settings {
  std::string dataFolder;
  std::string serverAddress;
};
void SetSettings(Settings settings);

// Whether a game's state post (its JSON text) carries both tokens in its
// "auth" member: {"auth": {"key1": ..., "key2": ...}}. Compared in constant
// time; a mismatch is logged at warning level at most once a minute, never
// with the values. The state posts are dispatched only when this holds.
bool StatePostCarriesTokens(std::string_view jsonText, const Tokens& tokens);
// The clock of the warning's pace (tests).
void SetWarningClockForTesting(std::function<std::chrono::steady_clock::time_point()> now);

// The files' texts, CR LF after every line.
std::string CsGoFileText(std::string_view serverAddress, const Tokens& tokens);
std::string Dota2FileText(std::string_view serverAddress, const Tokens& tokens);

// A path below the folder, each component matched case-insensitively when
// its exact spelling is missing (Linux folders are case-sensitive, Steam's
// spellings vary); components not found keep the given spelling.
std::string JoinFolded(const std::string& folder, std::initializer_list<std::string_view> components);

// The game's folder when it is installed.
std::optional<std::string> getSteamGameInstallDir(int appId);

// The four operations, each under panic protection.
void SetupEndpoints();
void CleanupEndpoints();
void SetupCsGoEndpoint();
void SetupDota2Endpoint();

// Whether an application path names one of the games (what follows its
// last "/"), for the active-application detector.
bool IsCsGoExecutable(std::string_view path);
bool IsDota2Executable(std::string_view path);

// The module's start-up: the Linux hook.
void Initialize();

}  // namespace utils::game_integration_endpoints

#endif  // ZEL_UTILS_GAME_INTEGRATION_ENDPOINTS_GAME_INTEGRATION_ENDPOINTS_H_
