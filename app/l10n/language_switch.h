#pragma once

// Showing a language: the root calls applyAppLanguage(controller.active()) once at start and
// again on every LocaleController::changed().

#include "app/l10n/app_language.h"

namespace tessard::app {

// Sets the catalogue of the language (AppLocalizations::setCurrent) and QLocale::setDefault,
// swaps Qt's own translator of its standard dialogs (qtbase_*.qm), then sends
// QEvent::LanguageChange to every widget at once (the shell holds it back from a hidden page until
// the page is shown), so each view re-texts itself once in its retranslate()
// (changeEvent). Installs the CJK font substitutions on first use; the fonts
// themselves ("Noto Sans" and language.fontFamilyFallback()) are the theme's to set.
void applyAppLanguage(const AppLanguage& language);

// Where Qt's own translations are looked for.
QString qtTranslationsPath();

}  // namespace tessard::app
