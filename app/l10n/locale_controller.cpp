/*
 * Maps locale names to entries of kAppLanguages and keeps the user's choice in one optional that
 * is stored as a tag. A name is parsed into canonical codes, then matched on language and country,
 * then on language alone, and ends at the fallback. While no choice is set, active() works its
 * answer out anew from the system list at each call. loadStoredLanguage() and setLanguage() are
 * the two writers of the choice, and both set it before they emit changed(), so a listener can
 * call active() at once.
 */
#include "app/l10n/locale_controller.h"

#include <QRegularExpression>
#include <QSettings>

#include <memory>

namespace tessard::app {

namespace {

const char kAppLocaleKey[] = "app_locale";

struct Codes {
  QString language;
  QString country;  // empty: none
};

// The round trip through QLocale makes alias codes compare equal. A code that QLocale does not
// know comes back in lower case.
QString canonicalLanguage(const QString& code) {
  const QString lower = code.toLower();
  const QLocale::Language language = QLocale::codeToLanguage(lower);
  if (language == QLocale::AnyLanguage || language == QLocale::C) return lower;
  return QLocale::languageToCode(language);
}

QString canonicalCountry(const QString& code) {
  if (code.isEmpty()) return code;
  const QString upper = code.toUpper();
  const QLocale::Territory territory = QLocale::codeToTerritory(upper);
  if (territory == QLocale::AnyTerritory) return upper;
  return QLocale::territoryToCode(territory);
}

// "zh-Hant-TW", "pt_BR.UTF-8", "sr@latin", "de": language, optional script (dropped), region.
Codes parseName(const QString& name) {
  // "pt_BR.UTF-8" becomes "pt_BR" here and then the parts "pt" and "BR".
  QString tag = name.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0);
  const QStringList parts =
      tag.split(QRegularExpression(QStringLiteral("[-_]")), Qt::SkipEmptyParts);
  Codes codes;
  // An empty name, or one of separators alone, leaves both codes empty.
  if (parts.isEmpty()) return codes;
  codes.language = canonicalLanguage(parts.first());
  for (int i = 1; i < parts.size(); ++i) {
    const QString& part = parts[i];
    if (part.size() == 4) continue;  // script
    // A region is two characters, or three that start with a digit, as in "es-419". The first one
    // found ends the loop, so later subtags cannot replace it.
    if (part.size() == 2 || (part.size() == 3 && part.front().isDigit())) {
      codes.country = canonicalCountry(part);
      break;
    }
  }
  return codes;
}

const AppLanguage* exactEntry(const Codes& codes) {
  for (const AppLanguage& entry : kAppLanguages)
    if (entry.languageCode() == codes.language && entry.countryCode() == codes.country)
      return &entry;
  return nullptr;
}

// The order of kAppLanguages matters here: the first entry of a language serves all its countries
// that have no entry of their own.
const AppLanguage* languageEntry(const Codes& codes) {
  for (const AppLanguage& entry : kAppLanguages)
    if (entry.languageCode() == codes.language) return &entry;
  return nullptr;
}

AppLanguage resolveCodes(const Codes& codes) {
  if (const AppLanguage* entry = exactEntry(codes)) return *entry;
  if (const AppLanguage* entry = languageEntry(codes)) return *entry;
  return kFallbackLanguage;
}

}  // namespace

LocaleController::LocaleController(QObject* parent) : QObject(parent) {}

LocaleController::LocaleController(const QString& settingsFile, QObject* parent)
    : QObject(parent), _settingsFile(settingsFile) {}

std::optional<QLocale> LocaleController::locale() const {
  if (!_language) return std::nullopt;
  return _language->locale();
}

AppLanguage LocaleController::active() const {
  if (_language) return *_language;
  return resolveSystem(systemLanguages());
}

AppLanguage LocaleController::resolve(const QLocale& locale) {
  return resolveCodes({canonicalLanguage(QLocale::languageToCode(locale.language())),
                       canonicalCountry(QLocale::territoryToCode(locale.territory()))});
}

AppLanguage LocaleController::resolve(const QString& localeName) {
  return resolveCodes(parseName(localeName));
}

AppLanguage LocaleController::resolveSystem(const QStringList& uiLanguages) {
  // Each name gets both tries before the next is read, so a language-only match early in the list
  // beats an exact one later. resolveCodes() would not do here: its fallback would end the search
  // at the first name.
  for (const QString& name : uiLanguages) {
    const Codes codes = parseName(name);
    if (const AppLanguage* entry = exactEntry(codes)) return *entry;
    if (const AppLanguage* entry = languageEntry(codes)) return *entry;
  }
  return kFallbackLanguage;
}

QStringList LocaleController::systemLanguages() {
  return QLocale::system().uiLanguages();
}

static std::unique_ptr<QSettings> openSettings(const QString& file) {
  if (file.isEmpty())
    return std::make_unique<QSettings>(QStringLiteral("quendral"),
                                       QStringLiteral("quendral-tessard"));
  return std::make_unique<QSettings>(file, QSettings::IniFormat);
}

void LocaleController::loadStoredLanguage() {
  const auto settings = openSettings(_settingsFile);
  if (settings->status() != QSettings::NoError) return;
  const QVariant stored = settings->value(QLatin1String(kAppLocaleKey));
  // An INI value with a bare comma is read as a string list, for example, and is ignored here.
  if (!stored.isValid() || stored.typeId() != QMetaType::QString) return;
  const QString tag = stored.toString();
  for (const AppLanguage& entry : kAppLanguages) {
    // The comparison is literal, with no canonical codes: "pt_BR" does not match the tag "pt-BR".
    if (entry.tag() == tag) {
      _language = entry;
      emit changed();
      return;
    }
  }
}

void LocaleController::setLanguage(const AppLanguage& language) {
  // With no choice yet, picking the language the system already gives still goes on, and from then
  // on the app stops following the system.
  if (_language && *_language == language) return;
  // What is stored is taken first: a listener of changed() may replace what `language` refers to.
  const QString tag = language.tag();
  _language = language;
  emit changed();
  const auto settings = openSettings(_settingsFile);
  settings->setValue(QLatin1String(kAppLocaleKey), tag);
  settings->sync();  // a failed write leaves the choice in force for this run
}

}  // namespace tessard::app

#include "moc_locale_controller.cpp"
