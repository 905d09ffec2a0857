/*
 * Converts between 12-bit output codes, volts and slider steps, and builds a two-handle slider and
 * the dialog that edits a list of output channels with it. The slider never moves itself: input
 * ends in a moved signal, the dialog's edit() changes its copy of the channel, and refresh() puts
 * the new positions back through setPositions(). Every control change takes that same route, and
 * edit() then hands the whole list to the live callback. The controls share one selected index, so
 * switching tabs only refreshes them from another channel. Save stores the list as the outcome
 * before the dialog closes, and any other ending leaves the outcome empty.
 */
#include "app/widgets/analog_settings_dialog.h"

#include "app/core/theme.h"
#include "app/core/theme_styles.h"
#include "app/widgets/checkable.h"
#include "app/widgets/device_card.h"
#include "app/widgets/value_controls.h"
#include "l10n/app_localizations.h"

#include <QComboBox>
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

quint32 voltsToCode(double volts) {
  // 1.8 V gives 1474.2 and so code 1474. The clamp is done on the double, because a negative value
  // has no valid conversion to an unsigned integer.
  const double code = std::round(volts / 5.0 * 4095.0);
  return static_cast<quint32>(std::clamp(code, 0.0, 4095.0));
}

// The inverse is close but not exact: 1474 gives 1.7998 V, which voltText() shows as 1.80.
double codeToVolts(quint32 code) { return code / 4095.0 * 5.0; }

quint32 codeOfStep(int step) {
  // The clamp keeps the dividend non-negative, which adding half the divisor needs in order to
  // round correctly. Step 36 gives (147420 + 50) / 100 = 1474. Steps past either end give 0 or
  // 4095.
  const int k = std::clamp(step, 0, kVoltSteps);
  // round(k·4095/100) in integers, so 50 gives 2048 and not a float's 2047.
  return static_cast<quint32>((k * 4095 + kVoltSteps / 2) / kVoltSteps);
}

// Codes above 4095 sit at step 100. Code 1474 gives 35.995, not 36, and that fraction is why the
// slider code below compares with a tolerance or goes back to codes.
double stepOfCode(quint32 code) { return std::min<quint32>(code, 4095) / 4095.0 * kVoltSteps; }

QString voltText(quint32 code) { return QString::number(codeToVolts(code), 'f', 2); }

QString analogRangeText(const AppLocalizations& l10n, quint32 valMin, quint32 valMax) {
  return l10n.analogRangeValue(voltText(valMin), voltText(valMax));
}

// Entries after the third get no tab, but they stay in the dialog's list and are handed back with
// it.
int analogTabCount(size_t channels) { return static_cast<int>(std::min<size_t>(channels, 3)); }

namespace {


// The 20 px glyph of a setting row.
class RowIcon : public QWidget {
 public:
   RowIcon(QString kind, QWidget* parent) : QWidget(parent), _kind(std::move(kind)) {
     setFixedSize(20, 20);
   }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(withAlpha(Theme::current().text, 0.5), 1.6, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // The three knobs sit on lines at x 5, 10 and 15 and step down by 3 px, at y 7, 10 and 13.
    if (_kind == QLatin1String("source")) {
      for (int i = 0; i < 3; ++i) p.drawLine(QPointF(5 + i * 5, 4), QPointF(5 + i * 5, 16));
      for (int i = 0; i < 3; ++i) p.drawEllipse(QPointF(5 + i * 5, 7 + i * 3), 1.6, 1.6);
    } else if (_kind == QLatin1String("enable")) {
      // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock.
      // Starting at 120° and spanning 300° leaves a gap from 60° to 120° at the top, where the
      // upright line goes.
      p.drawArc(QRectF(4, 5, 12, 12), 120 * 16, 300 * 16);
      p.drawLine(QPointF(10, 3), QPointF(10, 10));
    } else if (_kind == QLatin1String("invert")) {
      p.drawLine(QPointF(7, 4), QPointF(7, 16));
      p.drawLine(QPointF(4, 7), QPointF(7, 4));
      p.drawLine(QPointF(10, 7), QPointF(7, 4));
      p.drawLine(QPointF(13, 4), QPointF(13, 16));
      p.drawLine(QPointF(10, 13), QPointF(13, 16));
      p.drawLine(QPointF(16, 13), QPointF(13, 16));
    } else {
      // Any other kind lands here, and the range row relies on that. Each entry is a corner and
      // the direction inwards from it: {16, 4, -1, 1} draws from (16, 4) to (12, 4) and to (16,
      // 8).
      for (auto [x, y, dx, dy] :
           {std::array<double, 4>{4, 4, 1, 1}, {16, 4, -1, 1}, {4, 16, 1, -1}, {16, 16, -1, -1}}) {
        p.drawLine(QPointF(x, y), QPointF(x + dx * 4, y));
        p.drawLine(QPointF(x, y), QPointF(x, y + dy * 4));
      }
    }
  }

 private:
  QString _kind;
};

// A setting row's box.
class RowBox : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // Half a pixel of inset puts the 1 px border on pixel centres. On the bare rectangle half of
    // the stroke would fall outside the widget and be cut off.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    p.fillPath(path, Theme::current().controlFill);
    p.setPen(QPen(Theme::current().deviceBorder, 1));
    p.drawPath(path);
  }
};

}  // namespace

// --- VoltRangeSlider ---

namespace {
// RangeHandles names the two ends with its own enum, so these two functions translate at every
// call between it and the slider.
RangeEnd endOf(VoltRangeSlider::Handle h) {
  return h == VoltRangeSlider::Handle::low ? RangeEnd::low : RangeEnd::high;
}
VoltRangeSlider::Handle handleOf(RangeEnd end) {
  return end == RangeEnd::low ? VoltRangeSlider::Handle::low : VoltRangeSlider::Handle::high;
}
}  // namespace

// Hands RangeHandles a set of callbacks instead of values, so the handles read the slider's
// current fields whenever they ask. They capture this, which holds because the slider owns
// _handles.
VoltRangeSlider::VoltRangeSlider(QWidget* parent) : QWidget(parent) {
  installControlAccessibility();
  setFixedSize(300, 24);
  RangeHandles::Ends ends;
  // Each handle reads and takes volts; the slider itself works in steps.
  ends.value = [this](RangeEnd e) { return (e == RangeEnd::low ? _low : _high) / kVoltSteps * 5; };
  ends.minimum = [](RangeEnd) { return 0.0; };
  ends.maximum = [](RangeEnd) { return 5.0; };
  ends.step = 5.0 / kVoltSteps;
  ends.valueText = [this](RangeEnd e) {
    return QString::number((e == RangeEnd::low ? _low : _high) / kVoltSteps * 5, 'f', 2) +
           QLatin1Char('V');
  };
  ends.setValue = [this](RangeEnd e, double volts) {
    // 1.8 V becomes step 36. This goes through moveTo() like a mouse or key move, so it meets the
    // same limits and reaches the dialog by the same signal.
    moveTo(handleOf(e), static_cast<int>(std::lround(volts / 5 * kVoltSteps)));
  };
  ends.x = [this](RangeEnd e) {
    return sliderHandleX(e == RangeEnd::low ? _low : _high, width(), 0, kVoltSteps);
  };
  ends.name = [](RangeEnd e) {
    const AppLocalizations* l10n = AppLocalizations::current();
    // With no localizations loaded the handle gets an empty name.
    if (!l10n) return QString();
    return e == RangeEnd::low ? l10n->analogRangeMin() : l10n->analogRangeMax();
  };
  _handles = std::make_unique<RangeHandles>(this, std::move(ends));
}

VoltRangeSlider::~VoltRangeSlider() = default;

VoltRangeSlider::Handle VoltRangeSlider::keyboardHandle() const {
  return handleOf(_handles->keyEnd());
}

RangeHandle* VoltRangeSlider::handle(Handle which) const { return _handles->handle(endOf(which)); }

void VoltRangeSlider::setOwner(const QString& owner) { _handles->setOwner(owner); }

// Takes positions in steps and emits no moved signal, so refresh() can call it from within an edit
// without starting another one.
void VoltRangeSlider::setPositions(double low, double high) {
  if (low == _low && high == _high) return;
  // Both fields must be set before the handles are placed and notified, because the callbacks
  // given to RangeHandles read them.
  _low = low;
  _high = high;
  _handles->place();
  update();
  _handles->notifyValues();
}

VoltRangeSlider::Handle VoltRangeSlider::handleAt(double x, double width, double low, double high) {
  // Distances are measured between drawn handle centres, using the same mapping as paintEvent(),
  // so the choice matches what the user sees.
  const double lowX = sliderHandleX(low, width, 0, kVoltSteps);
  const double highX = sliderHandleX(high, width, 0, kVoltSteps);
  return std::abs(x - highX) < std::abs(x - lowX) ? Handle::high : Handle::low;
}

// Limits a requested step to whole steps on the handle's own side of the other one. With the high
// handle at 35.995 the low one stops at 35; with the low handle at 35.995 the high one stops at
// 36. The 1e-9 keeps a whole step that carries a tiny floating-point error from losing a full
// step. Both positions must lie in 0..100, or the clamp bounds could be reversed.
int VoltRangeSlider::stepFor(Handle h, int step, double low, double high) {
  // The handles never cross.
  if (h == Handle::low) return std::clamp(step, 0, static_cast<int>(std::floor(high + 1e-9)));
  return std::clamp(step, static_cast<int>(std::ceil(low - 1e-9)), kVoltSteps);
}

// Only announces the move and leaves _low and _high alone. The handle shifts when the receiver
// answers with setPositions(); without a receiver it stays where it is.
void VoltRangeSlider::moveTo(Handle h, int step) {
  emit moved(h, stepFor(h, step, _low, _high));
}

void VoltRangeSlider::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  const double x = e->position().x();
  // The handle is chosen once per press, so a drag that reaches the other handle stops there
  // instead of picking that one up.
  _drag = handleAt(x, width(), _low, _high);
  // A press focuses the handle it moves, as a click focuses any control.
  _handles->choose(endOf(_drag), true);
  _dragging = true;
  // The handle jumps to the step under the pointer at once, before any movement.
  moveTo(_drag, sliderValueAt(x, width(), 0, kVoltSteps));
}

void VoltRangeSlider::mouseMoveEvent(QMouseEvent* e) {
  // Moves also arrive while another button is held, and those must not drag a handle.
  if (!_dragging) return;
  moveTo(_drag, sliderValueAt(e->position().x(), width(), 0, kVoltSteps));
}

void VoltRangeSlider::mouseReleaseEvent(QMouseEvent*) { _dragging = false; }

void VoltRangeSlider::keyPressEvent(QKeyEvent* e) {
  const Handle key = keyboardHandle();
  const double at = key == Handle::low ? _low : _high;
  // A handle on a step's code sits a hair beside the step (1474 is step 36 at 35.995): it counts
  // as on the step, or the key would move it to the code it already has.
  const long nearest = std::lround(at);
  // Compares codes, not positions: 35.995 turns back into 1474, which is also the code of step 36.
  const bool onStep = codeOfStep(static_cast<int>(nearest)) ==
                      static_cast<quint32>(std::lround(at / kVoltSteps * 4095));
  // Between steps, a key goes to the neighbouring step on its side. Code 1480 sits at 36.14, so
  // below is 37 and Left moves to 36, while above is 36 and Right moves to 37. On step 36 itself
  // the keys give 35 and 37.
  const int below = onStep ? static_cast<int>(nearest) : static_cast<int>(std::ceil(at - 1e-9));
  const int above = onStep ? static_cast<int>(nearest) : static_cast<int>(std::floor(at + 1e-9));
  switch (e->key()) {
    case Qt::Key_Left:
    case Qt::Key_Down:
      // This can ask for step -1, and the other branch for 101; stepFor() brings both back into
      // range.
      moveTo(key, below - 1);
      break;
    case Qt::Key_Right:
    case Qt::Key_Up:
      moveTo(key, above + 1);
      break;
    case Qt::Key_Space:
      _handles->switchEnd();
      break;
    default:
      // The base class ignores the key, which lets it travel on to the parent widgets.
      QWidget::keyPressEvent(e);
  }
}

void VoltRangeSlider::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  // The handle names come from the localizations, so they have to be fetched again after a
  // language change.
  if (e->type() == QEvent::LanguageChange) _handles->rename();
}

QString VoltRangeSlider::accessibleDefaultName() const {
  const AppLocalizations* l10n = AppLocalizations::current();
  return l10n ? l10n->analogRange() : QString();
}

QString VoltRangeSlider::accessibleValueText() const {
  return QStringLiteral("%1V ~ %2V")
      .arg(QString::number(_low / kVoltSteps * 5, 'f', 2),
           QString::number(_high / kVoltSteps * 5, 'f', 2));
}

// A group has a single number to report, so it gives the position of the handle the keys move, in
// steps to match the 0..100 limits. accessibleValueText() gives both ends in volts.
double VoltRangeSlider::accessibleValue() const {
  return keyboardHandle() == Handle::low ? _low : _high;
}

void VoltRangeSlider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double w = width();
  const double cy = height() / 2.0;
  const QColor accent = Theme::current().accent;
  QPainterPath track;
  track.addRoundedRect(QRectF(kTrackInset, cy - 3, w - 2 * kTrackInset, 6), 3, 3);
  p.fillPath(track, Theme::current().controlTrack);
  const double lx = sliderHandleX(_low, w, 0, kVoltSteps);
  const double hx = sliderHandleX(_high, w, 0, kVoltSteps);
  // A channel may arrive with its minimum above its maximum. The bar then has zero width, while
  // both handles are still drawn at their own places.
  p.fillRect(QRectF(lx, cy - 3, std::max(0.0, hx - lx), 6), accent);
  const std::optional<RangeEnd> focused = _handles->focusedEnd();
  // The high handle is drawn second and lies on top where the two overlap. With no handle focused
  // the optional is empty and equals neither end, so both get the plain outline.
  for (auto [x, h] : {std::pair{lx, RangeEnd::low}, std::pair{hx, RangeEnd::high}}) {
    p.setBrush(accent);
    p.setPen(QPen(focused == h ? Theme::current().text : Theme::current().handleOutline, 2));
    p.drawEllipse(QPointF(x, cy), 8, 8);
  }
}

// --- AnalogSettingsDialog ---

AnalogSettingsDialog::AnalogSettingsDialog(QWidget* parent, const DacList& channels,
                                           LiveFn onChanged)
    : BarrierDialog(parent, 560, 20, true), _channels(channels), _onChanged(std::move(onChanged)) {
  setObjectName(QStringLiteral("analogSettingsDialog"));
  const AppLocalizations& l10n = AppLocalizations::of(parent ? parent : this);
  setWindowTitle(l10n.analogTitle());
  QVBoxLayout* v = boxLayout();
  v->addWidget(themedLabel(l10n.analogTitle(), 20, QFont::Bold, 1.0, box()));

  // With no channels the dialog is only a message and a Close button. The editing controls and
  // _save stay null here, which is why refresh() returns early on an empty list and the theme
  // handler further down is not connected.
  if (_channels.empty()) {
    v->addSpacing(12);
    auto* text = themedLabel(l10n.analogUnavailable(), 13, QFont::Normal, 0.6, box());
    text->setObjectName(QStringLiteral("analogUnavailableText"));
    text->setWordWrap(true);
    v->addWidget(text);
    v->addSpacing(18);
    auto* close = new QPushButton(l10n.actionClose(), box());
    close->setObjectName(QStringLiteral("analogClose"));
    close->setStyleSheet(outlinedButtonStyle());
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    v->addWidget(close, 0, Qt::AlignRight);
    _cancel = close;
    return;
  }

  v->addSpacing(6);
  v->addWidget(themedLabel(l10n.analogSubtitlePedals(), 13, QFont::Normal, 0.6, box()));
  v->addSpacing(18);
  auto* tabs = new QHBoxLayout();
  tabs->setSpacing(8);
  // There must be a letter for each tab analogTabCount() can allow, since the loop indexes this
  // list directly.
  const QStringList letters{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")};
  for (int i = 0; i < analogTabCount(_channels.size()); ++i) {
    auto* tab = new QPushButton(l10n.analogChannel(letters[i]), box());
    tab->setObjectName(QStringLiteral("analogTab%1").arg(letters[i]));
    tab->setFont(Theme::instance().font(14, QFont::Bold));
    tab->setCursor(Qt::PointingHandCursor);
    connect(tab, &QPushButton::clicked, this, [this, i] { select(i); });
    tabs->addWidget(tab, 1);
    _tabs << tab;
  }
  v->addLayout(tabs);
  v->addSpacing(18);

  auto* scroll = new QScrollArea(box());
  scroll->setObjectName(QStringLiteral("analogRows"));
  scroll->setAccessibleName(l10n.analogTitle());  // a Tab stop (the keys scroll it)
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  auto* rows = new QWidget(scroll);
  rows->setAutoFillBackground(false);
  auto* r = new QVBoxLayout(rows);
  r->setContentsMargins(0, 0, 0, 0);
  r->setSpacing(10);

  _source = new QComboBox(rows);
  _source->setObjectName(QStringLiteral("analogSource"));
  // Each item carries its enum value as data, so the order in the box is free to differ from the
  // enum's numbers.
  _source->addItem(l10n.axisThrottle(), static_cast<int>(v1::DAC_SOURCE_THROTTLE));
  _source->addItem(l10n.axisBrake(), static_cast<int>(v1::DAC_SOURCE_BRAKE));
  _source->addItem(l10n.axisClutch(), static_cast<int>(v1::DAC_SOURCE_CLUTCH));
  _source->setMinimumWidth(140);
  // activated fires only when the user picks an item. refresh() sets the index from code, and a
  // signal for that would lead back into edit().
  connect(_source, &QComboBox::activated, this, [this](int index) {
    if (index < 0) return;
    const auto source = static_cast<v1::DacSource>(_source->itemData(index).toInt());
    edit([source](v1::DacChannel& c) { c.set_source(source); });
  });
  _enable = new ToggleSwitch(rows);
  _enable->setObjectName(QStringLiteral("analogEnable"));
  _enable->setAccessibleName(l10n.analogEnable());
  onToggled(_enable, this,
            [this](bool on) { edit([on](v1::DacChannel& c) { c.set_enable(on); }); });
  _invert = new ToggleSwitch(rows);
  _invert->setObjectName(QStringLiteral("analogInvert"));
  _invert->setAccessibleName(l10n.analogInvert());
  onToggled(_invert, this,
            [this](bool on) { edit([on](v1::DacChannel& c) { c.set_invert(on); }); });
  _range = new VoltRangeSlider(rows);
  _range->setObjectName(QStringLiteral("analogRange"));
  connect(_range, &VoltRangeSlider::moved, this, [this](VoltRangeSlider::Handle h, int step) {
    // Only the moved handle takes a new code; the other keeps its exact one.
    edit([h, step](v1::DacChannel& c) {
      if (h == VoltRangeSlider::Handle::low)
        c.set_val_min(codeOfStep(step));
      else
        c.set_val_max(codeOfStep(step));
    });
  });

  r->addWidget(
      row(rows, QStringLiteral("source"), l10n.analogSource(), l10n.analogSourceDesc(), _source));
  r->addWidget(
      row(rows, QStringLiteral("enable"), l10n.analogEnable(), l10n.analogEnableDesc(), _enable));
  r->addWidget(
      row(rows, QStringLiteral("invert"), l10n.analogInvert(), l10n.analogInvertDesc(), _invert));
  auto* rangeRow = row(rows, QStringLiteral("range"), l10n.analogRange(), QString(), _range);
  // All the rows use this object name for their description label, so the search starts at this
  // row. refresh() writes the voltage text into it.
  _rangeLabel = rangeRow->findChild<QLabel*>(QStringLiteral("rowDescription"));
  r->addWidget(rangeRow);
  scroll->setWidget(rows);
  v->addWidget(scroll, 1);
  v->addSpacing(14);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  buttons->addStretch(1);
  _cancel = new QPushButton(l10n.actionCancel(), box());
  _cancel->setObjectName(QStringLiteral("analogCancel"));
  _cancel->setStyleSheet(outlinedButtonStyle());
  connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
  _save = new QPushButton(l10n.actionSave(), box());
  _save->setObjectName(QStringLiteral("analogSave"));
  _save->setFixedSize(110, 34);
  _save->setStyleSheet(filledButtonStyle());
  _save->setFont(Theme::instance().font(14, QFont::DemiBold));
  connect(_save, &QPushButton::clicked, this, &AnalogSettingsDialog::save);
  buttons->addWidget(_cancel);
  buttons->addWidget(_save);
  v->addLayout(buttons);
  // Rows scroll only when the window is too short for them.
  scroll->setMinimumHeight(std::min(rows->sizeHint().height(), 160));
  scroll->setMaximumHeight(rows->sizeHint().height() + 2);
  // The style sheets are text built from the theme's current colours, so they must be built again
  // after a change. refresh() does the same for the tabs.
  connect(&Theme::instance(), &Theme::changed, this, [this] {
    _cancel->setStyleSheet(outlinedButtonStyle());
    _save->setStyleSheet(filledButtonStyle());
    refresh();
    update();
  });
  // Fills every control from the first channel, so it has to come after all of them exist.
  refresh();
}

// Builds one boxed row of icon, texts and control, and returns it for the caller to place. The
// description label is made even for an empty text, because the range row fills its label later.
QWidget* AnalogSettingsDialog::row(QWidget* parent, const QString& icon, const QString& title,
                                   const QString& desc, QWidget* control) {
  auto* box = new RowBox(parent);
  auto* h = new QHBoxLayout(box);
  h->setContentsMargins(14, 12, 14, 12);
  h->setSpacing(12);
  h->addWidget(new RowIcon(icon, box), 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  texts->addWidget(themedLabel(title, 14, QFont::Bold, 1.0, box));
  auto* d = themedLabel(desc, 12, QFont::Normal, 0.6, box);
  d->setObjectName(QStringLiteral("rowDescription"));
  d->setWordWrap(true);
  texts->addWidget(d);
  h->addLayout(texts, 1);
  // The controls are created as children of the rows widget; from here on the box owns its
  // control.
  control->setParent(box);
  h->addWidget(control, 0, Qt::AlignVCenter);
  return box;
}

AnalogSettingsDialog* AnalogSettingsDialog::show(QWidget* parent, const DacList& channels,
                                                 LiveFn onChanged, DoneFn done) {
  auto* dialog = new AnalogSettingsDialog(parent, channels, std::move(onChanged));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  connect(dialog, &QDialog::finished, dialog, [dialog, done = std::move(done)](int) {
    // Closing deletes the dialog only once control is back in the event loop, so it can still be
    // read here. The outcome is passed by reference into the dialog, so a callback that wants to
    // keep it must copy it.
    if (done) done(dialog->outcome());
  });
  dialog->open();
  return dialog;
}

// Ignores an index without a tab and the tab already shown. Switching edits nothing, so the live
// callback is not called.
void AnalogSettingsDialog::select(int index) {
  if (index < 0 || index >= analogTabCount(_channels.size()) || index == _selected) return;
  _selected = index;
  refresh();
}

QString AnalogSettingsDialog::rangeText() const {
  return _rangeLabel ? _rangeLabel->text() : QString();
}

// The single way a control changes a channel. The change is applied to the dialog's copy, then the
// controls are refreshed, and the callback runs last, so it finds list and controls in agreement.
void AnalogSettingsDialog::edit(const std::function<void(v1::DacChannel&)>& change) {
  if (_selected < 0 || _selected >= static_cast<int>(_channels.size())) return;
  change(_channels[_selected]);
  refresh();
  if (_onChanged) _onChanged(_channels);
}

// Copies the selected channel into the controls. It runs after each edit, so it must set them in
// ways that do not count as user input.
void AnalogSettingsDialog::refresh() {
  if (_channels.empty()) return;
  for (int i = 0; i < _tabs.size(); ++i) _tabs[i]->setStyleSheet(analogTabStyle(i == _selected));
  const v1::DacChannel& c = _channels[_selected];
  const int index = _source->findData(static_cast<int>(c.source()));
  // A source that is not in the box shows as the first item, but the channel keeps its own value
  // until the user picks one.
  _source->setCurrentIndex(index >= 0 ? index : 0);
  setCheckedQuietly(_enable, c.enable());
  setCheckedQuietly(_invert, c.invert());
  _range->setPositions(stepOfCode(c.val_min()), stepOfCode(c.val_max()));
  // The handles say whose range they set: the channel shown.
  _range->setOwner(_selected < _tabs.size() ? _tabs[_selected]->text() : QString());
  if (_rangeLabel)
    _rangeLabel->setText(analogRangeText(AppLocalizations::of(this), c.val_min(), c.val_max()));
}

void AnalogSettingsDialog::save() {
  // Must come before accept(), which emits finished; the handler set up in show() reads the
  // outcome at that moment.
  _result = _channels;
  accept();
}

}  // namespace tessard::app

#include "moc_analog_settings_dialog.cpp"
