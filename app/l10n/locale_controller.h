#pragma once

// The user's language choice: which of kAppLanguages the app shows, kept across starts under
// "app_locale" in the app's settings (~/.config/quendral/quendral-tessard.conf).
//
// The root makes one, connects changed() to its language switch, calls loadStoredLanguage()
// and shows active(). The settings page lists kAppLanguages, marks active() and calls
// setLanguage().

#include "app/l10n/app_language.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace tessard::app {

class LocaleController : public QObject {
  Q_OBJECT

 public:
  // Uses the app's settings store (organisation "quendral", application "quendral-tessard").
  explicit LocaleController(QObject* parent = nullptr);
  // Uses the INI file at settingsFile instead (tests).
  LocaleController(const QString& settingsFile, QObject* parent);

  // The chosen language; nullopt while the app follows the system language.
  std::optional<AppLanguage> language() const { return _language; }
  // The locale of the chosen language; nullopt while following the system.
  std::optional<QLocale> locale() const;

  // The language to show: the choice, else the first system language that one of ours serves.
  AppLanguage active() const;

  // The entry that serves a locale: same language and country, else the first with the
  // language, else English. Codes are compared canonically ("iw" is "he"); scripts play no part.
  static AppLanguage resolve(const QLocale& locale);
  // The same for a locale name such as "pt-BR", "pt_BR.UTF-8" or "zh-Hant-TW".
  static AppLanguage resolve(const QString& localeName);
  // Ordered system languages (QLocale::uiLanguages()): the first that has an entry with its
  // language and country, else with its language, decides; none → English (never simply the
  // list's first entry).
  static AppLanguage resolveSystem(const QStringList& uiLanguages);
  // The system's own ordered list (LANGUAGE, LC_ALL, LC_MESSAGES, LANG).
  static QStringList systemLanguages();

  // Reads the stored choice; an exact tag ("pt-BR", "zh-TW") becomes the choice and notifies.
  // Anything else, or a store that cannot be read, changes nothing.
  void loadStoredLanguage();

  // The same language as chosen: nothing. Otherwise it becomes the choice, listeners are
  // notified at once, then the tag is stored; a failing store is ignored.
  void setLanguage(const AppLanguage& language);

 signals:
  void changed();

 private:
  QString _settingsFile;  // empty: the app's settings store
  std::optional<AppLanguage> _language;
};

}  // namespace tessard::app
