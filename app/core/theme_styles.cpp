/*
 * Builds Qt style sheet text from the theme's colour roles and hands it back as plain strings.
 * Some builders take the mode to draw for, the others read the current theme, and all fill
 * numbered placeholders with colours as text. A returned sheet is a snapshot: after a theme change
 * the caller has to build it again and set it anew, for which the helper at the end skips sheets
 * that are already in place. Colours written with name() lose their alpha, so translucent ones go
 * through cssColor().
 */
#include "app/core/theme_styles.h"

#include <QWidget>

namespace tessard::app {

// Placeholders are matched by number, not by place in the text: the focus rule uses %5 ahead of
// the disabled rule's %4. Focus recolours the 1 px border without changing its width, so the
// button keeps its size.
QString outlinedButtonStyle(ThemeMode mode) {
  const ThemeColors& t = Theme::colorsOf(mode);
  return QStringLiteral("QPushButton{background:transparent;color:%1;border:1px solid %2;"
                        "border-radius:6px;padding:6px 14px;font-size:14px;font-weight:600;}"
                        "QPushButton:hover{background:%3;}"
                        "QPushButton:focus{border-color:%5;}"
                        "QPushButton:disabled{color:%4;border-color:%4;}")
      .arg(cssColor(t.cardLabel), cssColor(t.deviceBorder), cssColor(withAlpha(t.cardLabel, 0.08)),
           cssColor(withAlpha(t.cardLabel, 0.3)), cssColor(t.accent));
}

// The border has the fill's colour and seems absent until focus recolours it; with no border at
// rest, focus would make the button grow. Hover changes just the fill, to a tone 15 % brighter.
QString filledButtonStyle(ThemeMode mode) {
  const ThemeColors& t = Theme::colorsOf(mode);
  return QStringLiteral("QPushButton{background:%1;color:%5;border:1px solid %1;border-radius:6px;"
                        "padding:6px 14px;font-size:14px;font-weight:600;}"
                        "QPushButton:hover{background:%2;}"
                        "QPushButton:focus{border-color:%4;}"
                        "QPushButton:disabled{background:%3;border-color:transparent;color:%6;}")
      .arg(cssColor(t.accent), cssColor(t.accent.lighter(115)), cssColor(withAlpha(t.accent, 0.35)),
           cssColor(t.cardLabel), cssColor(t.onAccent), cssColor(t.onAccentDisabled));
}

// Bare declarations without a selector: Qt applies them to the widget that gets the sheet and to
// its children as well.
QString maxForceBadgeStyle() {
  const ThemeColors& t = Theme::current();
  return QStringLiteral("color:%1;background:%2;border-radius:4px;padding:5px 10px;")
      .arg(cssColor(t.onWarningBadge), cssColor(t.warningBadge));
}

// The QAbstractItemView rule styles the popup list, which needs its own fill because the box
// itself is transparent. The selection colour is the one translucent value here and so keeps its
// alpha through cssColor().
QString denseComboStyle(ThemeMode mode) {
  const ThemeColors& t = Theme::colorsOf(mode);
  return QStringLiteral("QComboBox { background: transparent; border: none; color: %1;"
                        " padding: 0 2px; min-height: 28px; }"
                        "QComboBox::drop-down { border: none; width: 18px; }"
                        "QComboBox QAbstractItemView { background: %2; color: %1;"
                        " border: 1px solid %3; border-radius: 6px;"
                        " padding: 4px; selection-background-color: %4; outline: none; }")
      .arg(t.text.name(), t.controlFill.name(), t.controlBorder.name(),
           cssColor(withAlpha(t.accent, 0.3)));
}

// The disabled colours go without their alpha (name()), as these buttons always showed them.
QString settingsFilledStyle(ThemeMode mode) {
  // The radius is half of the 36 px minimum height, which gives fully round ends. A change to one
  // number needs the other changed too.
  const ThemeColors& t = Theme::colorsOf(mode);
  return QStringLiteral("QPushButton { background: %1; color: %2; border: none;"
                        " border-radius: 18px; padding: 0 18px; min-height: 36px; }"
                        "QPushButton:disabled { background: %3; color: %4; }")
      .arg(t.accent.name(), t.scheme.onPrimary.name(), t.scheme.surfaceContainerHighest.name(),
           t.disabled.name());
}

// The minimum height covers the content alone: 34 px plus the 1 px border above and below makes 36
// px, level with the borderless filled button.
QString settingsOutlinedStyle(ThemeMode mode) {
  const ThemeColors& t = Theme::colorsOf(mode);
  return QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %1;"
                        " border-radius: 18px; padding: 0 16px; min-height: 34px; }"
                        "QPushButton:hover { background: %2; }"
                        "QPushButton:disabled { color: %3; border-color: %3; }")
      .arg(t.primary.name(), cssColor(withAlpha(t.primary, 0.1)), t.disabled.name());
}

QString settingsTextButtonStyle(ThemeMode mode) {
  const ThemeColors& t = Theme::colorsOf(mode);
  return QStringLiteral("QPushButton { background: transparent; color: %1; border: none;"
                        " border-radius: 18px; padding: 0 12px; min-height: 36px; }"
                        "QPushButton:hover { background: %2; }"
                        "QPushButton:disabled { color: %3; }")
      .arg(t.accent.name(), t.titleHover.name(), t.disabled.name());
}

// Only the outer corners are round, so two segments side by side read as one pill. Any segment
// that is not first gets the right-hand corners, which suits a row of two. The :checked rule takes
// effect only on a checkable button.
QString segmentStyle(ThemeMode mode, bool first) {
  const ThemeColors& t = Theme::colorsOf(mode);
  const QString radius =
      first ? QStringLiteral("border-top-left-radius: 18px; border-bottom-left-radius: 18px;")
            : QStringLiteral("border-top-right-radius: 18px; border-bottom-right-radius: 18px;");
  // The corner rules go in whole as %3, in the same single pass as the colours.
  return QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2; %3"
                        " padding: 0 14px; min-height: 34px; }"
                        "QPushButton:checked { background: %4; color: %5; }")
      .arg(t.text.name(), t.scheme.outline.name(), radius, t.scheme.secondaryContainer.name(),
           t.scheme.onSecondaryContainer.name());
}

// The height adds up to 36 px here too, 20 px of content and 8 px of padding on either side, which
// the 18 px radius rounds off fully.
QString retryButtonStyle() {
  const ThemeColors& t = Theme::current();
  return QStringLiteral("QPushButton { background: %1; color: %2; border: none;"
                        " border-radius: 18px; padding: 8px 24px; min-height: 20px; }"
                        "QPushButton:hover { background: %3; }")
      .arg(t.scheme.secondaryContainer.name(), t.scheme.onSecondaryContainer.name(),
           t.scheme.secondaryContainer.lighter(115).name());
}

// The radius is half the width in whole numbers: a width of 8 gives 4, a width of 7 gives 3.
// Rounding down matters, since Qt does not round a corner whose radius exceeds half the side.
QString homeScrollBarStyle(int width) {
  const QColor thumb = withAlpha(Theme::current().cardLabel, 0.35);
  return QStringLiteral("QScrollBar:vertical { background: transparent; width: %1px; margin: 0; }"
                        "QScrollBar::handle:vertical { background: %2; border-radius: %3px;"
                        " min-height: 24px; }"
                        "QScrollBar::add-line, QScrollBar::sub-line { height: 0; }"
                        "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }")
      .arg(width)
      .arg(cssColor(thumb))
      .arg(width / 2);
}

namespace {

// Declarations only, without selector or braces: the callers paste them as %1 inside a rule of
// their own, so the trailing semicolon has to stay.
QString framedBoxRules() {
  return QStringLiteral("border: 1px solid %1; border-radius: 5px;")
      .arg(Theme::current().deviceBorder.name());
}

}  // namespace

QString stepperValueStyle() {
  return QStringLiteral("QLabel { %1 color: %2; }")
      .arg(framedBoxRules(), Theme::current().text.name());
}

// The shared frame comes first and the box's own declarations follow it in the same rule, so one
// repeated here would override the frame's.
QString framedComboStyle() {
  const ThemeColors& t = Theme::current();
  return QStringLiteral("QComboBox { %1 padding: 0 8px; font-size: 13px;"
                        " background: %2; color: %3; }")
      .arg(framedBoxRules(), t.deviceSurface.name(), t.text.name());
}

// Both states have the same border width, radius and padding, so selecting a tab changes its
// colours and moves nothing. An unselected tab shows its text at half opacity.
QString analogTabStyle(bool selected) {
  const ThemeColors& t = Theme::current();
  if (selected) {
    return QStringLiteral("QPushButton { background: %1; border: 1px solid %2; border-radius: 4px;"
                          " color: %2; padding: 8px; }")
        .arg(cssColor(withAlpha(t.accent, 0.2)), t.accent.name());
  }
  return QStringLiteral("QPushButton { background: %1; border: 1px solid %2; border-radius: 4px;"
                        " color: %3; padding: 8px; }")
      .arg(t.controlFill.name(), t.deviceBorder.name(), cssColor(withAlpha(t.text, 0.5)));
}

// Compares with the sheet set on the widget itself, not one inherited from a parent. The match is
// by exact text, which works because a builder returns the same string for the same theme and
// arguments. The widget must not be null.
void setStyleSheetIfChanged(QWidget* widget, const QString& sheet) {
  if (widget->styleSheet() != sheet) widget->setStyleSheet(sheet);
}

}  // namespace tessard::app
