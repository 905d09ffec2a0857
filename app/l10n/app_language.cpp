/*
 * Turns a language's codes and font name into a Qt locale, a tag and ordered font families, and
 * registers substitutes for the CJK families.
 */
#include "app/l10n/app_language.h"

#include <QFont>

namespace tessard::app {

QLocale AppLanguage::locale() const {
  return QLocale(hasCountry() ? languageCode() + QLatin1Char('_') + countryCode() : languageCode());
}

QString AppLanguage::tag() const {
  return hasCountry() ? languageCode() + QLatin1Char('-') + countryCode() : languageCode();
}

QStringList AppLanguage::fontFamilyFallback() const {
  QStringList families;
  const QString own = fontFamily();
  if (!own.isEmpty()) families << own;
  // The own family is skipped here as it already leads the list: Korean gives KR, JP, SC, TC.
  for (const char* cjk : {"Noto Sans JP", "Noto Sans SC", "Noto Sans TC", "Noto Sans KR"}) {
    const QString family = QString::fromLatin1(cjk);
    if (family != own) families << family;
  }
  return families;
}

void installFontSubstitutions() {
  for (const char* script : {"JP", "SC", "TC", "KR"}) {
    const QString family = QStringLiteral("Noto Sans ") + QLatin1String(script);
    const QString debian = QStringLiteral("Noto Sans CJK ") + QLatin1String(script);
    // The check keeps repeated calls from adding the same substitute twice.
    if (!QFont::substitutes(family).contains(debian)) QFont::insertSubstitution(family, debian);
  }
}

QStringList appFontFamilies(const AppLanguage& language) {
  return QStringList{QStringLiteral("Noto Sans")} + language.fontFamilyFallback();
}

}  // namespace tessard::app
