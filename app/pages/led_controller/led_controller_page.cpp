/*
 * Shows the LED controller's ports as a row of cards under a large chain total, while
 * LedControllerPageState holds the data. A control's signal goes into the state through edit() or
 * runTest(); portsChanged then brings the page to refresh(), which copies the model back into
 * every card and lays the grid out again. The switches are set quietly there, so that showing a
 * value is not taken for a click. Theme and language changes take the same route, since texts and
 * colours are fetched anew each time.
 */
#include "app/pages/led_controller/led_controller_page.h"

#include "app/core/theme.h"
#include "app/core/theme_styles.h"
#include "app/widgets/checkable.h"
#include "app/widgets/device_card.h"
#include "app/widgets/device_gate.h"
#include "app/widgets/drag_value_field.h"
#include "app/widgets/memo_push_button.h"
#include "app/widgets/paint_memo.h"
#include "app/widgets/value_controls.h"
#include "l10n/app_localizations.h"

#include <QCheckBox>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tessard::app {

// At 1048 px four cards share 1048 − 48 = 1000, so 250 each. At 20 px the gaps alone exceed the
// space and (20 − 48) / 4 = −7 becomes 0; at 4000 px, 988 is cut to 420. n must not be 0, as it is
// the divisor.
double ledPortCardWidth(double w, int n) {
  return std::clamp((w - (n - 1) * 16.0) / n, 0.0, 420.0);
}

namespace {

QLabel* boldLabel() {
  auto* l = new QLabel;
  l->setTextFormat(Qt::PlainText);
  QFont f = l->font();
  f.setPixelSize(14);
  f.setBold(true);
  l->setFont(f);
  return l;
}

// One line of 48 px text, scaled down as a whole when it is wider than its space.
class ChainSummary : public QLabel {
 public:
  // The painting uses the two parts; the label's own text is set as well because summaryText()
  // reads it.
  void setParts(const QString& label, int total) {
    _label = label;
    _total = total;
    setText(_label + QLatin1Char(' ') + QString::number(_total));
    update();
  }
  QSize sizeHint() const override { return {200, 66}; }
  QSize minimumSizeHint() const override { return {0, 66}; }

 protected:
  // Glyphs this large are filled as outlines at every paint (2 ms at scale 2): kept.
  void paintEvent(QPaintEvent* e) override {
    // The look names what draw() reads apart from the widget's size. A new input to draw() has to
    // be added here, or a kept picture could go on showing the old value.
    _memo.paint(this, e, lookOf(int(Theme::instance().mode()), _label, _total, font()),
                [this](QPainter& p) { draw(p); });
  }

 private:
  void draw(QPainter& p) {
    p.setRenderHint(QPainter::Antialiasing);
    QFont f = font();
    f.setPixelSize(48);
    f.setWeight(QFont::ExtraBold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    const QFontMetricsF fm(f);
    const QString head = _label + QLatin1Char(' ');
    const QString tail = QString::number(_total);
    const double w = fm.horizontalAdvance(head) + fm.horizontalAdvance(tail);
    // Shrinks only: text 600 px wide in 300 px gets 0.5, narrower text stays at 1.0. The division
    // runs only when w exceeds the width, so never by 0.
    const double scale = w > width() ? width() / w : 1.0;
    p.translate(width() / 2.0, height() / 2.0);
    p.scale(scale, scale);
    p.setFont(f);
    // Both are relative to the centre: an ascent of 45 and a descent of 11 put the baseline at 17,
    // so the glyph box runs from −28 to 28.
    const double x = -w / 2, y = (fm.ascent() - fm.descent()) / 2;
    p.setPen(Theme::current().cardLabel);
    p.drawText(QPointF(x, y), head);
    p.setPen(QColor(kAccentColor));
    p.drawText(QPointF(x + fm.horizontalAdvance(head), y), tail);
  }

  QString _label;
  int _total = 0;
  PaintMemo _memo;
};

// Places the cards by hand, without a layout. The array belongs to the page and is filled after
// this grid is built; place() dereferences every entry, so no resize or refresh may come before
// the last card is in.
class PortGrid : public QWidget {
 public:
  explicit PortGrid(std::array<LedPortCard*, kLedPorts>* cards) : _cards(cards) {}
  void place() {
    const double cw = ledPortCardWidth(width(), kLedPorts);
    const double total = kLedPorts * cw + (kLedPorts - 1) * 16;
    // Once the cards reach their 420 px cap the row is centred: at 2000 px it takes 4 · 420 + 48 =
    // 1728, leaving 136 on the left.
    const double left = std::max(0.0, (width() - total) / 2);
    int h = 0;
    // All cards get the tallest card's height. With no layout to report it, the grid must claim
    // that height itself through setMinimumHeight().
    for (LedPortCard* c : *_cards) h = std::max(h, c->sizeHint().height());
    for (int i = 0; i < kLedPorts; ++i)
      (*_cards)[i]->setGeometry(int(left + i * (cw + 16)), 0, int(cw), h);
    setMinimumHeight(h);
  }

 protected:
  void resizeEvent(QResizeEvent*) override { place(); }

 private:
  std::array<LedPortCard*, kLedPorts>* _cards;
};

}  // namespace

LedPortCard::LedPortCard(int port, LedControllerPageState* state, QWidget* parent)
    : QWidget(parent), _port(port), _state(state) {
  _enabled = new QCheckBox;
  const TitledCard card = makeTitledCard(this, _enabled);
  _title = card.title;
  QVBoxLayout* v = card.column;
  v->addSpacing(8);

  // Count, brightness and direction share one widget so that refresh() can dim and disable them
  // together. The port's own switch stays outside, or a disabled port could not be turned on
  // again.
  _settings = new QWidget;
  auto* s = new QVBoxLayout(_settings);
  s->setContentsMargins(0, 0, 0, 0);
  s->setSpacing(0);
  auto* countRow = new QWidget;
  countRow->setFixedHeight(36);
  auto* ch = new QHBoxLayout(countRow);
  ch->setContentsMargins(0, 0, 0, 0);
  _countLabel = boldLabel();
  ch->addWidget(_countLabel, 1);
  _count = new DragValueField;
  _count->setMaximum(100);
  _count->setBoxWidth(52);
  _count->setDragFactor(0.25);
  ch->addWidget(_count);
  s->addWidget(countRow);
  s->addSpacing(8);
  _brightness = new LabeledSlider;
  _brightness->setRange(0, 255);
  s->addWidget(_brightness);
  s->addSpacing(12);
  auto* revRow = new QHBoxLayout;
  _reversedLabel = boldLabel();
  revRow->addWidget(_reversedLabel, 1);
  _reversed = new QCheckBox;
  revRow->addWidget(_reversed);
  s->addLayout(revRow);
  // The widget owns the effect. refresh() and settingsOpacity() cast to this exact type, so it
  // must be in place before the refresh() below.
  _settings->setGraphicsEffect(new QGraphicsOpacityEffect(_settings));
  v->addWidget(_settings);
  v->addSpacing(12);

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 0, 0, 0);
  for (int p = 1; p <= kLedPatterns; ++p) {
    auto* b = new MemoPushButton(QString::number(p));
    b->setFixedSize(34, 34);
    if (p > 1) buttons->addStretch(1);
    buttons->addWidget(b);
    _patterns[p - 1] = b;
    connect(b, &QPushButton::clicked, this, [this, p] { _state->runTest(_port, p); });
  }
  v->addLayout(buttons);

  onToggled(_enabled, this, [this](bool on) {
    _state->edit(
        [this, on](v1::LedControllerConfig& c) { c.mutable_ports(_port)->set_enabled(on); });
  });
  connect(_count, &DragValueField::changed, this, [this](int n) {
    _state->edit([this, n](v1::LedControllerConfig& c) {
      // The model keeps 0 to 100 whatever the field sends; 0 is valid but leaves the port's tests
      // unavailable.
      c.mutable_ports(_port)->set_led_count(std::clamp(n, 0, 100));
    });
  });
  connect(_brightness, &LabeledSlider::changed, this, [this](double b) {
    // Rounds rather than truncates: 127.6 becomes 128, not 127.
    const int v = std::clamp(static_cast<int>(std::lround(b)), 0, 255);
    _state->edit(
        [this, v](v1::LedControllerConfig& c) { c.mutable_ports(_port)->set_brightness(v); });
  });
  onToggled(_reversed, this, [this](bool on) {
    _state->edit(
        [this, on](v1::LedControllerConfig& c) { c.mutable_ports(_port)->set_reversed(on); });
  });
  refresh();
}

double LedPortCard::settingsOpacity() const {
  return static_cast<QGraphicsOpacityEffect*>(_settings->graphicsEffect())->opacity();
}

void LedPortCard::refresh() {
  const AppLocalizations& l = AppLocalizations::of(this);
  const v1::LedPortConfig& port = _state->model().config.ports(_port);
  _title->setText(l.ledPort(_port + 1));
  setCheckedQuietly(_enabled, port.enabled());
  _enabled->setAccessibleName(l.ledPort(_port + 1));
  _countLabel->setText(l.ledCount());
  _reversedLabel->setText(l.ledReversed());
  const QString labelStyle = QStringLiteral("color: %1;").arg(Theme::current().cardLabel.name());
  setStyleSheetIfChanged(_countLabel, labelStyle);
  setStyleSheetIfChanged(_reversedLabel, labelStyle);
  _count->setValue(static_cast<int>(port.led_count()));
  _brightness->setLabel(l.ledPortBrightness());
  _brightness->setValue(port.brightness());
  setCheckedQuietly(_reversed, port.reversed());
  // Each port's controls say which port they are for.
  const QString portName = l.ledPort(_port + 1);
  _count->setAccessibleName(ownedControlName(l.ledCount(), portName));
  _brightness->setAccessibleName(ownedControlName(l.ledPortBrightness(), portName));
  _reversed->setAccessibleName(ownedControlName(l.ledReversed(), portName));
  // A disabled port's settings are dimmed and take no input.
  static_cast<QGraphicsOpacityEffect*>(_settings->graphicsEffect())
      ->setOpacity(port.enabled() ? 1.0 : 0.45);
  _settings->setEnabled(port.enabled());
  const bool can = _state->canTest(_port);
  const auto& running = _state->runningTest();
  for (int p = 1; p <= kLedPatterns; ++p) {
    QPushButton* b = _patterns[p - 1];
    b->setEnabled(can);
    // The state holds a single running test, so at most one button over all cards is filled.
    const bool marked = running && *running == LedTest{_port, p};
    b->setProperty("marked", marked);
    // The sizes come after the base style, since the later of two equally specific rules wins.
    setStyleSheetIfChanged(
        b, (marked ? filledButtonStyle() : outlinedButtonStyle()) +
               QStringLiteral(" QPushButton { padding: 0; border-radius: 6px; font-size: 13px; }"));
  }
}

LedControllerPage::LedControllerPage(DeviceHub* hub, QWidget* parent, OneShotTimerFactory timers)
    : QWidget(parent) {
  _state = new LedControllerPageState(hub, this, std::move(timers));
  DevicePageController* pattern = _state->controller();
  auto* content = new QWidget;
  auto* cv = new QVBoxLayout(content);
  cv->setContentsMargins(0, 0, 0, 0);
  cv->setSpacing(0);
  auto* summary = new ChainSummary;
  _summary = summary;
  cv->addWidget(summary);
  cv->addSpacing(40);
  auto* grid = new PortGrid(&_cards);
  _grid = grid;
  for (int i = 0; i < kLedPorts; ++i) _cards[i] = new LedPortCard(i, _state, grid);
  cv->addWidget(grid);
  cv->addStretch(1);

  DevicePageBarsOptions bars;
  bars.content = content;
  _bars = new DevicePageBars(this, pattern, std::move(bars));
  connect(pattern, &DevicePageController::frameChanged, this, &LedControllerPage::syncFrame);
  // toolbarChanged reaches the page twice: here for the bars, and through the state's portsChanged
  // for the cards.
  connect(pattern, &DevicePageController::toolbarChanged, this, &LedControllerPage::syncFrame);
  connect(_state, &LedControllerPageState::portsChanged, this, &LedControllerPage::refresh);
  followTheme(this, [this] { refresh(); });
  // Started after the connections so that none of its signals is missed; the two calls below show
  // the first state even if it sends none.
  pattern->start();
  syncFrame();
  refresh();
}

// The controller is stopped while the page's members still exist. The state, a child, is deleted
// later and calls teardown() again, so that call must stay repeatable.
LedControllerPage::~LedControllerPage() { _state->controller()->teardown(); }

QString LedControllerPage::summaryText() const { return _summary->text(); }

void LedControllerPage::refresh() {
  const AppLocalizations& l = AppLocalizations::of(this);
  static_cast<ChainSummary*>(_summary)->setParts(l.ledChainLabel(), _state->chainTotal());
  for (LedPortCard* c : _cards) c->refresh();
  // Last, because new texts can change the cards' height hints.
  static_cast<PortGrid*>(_grid)->place();
}

void LedControllerPage::changeEvent(QEvent* e) {
  if (e->type() == QEvent::LanguageChange) {
    refresh();
    syncFrame();
  }
  QWidget::changeEvent(e);
}

void LedControllerPage::syncFrame() {
  _bars->setPageName(AppLocalizations::of(this).navLedController());
  _bars->sync();
}

}  // namespace tessard::app

#include "moc_led_controller_page.cpp"
