/*
 * Builds the strip across the top of the window: logo, name, a draggable stretch and a row of icon
 * buttons, drawn in the current theme's colours. Clicks go out to the window manager, the two
 * panel controllers or the theme callback. Button highlights and badges come back through the
 * controllers' changed signal, not from the click handlers, so they follow a panel however it was
 * opened. Theme and language changes arrive in the same way and reapply colours and accessible
 * names. Construction makes the widgets, connects the signals, runs each sync once, then queues
 * the icons for drawing.
 */
#include "app/shell/title_bar.h"

#include "app/core/asset_image.h"
#include "app/core/theme.h"
#include "app/host/app_host.h"
#include "app/shell/panel_controller.h"
#include "l10n/app_localizations.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>

namespace tessard::app {
namespace {

// Painting and advance drawing both build their path here, so they name the same asset: "dash"
// becomes title_bar/dash.svg under the asset path.
QString titleIcon(const QString& name) {
  return assetPath(QStringLiteral("title_bar/%1.svg").arg(name));
}

// Press and drag moves the window; a double-click maximizes or restores it.
class DragArea : public QWidget {
 public:
  DragArea(host::WindowManager* wm, std::function<void()> toggleMaximize, QWidget* parent)
      : QWidget(parent), _wm(wm), _toggleMaximize(std::move(toggleMaximize)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  }

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton) {
      _pressAt = e->position().toPoint();
      _pressed = true;
    }
    // Accepted whatever the button, so the press does not travel on to the parent widget.
    e->accept();
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    // A small jitter during a click must not start a move. The distance is the sum of both axes:
    // with a drag distance of 10, going 6 right and 4 down is enough.
    if (_pressed && (e->position().toPoint() - _pressAt).manhattanLength() >=
                        QApplication::startDragDistance()) {
      // Cleared before the move starts, so one press asks for at most one move even if further
      // mouse events follow or the release does not reach this widget.
      _pressed = false;
      if (_wm) _wm->startMove();
    }
    e->accept();
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    // Releasing any button ends the pending drag, not just the left one.
    _pressed = false;
    e->accept();
  }
  void mouseDoubleClickEvent(QMouseEvent* e) override {
    // Qt delivers the second press of a double-click here instead of to mousePressEvent; with the
    // flag down, moving the mouse afterwards cannot start a drag.
    _pressed = false;
    if (e->button() == Qt::LeftButton) _toggleMaximize();
    e->accept();
  }

 private:
  host::WindowManager* _wm;
  std::function<void()> _toggleMaximize;
  QPoint _pressAt;
  bool _pressed = false;
};

}  // namespace

WindowButton::WindowButton(QString iconName, int iconSize, QWidget* parent)
    : QAbstractButton(parent), _iconName(std::move(iconName)), _iconSize(iconSize) {
  setFixedSize(46, 40);
  // Tab reaches the button, but a mouse click does not take the focus from where it was.
  setFocusPolicy(Qt::TabFocus);
  setCursor(Qt::ArrowCursor);
}

void WindowButton::setIconName(const QString& name) {
  // The sync methods set values again on every signal, so an unchanged one returns early and costs
  // no repaint. The other two setters do the same.
  if (name == _iconName) return;
  _iconName = name;
  update();
}

void WindowButton::setEmphasized(bool on) {
  if (on == _emphasized) return;
  _emphasized = on;
  update();
}

void WindowButton::setBadge(bool on) {
  if (on == _badge) return;
  _badge = on;
  update();
}

void WindowButton::setHoverColors(QColor background, QColor icon) {
  _hoverBackground = background;
  _hoverIcon = icon;
}

QRect WindowButton::iconRect() const {
  // Integer division rounds an odd remainder down: a 17 px icon in the 46 x 40 button sits at x
  // 14, y 11.
  return QRect((width() - _iconSize) / 2, (height() - _iconSize) / 2, _iconSize, _iconSize);
}

QColor WindowButton::iconColor() const {
  // A hover colour that was never set is an invalid QColor and falls through to the normal choice.
  // Where one is set, it wins over the emphasized colour. isDown() covers a press from the
  // keyboard, with no pointer over the button.
  if ((_hovered || isDown()) && _hoverIcon.isValid()) return _hoverIcon;
  return _emphasized ? Theme::current().primary : Theme::current().titleText;
}

AssetPicture WindowButton::iconPicture() const {
  // Name, size, colour and pixel ratio must stay the same as in the tintedSvg call of paintEvent,
  // or the picture prepared ahead is not the one the paint asks for.
  return tintedSvgPicture(titleIcon(_iconName), iconRect().size(), iconColor(),
                          devicePixelRatioF());
}

QRectF WindowButton::badgeRect() const {
  // A 7 px dot at the icon's top right corner, 2 px above and 3 px right of it.
  const QRect icon = iconRect();
  // For the 17 px icon at 14, 11, right is 34 and top is 9, so the dot spans x 27 to 34 and y 9 to
  // 16.
  const qreal right = icon.x() + icon.width() + 3;
  const qreal top = icon.y() - 2;
  return QRectF(right - 7, top, 7, 7);
}

void WindowButton::focusInEvent(QFocusEvent* e) {
  // Set before the base handler, which schedules the repaint. Focus that returns with window
  // activation carries another reason, so it shows no ring.
  _keyboardFocus = e->reason() == Qt::TabFocusReason || e->reason() == Qt::BacktabFocusReason;
  QAbstractButton::focusInEvent(e);
}

void WindowButton::focusOutEvent(QFocusEvent* e) {
  _keyboardFocus = false;
  QAbstractButton::focusOutEvent(e);
}

void WindowButton::enterEvent(QEnterEvent* e) {
  _hovered = true;
  update();
  QAbstractButton::enterEvent(e);
}

void WindowButton::leaveEvent(QEvent* e) {
  _hovered = false;
  update();
  QAbstractButton::leaveEvent(e);
}

void WindowButton::paintEvent(QPaintEvent*) {
  const ThemeColors& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool hot = _hovered || isDown();
  if (hot) p.fillRect(rect(), _hoverBackground.isValid() ? _hoverBackground : t.titleHover);
  if (hasFocus() && _keyboardFocus) {
    p.setPen(QPen(t.accent, 1));
    p.setBrush(Qt::NoBrush);
    // The inset of 1.5 centres the 1 px pen on a half pixel, so at a ratio of 1 the line fills
    // whole pixels instead of blurring over two.
    p.drawRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5));
  }
  const QRect box = iconRect();
  p.drawPixmap(box.topLeft(),
               tintedSvg(titleIcon(_iconName), box.size(), iconColor(), devicePixelRatioF()));
  // Drawn last because the dot overlaps the icon's corner.
  if (_badge) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(kBadgeColor));
    p.drawEllipse(badgeRect());
  }
}

TessardTitleBar::TessardTitleBar(host::WindowManager* wm, PanelController* updates,
                                 PanelController* firmware, std::function<void()> toggleTheme,
                                 QWidget* parent)
    : QWidget(parent), _wm(wm), _updates(updates), _firmwareController(firmware) {
  setFixedHeight(40);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 0, 0, 0);
  row->setSpacing(0);

  _logo = new QLabel(this);
  _logo->setObjectName(QStringLiteral("titleLogo"));
  const QPixmap logo = QPixmap::fromImage(readPng(assetPath(QStringLiteral("logo.png"))));
  if (!logo.isNull()) {
    const qreal dpr = devicePixelRatioF();
    // Scaled in device pixels, then tagged with the ratio: at 1.5 the pixmap is 33 px high and
    // still shows at 22.
    QPixmap scaled = logo.scaledToHeight(qRound(22 * dpr), Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(dpr);
    _logo->setPixmap(scaled);
  }
  _logo->setFixedHeight(22);
  row->addWidget(_logo);
  row->addSpacing(8);

  _name = new QLabel(QStringLiteral("Tessard"), this);
  _name->setObjectName(QStringLiteral("titleName"));
  _name->setTextFormat(Qt::PlainText);
  row->addWidget(_name);

  _drag = new DragArea(wm, [this] { toggleMaximize(); }, this);
  _drag->setObjectName(QStringLiteral("titleDragArea"));
  // The stretch of 1 gives this area all spare width and pushes the buttons to the right edge.
  row->addWidget(_drag, 1);

  _firmware = new WindowButton(QStringLiteral("memory_chip"), 17, this);
  _update = new WindowButton(QStringLiteral("system_update"), 15, this);
  _theme = new WindowButton(QStringLiteral("light_mode"), 16, this);
  _minimize = new WindowButton(QStringLiteral("dash"), 16, this);
  _maximize = new WindowButton(QStringLiteral("square"), 14, this);
  _close = new WindowButton(QStringLiteral("cross"), 16, this);
  _close->setHoverColors(Theme::current().closeHover, Theme::current().onCloseHover);
  for (auto* b : {_firmware, _update, _theme, _minimize, _maximize, _close}) row->addWidget(b);

  // The other panel is closed first, so these two buttons do not leave both open.
  connect(_firmware, &QAbstractButton::clicked, this, [this] {
    _updates->closePanel();
    _firmwareController->togglePanel();
  });
  connect(_update, &QAbstractButton::clicked, this, [this] {
    _firmwareController->closePanel();
    _updates->togglePanel();
  });
  connect(_theme, &QAbstractButton::clicked, this, [toggleTheme] { toggleTheme(); });
  connect(_minimize, &QAbstractButton::clicked, this, [this] {
    if (_wm) _wm->minimize();
  });
  connect(_maximize, &QAbstractButton::clicked, this, [this] { toggleMaximize(); });
  connect(_close, &QAbstractButton::clicked, this, [this] {
    if (_wm) _wm->requestClose();
  });

  connect(_updates, &PanelController::changed, this, &TessardTitleBar::syncPanels);
  connect(_firmwareController, &PanelController::changed, this, &TessardTitleBar::syncPanels);
  connect(&Theme::instance(), &Theme::changed, this, &TessardTitleBar::syncTheme);
  // The signals report later changes only; these calls set the starting state.
  syncPanels();
  syncTheme();
  retranslate();
  // The icons are drawn on a thread of their own while the views after the title bar are made;
  // the first paint takes them.
  std::vector<AssetPicture> icons;
  // Must come after the syncs, which can change the icon name and colour that iconPicture() reads.
  for (const WindowButton* b : {_firmware, _update, _theme, _minimize, _maximize, _close})
    icons.push_back(b->iconPicture());
  prepareAssetPictures(std::move(icons));
}

void TessardTitleBar::toggleMaximize() {
  if (!_wm) return;
  // The state is asked of the window manager each time, not remembered here, so it holds when the
  // window was maximized by other means.
  if (_wm->isMaximized()) {
    _wm->unmaximize();
  } else {
    _wm->maximize();
  }
}

void TessardTitleBar::syncPanels() {
  _firmware->setEmphasized(_firmwareController->panelOpen());
  _firmware->setBadge(_firmwareController->badge());
  _update->setEmphasized(_updates->panelOpen());
  _update->setBadge(_updates->badge());
}

void TessardTitleBar::syncTheme() {
  const Theme& theme = Theme::instance();
  // Shows the theme a click leads to, not the one in use.
  _theme->setIconName(theme.isDark() ? QStringLiteral("light_mode") : QStringLiteral("dark_mode"));
  QFont f = theme.font(13, QFont::DemiBold);
  _name->setFont(f);
  QPalette pal = _name->palette();
  pal.setColor(QPalette::WindowText, theme.colors().titleText);
  _name->setPalette(pal);
  update();
}

void TessardTitleBar::retranslate() {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  // The buttons show no text, so these names are what a screen reader has to announce.
  _firmware->setAccessibleName(l10n.firmwarePanelTitle());
  _update->setAccessibleName(l10n.updatesPanelTitle());
  _theme->setAccessibleName(l10n.settingsTheme());
  // The toolkit's own texts for the system's window buttons, in the language shown.
  _minimize->setAccessibleName(QCoreApplication::translate("QMdiSubWindow", "Minimize"));
  _maximize->setAccessibleName(QCoreApplication::translate("QMdiSubWindow", "Maximize"));
  _close->setAccessibleName(l10n.actionClose());
  _drag->setAccessibleName(l10n.appTitle());
}

void TessardTitleBar::changeEvent(QEvent* e) {
  // Qt sends this event when a translator is installed or removed.
  if (e->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(e);
}

void TessardTitleBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Theme::current().titleBar);
}

}  // namespace tessard::app

#include "moc_title_bar.cpp"
