// The locales the user can choose, each with its language name in the
// current locale.
#ifndef ZEL_DB_SUPPORTED_LOCALE_SUPPORTED_LOCALE_H_
#define ZEL_DB_SUPPORTED_LOCALE_SUPPORTED_LOCALE_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domains/supported_locale.h"

namespace db::supported_locale {

// The localisation service's text at a dotted key of the current locale.
using LocalizeFunc = std::function<base::Result<std::string>(std::string_view key)>;

// Installs the process-wide localisation lookup (start-up routes it to the
// localisation service).
void SetLocalizer(LocalizeFunc localize);

class SupportedLocaleInteractor {
 public:
  SupportedLocaleInteractor() = default;
  // With a lookup of its own instead of the process-wide one.
  explicit SupportedLocaleInteractor(LocalizeFunc localize) : localize_(std::move(localize)) {}

  // The locales in row order, each language replaced by its localised
  // text; a locale whose text is not found is left out. The error is the
  // listing's, else that of the last locale's lookup.
  base::Result<std::vector<domains::SupportedLocale>> GetSupportedLocales() const;

 private:
  LocalizeFunc localize_;
};

}  // namespace db::supported_locale

#endif  // ZEL_DB_SUPPORTED_LOCALE_SUPPORTED_LOCALE_H_
