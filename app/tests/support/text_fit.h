#pragma once
// Finds the texts a person cannot read in full: a label or button whose text needs more room than
// its widget has, or a label, button or dropdown that reaches past the left or right edge of a
// widget holding it.
// Also the set-up the checks need: each language with its fonts, shown as a language switch does.

#include "app/core/theme.h"
#include "app/l10n/app_language.h"
#include "app/tests/support/language.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QStringList>
#include <QTest>
#include <QWidget>

#include <functional>

namespace tessard::app::test {

// The catalogue, the locale and the fonts of a language, as the root sets them.
inline void showLanguage(const AppLanguage& language) {
  installFontSubstitutions();
  useLanguage(language.locale());
  QLocale::setDefault(language.locale());
  Theme::instance().setFontFallbacks(language.fontFamilyFallback());
  Theme::instance().applyToApplication();
}

// True for a widget whose text the layout may cut with an ellipsis (it then shows all of it
// some other way, e.g. as its tooltip).
using MayElide = std::function<bool(const QWidget*)>;

inline QString describe(const QWidget* w, const QString& text) {
  return QStringLiteral("%1 \"%2\"").arg(QString::fromLatin1(w->metaObject()->className()), text);
}

// The clipped texts below `root` (shown widgets only), each as class, text and the sizes.
inline QStringList clippedTexts(const QWidget* root, const MayElide& mayElide = {}) {
  QStringList found;
  for (const QWidget* w : root->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(root)) continue;
    QString text;
    if (auto* label = qobject_cast<const QLabel*>(w)) {
      text = label->text();
      if (text.isEmpty() || (mayElide && mayElide(w))) continue;
      if (label->wordWrap()) {
        const int need = label->heightForWidth(label->width());
        if (need > label->height())
          found << describe(w, text) +
                       QStringLiteral(": needs %1 px high, has %2").arg(need).arg(label->height());
        continue;
      }
      const int need = label->sizeHint().width();
      if (need > label->width())
        found << describe(w, text) +
                     QStringLiteral(": needs %1 px, has %2").arg(need).arg(label->width());
    } else if (auto* button = qobject_cast<const QAbstractButton*>(w)) {
      text = button->text();
      if (text.isEmpty() || (mayElide && mayElide(w))) continue;
      const int need = button->sizeHint().width();
      if (need > button->width())
        found << describe(w, text) +
                     QStringLiteral(": needs %1 px, has %2").arg(need).arg(button->width());
    } else if (auto* box = qobject_cast<const QComboBox*>(w)) {
      text = box->currentText();  // its items may be cut; the box itself must be seen whole
    } else {
      continue;
    }
    // Every widget holding it must show its whole width (vertical room is a scroll area's).
    for (const QWidget* up = w->parentWidget(); up; up = up->parentWidget()) {
      const int left = w->mapTo(up, QPoint(0, 0)).x();
      if (left < 0 || left + w->width() > up->width()) {
        found << describe(w, text) +
                     QStringLiteral(": reaches past %1 (x %2..%3 of %4)")
                         .arg(QString::fromLatin1(up->metaObject()->className()))
                         .arg(left)
                         .arg(left + w->width())
                         .arg(up->width());
        break;
      }
      if (up == root) break;
    }
  }
  return found;
}

// Shows each language in turn on the widgets below `root`, as a language switch does (every widget
// gets its LanguageChange and re-texts itself), and calls `check` with it.
inline void forEachLanguage(QWidget* root, const std::function<void(const AppLanguage&)>& check) {
  for (const AppLanguage& language : kAppLanguages) {
    showLanguage(language);
    QEvent change(QEvent::LanguageChange);
    for (QWidget* w : root->findChildren<QWidget*>()) QCoreApplication::sendEvent(w, &change);
    check(language);
  }
}

// What is still clipped below `root` once its layout has settled: a re-texted view lays itself out
// over several passes of the event loop, so this waits (up to `timeoutMs`) until nothing is clipped
// and nothing asks for a wider root, and then gives what is left (empty when all fits).
inline QStringList clippedOnceSettled(QWidget* root, const MayElide& mayElide = {},
                                      int timeoutMs = 5000) {
  QStringList found;
  // What is left says whether it settled; the wait's own answer adds nothing.
  static_cast<void>(QTest::qWaitFor(
      [&] {
        found = clippedTexts(root, mayElide);
        const int wants = root->minimumSizeHint().width();
        if (wants > root->width())
          found << QStringLiteral("the view asks for %1 px, has %2").arg(wants).arg(root->width());
        return found.isEmpty();
      },
      timeoutMs));
  return found;
}

}  // namespace tessard::app::test
