#pragma once
// The message catalogue tests read their texts from: English unless a test says otherwise.
//
//   static void SetUpTestSuite() { test::useEnglish(); }
//   FirmwareController controller(&hub, test::english());   // the catalogue without setting it
//   locale.setLanguage(test::appLanguage("de"));            // an entry of the language list

#include "app/l10n/app_language.h"
#include "l10n/app_localizations.h"

#include <QLocale>

#include <gtest/gtest.h>

namespace tessard::app::test {

// Makes the language's catalogue the current one, as the root does at a start.
inline void useLanguage(const QLocale& locale) {
  AppLocalizations::setCurrent(lookupAppLocalizations(locale));
}
inline void useLanguage(QLocale::Language language) { useLanguage(QLocale(language)); }
inline void useEnglish() { useLanguage(QLocale::English); }

// The English catalogue, made once, for code that takes a catalogue rather than the current one.
inline const AppLocalizations& english() {
  static const std::shared_ptr<const AppLocalizations> catalogue =
      lookupAppLocalizations(QLocale(QLocale::English));
  return *catalogue;
}

// The entry of the app's language list with this tag ("de", "pt-BR"); a test failure (and the
// fallback language) when there is none.
inline const AppLanguage& appLanguage(const char* tag) {
  for (const AppLanguage& entry : kAppLanguages)
    if (entry.tag() == QLatin1String(tag)) return entry;
  ADD_FAILURE() << "no language " << tag;
  return kFallbackLanguage;
}

}  // namespace tessard::app::test
