#pragma once
// What a screen reader finds in a window, checked as one walk of its accessible tree (only what is
// showing): every focusable object has a name; a dialog carries its title; what only shows a value
// (a bar, a gauge, a chart, a picture) is no Tab stop and offers no action; a link, and anything
// focusable that the pointer clicks (it shows the pointing hand), offers an action of its own
// (Press for a link). Names are checked against English texts that the language shown has
// translated, so an untranslated name is found too.
//
//   test::AccessibleTree tree;
//   tree.untranslated = test::englishOnlyTexts(*AppLocalizations::current());
//   tree.walk(window, "pedals page");
//   EXPECT_TRUE(tree.problems.isEmpty()) << tree.report();
//   for (QAccessibleInterface* link : tree.links) ...   // press each one

#include "l10n/app_localizations.h"
#include "l10n/app_localizations_index.h"
#include "l10n/app_localizations_langs.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleValueInterface>
#include <QCoreApplication>
#include <QMetaEnum>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QWidget>

namespace tessard::app::test {

// The English texts of the text keys whose text in `shown` differs, and of the toolkit's window
// buttons when its own catalogue translates them: what a name in that language must not be.
inline QSet<QString> englishOnlyTexts(const AppLocalizations& shown) {
  QSet<QString> out;
  if (shown.localeId() == QLatin1String("en")) return out;
  const AppLocalizationsEn en;
  for (const AppLocalizationsKey& key : appLocalizationsKeys()) {
    if (key.kind != QLatin1String("text")) continue;
    const QString english = appLocalizationsCall(en, key.name, {}).value_or(QString());
    if (!english.isEmpty() && english != appLocalizationsCall(shown, key.name, {})) out << english;
  }
  for (const char* button : {"Minimize", "Maximize"})
    if (QCoreApplication::translate("QMdiSubWindow", button) != QLatin1String(button))
      out << QLatin1String(button);
  return out;
}

// The actions an assistive tool is offered: the object's own, and Increase and Decrease wherever
// it has a value (what the desktop's accessibility bridge adds).
inline QStringList offeredActions(QAccessibleInterface* a) {
  QStringList names;
  if (QAccessibleActionInterface* actions = a->actionInterface()) names = actions->actionNames();
  if (a->valueInterface()) {
    for (const QString& more : {QAccessibleActionInterface::increaseAction(),
                                QAccessibleActionInterface::decreaseAction()})
      if (!names.contains(more)) names << more;
  }
  return names;
}

struct AccessibleTree {
  QSet<QString> untranslated;
  QStringList problems;
  // The links found, to press.
  QList<QAccessibleInterface*> links;
  int objects = 0;

  QString report() const { return problems.join(QLatin1Char('\n')); }

  void walk(QWidget* window, const QString& where) {
    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(window);
    if (!root) {
      problems << where + QStringLiteral(": no accessible interface");
      return;
    }
    visit(root, where);
  }

 private:
  static QString roleName(QAccessible::Role role) {
    return QString::fromLatin1(QMetaEnum::fromType<QAccessible::Role>().valueToKey(role));
  }
  static QString describe(QAccessibleInterface* a, const QString& path) {
    QString name = a->text(QAccessible::Name);
    return QStringLiteral("%1 [%2 \"%3\"]").arg(path, roleName(a->role()), name);
  }
  void problem(QAccessibleInterface* a, const QString& path, const QString& what) {
    const QString line = describe(a, path) + QStringLiteral(": ") + what;
    if (!problems.contains(line)) problems << line;
  }
  // Each part of a name ("Top Deadzone — Clutch" is two) in another language than English.
  bool hasEnglishPart(const QString& name) const {
    static const QRegularExpression parts(QStringLiteral(" [\u2014\u2013] |[\uff08\uff09]"));
    for (const QString& part : name.split(parts, Qt::SkipEmptyParts))
      if (untranslated.contains(part.trimmed())) return true;
    return false;
  }

  void visit(QAccessibleInterface* a, const QString& path) {
    const QAccessible::State state = a->state();
    if (state.invisible) return;
    ++objects;
    QObject* object = a->object();
    QWidget* widget = qobject_cast<QWidget*>(object);
    const QString here =
        path + QLatin1Char('/') +
        (object && !object->objectName().isEmpty()
             ? object->objectName()
             : QString::fromLatin1(object ? object->metaObject()->className() : "item"));
    const QAccessible::Role role = a->role();
    const QString name = a->text(QAccessible::Name).trimmed();
    const QStringList actions = offeredActions(a);
    const bool tabStop = widget && (widget->focusPolicy() & Qt::TabFocus) && widget->isEnabled();

    if (state.focusable && name.isEmpty())
      problem(a, here, QStringLiteral("focusable without a name"));
    if (!name.isEmpty() && hasEnglishPart(name))
      problem(a, here, QStringLiteral("name not in the language shown"));
    if (role == QAccessible::Dialog && name.isEmpty())
      problem(a, here, QStringLiteral("dialog without a name"));
    const bool indicator = role == QAccessible::ProgressBar || role == QAccessible::Chart ||
                           role == QAccessible::Graphic || role == QAccessible::Indicator;
    if (indicator) {
      if (tabStop || state.focusable) problem(a, here, QStringLiteral("indicator takes the focus"));
      if (!actions.isEmpty())
        problem(a, here, QStringLiteral("indicator offers ") + actions.join(QLatin1Char(',')));
    }
    if (role == QAccessible::Link) {
      if (!actions.contains(QAccessibleActionInterface::pressAction()))
        problem(a, here, QStringLiteral("link without Press"));
      else
        links << a;
    }
    // Something to click that takes the focus: an assistive tool must be able to use it too.
    if (state.focusable && !state.disabled && widget && widget->testAttribute(Qt::WA_SetCursor) &&
        widget->cursor().shape() == Qt::PointingHandCursor) {
      QStringList own = actions;
      own.removeAll(QAccessibleActionInterface::setFocusAction());
      if (own.isEmpty()) problem(a, here, QStringLiteral("clickable without an action"));
    }
    for (int i = 0; i < a->childCount(); ++i)
      if (QAccessibleInterface* child = a->child(i)) visit(child, here);
  }
};

}  // namespace tessard::app::test
