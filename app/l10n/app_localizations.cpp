/*
 * Holds the message catalogue that views read their texts from, and chooses the catalogue class
 * for a locale. A caller builds one with lookupAppLocalizations and hands it to setCurrent, after
 * which of and current read it from one shared slot. The slot has no lock, so set and read it on
 * one thread.
 */
#include "l10n/app_localizations.h"

#include "l10n/app_localizations_langs.h"

#include <QLocale>

#include <mutex>

namespace tessard::app {

namespace {

std::shared_ptr<const AppLocalizations>& currentCatalogue() {
  static std::shared_ptr<const AppLocalizations> catalogue;
  return catalogue;
}

}  // namespace

const AppLocalizations& AppLocalizations::of(const QWidget*) {
  const AppLocalizations* catalogue = current();
  if (!catalogue)
    qFatal("AppLocalizations::of: no catalogue set; the root view (or the test) must call "
           "AppLocalizations::setCurrent() before any view asks for its texts");
  return *catalogue;
}

const AppLocalizations* AppLocalizations::current() {
  // The bare pointer does not keep the catalogue alive: after the next setCurrent it is valid only
  // if someone else still owns that catalogue.
  return currentCatalogue().get();
}

void AppLocalizations::setCurrent(std::shared_ptr<const AppLocalizations> catalogue) {
  currentCatalogue() = std::move(catalogue);
}

std::unique_ptr<AppLocalizations> lookupAppLocalizations(const QLocale& locale) {
  const QString language = QLocale::languageToCode(locale.language());
  // Must come before the plain zh test below, which would otherwise take zh_TW as well. Other
  // territories, such as zh_HK, get the general Chinese catalogue.
  if (language == QLatin1String("zh") && locale.territory() == QLocale::Taiwan)
    return std::make_unique<AppLocalizationsZhTw>();
  if (language == QLatin1String("de")) return std::make_unique<AppLocalizationsDe>();
  if (language == QLatin1String("en")) return std::make_unique<AppLocalizationsEn>();
  if (language == QLatin1String("es")) return std::make_unique<AppLocalizationsEs>();
  if (language == QLatin1String("fr")) return std::make_unique<AppLocalizationsFr>();
  if (language == QLatin1String("it")) return std::make_unique<AppLocalizationsIt>();
  if (language == QLatin1String("ja")) return std::make_unique<AppLocalizationsJa>();
  if (language == QLatin1String("ko")) return std::make_unique<AppLocalizationsKo>();
  if (language == QLatin1String("pt")) return std::make_unique<AppLocalizationsPt>();
  if (language == QLatin1String("ru")) return std::make_unique<AppLocalizationsRu>();
  if (language == QLatin1String("zh")) return std::make_unique<AppLocalizationsZh>();
  throw UnsupportedLocaleError(
      QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"%1\". "
                     "This is a fault of the app's message catalogue: please report it to the "
                     "Quendral Tessard developers.")
          .arg(locale.bcp47Name())
          .toStdString());
}

bool isSupported(const QLocale& locale) {
  // Keep in step with the lookup above. Only the language counts, so pt_PT is supported too.
  static const QStringList languages = {"de", "en", "es", "fr", "it", "ja", "ko", "pt", "ru", "zh"};
  return languages.contains(QLocale::languageToCode(locale.language()));
}

}  // namespace tessard::app
