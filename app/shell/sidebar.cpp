/*
 * Draws the rail of page buttons and keeps their selection, dots and texts in step with the app.
 * Sidebar creates the buttons, gives them items in page order, and on refresh pulls the connected
 * and last-seen groups from its two source functions and pushes the result into each button. A
 * button holds only display state, and its setters repaint it. Clicks travel the other way: the
 * button's signal makes Sidebar change the selection and then emit selected.
 */
#include "app/shell/sidebar.h"

#include "app/core/asset_image.h"
#include "app/core/theme.h"
#include "l10n/app_localizations.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <algorithm>

namespace tessard::app {

namespace {

// A last-seen mark: as faded as the telemetry legend's entry of an axis without a source.
constexpr double kLastSeenAlpha = 0.35;
constexpr int kIconSize = 28;

// An entry's icon as its paint asks for it.
struct RailIcon {
  QString path;
  QColor color;
};
// Used by both paintEvent and the Sidebar constructor's early preparation, so that the two ask for
// the same path and colour.
RailIcon railIcon(const SidebarItem& item, bool selected) {
  const ThemeColors& t = Theme::current();
  return {assetPath(QStringLiteral("icons/%1.svg").arg(item.icon)),
          selected ? t.accent : t.sidebarIcon};
}

// A sidebar entry to assistive technology: a button named after its page, "checked" while its
// page is the one shown, pressed through its action.
class RailButtonAccessible : public QAccessibleWidget {
 public:
  explicit RailButtonAccessible(RailButton* b) : QAccessibleWidget(b, QAccessible::Button) {
    addControllingSignal(QStringLiteral("clicked(bool)"));
  }
  RailButton* button() const { return static_cast<RailButton*>(widget()); }

  QString text(QAccessible::Text t) const override {
    switch (t) {
      case QAccessible::Name: return button()->item().label;
      case QAccessible::Description: return button()->toolTipText();
      default: return QAccessibleWidget::text(t);
    }
  }
  // The button is not checkable in Qt's own sense; the checked state comes from the sidebar's
  // selection, so a click never toggles it.
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.checkable = true;
    s.checked = button()->isSelected();
    return s;
  }
  QStringList actionNames() const override { return {pressAction()}; }
  // click() emits clicked, so assistive technology takes the same path through Sidebar as the
  // mouse.
  void doAction(const QString& name) override {
    if (name == pressAction()) button()->click();
  }
};

// className is the meta-object's full name: moving or renaming RailButton means changing this
// string too. Null leaves the object to other factories.
QAccessibleInterface* railButtonFactory(const QString& className, QObject* object) {
  if (className == QLatin1String("tessard::app::RailButton") && object && object->isWidgetType())
    return new RailButtonAccessible(static_cast<RailButton*>(object));
  return nullptr;
}

}  // namespace

// The position is the page index, and the group is compared whole with the hub's words. Icon and
// group can differ: entry 4 has the icon "wheel" but the group "wheel_hub".
QList<SidebarItem> sidebarItems(const AppLocalizations& l) {
  return {
      {l.navHome(), QStringLiteral("home"), QString()},
      {l.navPedals(), QStringLiteral("pedals"), QStringLiteral("pedals")},
      {l.navHandbrake(), QStringLiteral("handbrake"), QStringLiteral("handbrake")},
      {l.navButtonBox(), QStringLiteral("button_box"), QStringLiteral("button_box")},
      {l.navWheelHub(), QStringLiteral("wheel"), QStringLiteral("wheel_hub")},
      {l.navHaptics(), QStringLiteral("haptics"), QStringLiteral("haptics")},
      {l.navLedController(), QStringLiteral("led_strip"), QStringLiteral("led_controller")},
  };
}

SidebarItem settingsItem(const AppLocalizations& l) {
  return {l.navSettings(), QStringLiteral("settings"), QString()};
}

// The empty test keeps home and settings unmarked whatever the set holds.
bool sidebarMarked(const SidebarItem& item, const QSet<QString>& groups) {
  return !item.group.isEmpty() && groups.contains(item.group);
}

RailButton::RailButton(int index, QWidget* parent) : QAbstractButton(parent), _index(index) {
  // A function-local static is initialised once, so the first button installs the factory and
  // later ones do not add it again.
  static const bool installed = (QAccessible::installFactory(railButtonFactory), true);
  Q_UNUSED(installed);
  setFixedSize(78, 78);
  setFocusPolicy(Qt::StrongFocus);
  _tipTimer.setSingleShot(true);
  _tipTimer.setInterval(400);
  connect(&_tipTimer, &QTimer::timeout, this, &RailButton::showTip);
}

void RailButton::setItem(const SidebarItem& item) {
  _item = item;
  syncAccessible();
  update();
}

void RailButton::setSelected(bool on) {
  if (on == _selected) return;
  // Set before the event goes out: the event names only which state bit changed, and the new value
  // is read back through RailButtonAccessible::state().
  _selected = on;
  QAccessible::State changed;
  changed.checked = true;
  QAccessibleStateChangeEvent event(this, changed);
  QAccessible::updateAccessibility(&event);
  update();
}

void RailButton::setConnected(bool on) {
  if (on == _connected) return;
  _connected = on;
  syncAccessible();
  update();
}

// No accessible sync here, unlike setConnected: the tooltip text does not depend on this flag.
void RailButton::setLastSeen(bool on) {
  if (on == _lastSeen) return;
  _lastSeen = on;
  update();
}

QString RailButton::toolTipText() const {
  if (!_connected) return _item.label;
  return AppLocalizations::of(this).navConnectedTooltip(_item.label);
}

void RailButton::syncAccessible() {
  setAccessibleName(_item.label);
  setAccessibleDescription(toolTipText());
  if (_tip) _tip->setText(toolTipText());
}

void RailButton::paintEvent(QPaintEvent*) {
  const ThemeColors& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Selection wins over hover, so the two washes never add up.
  if (_selected) {
    QColor bg = t.accent;
    bg.setAlphaF(0.14);
    p.fillRect(rect(), bg);
    p.fillRect(QRect(0, 0, 3, height()), t.accent);
  } else if (_hovered) {
    QColor bg = t.titleText;
    bg.setAlphaF(0.05);
    p.fillRect(rect(), bg);
  }
  if (hasFocus() && _keyboardFocus) {
    p.setPen(QPen(t.accent, 1));
    p.setBrush(Qt::NoBrush);
    // The half pixel puts the 1 px line on whole pixels: in a 78 px entry the path runs from 4.5
    // to 73.5.
    p.drawRoundedRect(QRectF(rect()).adjusted(4.5, 4.5, -4.5, -4.5), 6, 6);
  }
  const QRect box((width() - kIconSize) / 2, (height() - kIconSize) / 2, kIconSize, kIconSize);
  const RailIcon icon = railIcon(_item, _selected);
  p.drawPixmap(box.topLeft(), tintedSvg(icon.path, box.size(), icon.color, devicePixelRatioF()));
  if (_connected || _lastSeen) {
    // 8 px, 6 px from the right and 28 px from the bottom.
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(QColor::fromRgba(kConnectedColor), _connected ? 1.0 : kLastSeenAlpha));
    // In a 78 x 78 entry the dot's square starts at x = 64, y = 42 and ends at 72, 50, clear of
    // the icon, which spans 25 to 53.
    p.drawEllipse(QRectF(width() - 6 - 8, height() - 28 - 8, 8, 8));
  }
}

void RailButton::focusInEvent(QFocusEvent* e) {
  // Clicks focus the button as well, so the reason decides whether the ring shows. Sidebar moves
  // focus for the arrow keys with TabFocusReason, which makes them count as keyboard.
  _keyboardFocus = e->reason() == Qt::TabFocusReason || e->reason() == Qt::BacktabFocusReason;
  QAbstractButton::focusInEvent(e);
}

void RailButton::focusOutEvent(QFocusEvent* e) {
  _keyboardFocus = false;
  QAbstractButton::focusOutEvent(e);
}

void RailButton::enterEvent(QEnterEvent* e) {
  _hovered = true;
  _tipTimer.start();
  update();
  QAbstractButton::enterEvent(e);
}

void RailButton::leaveEvent(QEvent* e) {
  _hovered = false;
  _tipTimer.stop();
  hideTip();
  update();
  QAbstractButton::leaveEvent(e);
}

bool RailButton::event(QEvent* e) {
  // The tooltip is our own (400 ms, above the entry), not Qt's.
  if (e->type() == QEvent::ToolTip) return true;
  // The tip is a window of its own, and a button hidden under the pointer could still have its
  // timer running: both are ended here.
  if (e->type() == QEvent::Hide) {
    _tipTimer.stop();
    hideTip();
  }
  return QAbstractButton::event(e);
}

void RailButton::keyPressEvent(QKeyEvent* e) {
  // Handled before the base class, which has its own focus movement for arrow keys. Other keys,
  // Space among them, go on to it.
  if (e->key() == Qt::Key_Up || e->key() == Qt::Key_Down) {
    emit stepFocus(e->key() == Qt::Key_Up ? -1 : 1);
    e->accept();
    return;
  }
  QAbstractButton::keyPressEvent(e);
}

// The label is made on first use and kept, owned by the button. Colours, font and text are set at
// each showing, so a change of theme or language since the last one is picked up.
void RailButton::showTip() {
  if (!_tip) {
    _tip = new QLabel(this, Qt::ToolTip | Qt::FramelessWindowHint);
    _tip->setObjectName(QStringLiteral("railTip"));
    _tip->setTextFormat(Qt::PlainText);
    _tip->setMargin(6);
  }
  const ThemeColors& t = Theme::current();
  QPalette pal = _tip->palette();
  pal.setColor(QPalette::Window, t.scheme.inverseSurface);
  pal.setColor(QPalette::WindowText, t.scheme.onInverseSurface);
  _tip->setPalette(pal);
  _tip->setAutoFillBackground(true);
  _tip->setFont(Theme::instance().font(TextStyle::bodySmall));
  _tip->setText(toolTipText());
  // Must come before the position is worked out, which uses the tip's width and height.
  _tip->adjustSize();
  const QPoint top = mapToGlobal(QPoint(width() / 2, 0));
  int x = top.x() - _tip->width() / 2;
  // Wider than the rail: by the screen's edge (a maximised window), it is moved onto the screen.
  if (const QScreen* shown = screen()) {
    const QRect room = shown->availableGeometry();
    // QRect::right() is the last pixel inside, hence the + 1. On a screen from 0 to 1919, a 120 px
    // tip centred on x = 39 would start at -21 and is moved to 0; at the right it starts no later
    // than 1800. The left limit is applied last, so a tip wider than the screen keeps its
    // beginning visible.
    x = std::max(room.left(), std::min(x, room.right() + 1 - _tip->width()));
  }
  _tip->move(x, top.y() - _tip->height() - 4);
  _tip->show();
}

void RailButton::hideTip() {
  if (_tip) _tip->hide();
}

Sidebar::Sidebar(GroupsSource groups, QWidget* parent)
    : QWidget(parent), _groups(std::move(groups)) {
  setFixedWidth(78);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addSpacing(8);
  for (int i = 0; i < kPageCount; ++i) {
    // The stretch before the settings entry takes up the spare height and pushes that entry to the
    // bottom.
    if (i == kSettingsPage) column->addStretch(1);
    auto* b = new RailButton(i, this);
    _buttons.append(b);
    column->addWidget(b);
    connect(b, &QAbstractButton::clicked, this, [this, i] {
      // Selected before the signal, so slots already find the new selectedIndex(). Calling
      // setSelectedIndex from code emits nothing.
      setSelectedIndex(i);
      emit selected(i);
    });
    connect(b, &RailButton::stepFocus, this, [this, i](int delta) {
      const int next = i + delta;
      // Focus stops at the ends instead of wrapping: Up on entry 0 gives -1 and Down on entry 7
      // gives 8, and both are ignored.
      if (next >= 0 && next < _buttons.size()) _buttons[next]->setFocus(Qt::TabFocusReason);
    });
  }
  // The last gap may give up its pixels: title bar, divider and the full column come to 681 px,
  // one more than the window's minimum height, and no entry may be cut.
  column->addSpacerItem(new QSpacerItem(0, 8, QSizePolicy::Minimum, QSizePolicy::Maximum));
  // Selection and items must be in place before the icons are prepared below: the selection
  // decides an icon's colour, and retranslate supplies its name.
  _buttons[0]->setSelected(true);
  retranslate();
  // The icons are drawn on a thread of their own while the views after this one are made; the
  // first paint takes them.
  std::vector<AssetPicture> icons;
  for (const RailButton* b : std::as_const(_buttons)) {
    const RailIcon icon = railIcon(b->item(), b->isSelected());
    icons.push_back(
        tintedSvgPicture(icon.path, QSize(kIconSize, kIconSize), icon.color, devicePixelRatioF()));
  }
  prepareAssetPictures(std::move(icons));
}

void Sidebar::setSelectedIndex(int index) {
  // An index out of range leaves the current selection as it was.
  if (index < 0 || index >= kPageCount) return;
  _selected = index;
  for (auto* b : _buttons) b->setSelected(b->index() == index);
}

void Sidebar::setLastSeenSource(LastSeenSource lastSeen) {
  _lastSeen = std::move(lastSeen);
  refresh();
}

// Either source may be unset, and the last-seen one may return nullopt; each case counts as an
// empty set.
void Sidebar::refresh() {
  const QSet<QString> groups = _groups ? _groups() : QSet<QString>();
  const QSet<QString> seen = _lastSeen ? _lastSeen().value_or(QSet<QString>()) : QSet<QString>();
  for (auto* b : _buttons) {
    const bool connected = sidebarMarked(b->item(), groups);
    b->setConnected(connected);
    // Connected wins, so after a refresh an entry has either the full dot or the faded one, never
    // both.
    b->setLastSeen(!connected && sidebarMarked(b->item(), seen));
  }
  update();
}

void Sidebar::retranslate() {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  const QList<SidebarItem> items = sidebarItems(l10n);
  for (int i = 0; i < items.size(); ++i) _buttons[i]->setItem(items[i]);
  // The list ends at entry 6, so the settings button is filled on its own.
  _buttons[kSettingsPage]->setItem(settingsItem(l10n));
  // Marks are matched by the items' groups, so they are worked out after the items are set. On the
  // first call the buttons had no groups until now.
  refresh();
}

void Sidebar::changeEvent(QEvent* e) {
  if (e->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(e);
}

void Sidebar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The buttons paint no background of their own beyond translucent washes, so this colour shows
  // through them.
  p.fillRect(rect(), Theme::current().sidebar);
}

}  // namespace tessard::app

#include "moc_sidebar.cpp"
