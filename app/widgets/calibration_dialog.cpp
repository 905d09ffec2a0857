/*
 * Runs a calibration in one box with two views, start and measuring, steered by a phase that the
 * handlers check before they act. A start that succeeds, or a missing connection, leads to
 * measuring, where hub updates pass through calibrationFrame and takeCalibrationFrame into the
 * readings and on to one bar per axis. Finishing drops the subscription, asks for the stop and
 * closes.
 */
#include "app/widgets/calibration_dialog.h"

#include "app/core/theme.h"
#include "app/core/theme_styles.h"
#include "app/widgets/device_card.h"
#include "l10n/app_localizations.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tessard::app {

// The values come in the order of the axes, so an index means the same axis here, in the readings
// and in the bars. An empty axis list for a model that is present gives an empty vector, not none.
std::optional<std::vector<int>> calibrationFrame(const v1::DeviceUpdate& update,
                                                 const QString& modelId,
                                                 const std::vector<CalibrationAxis>& axes) {
  const v1::DevicePresence* presence = deviceIn(update, modelId);
  if (!presence) return std::nullopt;
  std::vector<int> values;
  values.reserve(axes.size());
  for (const CalibrationAxis& axis : axes) {
    // An axis without a read function counts as one with no reading; calling an empty
    // std::function would throw.
    const std::optional<int> v = axis.read ? axis.read(*presence) : std::nullopt;
    if (!v) return std::nullopt;
    values.push_back(*v);
  }
  return values;
}

// A frame whose size differs from the readings is refused, so the readings must be sized to the
// axes first. With current 80 and max 100, a value of 90 makes current 90 and leaves max at 100,
// while 120 raises both.
bool takeCalibrationFrame(CalibrationReadings& r, const std::vector<int>& values) {
  if (values.size() != r.current.size() || values.size() != r.max.size()) return false;
  bool changed = false;
  for (size_t i = 0; i < values.size(); ++i)
    if (values[i] > r.max[i] || values[i] != r.current[i]) changed = true;
  if (!changed) return false;
  for (size_t i = 0; i < values.size(); ++i) {
    r.current[i] = values[i];
    if (values[i] > r.max[i]) r.max[i] = values[i];
  }
  return true;
}

// A reading of 65535 fills the whole track, and the clamp holds readings outside 0 to 65535 at its
// ends. With w = 306, a reading of 32768 fills about 153.
double stickyFillWidth(int current, double w) {
  return std::clamp(current / 65535.0, 0.0, 1.0) * w;
}

// The clamp keeps the left edge between 0 and w - 12. With w = 306, a max of 65535 gives 300,
// clamped to 294, and a max of 0 gives -6, clamped to 0. The inner max holds the upper bound at 0
// or more in a narrow track, because std::clamp is undefined when its upper bound lies below the
// lower one.
double stickyMarkerLeft(int max, double w) {
  return std::clamp(max / 65535.0 * w - 6.0, 0.0, std::max(0.0, w - 12.0));
}

// --- StickyBar ---

StickyBar::StickyBar(const QString& label, QWidget* parent) : QWidget(parent), _label(label) {
  setFixedHeight(18);
  setAccessibleName(label);
}

void StickyBar::setReadings(int current, int max) {
  if (current == _current && max == _max) return;
  _current = current;
  _max = max;
  update();
}

void StickyBar::paintEvent(QPaintEvent*) {
  const ThemeColors& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor text = t.text;
  p.setPen(text);
  p.setFont(Theme::instance().font(14, QFont::Bold));
  p.drawText(QRectF(0, 0, 90, height()), Qt::AlignLeft | Qt::AlignVCenter, _label);

  const double x0 = 90, readingWidth = 52, gap = 12;
  // What the label, the gap and the reading leave for the track: 306 px at a width of 460, and 0
  // instead of a negative width below 154.
  const double w = std::max(0.0, width() - x0 - gap - readingWidth);
  const double barTop = (height() - 12) / 2.0;
  QPainterPath track;
  track.addRoundedRect(QRectF(x0, barTop, w, 12), 4, 4);
  p.fillPath(track, t.controlTrack);
  const double fill = stickyFillWidth(_current, w);
  if (fill > 0) {
    // The fill is a plain rectangle, so clipping to the track gives it the rounded corners; the
    // restore lifts the clip before the marker, which reaches above the track.
    p.save();
    p.setClipPath(track);
    p.fillRect(QRectF(x0, barTop, fill, 12), t.accent);
    p.restore();
  }
  // The marker sticks at the highest reading, 1 px above the bar.
  p.setPen(Qt::NoPen);
  p.setBrush(t.accent);
  p.drawEllipse(QRectF(x0 + stickyMarkerLeft(_max, w), barTop - 1 - 1, 14, 14));

  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(14);
  p.setFont(mono);
  p.setPen(text);
  p.drawText(QRectF(width() - readingWidth, 0, readingWidth, height()),
             Qt::AlignRight | Qt::AlignVCenter, QString::number(_current));
}

// --- CalibrationDialog ---

CalibrationDialog::CalibrationDialog(QWidget* parent, DeviceHub* hub, QString modelId,
                                     std::vector<CalibrationAxis> axes, QString measureText,
                                     QString startText)
    : BarrierDialog(parent, 500, 20, false), _hub(hub), _modelId(std::move(modelId)),
      _axes(std::move(axes)) {
  setObjectName(QStringLiteral("calibrationDialog"));
  const AppLocalizations& l10n = AppLocalizations::of(parent ? parent : this);
  setWindowTitle(l10n.calibrateTitle());

  // Start view.
  auto* startView = new QWidget(box());
  _startView = startView;
  auto* s = new QVBoxLayout(startView);
  s->setContentsMargins(0, 0, 0, 0);
  s->setSpacing(0);
  s->addSpacing(24);
  auto* title = themedLabel(l10n.calibrateTitle(), 24, QFont::Bold, 1.0, startView);
  title->setAlignment(Qt::AlignCenter);
  s->addWidget(title);
  s->addSpacing(32);
  auto* startLabel = themedLabel(startText, 15, QFont::Normal, 1.0, startView);
  startLabel->setObjectName(QStringLiteral("calibrationStartText"));
  startLabel->setAlignment(Qt::AlignCenter);
  startLabel->setWordWrap(true);
  s->addWidget(startLabel);
  s->addSpacing(40);
  _start = new QPushButton(l10n.calibrateStart(), startView);
  _start->setObjectName(QStringLiteral("calibrationStart"));
  _start->setFixedSize(180, 42);
  _start->setStyleSheet(filledButtonStyle());
  _start->setFont(Theme::instance().font(15, QFont::DemiBold));
  s->addWidget(_start, 0, Qt::AlignHCenter);
  s->addSpacing(32);
  _close = new QPushButton(l10n.actionClose(), startView);
  _close->setObjectName(QStringLiteral("calibrationClose"));
  _close->setStyleSheet(outlinedButtonStyle());
  s->addWidget(_close, 0, Qt::AlignRight);
  boxLayout()->addWidget(startView);

  // Measuring view.
  auto* measureView = new QWidget(box());
  _measureView = measureView;
  auto* m = new QVBoxLayout(measureView);
  m->setContentsMargins(0, 0, 0, 0);
  m->setSpacing(0);
  m->addWidget(themedLabel(l10n.calibrateTitle(), 20, QFont::Bold, 1.0, measureView));
  m->addSpacing(8);
  auto* measureLabel = themedLabel(measureText, 13, QFont::Normal, 0.6, measureView);
  measureLabel->setObjectName(QStringLiteral("calibrationMeasureText"));
  measureLabel->setWordWrap(true);
  m->addWidget(measureLabel);
  m->addSpacing(28);
  for (size_t i = 0; i < _axes.size(); ++i) {
    if (i > 0) m->addSpacing(18);
    auto* bar = new StickyBar(_axes[i].label, measureView);
    _bars.push_back(bar);
    m->addWidget(bar);
  }
  m->addSpacing(32);
  _finish = new QPushButton(l10n.calibrateFinish(), measureView);
  _finish->setObjectName(QStringLiteral("calibrationFinish"));
  _finish->setFixedSize(110, 34);
  _finish->setStyleSheet(filledButtonStyle());
  _finish->setFont(Theme::instance().font(14, QFont::DemiBold));
  m->addWidget(_finish, 0, Qt::AlignRight);
  boxLayout()->addWidget(measureView);
  measureView->hide();

  // A style sheet already set on a button does not follow the theme, so each is built again on a
  // change.
  connect(&Theme::instance(), &Theme::changed, this, [this] {
    _start->setStyleSheet(filledButtonStyle());
    _close->setStyleSheet(outlinedButtonStyle());
    _finish->setStyleSheet(filledButtonStyle());
    update();
  });
  connect(_start, &QPushButton::clicked, this, &CalibrationDialog::startCalibration);
  connect(_close, &QPushButton::clicked, this, [this] {
    if (_phase == Phase::start) done();
  });
  connect(_finish, &QPushButton::clicked, this, &CalibrationDialog::finish);
}

CalibrationDialog::~CalibrationDialog() { stopListening(); }

CalibrationDialog* CalibrationDialog::show(QWidget* parent, DeviceHub* hub, const QString& modelId,
                                           std::vector<CalibrationAxis> axes,
                                           const QString& measureText, const QString& startText) {
  auto* dialog =
      new CalibrationDialog(parent, hub, modelId, std::move(axes), measureText, startText);
  // Closing deletes the dialog, so the returned pointer must not be used after that.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->open();
  return dialog;
}

void CalibrationDialog::startCalibration() {
  if (_phase != Phase::start) return;
  TessardConnection* conn = _hub ? _hub->connection() : nullptr;
  if (!conn) {
    beginMeasuring();
    return;
  }
  // While the start is awaited nothing leaves the dialog: a Close now would leave the device
  // calibrating with no stop sent.
  _phase = Phase::starting;
  _start->setEnabled(false);
  _close->setEnabled(false);
  conn->startCalibration(_modelId, this, [this](const CallResult<v1::CommandReply>& r) {
    // A refused start brings back the start view's buttons, so the user can try again or close.
    if (_phase != Phase::starting) return;
    if (!r.ok()) {
      _phase = Phase::start;
      _start->setEnabled(true);
      _close->setEnabled(true);
      return;
    }
    beginMeasuring();
  });
}

// The readings are sized to the axes before the subscription is made, since takeCalibrationFrame
// refuses a frame of another size. When the hub is gone or not attached, no updates are subscribed
// to and the bars stay at 0.
void CalibrationDialog::beginMeasuring() {
  _phase = Phase::measuring;
  _readings.current.assign(_axes.size(), 0);
  _readings.max.assign(_axes.size(), 0);
  for (StickyBar* bar : _bars) bar->setReadings(0, 0);
  _startView->hide();
  _measureView->show();
  if (_hub && _hub->isAttached())
    _subscription = connect(_hub, &DeviceHub::updateReceived, this, &CalibrationDialog::onFrame);
}

void CalibrationDialog::onFrame(const DeviceHub::UpdatePtr& update) {
  if (_phase != Phase::measuring || !update) return;
  const std::optional<std::vector<int>> values = calibrationFrame(*update, _modelId, _axes);
  if (!values || !takeCalibrationFrame(_readings, *values)) return;
  for (size_t i = 0; i < _bars.size(); ++i)
    _bars[i]->setReadings(_readings.current[i], _readings.max[i]);
}

// May run repeatedly or before any subscription: disconnecting an empty or already cut connection
// does nothing.
void CalibrationDialog::stopListening() { disconnect(_subscription); }

// Listening ends first, so the readings stay frozen while the stop is awaited. The stopping phase
// makes a second finish or an Escape do nothing until the reply leads to done.
void CalibrationDialog::finish() {
  if (_phase != Phase::measuring) return;
  stopListening();
  _phase = Phase::stopping;
  _finish->setEnabled(false);
  TessardConnection* conn = _hub ? _hub->connection() : nullptr;
  if (!conn) {
    done();
    return;
  }
  // Closes once the stop was tried, whatever its outcome: a failed stop must not keep the user
  // in a modal dialog with no way out.
  conn->stopCalibration(_modelId, this, [this](const CallResult<v1::CommandReply>&) { done(); });
}

// Takes no argument and so does not override QDialog::done(int). It calls QDialog::reject
// directly, because this class's own reject does nothing in the closed phase. A finished
// calibration therefore ends as rejected too, and the dialog's result does not tell it from a
// Close.
void CalibrationDialog::done() {
  if (_phase == Phase::closed) return;
  _phase = Phase::closed;
  stopListening();
  QDialog::reject();
}

// QDialog's close event comes here too and is ignored if the dialog is still visible afterwards,
// so the window's close has no effect while a start or stop is awaited.
void CalibrationDialog::reject() {
  switch (_phase) {
    case Phase::start:
      done();
      break;
    case Phase::measuring:
      finish();
      break;
    case Phase::starting:
    case Phase::stopping:
    case Phase::closed:
      break;
  }
}

}  // namespace tessard::app

#include "moc_calibration_dialog.cpp"
