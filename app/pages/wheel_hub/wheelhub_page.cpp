/*
 * Builds the wheel hub page and keeps its widgets in step with the model held by
 * WheelHubPageState. A user's choice goes from an option, switch or slider into the state's
 * editMode() or editLed(); the state emits changed(), and sync() copies the model back into the
 * widgets, so they show the model's values rather than their own. The stage takes one layout from
 * wheelStageLayout() and places picture, overlay, connectors and cards by it. Pressing a card
 * whose choice is disabled flashes an option on another card and leaves the model alone. Widgets
 * must exist before the state is connected, synced and started.
 */
#include "app/pages/wheel_hub/wheelhub_page.h"

#include "app/core/page_visibility.h"
#include "app/core/theme.h"
#include "app/widgets/checkable.h"
#include "app/widgets/device_card.h"
#include "app/widgets/device_gate.h"
#include "app/widgets/handbrake_analog_dialog.h"
#include "app/widgets/toggle_switch.h"
#include "app/widgets/value_controls.h"
#include "l10n/app_localizations.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>

namespace tessard::app {

namespace {

// Interpolates the four channels separately, alpha included: t = 0 gives a, t = 1 gives b, and the
// clamp keeps the result between the two.
QColor blend(const QColor& a, const QColor& b, double t) {
  t = std::clamp(t, 0.0, 1.0);
  return QColor::fromRgbF(
      a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
      a.blueF() + (b.blueF() - a.blueF()) * t, a.alphaF() + (b.alphaF() - a.alphaF()) * t);
}

// Full opacity removes the effect instead of setting it to 1, so an undimmed widget is painted
// directly and not through an offscreen pixmap. Below 1 the widget keeps one effect, which it owns
// and which Qt deletes when it is cleared or replaced.
void setOpacity(QWidget* w, double opacity) {
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect());
  if (opacity >= 1) {
    if (effect) w->setGraphicsEffect(nullptr);
    return;
  }
  if (!effect) {
    effect = new QGraphicsOpacityEffect(w);
    w->setGraphicsEffect(effect);
  }
  effect->setOpacity(opacity);
}

// Plain text keeps Qt from reading markup in a translated title. The colour is left out because it
// depends on the theme; styleFieldLabel() sets it and runs again on a theme change.
QLabel* fieldLabel(QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);
  QFont f = l->font();
  f.setPixelSize(12);
  f.setBold(true);
  l->setFont(f);
  return l;
}

// The colour passes through a style sheet string, so its alpha has to be written out: HexArgb
// yields #AARRGGBB, with 0.75 as bf, while the default name() format drops it.
void styleFieldLabel(QLabel* l) {
  QColor c = Theme::current().text;
  c.setAlphaF(0.75);
  l->setStyleSheet(QStringLiteral("color: %1;").arg(c.name(QColor::HexArgb)));
}

// The lightbulb: filled in the accent colour when on, outlined when off.
class BulbIcon : public QWidget {
 public:
  explicit BulbIcon(QWidget* parent) : QWidget(parent) { setFixedSize(32, 32); }
  void setOn(bool on) {
    if (on == _on) return;
    _on = on;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath bulb;
    bulb.addEllipse(QRectF(7, 3, 18, 18));
    QPainterPath neck;
    neck.addRoundedRect(QRectF(11.5, 17, 9, 7), 1.5, 1.5);
    // The circle ends at y = 21 and the neck starts at 17; uniting the paths removes the
    // overlapping edges, which would otherwise show as lines inside the unfilled bulb.
    bulb = bulb.united(neck);
    const QColor c = _on ? QColor(kAccentColor) : Theme::current().text;
    p.setPen(QPen(c, 1.8));
    p.setBrush(_on ? QBrush(c) : Qt::NoBrush);
    p.drawPath(bulb);
    p.setPen(QPen(c, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(12.5, 26.5), QPointF(19.5, 26.5));
    p.drawLine(QPointF(13.5, 29.5), QPointF(18.5, 29.5));
  }

 private:
  bool _on = false;
};

// The connectors from the cards to their anchors.
class ConnView : public QWidget {
 public:
   // Covers the whole stage once place() has run, so it must let the mouse through to what lies
   // beneath.
   explicit ConnView(QWidget* parent) : QWidget(parent) {
     setAttribute(Qt::WA_TransparentForMouseEvents);
   }
  void setConns(const std::array<WheelConn, 4>& conns) {
    if (conns == _conns) return;
    _conns = conns;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor accent(kAccentColor);
    for (const WheelConn& c : _conns) {
      p.setPen(QPen(accent, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(Qt::NoBrush);
      p.drawPolyline(QPolygonF({c.from, c.elbow, c.to}));
      p.setPen(Qt::NoPen);
      p.setBrush(accent);
      p.drawEllipse(c.to, 4.5, 4.5);
    }
  }

 private:
  std::array<WheelConn, 4> _conns{};
};

}  // namespace

// --- FlatCard ---

FlatCard::FlatCard(QWidget* parent) : QFrame(parent) {
  setContentsMargins(12, 12, 12, 12);
  // Colours are read from the theme while painting, so a repaint is enough to follow a change.
  connect(&Theme::instance(), &Theme::changed, this, qOverload<>(&QWidget::update));
}

void FlatCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool dark = Theme::instance().mode() == ThemeMode::dark;
  // The inset makes room for the shadow: its widest layer reaches 1.5 px past each side, within
  // the 2 px left there. Most of it falls below, hence the larger bottom inset.
  const QRectF r = QRectF(rect()).adjusted(2, 1, -2, -4);
  // A soft shadow below: a few widening, fading rounded rects.
  for (int i = 3; i >= 1; --i) {
    // Integer division: from the widest layer to the narrowest the alphas are 11, 17, 34 in the
    // dark theme and 4, 7, 14 otherwise. The layers overlap, so the shadow is densest near the
    // card.
    QColor s(0, 0, 0, (dark ? 34 : 14) / i);
    p.setPen(Qt::NoPen);
    p.setBrush(s);
    p.drawRoundedRect(r.translated(0, i).adjusted(-i * 0.5, 0, i * 0.5, i * 0.5), 10 + i, 10 + i);
  }
  p.setPen(QPen(Theme::current().deviceBorder, 1));
  p.setBrush(Theme::current().deviceCardFill);
  // Half a pixel in, the 1 px border falls on whole pixels instead of being smeared over two.
  p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

// Also gets presses that land on a child which ignores them or lets them through, such as a
// Segmented whose choice is disabled.
void FlatCard::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) emit pressed();
  QFrame::mousePressEvent(e);
}

// --- SegmentOption ---

SegmentOption::SegmentOption(const QString& text, QWidget* parent) : QAbstractButton(parent) {
  setText(text);
  setCheckable(true);
  // Segmented derives its own fixed height from these 34 px, so the two must change together.
  setFixedHeight(34);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
}

// The exact comparison after the clamp skips repaints when Segmented::sync() passes an unchanged
// amount, which it does for the other option on each step of a flash.
void SegmentOption::setHighlight(double amount) {
  amount = std::clamp(amount, 0.0, 1.0);
  if (amount == _highlight) return;
  _highlight = amount;
  update();
}

// The option's look follows _highlight and not isChecked(), so a flash is the selected look at a
// partial amount. A font weight cannot be blended, so it switches once the amount passes 0.5.
void SegmentOption::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const QColor accent(kAccentColor);
  QLinearGradient g(r.topLeft(), r.bottomLeft());
  g.setColorAt(0, blend(Theme::current().deviceSurface, accent.lighter(118), _highlight));
  g.setColorAt(1, blend(Theme::current().deviceSurface, accent, _highlight));
  p.setPen(QPen(blend(Theme::current().deviceBorder, accent.darker(130), _highlight), 1));
  p.setBrush(g);
  p.drawRoundedRect(r, 8, 8);
  QFont f = font();
  f.setPixelSize(13);
  f.setWeight(_highlight > 0.5 ? QFont::DemiBold : QFont::Medium);
  p.setFont(f);
  p.setPen(blend(Theme::current().cardLabel, Theme::current().onAccent, _highlight));
  p.drawText(r, Qt::AlignCenter, text());
  if (hasFocus()) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(accent.lighter(140), 1, Qt::DotLine));
    p.drawRoundedRect(r.adjusted(2, 2, -2, -2), 6, 6);
  }
}

// --- Segmented ---

Segmented::Segmented(std::vector<std::pair<bool, QString>> options, QWidget* parent)
    : QWidget(parent), _options(std::move(options)) {
  setFixedWidth(186);
  // n options of 34 px with n - 1 gaps of 6 px make 40n - 6; two options need 74 px.
  setFixedHeight(static_cast<int>(_options.size()) * 40 - 6);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(6);
  for (const auto& [value, label] : _options) {
    auto* b = new SegmentOption(label, this);
    // A plain copy for the handler, which outlives the loop; a structured binding cannot be
    // captured before C++20.
    const bool optionValue = value;
    // Only an option becoming checked chooses, however it came (pointer, key, an assistive
    // Toggle); any other change of a button is put back, since the checked state is the page's.
    onToggled(b, this, [this, optionValue](bool on) {
      // chosen() runs the page's handler at once: the model changes and WheelHubPage::sync() calls
      // setValue() before this emit returns. The sync() below therefore shows the accepted value,
      // or puts the old one back if nothing took the choice. Pressing the selected option unchecks
      // it, which emits nothing and is likewise undone.
      if (on && _enabled && optionValue != _value) emit chosen(optionValue);
      sync();
    });
    v->addWidget(b);
    _buttons.push_back(b);
  }
  sync();
}

void Segmented::setValue(bool value) {
  _value = value;
  sync();
}

void Segmented::setChoiceEnabled(bool enabled) {
  _enabled = enabled;
  // Disabled options let presses through to the card (its tap flashes the other card), and
  // refuse keys and assistive actions.
  for (SegmentOption* b : _buttons) {
    b->setAttribute(Qt::WA_TransparentForMouseEvents, !enabled);
    b->setEnabled(enabled);
  }
  // Takes in the gaps between the options too, so a press anywhere in the disabled control is
  // received by the card.
  setAttribute(Qt::WA_TransparentForMouseEvents, !enabled);
  setOpacity(this, enabled ? 1.0 : 0.45);
  sync();
}

// Labels are matched by position, so callers must keep the order the options were built in.
// Surplus labels are ignored, and options without a new label keep their text.
void Segmented::setLabels(const std::vector<QString>& labels) {
  for (size_t i = 0; i < labels.size() && i < _buttons.size(); ++i) {
    _options[i].second = labels[i];
    _buttons[i]->setText(labels[i]);
  }
}

void Segmented::setFlash(std::optional<double> amount, bool flashValue) {
  _flash = amount;
  _flashValue = flashValue;
  sync();
}

// Brings the buttons in line with _value and the flash. The selected option is fully lit whatever
// the flash says, so a flash shows only on an option that is not selected; if that option gets
// selected midway, it simply stays lit.
void Segmented::sync() {
  for (size_t i = 0; i < _buttons.size(); ++i) {
    const bool v = _options[i].first;
    double amount = 0;
    if (v == _value)
      amount = 1;
    else if (_flash && v == _flashValue)
      amount = *_flash;
    setCheckedQuietly(_buttons[i], v == _value);
    _buttons[i]->setHighlight(amount);
  }
}

void Segmented::paintEvent(QPaintEvent*) {}

// --- WheelStage ---

WheelStage::WheelStage(DeviceHub* hub, QWidget* parent, OneShotTimerFactory timers, MsClock clock)
    : QWidget(parent), _picture(QStringLiteral(":/assets/q3.png")) {
  _overlay = new PressOverlay(hub, this, std::move(timers), std::move(clock));
  auto* conns = new ConnView(this);
  // The name is how place() finds this view again: the header has no member for it, as ConnView is
  // local to this file.
  conns->setObjectName(QStringLiteral("wheelConnectors"));
  // Low enough for the whole page to fit the page area of the smallest window (1100 x 680).
  setMinimumSize(900, 340);
  connect(&Theme::instance(), &Theme::changed, this, qOverload<>(&QWidget::update));
}

// The four cards must not be null here. Their fixed size uses the same constants
// wheelStageLayout() reckons with, so cards and connector ends stay aligned. Should a card be
// destroyed later, its QPointer turns null and place() passes over it.
void WheelStage::setCards(FlatCard* topLeft, FlatCard* topRight, FlatCard* bottomLeft,
                          FlatCard* bottomRight) {
  _cards = {topLeft, topRight, bottomLeft, bottomRight};
  for (FlatCard* c : _cards) {
    c->setParent(this);
    c->setFixedSize(static_cast<int>(kStageCardWidth), static_cast<int>(kStageCardHeight));
    c->raise();
  }
  place();
}

void WheelStage::resizeEvent(QResizeEvent*) { place(); }

// Recomputes the layout and restacks the children: the connectors are raised above the overlay,
// then the cards above the connectors. The picture lies beneath them all, as the stage paints it
// itself.
void WheelStage::place() {
  _layout = wheelStageLayout(width(), height());
  _overlay->setGeometry(_layout.picture.toAlignedRect());
  if (auto* conns =
          findChild<QWidget*>(QStringLiteral("wheelConnectors"), Qt::FindDirectChildrenOnly)) {
    conns->setGeometry(rect());
    // ConnView has no Q_OBJECT, so qobject_cast cannot be used; the object name set in the
    // constructor stands for the type.
    static_cast<ConnView*>(conns)->setConns(_layout.conns);
    conns->raise();
  }
  // Same order as _cards in setCards(); the index pairs them.
  const QPointF origins[4] = {_layout.topLeft, _layout.topRight, _layout.bottomLeft,
                              _layout.bottomRight};
  for (size_t i = 0; i < _cards.size(); ++i)
    if (_cards[i]) {
      _cards[i]->move(origins[i].toPoint());
      _cards[i]->raise();
    }
  update();
}

void WheelStage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // The whole picture is scaled into the layout's rectangle, whose proportions come from
  // wheelStageLayout() and not from the image. If the image failed to load, the stage is still
  // laid out, just without it.
  if (!_picture.isNull()) p.drawPixmap(_layout.picture, _picture, QRectF(_picture.rect()));
}

// --- WheelHubPage ---

WheelHubPage::WheelHubPage(DeviceHub* hub, QWidget* parent, OneShotTimerFactory timers,
                           MsClock clock)
    : QWidget(parent), _state(new WheelHubPageState(hub, this, timers, clock)) {
  setObjectName(QStringLiteral("wheelHubPage"));
  auto* content = new QWidget;
  auto* body = new QWidget(content);
  body->setMaximumWidth(1400);
  auto* bv = new QVBoxLayout(body);
  bv->setContentsMargins(0, 0, 0, 0);
  bv->setSpacing(10);
  bv->addWidget(buildLedCard(body), 0, Qt::AlignHCenter);
  // The state received copies of timers and clock, so they are still usable here.
  _stage = new WheelStage(hub, body, timers, clock);
  // The order of _titles matters to retranslate(): 0 and 1 are the linked cards, 2 and 3 the
  // rotary ones, left before right.
  FlatCard* tl = buildModeCard(_stage, HubSide::left, true, &_titles[0], &_leftLinked);
  FlatCard* tr = buildModeCard(_stage, HubSide::right, true, &_titles[1], &_rightLinked);
  FlatCard* bl = buildModeCard(_stage, HubSide::left, false, &_titles[2], &_leftRotary);
  FlatCard* br = buildModeCard(_stage, HubSide::right, false, &_titles[3], &_rightRotary);
  _leftLinkCard = tl;
  _rightLinkCard = tr;
  _stage->setCards(tl, tr, bl, br);
  bv->addWidget(_stage, 1);
  // The body takes the full width up to its maximum of 1400; beyond that the two stretches share
  // the rest and keep it centred.
  auto* centre = new QHBoxLayout(content);
  centre->setContentsMargins(0, 0, 0, 0);
  centre->addStretch(0);
  centre->addWidget(body, 1);
  centre->addStretch(0);
  body->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

  DevicePageController* pattern = _state->controller();
  DevicePageBarsOptions bars;
  bars.content = content;
  bars.scrolls = false;
  bars.profileGap = 10;
  bars.dirty = [this] { return _state->toolbarDirty(); };
  bars.reset = [this] { _state->reset(); };
  bars.apply = [this] { _state->apply(); };
  bars.selectProfile = [this](const QString& name) { _state->selectProfile(name); };
  _bars = new DevicePageBars(this, pattern, std::move(bars));
  // Connected after the bars, the stage and the cards exist, since sync() uses them without null
  // checks.
  connect(_state, &WheelHubPageState::changed, this, &WheelHubPage::sync);
  followTheme(this, [this] {
    for (QLabel* l : _titles) styleFieldLabel(l);
    _ledTitle->setStyleSheet(
        QStringLiteral("color: %1;").arg(Theme::current().cardLabel.name(QColor::HexArgb)));
    update();
  });

  // The callback covers later changes; the returned value gives the visibility at this moment,
  // applied just below to both the state and the overlay.
  const bool visible = PageVisibility::listen(this, [this](bool shown) {
    _state->setVisible(shown);
    _stage->overlay()->setShown(shown);
  });
  _state->setVisible(visible);
  _stage->overlay()->setShown(visible);

  // The options were built with empty labels and get their text here. Starting the state comes
  // last, so whatever it reports finds a complete page.
  retranslate();
  sync();
  _state->start();
}

// The state is a child object and outlives this body, being deleted in the base destructor.
// Tearing it down first stops late frames and replies from acting on a page that is partly gone.
WheelHubPage::~WheelHubPage() { _state->teardown(); }

QWidget* WheelHubPage::buildLedCard(QWidget* parent) {
  auto* card = new FlatCard(parent);
  card->setMaximumWidth(520);
  card->setMinimumWidth(420);
  auto* h = new QHBoxLayout(card);
  h->setContentsMargins(16, 10, 16, 10);
  h->setSpacing(14);
  auto* bulb = new BulbIcon(card);
  // Kept as a plain QWidget because BulbIcon is local to this file; sync() casts it back.
  _bulb = bulb;
  h->addWidget(bulb);
  auto* col = new QVBoxLayout;
  col->setSpacing(4);
  _ledTitle = new QLabel(card);
  _ledTitle->setTextFormat(Qt::PlainText);
  QFont f = _ledTitle->font();
  f.setPixelSize(15);
  f.setBold(true);
  _ledTitle->setFont(f);
  _ledTitle->setStyleSheet(
      QStringLiteral("color: %1;").arg(Theme::current().cardLabel.name(QColor::HexArgb)));
  _ledSwitch = new ToggleSwitch(card);
  _ledSwitch->setObjectName(QStringLiteral("wheelHubLedSwitch"));
  col->addWidget(_ledTitle);
  col->addWidget(_ledSwitch);
  h->addLayout(col);
  _brightness = new LabeledSlider(card);
  _brightness->setRange(1, 5);
  h->addWidget(_brightness, 1);
  onToggled(_ledSwitch, this,
            [this](bool on) { _state->editLed([on](WheelHubModel& m) { m.ledOn = on; }); });
  connect(_brightness, &LabeledSlider::changed, this, [this](double value) {
    // The slider reports a double while the model holds a whole step: 3.6 becomes 4, and sync()
    // then hands 4 back to the slider.
    const int b = std::clamp(static_cast<int>(std::round(value)), 1, 5);
    _state->editLed([b](WheelHubModel& m) { m.brightness = b; });
  });
  return card;
}

// Builds a titled card with a two-way choice, returning the label and the choice through title and
// choice. With encoderCard set, the choice edits the side's linked flag and the card answers
// presses; otherwise it edits the side's encoder flag. Labels stay empty until retranslate().
FlatCard* WheelHubPage::buildModeCard(QWidget* parent, HubSide side, bool encoderCard,
                                      QLabel** title, Segmented** choice) {
  auto* card = new FlatCard(parent);
  auto* v = new QVBoxLayout(card);
  v->setContentsMargins(12, 10, 12, 10);
  v->setSpacing(6);
  *title = fieldLabel(card);
  (*title)->setFixedHeight(16);
  styleFieldLabel(*title);
  v->addWidget(*title);
  // Options: Linked / Un-Linked (value: linked) or Absolute / Encoder (value: encoder).
  auto* seg = encoderCard ? new Segmented({{true, QString()}, {false, QString()}}, card)
                          : new Segmented({{false, QString()}, {true, QString()}}, card);
  *choice = seg;
  v->addWidget(seg, 0, Qt::AlignHCenter);
  v->addStretch(1);
  const bool left = side == HubSide::left;
  if (encoderCard) {
    connect(seg, &Segmented::chosen, this, [this, left](bool linked) {
      _state->editMode(
          [left, linked](WheelHubModel& m) { (left ? m.leftLinked : m.rightLinked) = linked; });
    });
    // Acts only while this side is in encoder mode, when its linked choice is disabled. The flash
    // points to Absolute on the side's rotary card, the option that enables the choice again.
    connect(card, &FlatCard::pressed, this, [this, side] {
      const WheelHubModel& m = _state->model();
      if (side == HubSide::left ? m.leftEncoder : m.rightEncoder) flashAbsolute(side);
    });
  } else {
    connect(seg, &Segmented::chosen, this, [this, left](bool encoder) {
      _state->editMode(
          [left, encoder](WheelHubModel& m) { (left ? m.leftEncoder : m.rightEncoder) = encoder; });
    });
  }
  return card;
}

// Each side's animation is made on first use and then reused; anim refers to the member itself, so
// the assignment below is kept.
void WheelHubPage::flashAbsolute(HubSide side) {
  QVariantAnimation*& anim = side == HubSide::left ? _leftFlash : _rightFlash;
  Segmented* target = rotaryMode(side);
  if (!anim) {
    anim = new QVariantAnimation(this);
    // Running linearly from 0 to the duration over that same duration, the animated value is the
    // elapsed time in milliseconds, which absoluteFlashAmount() expects.
    anim->setStartValue(0.0);
    anim->setEndValue(static_cast<double>(kFlashDurationMs));
    anim->setDuration(kFlashDurationMs);
    connect(anim, &QVariantAnimation::valueChanged, target, [target](const QVariant& v) {
      target->setFlash(absoluteFlashAmount(v.toDouble()), false);
    });
    connect(anim, &QVariantAnimation::finished, target,
            [target] { target->setFlash(std::nullopt, false); });
  }
  // Stopping first makes a repeated press start over from 0. An early stop emits no finished(), so
  // the flash is not cleared in between.
  anim->stop();
  anim->start();
}

// Runs once from the constructor and again on a language change. The label lists follow the option
// order of buildModeCard(): linked first, and Absolute before Encoder.
void WheelHubPage::retranslate() {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  _bars->setPageName(l10n.navWheelHub());
  _ledTitle->setText(l10n.wheelHubLed());
  _ledSwitch->setAccessibleName(l10n.wheelHubLed());
  _brightness->setLabel(l10n.controlBrightness());
  _titles[0]->setText(l10n.wheelHubEncoderMode());
  _titles[1]->setText(l10n.wheelHubEncoderMode());
  _titles[2]->setText(l10n.wheelHubRotaryMode());
  _titles[3]->setText(l10n.wheelHubRotaryMode());
  for (Segmented* s : {_leftLinked, _rightLinked})
    s->setLabels({l10n.wheelHubLinked(), l10n.wheelHubUnlinked()});
  for (Segmented* s : {_leftRotary, _rightRotary})
    s->setLabels({l10n.wheelHubAbsolute(), l10n.wheelHubEncoder()});
}

void WheelHubPage::changeEvent(QEvent* e) {
  if (e->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(e);
}

// One-way copy from the model to the widgets, run on each changed() of the state; edits travel the
// other way through the handlers set up while building.
void WheelHubPage::sync() {
  DevicePageController* pattern = _state->controller();
  const WheelHubModel& m = _state->model();
  _bars->sync();
  _stage->overlay()->setModelId(pattern->modelId());

  static_cast<BulbIcon*>(_bulb)->setOn(m.ledOn);
  setCheckedQuietly(_ledSwitch, m.ledOn);
  _brightness->setValue(m.brightness);
  // With the LED off the slider is only dimmed, not disabled here.
  setOpacity(_brightness, m.ledOn ? 1.0 : 0.4);

  _leftLinked->setValue(m.leftLinked);
  _rightLinked->setValue(m.rightLinked);
  // Encoder mode disables the linked choice but keeps its value, so going back to Absolute shows
  // the earlier selection. The card's dimming comes on top of the control's own.
  _leftLinked->setChoiceEnabled(!m.leftEncoder);
  _rightLinked->setChoiceEnabled(!m.rightEncoder);
  setOpacity(_leftLinkCard, m.leftEncoder ? 0.4 : 1.0);
  setOpacity(_rightLinkCard, m.rightEncoder ? 0.4 : 1.0);
  _leftRotary->setValue(m.leftEncoder);
  _rightRotary->setValue(m.rightEncoder);
}

}  // namespace tessard::app

#include "moc_wheelhub_page.cpp"
