/*
 * Supplies texts in the configured language, either as a whole locale file or as one text found by
 * dotted key. Both calls work out the current locale, take the caches' lock and read the file only
 * when their own cache is unfilled or was filled for another locale. A fixed schema decides which
 * keys exist; the file only supplies their texts. The helper object and the source of supported
 * codes are replaceable, each behind its own mutex.
 */
#include "utils/localization/localization.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "db/statements.h"
#include "logger/logger.h"
#include "utils/services.h"

namespace utils::localization {

namespace {

constexpr const char* kSystemDefault = "system_default";
constexpr const char* kEnglish = "en_US";

// The members the core reads, as nested groups named by their JSON keys.
// Member names are the keys with the first letter in upper case.
struct Node {
  // True for a leaf, whose members stay empty; false for a group.
  bool text = false;
  std::string json_key;
  std::map<std::string, Node> members;  // by member name
};

// Changes only an ASCII lower-case first letter: "en_US" becomes "En_US", and an empty string
// stays empty.
std::string UpperFirst(std::string_view s) {
  std::string out(s);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

Node Group(std::string key, std::vector<Node> members) {
  Node n;
  n.json_key = std::move(key);
  for (Node& m : members) {
    // The name is built first, because the node it is read from is moved in the next statement.
    std::string name = UpperFirst(m.json_key);
    n.members.emplace(std::move(name), std::move(m));
  }
  return n;
}

Node Texts(std::string key, std::vector<std::string> names) {
  std::vector<Node> members;
  for (std::string& name : names) {
    Node t;
    t.text = true;
    t.json_key = std::move(name);
    members.push_back(std::move(t));
  }
  return Group(std::move(key), std::move(members));
}

// LocaleJsonStruct: the file's "locale" member.
const Node& Schema() {
  // Built once, on first use, and constant afterwards. A text added to the locale files can be
  // looked up only after its key is added here.
  static const Node schema = Group(
      "locale",
      {Group("main",
             {Texts("taskbar", {"openClient", "exitCore"}),
              Texts("language", {"en_US", "ru_RU", "fr", "de", "es", "zh_hans", "zh_hant", "ko", "ja", "it", "pt",
                                 "pt_br", "systemDefault"}),
              Texts("update", {"taskbarNotificationTitle", "taskbarNotificationText"})}),
       Group("nativeLanguage", {Texts("language", {"en_US", "ru_RU", "fr", "de", "es", "zh_hans", "zh_hant", "ko",
                                                   "ja", "it", "pt", "pt_br"})})});
  return schema;
}

// The texts read so far, keyed by member path ("Main.Update.TaskbarNotificationText").
using Texts_ = std::map<std::string, std::string>;

// Walks schema and JSON together and stores each text under its member path, for example "" then
// "Main", "Main.Update" and "Main.Update.TaskbarNotificationTitle". JSON keys the schema lacks are
// ignored. A wrong type in one member does not stop its siblings from being stored, and the first
// error is returned.
base::Error FillTexts(const Node& node, const nlohmann::json& value, const std::string& path, Texts_& texts) {
  // A null leaves what was there, as an absent member does.
  if (value.is_null()) return {};
  if (node.text) {
    if (!value.is_string()) return base::Error::Format("json: cannot unmarshal {} into locale text {}", value.type_name(), path);
    texts[path] = value.get<std::string>();
    return {};
  }
  if (!value.is_object()) return base::Error::Format("json: cannot unmarshal {} into locale group {}", value.type_name(), path);
  base::Error first;
  for (const auto& [name, member] : node.members) {
    auto it = value.find(member.json_key);
    if (it == value.end()) continue;
    base::Error error = FillTexts(member, *it, path.empty() ? name : path + "." + name, texts);
    // Like a decoder that reports a type mismatch and goes on with the rest.
    if (error.failed() && first.ok()) first = error;
  }
  return first;
}

// Two separate caches under one mutex: the parsed texts and the raw file. Each remembers the
// configured locale, not the file actually read, so a fallback to English also counts as filled.
// The flags are needed because an empty locale name would otherwise match a cache that was never
// filled.
struct Caches {
  std::mutex mu;
  bool record_filled = false;
  std::string record_locale;
  Texts_ texts;
  bool raw_filled = false;
  std::string raw_locale;
  std::string raw;
};

// Never destroyed, so it can still be used by code that runs while the process exits.
Caches& State() {
  static Caches* caches = new Caches();
  return *caches;
}

std::mutex utils_mu;
std::shared_ptr<ILocaleUtils>& UtilsSlot() {
  static auto* slot = new std::shared_ptr<ILocaleUtils>(std::make_shared<localeUtilsModel>());
  return *slot;
}

std::mutex supported_mu;
SupportedLocalesFunc& SupportedSlot() {
  static auto* slot = new SupportedLocalesFunc();
  return *slot;
}

base::Result<std::vector<std::string>> SupportedFromDatabase() {
  return db::QueryRows<std::string>("select iso from supported_locales", {}, db::TransformToString);
}

// Without a configuration the name is empty, which CheckLocale refuses, so the English file is
// tried.
std::string CurrentLocale() {
  std::string locale = config::HasConfigs() ? config::Configs().UserLocale() : std::string();
  if (locale == kSystemDefault) return kEnglish;
  return locale;
}

// The whole file of the locale (English in its place when refused or
// missing). Called under the caches' lock.
base::Result<std::string> ReadLocaleFile(const std::string& locale) {
  const std::string folder = config::HasConfigs() ? config::Configs().LocalizationPath() : std::string();
  std::string path;
  if (base::Error refused = CheckLocale(locale); refused.failed()) {
    logger::Error("Locale {} refused ({}), attempting to default to english\r\n", locale, refused.message());
    path = config::JoinPath({folder, std::string(kEnglish) + ".json"});
  } else {
    path = config::JoinPath({folder, locale + ".json"});
  }
  struct stat st {};
  // Only a failed stat leads to the English file. A file that exists but cannot be read returns
  // its error below, without a second attempt.
  if (::stat(path.c_str(), &st) != 0) {
    logger::Error("Could not open original locale file {}, attempting to default to english\r\n", path);
    path = config::JoinPath({folder, std::string(kEnglish) + ".json"});
    if (::stat(path.c_str(), &st) != 0) {
      base::Error error = base::Error::Format("stat {}: {}", path, std::strerror(errno));
      logger::Error("Failed to open both original locale file and the fallback to en_US.  Not recoverable.\r\n,");
      return error;
    }
  }
  auto text = utils::IOUtils->ReadFileAsString(path);
  if (!text.ok()) {
    logger::Error("Error reading locale file {}\r\n", path);
    return text.error;
  }
  return text.value;
}

}  // namespace

// The checks go from cheap to costly: the special name, then empty, then the characters, and the
// list last. "../x" fails on its first dot, so the list is not even asked for.
base::Error CheckLocale(std::string_view locale) {
  if (locale == kSystemDefault) return {};
  if (locale.empty()) return base::Error("the locale is empty");
  // Belt and braces: even a listed code must be a plain file name.
  for (char c : locale) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!plain) return base::Error::Format("\"{}\" is not a locale name", locale);
  }
  SupportedLocalesFunc list;
  {
    // The function is copied under the lock and called after its release, so a slow database query
    // does not block SetSupportedLocales.
    std::lock_guard lock(supported_mu);
    list = SupportedSlot();
  }
  auto codes = list ? list() : SupportedFromDatabase();
  if (!codes.ok()) return base::Error::Format("the supported locales cannot be listed: {}", codes.error.message());
  for (const std::string& code : codes.value) {
    if (code == locale) return {};
  }
  return base::Error::Format("\"{}\" is not a supported locale", locale);
}

base::Result<std::string> localeUtilsModel::ReadAsString() {
  Caches& c = State();
  const std::string locale = CurrentLocale();
  std::lock_guard lock(c.mu);
  if (c.raw_filled && c.raw_locale == locale) return c.raw;
  auto text = ReadLocaleFile(locale);
  // Only a successful read fills the cache, so a failure is tried again on the next call.
  if (text.ok()) {
    c.raw = std::move(text.value);
    c.raw_locale = locale;
    c.raw_filled = true;
  }
  return base::Result<std::string>(c.raw, text.error);
}

base::Result<std::string> localeUtilsModel::GetLocalizedText(std::string_view key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Splits at the dots: "main.update" gives "main" and "update". An empty key gives one empty
  // part, which matches no member and ends in the missing-key error.
  while (true) {
    std::size_t dot = key.find('.', start);
    parts.emplace_back(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }

  Caches& c = State();
  const std::string locale = CurrentLocale();
  std::lock_guard lock(c.mu);
  if (!c.record_filled || c.record_locale != locale) {
    auto text = ReadLocaleFile(locale);
    if (!text.ok()) return base::Result<std::string>(std::string(), text.error);
    nlohmann::json document = nlohmann::json::parse(text.value, nullptr, false);
    if (document.is_discarded()) {
      return base::Result<std::string>(std::string(), base::Error("Badly formed locale file for " + locale));
    }
    base::Error error;
    if (document.is_object()) {
      // The map is not emptied first, so a text the new file lacks keeps the value read for the
      // previous locale.
      if (auto it = document.find("locale"); it != document.end()) error = FillTexts(Schema(), *it, "", c.texts);
    } else if (!document.is_null()) {
      error = base::Error::Format("json: cannot unmarshal {} into the locale file", document.type_name());
    }
    // Returning before the two lines below leaves the cache unfilled for this locale, so the next
    // call reads the file again.
    if (error.failed()) return base::Result<std::string>(std::string(), error);
    c.record_locale = locale;
    c.record_filled = true;
  }

  const Node* node = &Schema();
  std::string path;
  for (const std::string& part : parts) {
    if (node->text) return base::Result<std::string>(std::string(), base::Error("Cannot call fieldByName on non-struct values"));
    std::string name = UpperFirst(part);
    auto it = node->members.find(name);
    if (it == node->members.end()) {
      return base::Result<std::string>(std::string(), base::Error("Locale struct does not contain the specified key"));
    }
    // Builds the path from the same upper-case names FillTexts used, so the lookup below matches
    // whichever case the caller chose for first letters.
    path = path.empty() ? name : path + "." + name;
    node = &it->second;
  }
  if (!node->text) {
    return base::Result<std::string>(std::string(), base::Error("Locale key names a group of texts, not a text"));
  }
  // The key is known to the schema but no file has supplied it: the answer is an empty text, not
  // an error.
  auto it = c.texts.find(path);
  return it == c.texts.end() ? std::string() : it->second;
}

// The lock covers only fetching the reference. It stays valid after a replacement because
// SetLocaleUtils never frees the old helper.
ILocaleUtils& LocaleUtils() {
  std::lock_guard lock(utils_mu);
  return *UtilsSlot();
}

void SetLocaleUtils(std::shared_ptr<ILocaleUtils> utils) {
  std::lock_guard lock(utils_mu);
  // The previous helper may still be in use by a caller: keep it alive.
  static auto* retired = new std::vector<std::shared_ptr<ILocaleUtils>>();
  retired->push_back(std::move(UtilsSlot()));
  UtilsSlot() = std::move(utils);
}

// An empty function brings back the database query. A function set here runs while the caches'
// lock is held during a file read, so it must not call back into the lookups, which would lock the
// same mutex twice.
void SetSupportedLocales(SupportedLocalesFunc list) {
  std::lock_guard lock(supported_mu);
  SupportedSlot() = std::move(list);
}

void ResetCachesForTesting() {
  Caches& c = State();
  std::lock_guard lock(c.mu);
  c.record_filled = false;
  c.record_locale.clear();
  c.texts.clear();
  c.raw_filled = false;
  c.raw_locale.clear();
  c.raw.clear();
}

void Initialize() {
  SetLocaleUtils(std::make_shared<localeUtilsModel>());
  ResetCachesForTesting();
}

}  // namespace utils::localization
