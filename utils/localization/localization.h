// The texts of the user's language: one JSON file per locale ("en_US.json")
// in the installation's localisation folder. The front end receives the
// whole file of the current locale; the core looks up a few texts by dotted
// key below the file's "locale" member ("main.update.taskbarNotificationTitle").
//
// The current locale is the configured one, asked for at every call
// ("system_default" stands for "en_US"). Only a locale listed among the
// supported locales is ever turned into a file name: any other text (a path
// such as "../x" among them) is refused and English is read instead, so no
// file outside the localisation folder is opened. A missing locale file
// falls back to English too; both are logged once per change of locale,
// since the caches remember the configured locale they were filled for.
#ifndef ZEL_UTILS_LOCALIZATION_LOCALIZATION_H_
#define ZEL_UTILS_LOCALIZATION_LOCALIZATION_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace utils::localization {

class ILocaleUtils {
 public:
  virtual ~ILocaleUtils() = default;
  // The text at a dotted key below "locale". Each part names a member with
  // its first letter in either case and the rest exact. Errors: "Cannot
  // call fieldByName on non-struct values" (a part below a text), "Locale
  // struct does not contain the specified key" (no such member), and a key
  // that ends at a group rather than a text.
  virtual base::Result<std::string> GetLocalizedText(std::string_view key) = 0;
  // The whole locale file.
  virtual base::Result<std::string> ReadAsString() = 0;
};

class localeUtilsModel : public ILocaleUtils {
 public:
  base::Result<std::string> GetLocalizedText(std::string_view key) override;
  base::Result<std::string> ReadAsString() override;
};

// The process-wide helper, set by Initialize (and by tests).
ILocaleUtils& LocaleUtils();
void SetLocaleUtils(std::shared_ptr<ILocaleUtils> utils);
// The module's start-up: installs localeUtilsModel and empties the caches.
void Initialize();

// Where the supported locale codes come from; by default the
// supported_locales table.
using SupportedLocalesFunc = std::function<base::Result<std::vector<std::string>>()>;
void SetSupportedLocales(SupportedLocalesFunc list);

// Whether the locale may be used: "system_default" or a supported code that
// is a plain file name. The error says why not.
base::Error CheckLocale(std::string_view locale);

// Empties the caches (tests).
void ResetCachesForTesting();

}  // namespace utils::localization

#endif  // ZEL_UTILS_LOCALIZATION_LOCALIZATION_H_
