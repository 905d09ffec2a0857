#pragma once
// The message catalogue tests read their texts from: English unless a test says otherwise.
//
//   static void SetUpTestSuite() { test::useEnglish(); }
//   FirmwareController controller(&hub, test::english());   // the catalogue without setting it

#include "l10n/app_localizations.h"

#include <QLocale>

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

}  // namespace tessard::app::test
