/*
 * Joins the service bring-up to the home page and draws the header's status chips. startBringUp
 * turns the hub into the steps a ConnectionBringUp runs and sets it up at once; the screen then
 * owns that object and builds a HomePage whose retry calls back into it. Each change of the
 * bring-up runs refresh, which passes phase and error to the hub and then to the page. The hub is
 * held through guarded pointers, because the steps and the screen may outlive it.
 */
#include "app/pages/home/connection_screen.h"

#include "app/core/device_hub.h"
#include "app/core/theme.h"
#include "app/pages/home/home_page.h"
#include "l10n/app_localizations.h"

#include <QEvent>
#include <QObject>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace tessard::app {

namespace {

// Keeps the attached connection for as long as the hub, which holds it by pointer only.
class ConnectionKeeper : public QObject {
 public:
  ConnectionKeeper(std::shared_ptr<TessardConnection> connection, QObject* hub)
      : QObject(hub), _connection(std::move(connection)) {}

 private:
  // Qt deletes children in the base QObject destructor, so this share outlasts the hub's own
  // destructor and the raw pointer stays valid until the hub is gone.
  std::shared_ptr<TessardConnection> _connection;
};

constexpr int kChipPadX = 14;
constexpr int kChipPadY = 8;
constexpr int kChipGap = 8;
constexpr int kIconSize = 16;
constexpr int kDotSize = 10;

// Muted leaves the switch for the last return, which therefore also gives a colour for a value
// outside the enum.
QColor toneColor(StatusChip::Tone tone) {
  const ThemeColors& t = Theme::current();
  switch (tone) {
    case StatusChip::Tone::accent:
      return QColor::fromRgba(kAccentColor);
    case StatusChip::Tone::error:
      return t.error;
    case StatusChip::Tone::muted:
      break;
  }
  return t.mutedText;
}

}  // namespace

// --- StatusChip ---------------------------------------------------------------------------------

StatusChip::StatusChip(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setFont(Theme::instance().font(13, QFont::DemiBold));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void StatusChip::set(const QString& text, Tone tone, Icon icon) {
  _tone = tone;
  _icon = icon;
  setText(text);
  // The size depends on text and icon, so the layout must ask again; a new tone alone changes no
  // text and needs the explicit repaint.
  updateGeometry();
  update();
}

QSize StatusChip::sizeHint() const {
  const QFontMetrics fm(font());
  const int icon = _icon == Icon::dot ? kDotSize : kIconSize;
  // A dot chip with text 60 px wide and 17 px high: 14 + 10 + 8 + 60 + 14 = 106 wide, 8 + 17 + 8 =
  // 33 high. paintEvent must use the same sums.
  return {kChipPadX + icon + kChipGap + fm.horizontalAdvance(text()) + kChipPadX,
          kChipPadY + std::max(icon, fm.height()) + kChipPadY};
}

void StatusChip::paintEvent(QPaintEvent*) {
  const ThemeColors& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Half a pixel in, the 1 px outline falls on whole pixels instead of being blurred and cut at
  // the edge.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(t.cardBorder, 1));
  p.setBrush(t.cardFill);
  p.drawRoundedRect(box, 8, 8);

  const QColor colour = toneColor(_tone);
  const int iconSize = _icon == Icon::dot ? kDotSize : kIconSize;
  const QRectF icon(kChipPadX, (height() - iconSize) / 2.0, iconSize, iconSize);
  if (_icon == Icon::dot) {
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(icon);
  } else {
    // A circle with an exclamation mark.
    p.setPen(QPen(colour, 1.6));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(icon.adjusted(1, 1, -1, -1));
    const qreal cx = icon.center().x();
    // The round cap is what makes drawPoint below leave a round dot.
    p.setPen(QPen(colour, 1.8, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(cx, icon.top() + 4.5), QPointF(cx, icon.top() + 9));
    p.drawPoint(QPointF(cx, icon.top() + 11.8));
  }
  p.setPen(colour);
  p.setFont(font());
  // In the 106 px chip the dot ends at 24, so the text starts at 32 and gets 106 - 24 - 8 - 14 =
  // 60 px, just what sizeHint measured.
  const QRectF textRect(icon.right() + kChipGap, 0, width() - icon.right() - kChipGap - kChipPadX,
                        height());
  p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, text());
}

// --- ConnectionScreen ---------------------------------------------------------------------------

std::unique_ptr<ConnectionBringUp> ConnectionScreen::startBringUp(DeviceHub* hubPointer,
                                                                  ConnectionFactory factory) {
  QPointer<DeviceHub> hub(hubPointer);
  HubSteps steps;
  steps.attach = [hub](std::shared_ptr<TessardConnection> connection, const QString& version) {
    if (!hub) return;
    // Taken before the move, which empties `connection`; the keeper exists before the hub gets the
    // raw pointer.
    TessardConnection* raw = connection.get();
    new ConnectionKeeper(std::move(connection), hub);
    hub->attach(raw, version);
  };
  steps.shutdownStream = [hub](std::function<void()> done) {
    // Without a hub there is no stream to stop, but `done` must still run or the teardown would
    // wait for it.
    if (!hub) return done();
    hub->shutdownStream(std::move(done));
  };
  steps.forget = [hub] {
    if (hub) hub->forgetDevices();
  };
  // The catalogue is the app's current one, whichever view asks.
  auto mismatch = [](int expected, int actual) {
    return AppLocalizations::of(nullptr).errorProtocolMismatch(expected, actual);
  };
  auto state = std::make_unique<ConnectionBringUp>(std::move(steps), std::move(factory), mismatch);
  state->setUp();
  return state;
}

// The arguments of a delegated constructor are evaluated first, so the bring-up starts before the
// widget itself is built.
ConnectionScreen::ConnectionScreen(DeviceHub* hub, QWidget* parent, ConnectionFactory factory)
    : ConnectionScreen(hub, parent, startBringUp(hub, std::move(factory))) {}

ConnectionScreen::ConnectionScreen(DeviceHub* hub, QWidget* parent,
                                   std::unique_ptr<ConnectionBringUp> started)
    : QWidget(parent), _hub(hub), _state(std::move(started)) {
  setObjectName(QStringLiteral("connectionScreen"));

  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  // No phase check as in retry(): the page shows its button only in the error phase.
  _home = new HomePage(_hub, news(), [this] { _state->bringUp(); }, this);
  page->addWidget(_home);

  connect(_state.get(), &ConnectionBringUp::changed, this, &ConnectionScreen::refresh);
  // A Retry shown by another page, while the service is down.
  if (_hub) connect(_hub, &DeviceHub::retryRequested, this, &ConnectionScreen::retry);
  // The bring-up may have moved on before the connection above was made; this picks up where it
  // stands.
  refresh();
}

ConnectionScreen::~ConnectionScreen() = default;

void ConnectionScreen::refresh() {
  if (_hub) _hub->setServicePhase(_state->phase(), _state->error());
  _home->setState(_hub, _state->phase(), _state->error());
}

}  // namespace tessard::app

#include "moc_connection_screen.cpp"
