/*
 * Converts between volts, 12-bit codes and slider steps, and builds on that a two-thumb range
 * slider and the dialog around it. The slider never moves its own thumbs: mouse, keys and
 * accessible handles all end in moveTo(), which emits thumbMoved. The dialog turns that into new
 * codes with handbrakeRangeEdit(), stores them through edit(), and sync() writes volts back with
 * setValues(). The edited block _dac is the one source of truth, and the controls are redrawn from
 * it after every edit.
 */
#include "app/widgets/handbrake_analog_dialog.h"

#include "app/core/theme.h"
#include "app/core/theme_styles.h"
#include "app/widgets/checkable.h"
#include "app/widgets/device_card.h"
#include "l10n/app_localizations.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tessard::app {

// The midpoint shows the rounding: 2.69 V is half of full scale, 0.5 · 4095 = 2047.5, which
// becomes 2048.
int handbrakeVoltsToCode(double volts) {
  const double c = std::round(volts / kDacFullScaleVolts * kDacMaxCode);  // std::round: halves away
  // Written as a negated comparison so that NaN also ends up as 0; a plain c <= 0 would let NaN
  // through to the integer cast, which is undefined for it.
  if (!(c > 0)) return 0;
  return c > kDacMaxCode ? kDacMaxCode : static_cast<int>(c);
}

double handbrakeCodeToVolts(qint64 code) {
  return static_cast<double>(code) / kDacMaxCode * kDacFullScaleVolts;
}

// Adding half the divisor before the integer division rounds to nearest. Step 1 gives (4095 + 54)
// / 108 = 38, and step 108 gives exactly 4095, so both ends of the scale can be reached.
int handbrakeStepCode(int k) {
  k = std::clamp(k, 0, kDacRangeSteps);
  return (k * kDacMaxCode + kDacRangeSteps / 2) / kDacRangeSteps;
}

// This is the ideal voltage of the step, not that of its rounded code: step 1 is 0.0498 V, while
// its code 38 reads back as 0.0499 V. Comparisons between the two need to allow for that
// difference.
double handbrakeStepVolts(int k) {
  return std::clamp(k, 0, kDacRangeSteps) * kDacFullScaleVolts / kDacRangeSteps;
}

// Undoes handbrakeStepCode() after a trip through volts. Rounding a code shifts it by at most half
// a code, and a step is about 38 codes wide, so the nearest step is still the original one.
int handbrakeNearestStep(double volts) {
  return std::clamp(static_cast<int>(std::lround(volts / kDacFullScaleVolts * kDacRangeSteps)), 0,
                    kDacRangeSteps);
}

// Without loaded translations the text falls back to a fixed form, for example "0.00V ~ 5.38V" for
// codes 0 and 4095.
QString handbrakeRangeText(const v1::HandbrakeDac& dac) {
  const QString lo = QString::number(handbrakeCodeToVolts(dac.val_min()), 'f', 2);
  const QString hi = QString::number(handbrakeCodeToVolts(dac.val_max()), 'f', 2);
  const AppLocalizations* l10n = AppLocalizations::current();
  return l10n ? l10n->analogRangeValue(lo, hi)
              : lo + QStringLiteral("V ~ ") + hi + QStringLiteral("V");
}

namespace {
// Applies the same limits as HandbrakeRangeSlider::setValues(), so handbrakeRangeEdit() compares
// against the positions the user sees and not against an out-of-range stored code.
double shownVolts(qint64 code) {
  return std::clamp(handbrakeCodeToVolts(code), 0.0, kDacFullScaleVolts);
}
}  // namespace

// Works on a copy and leaves the fields other than the two range codes as they were. Example: with
// the upper code at 2048 (2.6906 V), asking for lower step 60 (2.989 V) walks back to step 54
// (2.69 V), whose code is 2048 as well.
v1::HandbrakeDac handbrakeRangeEdit(const v1::HandbrakeDac& dac, RangeThumb thumb, int k) {
  v1::HandbrakeDac out = dac;
  k = std::clamp(k, 0, kDacRangeSteps);
  const double lower = shownVolts(dac.val_min());
  const double upper = shownVolts(dac.val_max());
  if (thumb == RangeThumb::lower) {
    while (k > 0 && handbrakeStepVolts(k) > upper + 1e-9) --k;
    out.set_val_min(static_cast<quint32>(handbrakeStepCode(k)));
    // The other end is rewritten too, which brings a stored code beyond the scale back into it:
    // 5000 is shown at 5.38 V and becomes 4095. A code already in range converts to volts and back
    // unchanged.
    out.set_val_max(static_cast<quint32>(handbrakeVoltsToCode(upper)));
  } else {
    while (k < kDacRangeSteps && handbrakeStepVolts(k) < lower - 1e-9) ++k;
    out.set_val_max(static_cast<quint32>(handbrakeStepCode(k)));
    out.set_val_min(static_cast<quint32>(handbrakeVoltsToCode(lower)));
  }
  return out;
}

// --- HandbrakeRangeSlider ---

namespace {
// Distance from the widget's edge to each end of the track. A thumb has radius 8 plus half of its
// 1.5 outline, 8.75 in total, so at 0 V or full scale it is still drawn whole.
constexpr double kInset = 10.0;
}

namespace {
// RangeHandles speaks of RangeEnd while the slider's own interface uses RangeThumb; these two
// functions are the translation in each direction.
RangeEnd endOf(RangeThumb thumb) {
  return thumb == RangeThumb::lower ? RangeEnd::low : RangeEnd::high;
}
RangeThumb thumbOf(RangeEnd end) {
  return end == RangeEnd::low ? RangeThumb::lower : RangeThumb::upper;
}
}  // namespace

// The handles get callbacks instead of copies, so they read the current _lower and _upper each
// time. _handles is created last, from the finished callbacks; setValues(), painting and input all
// use it and need it to exist.
HandbrakeRangeSlider::HandbrakeRangeSlider(QWidget* parent) : QWidget(parent) {
  installControlAccessibility();
  setFixedSize(300, 32);
  connect(&Theme::instance(), &Theme::changed, this, qOverload<>(&QWidget::update));
  RangeHandles::Ends ends;
  ends.value = [this](RangeEnd e) { return e == RangeEnd::low ? _lower : _upper; };
  ends.minimum = [](RangeEnd) { return 0.0; };
  ends.maximum = [](RangeEnd) { return kDacFullScaleVolts; };
  ends.step = kDacFullScaleVolts / kDacRangeSteps;
  ends.valueText = [this](RangeEnd e) {
    return QString::number(e == RangeEnd::low ? _lower : _upper, 'f', 2) + QLatin1Char('V');
  };
  // A value set through a handle takes the same route as a drag: it is snapped to a step and
  // emitted, not stored here. For 1.0 V that is 1 / 5.38 · 108 = 20.07, so step 20.
  ends.setValue = [this](RangeEnd e, double volts) {
    moveTo(thumbOf(e), handbrakeNearestStep(volts));
  };
  ends.x = [this](RangeEnd e) { return thumbX(e == RangeEnd::low ? _lower : _upper, width()); };
  ends.name = [](RangeEnd e) {
    const AppLocalizations* l10n = AppLocalizations::current();
    if (!l10n) return QString();
    return e == RangeEnd::low ? l10n->analogRangeMin() : l10n->analogRangeMax();
  };
  _handles = std::make_unique<RangeHandles>(this, std::move(ends));
}

HandbrakeRangeSlider::~HandbrakeRangeSlider() = default;

RangeThumb HandbrakeRangeSlider::keyboardThumb() const { return thumbOf(_handles->keyEnd()); }

RangeHandle* HandbrakeRangeSlider::handle(RangeThumb thumb) const {
  return _handles->handle(endOf(thumb));
}

// Stores first, then has the handles placed and their values announced, because their callbacks
// read _lower and _upper. It emits no thumbMoved, so the dialog can call it in response to that
// signal without a loop. The order of the two values is not enforced here.
void HandbrakeRangeSlider::setValues(double lowerVolts, double upperVolts) {
  _lower = std::clamp(lowerVolts, 0.0, kDacFullScaleVolts);
  _upper = std::clamp(upperVolts, 0.0, kDacFullScaleVolts);
  _handles->place();
  _handles->notifyValues();
  update();
}

// At a width of 300 the track spans 280, so x = 150 gives (150 - 10) / 280 = 0.5 and step 54.
// Positions outside the track count as its ends, and the minimum span of 1 avoids dividing by zero
// in a very narrow widget.
int HandbrakeRangeSlider::stepAt(double x, double w) {
  const double span = std::max(w - 2 * kInset, 1.0);
  const double f = std::clamp((x - kInset) / span, 0.0, 1.0);
  return static_cast<int>(std::lround(f * kDacRangeSteps));
}

// The inverse mapping of stepAt(): full scale at width 300 lands on 10 + 280 = 290. When the width
// leaves no track, both thumbs collapse onto the inset.
double HandbrakeRangeSlider::thumbX(double volts, double w) {
  return kInset + std::clamp(volts / kDacFullScaleVolts, 0.0, 1.0) * std::max(w - 2 * kInset, 0.0);
}

QString HandbrakeRangeSlider::accessibleDefaultName() const {
  return AppLocalizations::of(this).analogRange();
}

QString HandbrakeRangeSlider::accessibleValueText() const {
  return QStringLiteral("%1V ~ %2V")
      .arg(QString::number(_lower, 'f', 2), QString::number(_upper, 'f', 2));
}

// Limits the step so callers may overshoot, as the keys do with step -1 at the bottom. The thumb
// stays where it is until the receiver answers with setValues().
void HandbrakeRangeSlider::moveTo(RangeThumb thumb, int step) {
  emit thumbMoved(thumb, std::clamp(step, 0, kDacRangeSteps));
}

void HandbrakeRangeSlider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double cy = height() / 2.0;
  const double x0 = kInset, x1 = width() - kInset;
  p.setPen(QPen(Theme::current().controlTrack, 4, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(x0, cy), QPointF(x1, cy));
  const double lx = thumbX(_lower, width()), ux = thumbX(_upper, width());
  const ThemeColors& colors = Theme::current();
  p.setPen(QPen(colors.accent, 4, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(lx, cy), QPointF(ux, cy));
  const std::optional<RangeEnd> focused = _handles->focusedEnd();
  // The upper thumb is drawn second and covers the lower one where they overlap. The thumb with
  // focus is told apart only by its outline colour.
  for (auto [x, t] : {std::pair{lx, RangeEnd::low}, std::pair{ux, RangeEnd::high}}) {
    p.setPen(QPen(focused == t ? colors.focusedThumb : Theme::current().handleOutline, 1.5));
    p.setBrush(colors.accent);
    p.drawEllipse(QPointF(x, cy), 8, 8);
  }
}

void HandbrakeRangeSlider::mousePressEvent(QMouseEvent* e) {
  const double x = e->position().x();
  const double lx = thumbX(_lower, width()), ux = thumbX(_upper, width());
  // The nearer thumb wins and a tie goes to the lower one, except when both sit on the same spot
  // and the press is to their right. With both at 0 V, a press further along must take the upper
  // thumb, since the lower one could not pass it.
  _drag = std::abs(x - ux) < std::abs(x - lx) || (x > ux && lx == ux) ? RangeThumb::upper
                                                                      : RangeThumb::lower;
  // A press focuses the thumb it moves, as a click focuses any control.
  _handles->choose(endOf(_drag), true);
  moveTo(_drag, stepAt(x, width()));
}

void HandbrakeRangeSlider::mouseMoveEvent(QMouseEvent* e) {
  // Keeps the thumb picked at the press, even when the pointer crosses the other one;
  // handbrakeRangeEdit() then holds it there instead of swapping the two.
  if (e->buttons() & Qt::LeftButton) moveTo(_drag, stepAt(e->position().x(), width()));
}

// Arrow keys count from the nearest step, so a value between steps is snapped by the first press:
// code 1000 lies at 26.37 steps, and Right goes to 27, Left to 25.
void HandbrakeRangeSlider::keyPressEvent(QKeyEvent* e) {
  const RangeThumb key = keyboardThumb();
  const double v = key == RangeThumb::lower ? _lower : _upper;
  switch (e->key()) {
    case Qt::Key_Left:
    case Qt::Key_Down:
      moveTo(key, handbrakeNearestStep(v) - 1);
      return;
    case Qt::Key_Right:
    case Qt::Key_Up:
      moveTo(key, handbrakeNearestStep(v) + 1);
      return;
    case Qt::Key_Space:
      _handles->switchEnd();
      return;
    default:
      // The base class ignores the event, which lets it travel on to the dialog, where keys such
      // as Escape are handled.
      QWidget::keyPressEvent(e);
  }
}

void HandbrakeRangeSlider::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  // The handles' names come from the translations through ends.name, so they have to be fetched
  // again after a language change.
  if (e->type() == QEvent::LanguageChange) _handles->rename();
}

// --- HandbrakeAnalogDialog ---

namespace {

enum class RowIcon { power, swap, expand };

class RowIconView : public QWidget {
 public:
   RowIconView(RowIcon icon, QWidget* parent) : QWidget(parent), _icon(icon) {
     setFixedSize(28, 28);
   }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Theme::current().cardLabel, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF c(14, 14);
    switch (_icon) {
      case RowIcon::power:
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock.
        // Starting at 120° and spanning 300° ends at 60°, leaving a gap at the top for the
        // vertical stroke.
        p.drawArc(QRectF(5, 6, 18, 18), 120 * 16, 300 * 16);
        p.drawLine(QPointF(14, 3), QPointF(14, 13));
        break;
      case RowIcon::swap:
        p.drawLine(QPointF(9, 4), QPointF(9, 23));
        p.drawPolyline(QPolygonF({QPointF(5, 8), QPointF(9, 4), QPointF(13, 8)}));
        p.drawLine(QPointF(19, 5), QPointF(19, 24));
        p.drawPolyline(QPolygonF({QPointF(15, 20), QPointF(19, 24), QPointF(23, 20)}));
        break;
      case RowIcon::expand:
        p.drawLine(QPointF(4, 14), QPointF(24, 14));
        p.drawPolyline(QPolygonF({QPointF(8, 10), QPointF(4, 14), QPointF(8, 18)}));
        p.drawPolyline(QPolygonF({QPointF(20, 10), QPointF(24, 14), QPointF(20, 18)}));
        break;
    }
    Q_UNUSED(c);
  }

 private:
  RowIcon _icon;
};

// A bordered, rounded box: icon, title over subtitle, control.
class SettingRow : public QFrame {
 public:
   // Subtitle and control may arrive without a parent: the subtitle is adopted explicitly and the
   // control through the layout, so the row then owns both. The analogText property marks each
   // label's colour role for HandbrakeAnalogDialog::restyle().
   SettingRow(RowIcon icon, const QString& title, QLabel* subtitle, QWidget* trailing,
              QWidget* parent)
       : QFrame(parent) {
     auto* row = new QHBoxLayout(this);
     row->setContentsMargins(14, 12, 14, 12);
     row->setSpacing(12);
     row->addWidget(new RowIconView(icon, this), 0, Qt::AlignVCenter);
     auto* texts = new QVBoxLayout;
     texts->setSpacing(2);
     auto* t = new QLabel(title, this);
     t->setTextFormat(Qt::PlainText);
     QFont f = t->font();
     f.setBold(true);
     t->setFont(f);
     t->setProperty("analogText", QStringLiteral("strong"));
     subtitle->setParent(this);
     subtitle->setTextFormat(Qt::PlainText);
     subtitle->setWordWrap(true);
     subtitle->setProperty("analogText", QStringLiteral("muted"));
     texts->addWidget(t);
     texts->addWidget(subtitle);
     row->addLayout(texts, 1);
     row->addWidget(trailing, 0, Qt::AlignVCenter);
   }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Theme::current().deviceBorder, 1));
    p.setBrush(Theme::current().deviceCardFill);
    // The half-pixel shift centres the one-pixel border on whole pixels and keeps it inside the
    // widget instead of being cut off at the edge.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  }
};

}  // namespace

// Builds the controls first and fills them last. The constructor's sync() shows the given block
// without calling onLive, so merely opening the dialog reports no edit.
HandbrakeAnalogDialog::HandbrakeAnalogDialog(QWidget* parent, const v1::HandbrakeDac& dac,
                                             Live onLive)
    : BarrierDialog(parent, 560, 24, true), _dac(dac), _onLive(std::move(onLive)) {
  setObjectName(QStringLiteral("handbrakeAnalogDialog"));
  const AppLocalizations& l10n = AppLocalizations::of(parent ? parent : this);
  setWindowTitle(l10n.analogTitle());
  QVBoxLayout* box = boxLayout();
  box->setSpacing(8);

  auto* title = new QLabel(l10n.analogTitle(), this->box());
  title->setTextFormat(Qt::PlainText);
  title->setFont(Theme::instance().font(TextStyle::titleLarge));
  title->setProperty("analogText", QStringLiteral("strong"));
  auto* subtitle = new QLabel(l10n.analogSubtitleHandbrake(), this->box());
  subtitle->setTextFormat(Qt::PlainText);
  subtitle->setWordWrap(true);
  subtitle->setProperty("analogText", QStringLiteral("muted"));
  box->addWidget(title);
  box->addWidget(subtitle);
  box->addSpacing(8);

  auto* scroll = new QScrollArea(this->box());
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setStyleSheet(
      QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  scroll->setAccessibleName(l10n.analogTitle());  // a Tab stop (the keys scroll it)
  auto* rows = new QWidget;
  auto* col = new QVBoxLayout(rows);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(10);

  _enable = new ToggleSwitch;
  _enable->setObjectName(QStringLiteral("analogEnableSwitch"));
  _enable->setAccessibleName(l10n.analogEnable());
  _invert = new ToggleSwitch;
  _invert->setObjectName(QStringLiteral("analogInvertSwitch"));
  _invert->setAccessibleName(l10n.analogInvert());
  _range = new HandbrakeRangeSlider;
  // Serves as the range row's subtitle and has no text yet; sync() sets it, and updates it after
  // each edit.
  _rangeText = new QLabel;
  col->addWidget(new SettingRow(RowIcon::power, l10n.analogEnable(),
                                new QLabel(l10n.analogEnableDesc()), _enable, rows));
  col->addWidget(new SettingRow(RowIcon::swap, l10n.analogInvert(),
                                new QLabel(l10n.analogInvertDesc()), _invert, rows));
  col->addWidget(new SettingRow(RowIcon::expand, l10n.analogRange(), _rangeText, _range, rows));
  col->addStretch(1);
  scroll->setWidget(rows);
  scroll->setMinimumHeight(250);
  box->addWidget(scroll, 1);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  _cancel = new QPushButton(l10n.actionCancel(), this->box());

  _save = new QPushButton(l10n.actionSave(), this->box());

  _save->setDefault(true);
  buttons->addWidget(_cancel);
  buttons->addWidget(_save);
  box->addSpacing(8);
  box->addLayout(buttons);

  onToggled(_enable, this,
            [this](bool on) { edit([on](v1::HandbrakeDac& d) { d.set_enable(on); }); });
  onToggled(_invert, this,
            [this](bool on) { edit([on](v1::HandbrakeDac& d) { d.set_invert(on); }); });
  connect(_range, &HandbrakeRangeSlider::thumbMoved, this, [this](RangeThumb thumb, int k) {
    const v1::HandbrakeDac next = handbrakeRangeEdit(_dac, thumb, k);
    // A drag emits for every mouse move, often with the same step. Stopping here when neither code
    // changes spares onLive the repeated calls.
    if (next.val_min() == _dac.val_min() && next.val_max() == _dac.val_max()) return;
    edit([&next](v1::HandbrakeDac& d) { d = next; });
  });
  connect(&Theme::instance(), &Theme::changed, this, &HandbrakeAnalogDialog::restyle);
  connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(_save, &QPushButton::clicked, this, &QDialog::accept);
  // Both calls use the buttons, switches and slider created above, so they have to stay at the end
  // of the constructor.
  restyle();
  sync();
}

void HandbrakeAnalogDialog::restyle() {
  const QString strong =
      QStringLiteral("color: %1;").arg(Theme::current().cardLabel.name(QColor::HexArgb));
  const QString muted =
      QStringLiteral("color: %1;").arg(Theme::current().cardLabelMuted.name(QColor::HexArgb));
  // The search is recursive and so reaches the labels inside the scrolled rows. Labels without an
  // analogText role keep their style.
  for (QLabel* l : findChildren<QLabel*>()) {
    const QString role = l->property("analogText").toString();
    if (role == QLatin1String("strong")) l->setStyleSheet(strong);
    if (role == QLatin1String("muted")) l->setStyleSheet(muted);
  }
  _cancel->setStyleSheet(outlinedButtonStyle());
  _save->setStyleSheet(filledButtonStyle());
  update();
}

// The path every change takes. The block is updated and the controls are synced before onLive
// runs, so the callback finds the dialog already showing the new state. An empty onLive is
// allowed.
void HandbrakeAnalogDialog::edit(const std::function<void(v1::HandbrakeDac&)>& change) {
  change(_dac);
  sync();
  if (_onLive) _onLive(v1::HandbrakeDac(_dac));
}

void HandbrakeAnalogDialog::sync() {
  setCheckedQuietly(_enable, _dac.enable());
  setCheckedQuietly(_invert, _dac.invert());
  // The slider limits what it is given but the text does not: a stored code of 5000 puts the thumb
  // at 5.38 V while the label reads 6.57V.
  _range->setValues(handbrakeCodeToVolts(_dac.val_min()), handbrakeCodeToVolts(_dac.val_max()));
  _rangeText->setText(handbrakeRangeText(_dac));
}

// Edits already passed to onLive are not taken back on Cancel; done just receives nullopt, and a
// caller that applied them has to restore its own block. The returned pointer must not be used
// after the dialog has closed, because closing deletes it.
HandbrakeAnalogDialog* HandbrakeAnalogDialog::show(QWidget* parent, const v1::HandbrakeDac& dac,
                                                   Live onLive, Done done) {
  auto* dialog = new HandbrakeAnalogDialog(parent, dac, std::move(onLive));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // The finished signal comes from the dialog itself, so it still exists here and its block can be
  // copied out for done before deletion.
  connect(dialog, &QDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
    if (!done) return;
    if (result == QDialog::Accepted)
      done(v1::HandbrakeDac(dialog->dac()));
    else
      done(std::nullopt);
  });
  dialog->open();
  return dialog;
}

}  // namespace tessard::app

#include "moc_handbrake_analog_dialog.cpp"
