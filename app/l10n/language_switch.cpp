#include "app/l10n/language_switch.h"

#include "l10n/app_localizations.h"

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QFontDatabase>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>
#include <QWidget>

namespace tessard::app {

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
  if (translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                       qtTranslationsPath())) {
    QCoreApplication::installTranslator(translator);
    current = translator;
  } else {
    delete translator;  // no Qt texts for it: its dialogs stay in English
  }
}

// Qt keeps a font's glyph fallbacks with its first family ("Noto Sans") and size only, so after
// a switch the CJK glyphs would still come from the previous language's first fallback (Chinese
// in Korean shapes). Adding and removing an application font is the public way to empty
// Qt's font caches.
void flushFontCaches() {
  static const char* const kAnyFont[] = {
      "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf",
      "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
  };
  for (const char* path : kAnyFont) {
    if (!QFile::exists(QLatin1String(path))) continue;
    const int id = QFontDatabase::addApplicationFont(QLatin1String(path));
    if (id >= 0) {
      QFontDatabase::removeApplicationFont(id);
      return;
    }
  }
}

}  // namespace

QString qtTranslationsPath() {
  return QLibraryInfo::path(QLibraryInfo::TranslationsPath);
}

void applyAppLanguage(const AppLanguage& language) {
  static const bool substituted = (installFontSubstitutions(), true);
  (void)substituted;
  static QStringList shownFallbacks;
  const QStringList fallbacks = language.fontFamilyFallback();
  if (!shownFallbacks.isEmpty() && fallbacks != shownFallbacks) flushFontCaches();
  shownFallbacks = fallbacks;
  const QLocale locale = language.locale();
  AppLocalizations::setCurrent(lookupAppLocalizations(locale));
  QLocale::setDefault(locale);
  swapQtTranslator(locale);
  // Re-text now, once: removing and installing the translator each posted a LanguageChange to
  // every window, which would re-text every view twice more.
  QCoreApplication::removePostedEvents(nullptr, QEvent::LanguageChange);
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    QEvent event(QEvent::LanguageChange);
    QCoreApplication::sendEvent(widget, &event);
  }
}

}  // namespace tessard::app
