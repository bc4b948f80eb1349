/*
 * Turns text made of quoted strings and braces into a tree of maps, and answers lookups along a
 * path of keys. Parse checks a file's size, reads it whole and hands it to ParseText, which eats
 * the text from the front and keeps open blocks on its own stack instead of recursing. A block
 * joins its parent only when its closing brace is read. Value then walks the finished tree,
 * lower-casing keys the way ParseText did when storing them.
 */
#include "utils/game_integration_endpoints/steam_config_parsing/steam_config_parsing.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace utils::game_integration_endpoints::steam_config_parsing {
namespace {

// The length of the white-space character at the front of the text (ASCII
// and the Unicode spaces in UTF-8), or 0.
std::size_t SpaceAt(std::string_view text) {
  if (text.empty()) return 0;
  const auto c = static_cast<unsigned char>(text[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Bytes below 0xC2 are plain ASCII or cannot start a longer UTF-8 character, so no further byte
  // is looked at.
  if (c < 0xC2) return 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.size() < 2) return 0;
  if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;  // NEL, no-break space
  if (text.size() < 3) return 0;
  if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;    // ogham space mark
  if (c == 0xE2 && byte(1) == 0x80 && (byte(2) <= 0x8A || byte(2) == 0xA8 || byte(2) == 0xA9 || byte(2) == 0xAF)) {
    return 3;  // the en quad to the hair space, line and paragraph separators, narrow no-break space
  }
  if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // medium mathematical space
  if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // ideographic space
  return 0;
}

void TrimFront(std::string_view& text) {
  for (std::size_t n = SpaceAt(text); n != 0; n = SpaceAt(text)) text.remove_prefix(n);
}

// The length of the white-space character that ends the text, or 0.
std::size_t SpaceAtEnd(std::string_view text) {
  // The match must span exactly n bytes. For "a b", the tail " b" starts with a space of length 1,
  // not 2, so the text does not count as ending in white space.
  for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
    if (SpaceAt(text.substr(text.size() - n)) == n) return n;
  }
  return 0;
}

// Changes ASCII letters only, whatever the locale, so keys with other letters match only when
// written in the same case.
std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// One open block. An empty pendingKey means the next quoted token is a key; otherwise that token
// is its value.
struct Level {
  std::string pendingKey;
  std::shared_ptr<SteamConfigFile> table = std::make_shared<SteamConfigFile>();
};

}  // namespace

base::Result<std::string> SteamConfigFile::Value(std::initializer_list<std::string_view> keys) const {
  const SteamConfigFile* table = this;
  std::size_t i = 0;
  for (std::string_view key : keys) {
    const std::string lower = Lower(key);
    auto found = table->entries_.find(lower);
    const bool last = ++i == keys.size();
    if (!last) {
      if (found == table->entries_.end()) return base::Error::Format("Key {} not present", lower);
      if (!found->second.block) return base::Error::Format("Value for key {} is not a subkey", lower);
      table = found->second.block.get();
      continue;
    }
    if (found == table->entries_.end()) return base::Error::Format("No final value for key {}", lower);
    // Empty text gives the same error as a block, so a successful lookup never yields an empty
    // string.
    if (found->second.block || found->second.text.empty()) {
      return base::Error::Format("Value for final key {} is a subkey", lower);
    }
    return found->second.text;
  }
  return base::Error("No keys to look up");
}

base::Result<std::shared_ptr<SteamConfigFile>> ParseText(std::string_view text) {
  if (text.size() > kMaxConfigFileSize) return base::Error("Config file is larger than 1 MiB");
  TrimFront(text);
  for (std::size_t n = SpaceAtEnd(text); n != 0; n = SpaceAtEnd(text)) text.remove_suffix(n);
  // The first level is the root and is never popped, so the size is the number of open blocks plus
  // one.
  std::vector<Level> levels(1);
  while (!text.empty()) {
    const char c = text.front();
    if (c == '"') {
      const std::size_t close = text.find('"', 1);
      if (close == std::string_view::npos) {
        return base::Error("Malformed config file has an unterminated quotation mark");
      }
      std::string_view token = text.substr(1, close - 1);
      text.remove_prefix(close + 1);
      TrimFront(text);
      Level& current = levels.back();
      if (current.pendingKey.empty()) {
        current.pendingKey = Lower(token);
      } else {
        current.table->Set(std::move(current.pendingKey), {std::string(token), nullptr});
        // A moved-from string has no guaranteed content, and emptiness is what marks the next
        // token as a key.
        current.pendingKey.clear();
      }
    } else if (c == '{') {
      text.remove_prefix(1);
      TrimFront(text);
      // The 64th block sees a size of 64 and passes; the 65th sees 65 and is refused.
      if (levels.size() > kMaxConfigNesting) return base::Error("Config file nests blocks more than 64 deep");
      levels.emplace_back();
    } else if (c == '}') {
      text.remove_prefix(1);
      TrimFront(text);
      if (levels.size() == 1) return base::Error("Malformed config file has too many close brackets");
      // The table must be moved out before the pop destroys its level. A key still waiting for a
      // value inside the block is dropped.
      std::shared_ptr<SteamConfigFile> block = std::move(levels.back().table);
      levels.pop_back();
      Level& current = levels.back();
      current.table->Set(std::move(current.pendingKey), {std::string(), std::move(block)});
      current.pendingKey.clear();
    } else {
      break;  // an unquoted word, a comment: the rest is not read
    }
  }
  return levels.front().table;
}

base::Result<std::shared_ptr<SteamConfigFile>> Parse(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error::Format("open {}: {}", path, std::strerror(errno));
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return base::Error::Format("read {}: {}", path, std::strerror(errno));
  if (static_cast<std::size_t>(size) > kMaxConfigFileSize) return base::Error("Config file is larger than 1 MiB");
  in.seekg(0);
  std::string text(static_cast<std::size_t>(size), '\0');
  // Fails too when the file has shrunk since its size was taken.
  if (!in.read(text.data(), size)) return base::Error::Format("read {}: {}", path, std::strerror(errno));
  return ParseText(text);
}

}  // namespace utils::game_integration_endpoints::steam_config_parsing
