/*
 * Reads the locale rows and swaps each row's language key for the text a lookup returns. The
 * interactor's own lookup comes first, then the process-wide one kept under a mutex. With neither
 * in place the listing ends in an error, so a default-constructed interactor needs SetLocalizer to
 * have run before it.
 */
#include "db/supported_locale/supported_locale.h"

#include <mutex>

#include "db/statements.h"

namespace db::supported_locale {

namespace {

std::mutex g_mu;
LocalizeFunc g_localize;

LocalizeFunc ProcessLocalizer() {
  std::lock_guard lock(g_mu);
  // Returns a copy, so the lookup runs after the lock is released and may itself call
  // SetLocalizer.
  return g_localize;
}

}  // namespace

void SetLocalizer(LocalizeFunc localize) {
  std::lock_guard lock(g_mu);
  g_localize = std::move(localize);
}

base::Result<std::vector<domains::SupportedLocale>> SupportedLocaleInteractor::GetSupportedLocales() const {
  using List = std::vector<domains::SupportedLocale>;
  auto rows = QueryRows<domains::SupportedLocale>(
      "select iso,language from supported_locales", {},
      [](const Row& row) -> base::Result<domains::SupportedLocale> {
        domains::SupportedLocale l;
        base::Error err = row.Scan(l.Iso, l.Language);
        return base::Result<domains::SupportedLocale>(std::move(l), err);
      });
  if (rows.error.failed()) return base::Result<List>(List{}, rows.error);
  LocalizeFunc localize = localize_ ? localize_ : ProcessLocalizer();
  if (!localize) return base::Result<List>(List{}, base::Error("no localisation service is set up"));
  List out;
  base::Error last;
  for (auto& locale : rows.value) {
    auto text = localize(locale.Language);
    // Overwritten on each pass, so a later success clears an earlier miss: of three rows, a miss
    // on the second ends ok, a miss on the third ends in an error.
    last = text.error;
    if (text.error.failed()) continue;
    locale.Language = std::move(text.value);
    out.push_back(std::move(locale));
  }
  return base::Result<List>(std::move(out), last);
}

}  // namespace db::supported_locale
