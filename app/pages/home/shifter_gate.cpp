/*
 * Turns device updates into a shifter state and draws it as an H-pattern gate with a large gear
 * readout. An update passes through the card's stream to shifterStateOf, and the resulting state
 * goes to the gate view, which repaints only when it differs. Size takes another path: a resize of
 * the card's free area reaches place, which picks a scale and positions the view by hand. The
 * drawing sizes derive from that one scale, so the picture keeps its proportions.
 */
#include "app/pages/home/shifter_gate.h"

#include "app/core/theme.h"
#include "app/widgets/device_card.h"
#include "l10n/app_localizations.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tessard::app {

// Numbers outside 1 to 8, among them 0 and negative ones, become neutral, so the cast never yields
// a value the row and lane formulas don't expect.
GearPosition gearFromNumber(int gear) {
  if (gear >= 1 && gear <= 8) return static_cast<GearPosition>(gear);
  return GearPosition::neutral;
}

QString gearLabel(GearPosition gear) {
  switch (gear) {
    case GearPosition::neutral: return QStringLiteral("N");
    case GearPosition::reverse: return QStringLiteral("R");
    default: return QString::number(static_cast<int>(gear));
  }
}

// Gives -1 for the upper end of a lane, 1 for the lower and 0 for the crossbar. Odd gears are up:
// 3 gives -1, 4 gives 1.
int gearRow(GearPosition gear) {
  if (gear == GearPosition::neutral) return 0;
  return static_cast<int>(gear) % 2 == 1 ? -1 : 1;
}

int gearLane(GearPosition gear) {
  if (gear == GearPosition::neutral) return -1;
  // Integer division pairs the gears: 3 and 4 both give lane 1, and 8 gives (8 - 1) / 2 = 3, the
  // last lane. Neutral has no lane and returned -1 above.
  return (static_cast<int>(gear) - 1) / 2;
}

ShifterState shifterStateOf(const v1::DeviceUpdate& update) {
  for (const v1::DevicePresence& p : update.devices()) {
    // The first connected device of the group decides; later ones are not looked at.
    if (!p.connected() || p.group() != "shifter") continue;
    // A connected shifter that sends no gear data counts as live and in neutral.
    const int gear = p.has_shifter() ? static_cast<int>(p.shifter().gear()) : 0;
    return {gearFromNumber(gear), true};
  }
  // No connected shifter gives the default state, the same value the card's stream starts from.
  return {};
}

// ---- geometry ----

double shifterViewWidth(double scale) { return (kGateWidth + kGateGap + kReadoutWidth) * scale; }

double shifterScale(double availableWidth, double availableHeight) {
  const double s =
      std::min({1.5, availableWidth / shifterViewWidth(1), availableHeight / kGateHeight});
  // The tighter of width and height decides. Room for only half the gate's height gives 0.5, which
  // is raised to 0.6, so the view can end up larger than the space.
  return std::clamp(s, 0.6, 1.5);
}

QPointF GateGeometry::marker(GearPosition gear) const {
  const int laneIndex = gearLane(gear);
  // Neutral sits halfway between the second and third lanes, at 1.5 lane widths from the first.
  const double x = laneIndex < 0 ? x0 + 1.5 * lane : x0 + laneIndex * lane;
  const int row = gearRow(gear);
  return {x, row < 0 ? top : row > 0 ? bottom : middle};
}

GateGeometry gateGeometry(QSizeF canvas, double s) {
  GateGeometry g{};
  g.stroke = 14 * s;
  g.inset = 16 * s;
  // Leaves half a stroke free at each side for the round line ends. At scale 1 a canvas 200 wide
  // gives w = 186, x0 = 7 and lanes 62 apart. The lower bound keeps a very narrow canvas from
  // giving a negative width.
  const double w = std::clamp(canvas.width() - g.stroke, 0.0, 260 * s);
  g.x0 = (canvas.width() - w) / 2;
  // Four lanes have three gaps between them.
  g.lane = w / 3;
  // Half a stroke below the label strip, since a line reaches that far beyond its end point: 16 +
  // 7 = 23 at scale 1.
  g.top = g.inset + g.stroke / 2;
  g.bottom = canvas.height() - g.inset - g.stroke / 2;
  g.middle = (g.top + g.bottom) / 2;
  return g;
}

QColor gateStrokeColor() { return Theme::current().controlTrack; }

QColor gateLabelColor(bool live) {
  QColor c = Theme::current().scheme.onSurface;
  c.setAlphaF(live ? 0.45 : 0.18);
  return c;
}

// ---- ShifterGateView ----

ShifterGateView::ShifterGateView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("shifterGate"));
  installControlAccessibility();
  // update has several overloads; this picks the one without arguments.
  connect(&Theme::instance(), &Theme::changed, this, qOverload<>(&QWidget::update));
}

void ShifterGateView::setState(const ShifterState& state) {
  // Repeated updates with the same state end here, without a repaint or an accessibility notice.
  if (state == _state) return;
  // Stored before the notice, so that a reader asking for the value meets the new state.
  _state = state;
  notifyAccessibleValue(this, accessibleValue());
  update();
}

void ShifterGateView::setScale(double scale) {
  if (scale == _scale) return;
  _scale = scale;
  // sizeHint depends on the scale, so the layout system must be told as well.
  updateGeometry();
  update();
}

QColor ShifterGateView::markerColor() const {
  return _state.live ? QColor::fromRgba(kAccentColor) : gateLabelColor(false);
}

QColor ShifterGateView::readoutColor() const {
  // Accent only for a live gear other than neutral. In live neutral the marker keeps the accent
  // while the readout turns to the 0.45 label colour; without a live shifter both use 0.18.
  return _state.live && shownGear() != GearPosition::neutral ? QColor::fromRgba(kAccentColor)
                                                              : gateLabelColor(_state.live);
}

QString ShifterGateView::accessibleDefaultName() const {
  const AppLocalizations* l = AppLocalizations::current();
  return l ? l->homeShifterSubtitle() : QString();
}

QSize ShifterGateView::sizeHint() const {
  return QSizeF(shifterViewWidth(_scale), kGateHeight * _scale).toSize();
}

void ShifterGateView::paintEvent(QPaintEvent*) {
  ++_paints;
  const double s = _scale;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);

  // The picture on the left, bottom-aligned; the readout on the right.
  const QSizeF canvas(kGateWidth * s, kGateHeight * s);
  // Spare height goes above the picture. If the widget is shorter than the canvas, the offset
  // stays 0 and the lower part is cut.
  const QPointF origin(0, std::max(0.0, height() - canvas.height()));
  const GateGeometry g = gateGeometry(canvas, s);
  p.save();
  p.translate(origin);
  p.setPen(QPen(gateStrokeColor(), g.stroke, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(g.x0, g.middle), QPointF(g.x0 + 3 * g.lane, g.middle));
  for (int i = 0; i < 4; ++i) p.drawLine(g.laneTop(i), g.laneBottom(i));

  QFont labelFont = Theme::instance().font(1, QFont::DemiBold);
  // Replaces the placeholder size given to font. At scale 0.6 it is 6.6, rounded to 7; the lower
  // bound matters because Qt rejects a pixel size of 0.
  labelFont.setPixelSize(std::max(1, static_cast<int>(std::lround(11 * s))));
  p.setFont(labelFont);
  p.setPen(gateLabelColor(_state.live));
  static const char* kTop[] = {"1", "3", "5", "7"};
  static const char* kBottom[] = {"2", "4", "6", "R"};
  const QSizeF box(g.lane, g.inset);
  for (int i = 0; i < 4; ++i) {
    const QPointF t = g.topLabel(i);
    // The box is centred on the label's point, one lane wide and one inset high.
    p.drawText(QRectF(t - QPointF(box.width() / 2, box.height() / 2), box), Qt::AlignCenter,
               QString::fromLatin1(kTop[i]));
    const QPointF b = g.bottomLabel(i, canvas.height());
    p.drawText(QRectF(b - QPointF(box.width() / 2, box.height() / 2), box), Qt::AlignCenter,
               QString::fromLatin1(kBottom[i]));
  }
  p.setPen(Qt::NoPen);
  p.setBrush(markerColor());
  // Drawn after the lines to lie on top of them. A radius of 7 makes the dot as wide as the 14 px
  // stroke at each scale.
  p.drawEllipse(g.marker(shownGear()), 7 * s, 7 * s);
  // Back to widget coordinates, because the readout is centred in the full height and not in the
  // shifted canvas.
  p.restore();

  QFont readout = Theme::instance().font(1, QFont::ExtraBold);
  readout.setPixelSize(std::max(1, static_cast<int>(std::lround(56 * s))));
  p.setFont(readout);
  p.setPen(readoutColor());
  const QRectF readoutBox((kGateWidth + kGateGap) * s, 0, kReadoutWidth * s, height());
  p.drawText(readoutBox, Qt::AlignCenter, gearLabel(shownGear()));
}

// ---- ShifterCard ----

ShifterCard::ShifterCard(DeviceHub* hub, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("shifterCard"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* content = new QWidget;
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(20, 16, 20, 16);
  col->setSpacing(0);
  outer->addWidget(new DeviceCard(content, 0, this));
  _title = new CardTitle(QString(), content);
  _subtitle = new QLabel(content);
  _subtitle->setTextFormat(Qt::PlainText);
  _subtitle->setFont(Theme::instance().font(13));
  col->addWidget(_title);
  col->addSpacing(2);
  col->addWidget(_subtitle);
  // The gate is placed by hand in the free area: its scale follows the area's size.
  _area = new QWidget(content);
  _area->setObjectName(QStringLiteral("shifterArea"));
  _area->setMinimumSize(0, 0);
  // With the size hint ignored and no minimum, the layout alone sets the area's size, and the
  // gate's scale can't feed back into it.
  _area->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  _area->installEventFilter(this);
  col->addWidget(_area, 1);
  _gate = new ShifterGateView(_area);

  // Made after the gate because its last callback writes to it.
  _stream = std::make_unique<DeviceStreamBuilder<ShifterState>>(
      hub, this, ShifterState{}, [](const v1::DeviceUpdate& u) { return shifterStateOf(u); },
      [this](const ShifterState& state) { _gate->setState(state); });

  followTheme(this, [this] { restyle(); });
  restyle();
  retranslate();
}

ShifterCard::~ShifterCard() = default;

void ShifterCard::setHub(DeviceHub* hub) { _stream->setHub(hub); }

bool ShifterCard::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _area && event->type() == QEvent::Resize) place();
  // The event is not consumed, so the area still handles its own resize.
  return QWidget::eventFilter(watched, event);
}

void ShifterCard::place() {
  const double s = shifterScale(_area->width(), _area->height());
  // The scale comes first, since sizeHint is computed from it.
  _gate->setScale(s);
  const QSize view = _gate->sizeHint();
  // Centred; at the 0.6 floor it may be wider or taller than the area, which clips it.
  _gate->setGeometry((_area->width() - view.width()) / 2, (_area->height() - view.height()) / 2,
                     view.width(), view.height());
}

void ShifterCard::restyle() {
  QPalette pal = _subtitle->palette();
  pal.setColor(QPalette::WindowText, Theme::current().cardLabelMuted);
  _subtitle->setPalette(pal);
}

void ShifterCard::retranslate() {
  const AppLocalizations* l = AppLocalizations::current();
  // Without a loaded language the texts stay as they are until a language change calls this again.
  if (!l) return;
  _title->setText(l->homeShifterTitle());
  _subtitle->setText(l->homeShifterSubtitle());
}

void ShifterCard::changeEvent(QEvent* e) {
  if (e->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(e);
}

}  // namespace tessard::app

#include "moc_shifter_gate.cpp"
