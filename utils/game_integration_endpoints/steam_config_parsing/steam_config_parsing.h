// A reader of the small part of Valve's KeyValues text that a Steam
// installation's library list ("libraryfolders.vdf") and application
// manifests ("appmanifest_<id>.acf") use: quoted keys and values, and
// braces around blocks. Anything else ends the parse where it stands.
//
// Keys are kept lower-cased (lookups ignore case); values as written. A
// later entry under one key replaces the earlier one.
#ifndef ZEL_UTILS_GAME_INTEGRATION_ENDPOINTS_STEAM_CONFIG_PARSING_STEAM_CONFIG_PARSING_H_
#define ZEL_UTILS_GAME_INTEGRATION_ENDPOINTS_STEAM_CONFIG_PARSING_STEAM_CONFIG_PARSING_H_

#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace utils::game_integration_endpoints::steam_config_parsing {

// Files larger than this are refused: a library list or manifest is a few
// kilobytes.
inline constexpr std::size_t kMaxConfigFileSize = std::size_t{1} << 20;
// Blocks nested deeper than this are refused.
inline constexpr std::size_t kMaxConfigNesting = 64;

class SteamConfigFile {
 public:
  struct Entry {
    std::string text;                        // a text value
    std::shared_ptr<SteamConfigFile> block;  // or a block (then text is empty)
  };

  // The text at the end of a path of keys (at least one).
  base::Result<std::string> Value(std::initializer_list<std::string_view> keys) const;

  const std::map<std::string, Entry, std::less<>>& Entries() const { return entries_; }
  void Set(std::string key, Entry entry) { entries_[std::move(key)] = std::move(entry); }

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

// Reads and parses the file; on error there is no table.
base::Result<std::shared_ptr<SteamConfigFile>> Parse(const std::string& path);
// Parses a text already read.
base::Result<std::shared_ptr<SteamConfigFile>> ParseText(std::string_view text);

}  // namespace utils::game_integration_endpoints::steam_config_parsing

#endif  // ZEL_UTILS_GAME_INTEGRATION_ENDPOINTS_STEAM_CONFIG_PARSING_STEAM_CONFIG_PARSING_H_
