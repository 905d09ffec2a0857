#include "app/pages/home/connection_screen.h"

#include "app/core/device_hub.h"
#include "app/core/theme.h"
#include "l10n/app_localizations.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QObject>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTextDocument>
#include <QVBoxLayout>

namespace tessard::app {

namespace {

// Keeps the attached connection for as long as the hub, which holds it by pointer only.
class ConnectionKeeper : public QObject {
 public:
  ConnectionKeeper(std::shared_ptr<TessardConnection> connection, QObject* hub)
      : QObject(hub), _connection(std::move(connection)) {}

 private:
  std::shared_ptr<TessardConnection> _connection;
};

constexpr int kChipPadX = 14;
constexpr int kChipPadY = 8;
constexpr int kChipGap = 8;
constexpr int kIconSize = 16;
constexpr int kDotSize = 10;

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
  updateGeometry();
  update();
}

QSize StatusChip::sizeHint() const {
  const QFontMetrics fm(font());
  const int icon = _icon == Icon::dot ? kDotSize : kIconSize;
  return {kChipPadX + icon + kChipGap + fm.horizontalAdvance(text()) + kChipPadX,
          kChipPadY + std::max(icon, fm.height()) + kChipPadY};
}

void StatusChip::paintEvent(QPaintEvent*) {
  const ThemeColors& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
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
    p.setPen(QPen(colour, 1.8, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(cx, icon.top() + 4.5), QPointF(cx, icon.top() + 9));
    p.drawPoint(QPointF(cx, icon.top() + 11.8));
  }
  p.setPen(colour);
  p.setFont(font());
  const QRectF textRect(icon.right() + kChipGap, 0, width() - icon.right() - kChipGap - kChipPadX, height());
  p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, text());
}

// --- ConnectionScreen ---------------------------------------------------------------------------

ConnectionScreen::ConnectionScreen(DeviceHub* hub, QWidget* parent, ConnectionFactory factory)
    : QWidget(parent), _hub(hub) {
  setObjectName(QStringLiteral("connectionScreen"));

  HubSteps steps;
  steps.attach = [hub = _hub](std::shared_ptr<TessardConnection> connection, const QString& version) {
    if (!hub) return;
    TessardConnection* raw = connection.get();
    new ConnectionKeeper(std::move(connection), hub);
    hub->attach(raw, version);
  };
  steps.shutdownStream = [hub = _hub](std::function<void()> done) {
    if (!hub) return done();
    hub->shutdownStream(std::move(done));
  };
  auto mismatch = [this](int expected, int actual) {
    return AppLocalizations::of(this).errorProtocolMismatch(expected, actual);
  };
  _state = std::make_unique<ConnectionBringUp>(std::move(steps), factory ? std::move(factory) : grpcConnectionFactory(),
                                               mismatch);

  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(24, 20, 24, 12);
  page->setSpacing(12);
  auto* header = new QHBoxLayout;
  header->setSpacing(0);
  _title = new QLabel(this);
  _title->setObjectName(QStringLiteral("homeTitle"));
  _title->setFont(Theme::instance().font(30, QFont::ExtraBold));
  _devices = new StatusChip(this);
  _devices->setObjectName(QStringLiteral("devicesChip"));
  _phaseChip = new StatusChip(this);
  _phaseChip->setObjectName(QStringLiteral("phaseChip"));
  _errorChip = new StatusChip(this);
  _errorChip->setObjectName(QStringLiteral("errorChip"));
  _retry = new QPushButton(this);
  _retry->setObjectName(QStringLiteral("retryButton"));
  _retry->setCursor(Qt::PointingHandCursor);
  connect(_retry, &QPushButton::clicked, this, [this] { _state->bringUp(); });
  header->addWidget(_title);
  header->addSpacing(24);
  header->addWidget(_devices);
  header->addSpacing(12);
  header->addWidget(_phaseChip);
  header->addStretch(1);
  header->addWidget(_errorChip);
  header->addSpacing(12);
  header->addWidget(_retry);
  page->addLayout(header);

  // Until the home page shows it only in the chip's tooltip: the failure in full.
  _errorText = new QLabel(this);
  _errorText->setObjectName(QStringLiteral("errorText"));
  _errorText->setTextFormat(Qt::PlainText);
  _errorText->setWordWrap(true);
  _errorText->setTextInteractionFlags(Qt::TextSelectableByMouse);
  _errorText->setFont(Theme::instance().font(13));
  page->addWidget(_errorText);
  page->addStretch(1);

  connect(_state.get(), &ConnectionBringUp::changed, this, &ConnectionScreen::refresh);
  if (_hub) connect(_hub, &DeviceHub::changed, this, &ConnectionScreen::refresh);
  connect(&Theme::instance(), &Theme::changed, this, &ConnectionScreen::restyle);
  restyle();
  refresh();

  _state->setUp();
}

ConnectionScreen::~ConnectionScreen() = default;

void ConnectionScreen::restyle() {
  const ThemeColors& t = Theme::current();
  QPalette title = _title->palette();
  title.setColor(QPalette::WindowText, t.text);
  _title->setPalette(title);
  QPalette muted = _errorText->palette();
  muted.setColor(QPalette::WindowText, t.mutedText);
  _errorText->setPalette(muted);
  _retry->setFont(Theme::instance().font(14, QFont::Medium));
  _retry->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 18px;"
                                       " padding: 8px 24px; min-height: 20px; }"
                                       "QPushButton:hover { background: %3; }")
                            .arg(t.scheme.secondaryContainer.name(), t.scheme.onSecondaryContainer.name(),
                                 t.scheme.secondaryContainer.lighter(115).name()));
  update();
}

void ConnectionScreen::refresh() {
  const AppLocalizations& l = AppLocalizations::of(this);
  _title->setText(l.homeTitle());
  const int count = _hub ? _hub->connectedCount() : 0;
  _devices->set(l.homeDevicesConnected(count), count < 1 ? StatusChip::Tone::muted : StatusChip::Tone::accent,
                StatusChip::Icon::dot);

  const DaemonPhase phase = _state->phase();
  _phaseChip->setVisible(phase == DaemonPhase::starting || phase == DaemonPhase::connecting);
  if (phase == DaemonPhase::starting) {
    _phaseChip->set(l.homeDaemonStarting(), StatusChip::Tone::muted, StatusChip::Icon::dot);
  } else if (phase == DaemonPhase::connecting) {
    _phaseChip->set(l.homeDaemonConnecting(), StatusChip::Tone::muted, StatusChip::Icon::dot);
  }
  const bool failed = phase == DaemonPhase::error;
  _errorChip->setVisible(failed);
  _retry->setVisible(failed);
  _errorText->setVisible(failed);
  _errorChip->set(l.homeDaemonError(), StatusChip::Tone::error, StatusChip::Icon::warning);
  // The service's text as plain text, also in the tooltip (which would take markup).
  const QString error = failed ? _state->error() : QString();
  _errorChip->setToolTip(error.isEmpty() ? QString() : Qt::convertFromPlainText(error, Qt::WhiteSpaceNormal));
  _errorText->setText(error);
  _retry->setText(l.actionRetry());
}

void ConnectionScreen::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Theme::current().background);
}

void ConnectionScreen::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) refresh();
  QWidget::changeEvent(event);
}

}  // namespace tessard::app
