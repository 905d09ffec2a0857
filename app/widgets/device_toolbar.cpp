/*
 * Builds the toolbar and chooses which button texts break over two lines so that the row fits its
 * width. _texts keeps each button's one-line text, because the text on the button itself may
 * already hold a line break. Whatever can change the row's width, such as a setter, a language or
 * theme change or a resize, ends in fitTexts(), which measures again from _texts. sync() carries
 * the flags to the buttons and dot, retranslate() the wording, restyle() the fonts and colours.
 */
#include "app/widgets/device_toolbar.h"

#include "app/core/theme_styles.h"
#include "app/widgets/device_card.h"
#include "app/widgets/line_icons.h"
#include "l10n/app_localizations.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>

#include <algorithm>

namespace tessard::app {
namespace {

// Assigning `color` does not repaint; the owner must call update() afterwards, as sync() does.
class StatusDot : public QWidget {
 public:
  explicit StatusDot(QWidget* parent) : QWidget(parent) { setFixedSize(8, 8); }
  QColor color;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(rect());
  }
};

}  // namespace

// Tries each break and keeps the one whose wider half is narrowest. With equal letter widths,
// "Re-set all" can break as "Re-" and "set all" (wider half 7) or as "Re-set" and "all" (6), so
// the second wins.
QString twoLineText(const QString& text, const QFontMetrics& metrics) {
  QString best = text;
  // -1 means that no break has been found yet, so the first valid one is taken whatever its width.
  int bestWidth = -1;
  for (int i = 1; i < text.size(); ++i) {
    const bool space = text[i] == QLatin1Char(' ');
    const bool hyphen = text[i - 1] == QLatin1Char('-') && text[i] != QLatin1Char(' ');
    if (!space && !hyphen) continue;
    const QString first = text.left(i).trimmed();
    const QString second = text.mid(i).trimmed();
    // A space at the very end, or one of several at the start, would leave an empty line.
    if (first.isEmpty() || second.isEmpty()) continue;
    const int wider = std::max(metrics.horizontalAdvance(first), metrics.horizontalAdvance(second));
    // The strict comparison keeps the earliest of equally good breaks.
    if (bestWidth < 0 || wider < bestWidth) {
      bestWidth = wider;
      best = first + QLatin1Char('\n') + second;
    }
  }
  return best;
}

DeviceToolbar::DeviceToolbar(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  _dot = new StatusDot(this);
  row->addWidget(_dot);
  _status = new QLabel(this);
  _status->setTextFormat(Qt::PlainText);
  row->addWidget(_status);
  row->addSpacing(4);
  _name = new QLabel(this);
  _name->setTextFormat(Qt::PlainText);
  // As high as a button of one line, also beside buttons of two.
  row->addWidget(_name, 0, Qt::AlignVCenter);
  row->addStretch(1);
  _calibrate = makeDeviceButton(this);
  _analog = makeDeviceButton(this);
  _reset = makeDeviceButton(this);
  _apply = makeDeviceButton(this);
  for (QPushButton* b : {_calibrate, _analog, _reset, _apply}) row->addWidget(b);
  connect(_calibrate, &QPushButton::clicked, this, &DeviceToolbar::calibrateClicked);
  connect(_analog, &QPushButton::clicked, this, &DeviceToolbar::analogSettingsClicked);
  connect(_reset, &QPushButton::clicked, this, &DeviceToolbar::resetClicked);
  connect(_apply, &QPushButton::clicked, this, &DeviceToolbar::applyClicked);
  followTheme(this, [this] { restyle(); });
  // At this point _texts is still empty, so the fitTexts() inside restyle() returns at once. The
  // first real measuring happens in retranslate(), with the fonts already set.
  restyle();
  retranslate();
  sync();
}

void DeviceToolbar::setConnected(bool connected) {
  _connected = connected;
  retranslate();
  sync();
}

void DeviceToolbar::setServiceStatus(const QString& text) {
  // Pages pass the status on every sync, so an unchanged text skips the new measuring. The status
  // replaces only the wording: dot and buttons keep following _connected.
  if (text == _serviceStatus) return;
  _serviceStatus = text;
  retranslate();
}

void DeviceToolbar::setDeviceName(const QString& name) {
  _name->setText(name);
  // A longer or shorter name changes the room left for the buttons.
  fitTexts();
}

QString DeviceToolbar::deviceName() const { return _name->text(); }

void DeviceToolbar::setDirty(bool dirty) {
  _dirty = dirty;
  sync();
}

void DeviceToolbar::setCalibrateAvailable(bool available) {
  _hasCalibrate = available;
  sync();
}

void DeviceToolbar::setAnalogSettingsAvailable(bool available) {
  _hasAnalog = available;
  sync();
}

QString DeviceToolbar::statusText() const { return _status->text(); }

QColor DeviceToolbar::statusColor() const { return static_cast<StatusDot*>(_dot)->color; }

void DeviceToolbar::sync() {
  // Visibility is set before fitTexts() below, which leaves hidden buttons out of the row.
  _calibrate->setVisible(_hasCalibrate);
  _analog->setVisible(_hasAnalog);
  _calibrate->setEnabled(_connected);
  _analog->setEnabled(_connected);
  _reset->setEnabled(_connected);
  _apply->setEnabled(_connected && _dirty);
  auto* dot = static_cast<StatusDot*>(_dot);
  dot->color = _connected ? Theme::current().connected : Theme::current().disconnected;
  dot->update();
  fitTexts();
}

QString DeviceToolbar::buttonText(const QPushButton* button) const {
  // The fallback argument is evaluated even when the button is found, so `button` must not be
  // null.
  return _texts.value(button, button->text());
}

QSize DeviceToolbar::minimumSizeHint() const {
  const QSize own = QWidget::minimumSizeHint();
  // The layout's own minimum reflects the texts as they are broken now. Reporting it would keep a
  // parent layout from shrinking the bar far enough for further breaks: with 620 now and 480 with
  // all texts broken, this returns 480.
  return {std::min(own.width(), _narrowest), own.height()};
}

// Not a pure measurement: it sets the texts on the buttons and leaves them there, so the last call
// decides what is shown.
int DeviceToolbar::lineWidthWith(const QVector<QPushButton*>& broken) {
  for (QPushButton* b : {_calibrate, _analog, _reset, _apply}) {
    const QString line = _texts.value(b);
    b->setText(broken.contains(b) ? twoLineText(line, b->fontMetrics()) : line);
  }
  // Drops the layout's cached sizes so that minimumSize() measures the texts just set.
  layout()->invalidate();
  return layout()->minimumSize().width();
}

void DeviceToolbar::fitTexts() {
  // Setting texts and heights can lead back here through a resize; _fitting stops that recursion.
  if (_fitting || _texts.isEmpty()) return;
  _fitting = true;
  // isHidden() and not !isVisible(): while the bar itself is not on screen none of its children
  // are visible, yet they must be counted.
  QVector<QPushButton*> shown;
  for (QPushButton* b : {_calibrate, _analog, _reset, _apply})
    if (!b->isHidden()) shown << b;
  // Called for its effect: Reset must be on one line when its height is read for the name chip
  // next.
  lineWidthWith({});
  _name->setFixedHeight(_reset->sizeHint().height());
  // The width with all shown buttons broken is the lower limit that minimumSizeHint() reports.
  _narrowest = lineWidthWith(shown);
  // The widest texts first: each break saves the most there.
  std::sort(shown.begin(), shown.end(), [this](QPushButton* a, QPushButton* b) {
    return a->fontMetrics().horizontalAdvance(_texts.value(a)) >
           b->fontMetrics().horizontalAdvance(_texts.value(b));
  });
  QVector<QPushButton*> broken;
  // `broken` is a prefix of `shown`, so its size is the index of the next button to break. In a
  // bar 500 wide, a row of 620 that shrinks to 540 and then 490 stops after two breaks. The width
  // test must come first: its call applies the latest break, which would be skipped for the last
  // button if the size were tested before it.
  while (lineWidthWith(broken) > width() && broken.size() < shown.size())
    broken << shown[broken.size()];
  // Buttons on one line get their accessible name cleared, so none is left over from an earlier,
  // narrower fit.
  for (QPushButton* b : {_calibrate, _analog, _reset, _apply})
    b->setAccessibleName(broken.contains(b) ? _texts.value(b) : QString());
  _fitting = false;
  // _narrowest may have changed, so the parent layout has to ask for the size hints again.
  updateGeometry();
}

void DeviceToolbar::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // Only the width matters for the fit; breaking texts changes the height, and reacting to that
  // would measure again for nothing.
  if (e->size().width() != e->oldSize().width()) fitTexts();
}

void DeviceToolbar::retranslate() {
  const AppLocalizations& l = AppLocalizations::of(this);
  // A service status outranks the connected state; setServiceStatus() with an empty text brings
  // the latter back.
  _status->setText(!_serviceStatus.isEmpty() ? _serviceStatus
                   : _connected            ? l.deviceConnected()
                                           : l.deviceDisconnected());
  _texts[_calibrate] = l.deviceCalibrate();
  _texts[_analog] = l.deviceAnalogSettings();
  _texts[_reset] = l.deviceResetConfig();
  _texts[_apply] = l.deviceApplyConfig();
  fitTexts();
}

void DeviceToolbar::restyle() {
  const ThemeColors& t = Theme::current();
  _status->setFont(deviceFont(16));
  _status->setStyleSheet(QStringLiteral("color:%1;").arg(cssColor(t.cardLabel)));
  _name->setFont(deviceFont(14));
  _name->setStyleSheet(
      QStringLiteral("color:%1;background:%2;border:1px solid %3;border-radius:4px;"
                     "padding:4px 10px;")
          .arg(cssColor(t.cardLabel), cssColor(t.deviceSurface), cssColor(t.deviceBorder)));
  for (QPushButton* b : {_calibrate, _analog, _reset})
    b->setStyleSheet(outlinedButtonStyle(t.mode));
  _apply->setStyleSheet(filledButtonStyle(t.mode));
  _calibrate->setIcon(deviceIcon(DeviceIcon::tune, t.cardLabel));
  _analog->setIcon(deviceIcon(DeviceIcon::outlet, t.cardLabel));
  _reset->setIcon(deviceIcon(DeviceIcon::restart, t.cardLabel));
  _apply->setIcon(deviceIcon(DeviceIcon::save, t.onAccent));
  // New fonts and button styles change the widths, so the breaks chosen before may no longer fit.
  fitTexts();
}

void DeviceToolbar::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() == QEvent::LanguageChange) retranslate();
}

// ---- DeviceToolbarDivider ----

DeviceToolbarDivider::DeviceToolbarDivider(QWidget* parent) : QWidget(parent) {
  setFixedHeight(27);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // A repaint is enough on a theme change because paintEvent() reads the colour anew; qOverload<>
  // picks the update() without arguments.
  connect(&Theme::instance(), &Theme::changed, this, qOverload<>(&QWidget::update));
}

void DeviceToolbarDivider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(QRect(0, 12, width(), 1), Theme::current().deviceBorder);
}

}  // namespace tessard::app

#include "moc_device_toolbar.cpp"
