#pragma once
// Pointer events and the English catalogue for the control tests.

#include "l10n/app_localizations.h"

#include <QCoreApplication>
#include <QLocale>
#include <QMouseEvent>
#include <QWidget>

namespace tessard::app::test {

inline void useLanguage(QLocale::Language language) {
  AppLocalizations::setCurrent(lookupAppLocalizations(QLocale(language)));
}

inline void useEnglish() { useLanguage(QLocale::English); }

inline void mouse(QWidget* w, QEvent::Type type, QPointF pos, Qt::MouseButton button,
                  Qt::MouseButtons buttons) {
  QMouseEvent e(type, pos, w->mapToGlobal(pos), button, buttons, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &e);
}
inline void press(QWidget* w, QPointF pos) {
  mouse(w, QEvent::MouseButtonPress, pos, Qt::LeftButton, Qt::LeftButton);
}
inline void drag(QWidget* w, QPointF pos) {
  mouse(w, QEvent::MouseMove, pos, Qt::NoButton, Qt::LeftButton);
}
inline void release(QWidget* w, QPointF pos) {
  mouse(w, QEvent::MouseButtonRelease, pos, Qt::LeftButton, Qt::NoButton);
}

}  // namespace tessard::app::test
