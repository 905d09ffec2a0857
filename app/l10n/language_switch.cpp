#include "app/l10n/language_switch.h"

#include "l10n/app_localizations.h"

#include <QApplication>
#include <QEvent>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>
#include <QWidget>

namespace {

QPointer<QTranslator>& qtTranslator() {
  static QPointer<QTranslator> translator;
  return translator;
}

void swapQtTranslator(const QLocale& locale) {
  QPointer<QTranslator>& current = qtTranslator();
  if (current) {
    QCoreApplication::removeTranslator(current);
    delete current;
  }
  auto* translator = new QTranslator(qApp);
  if (translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"), qtTranslationsPath())) {
    QCoreApplication::installTranslator(translator);
    current = translator;
  } else {
    delete translator;  // no Qt texts for it: its dialogs stay in English
  }
}

}  // namespace

QString qtTranslationsPath() {
  return QLibraryInfo::path(QLibraryInfo::TranslationsPath);
}

void applyAppLanguage(const AppLanguage& language) {
  static const bool substituted = (installFontSubstitutions(), true);
  (void)substituted;
  const QLocale locale = language.locale();
  AppLocalizations::setCurrent(lookupAppLocalizations(locale));
  QLocale::setDefault(locale);
  swapQtTranslator(locale);
  // Re-text now rather than when the posted events of the translator swap arrive.
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    QEvent event(QEvent::LanguageChange);
    QCoreApplication::sendEvent(widget, &event);
  }
}
