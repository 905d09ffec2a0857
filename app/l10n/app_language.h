#pragma once

// The eleven user-interface languages, their tags and fonts.

#include <QLocale>
#include <QString>
#include <QStringList>

#include <array>
#include <string_view>

namespace tessard::app {

class AppLanguage {
 public:
  constexpr AppLanguage(const char* language, const char* country, const char* nativeNameUtf8,
                        const char* fontFamily)
      : _language(language), _country(country), _nativeName(nativeNameUtf8),
        _fontFamily(fontFamily) {}

  // Language code ("pt") and country code ("BR", empty when the entry has none).
  QString languageCode() const { return QString::fromLatin1(_language); }
  QString countryCode() const { return QString::fromLatin1(_country); }
  constexpr bool hasCountry() const { return _country[0] != '\0'; }
  // The locale to set when this language is shown.
  QLocale locale() const;
  // The language's name in that language, as the language list shows it.
  QString nativeName() const { return QString::fromUtf8(_nativeName); }
  // The family to try first for the language's script; empty for Latin and Cyrillic scripts.
  QString fontFamily() const { return QString::fromLatin1(_fontFamily); }

  // "de", "pt-BR", "zh-TW".
  QString tag() const;
  // The own font family (if any), then "Noto Sans JP", "Noto Sans SC", "Noto Sans TC",
  // "Noto Sans KR" without the own one repeated. A new list per call.
  QStringList fontFamilyFallback() const;

  constexpr bool operator==(const AppLanguage& other) const {
    return std::string_view(_language) == other._language &&
           std::string_view(_country) == other._country;
  }
  constexpr std::string_view languageView() const { return _language; }

 private:
  const char* _language;
  const char* _country;
  const char* _nativeName;
  const char* _fontFamily;
};

// In the order of the settings list and of the supported locales.
inline constexpr std::array<AppLanguage, 11> kAppLanguages{{
    {"de", "", "Deutsch", ""},
    {"en", "", "English", ""},
    {"es", "", "Espa\u00f1ol", ""},
    {"fr", "", "Fran\u00e7ais", ""},
    {"it", "", "Italiano", ""},
    {"ja", "", "\u65e5\u672c\u8a9e", "Noto Sans JP"},
    {"ko", "", "\ud55c\uad6d\uc5b4", "Noto Sans KR"},
    {"pt", "BR", "Portugu\u00eas (Brasil)", ""},
    {"ru", "", "\u0420\u0443\u0441\u0441\u043a\u0438\u0439", ""},
    {"zh", "CN", "\u7b80\u4f53\u4e2d\u6587", "Noto Sans SC"},
    {"zh", "TW", "\u7e41\u9ad4\u4e2d\u6587", "Noto Sans TC"},
}};

namespace l10n_detail {
constexpr const AppLanguage& firstWithLanguage(std::string_view language) {
  for (const AppLanguage& entry : kAppLanguages)
    if (entry.languageView() == language) return entry;
  return kAppLanguages[0];
}
}  // namespace l10n_detail

// English: the language shown when nothing else fits.
inline constexpr const AppLanguage& kFallbackLanguage = l10n_detail::firstWithLanguage("en");

// Maps the fallback families the languages name to the families Debian's CJK fonts carry
// ("Noto Sans JP" → "Noto Sans CJK JP", and SC, TC, KR). Call once before the first window.
void installFontSubstitutions();

// The app's font families for a language: "Noto Sans", then the language's fallback list.
QStringList appFontFamilies(const AppLanguage& language);

}  // namespace tessard::app
