/*
 * Ties the card's controls to HandbrakePageState in both directions. A control's signal becomes a
 * change passed to edit, and cardChanged or modelsChanged then brings the whole model back through
 * syncCard. The shown device travels separately: frameChanged runs syncFrame, which hands the
 * model id to the live trigger section, and that section opens its own stream on the hub without
 * touching the edited values. The calibration and analogue dialogs open from callbacks given to
 * the bars, and the page keeps only guarded pointers to them.
 */
#include "app/pages/handbrake/handbrake_page.h"

#include "app/core/theme.h"
#include "app/widgets/calibration_dialog.h"
#include "app/widgets/curve_editor.h"
#include "app/widgets/device_card.h"
#include "app/widgets/device_gate.h"
#include "app/widgets/drag_value_field.h"
#include "app/widgets/handbrake_analog_dialog.h"
#include "app/widgets/value_controls.h"
#include "l10n/app_localizations.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <cmath>

namespace tessard::app {

// --- LiveTriggerSection ---

LiveTriggerSection::LiveTriggerSection(DeviceHub* hub, QWidget* parent)
    : QWidget(parent), _hub(hub) {
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(12);
  _slider = new LabeledSlider(this);
  _slider->setObjectName(QStringLiteral("triggerPointSlider"));
  _slider->setRange(0, 100);
  _slider->setSuffix(QStringLiteral("%"));
  _bar = new InputBar(this);
  v->addWidget(_slider);
  v->addWidget(_bar);
  // The slider reports a double while the config holds whole percents, so 34.6 leaves here as 35.
  connect(_slider, &LabeledSlider::changed, this,
          [this](double value) { emit changed(static_cast<int>(std::round(value))); });
  show(TriggerReading{});
}

LiveTriggerSection::~LiveTriggerSection() = default;

void LiveTriggerSection::setModelId(const std::optional<QString>& modelId) {
  // A repeated id returns here, so a frame change that keeps the device neither restarts the
  // stream nor blanks the bar.
  if (modelId == _modelId && (_stream || !modelId)) return;
  _modelId = modelId;
  // The old stream goes before the empty reading is shown, so nothing from the previous device is
  // left to draw over it.
  _stream.reset();
  show(TriggerReading{});
  if (!modelId) return;
  // The stream's selector outlives this call, so it captures its own copy of the id and not the
  // reference parameter.
  const QString id = *modelId;
  _stream = std::make_unique<DeviceStreamBuilder<TriggerReading>>(
      _hub, this, TriggerReading{},
      [id](const v1::DeviceUpdate& u) { return triggerReadingOf(u, id); },
      [this](const TriggerReading& r) { show(r); });
}

void LiveTriggerSection::setTrigger(int percent) { _slider->setValue(percent); }

// Hides QWidget::show() for calls made through this type; it draws a reading and has no effect on
// visibility. The constructor calls it once, so the redraw count is already 1 before any device is
// set.
void LiveTriggerSection::show(const TriggerReading& reading) {
  _reading = reading;
  ++_redraws;
  _color = triggerSliderColor(reading.pressed);
  _slider->setColor(_color);
  _bar->setValues(reading.value, reading.raw);
}

// --- HandbrakePage ---

HandbrakePage::HandbrakePage(DeviceHub* hub, QWidget* parent, OneShotTimerFactory timers)
    : QWidget(parent), _hub(hub), _state(new HandbrakePageState(hub, this, std::move(timers))) {
  setObjectName(QStringLiteral("handbrakePage"));
  auto* row = new QWidget;
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->addStretch(1);
  QWidget* card = buildCard();
  card->setParent(row);
  card->setMaximumWidth(420);
  card->setMinimumWidth(320);
  // With stretches of 1, 100 and 1 the card takes nearly all the width until it reaches 420, after
  // which the spare space is split between both sides and centres it.
  h->addWidget(card, 100);
  h->addStretch(1);

  DevicePageController* pattern = _state->controller();
  DevicePageBarsOptions bars;
  bars.content = row;
  bars.calibrate = [this] { calibrate(); };
  bars.analogSettings = [this] { analogSettings(); };
  // Asks for the device's capability, not for a loaded block; analogSettings checks the block
  // itself through canOpenAnalog.
  bars.analogAvailable = [this] { return _state->controller()->isShown() && _state->hasDac(); };
  _bars = new DevicePageBars(this, pattern, std::move(bars));
  connect(pattern, &DevicePageController::frameChanged, this, &HandbrakePage::syncFrame);
  connect(pattern, &DevicePageController::modelsChanged, this, &HandbrakePage::syncCard);
  connect(pattern, &DevicePageController::toolbarChanged, this, &HandbrakePage::syncToolbar);
  connect(_state, &HandbrakePageState::cardChanged, this, &HandbrakePage::syncCard);
  connect(&Theme::instance(), &Theme::changed, this, qOverload<>(&QWidget::update));

  // These calls use the bars and the card's controls, so both must exist by now. The controller
  // starts last, when the slots for its signals are connected.
  retranslate();
  syncFrame();
  syncCard();
  pattern->start();
}

// Tears down while the page's own members still exist, because _state is a child object and is
// deleted only later, by the base class. Its destructor calls teardown again, so that call has to
// bear repeating.
HandbrakePage::~HandbrakePage() { _state->controller()->teardown(); }

// Defined here because the header only forward-declares CalibrationDialog, and QPointer needs the
// full type to hand out a typed pointer.
CalibrationDialog* HandbrakePage::calibrationDialog() const { return _calibration; }

QWidget* HandbrakePage::buildCard() {
  auto* body = new QWidget;
  auto* v = new QVBoxLayout(body);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(10);
  auto* head = new QHBoxLayout;
  auto* title = new CardTitle(QString(), body);
  _cardTitle = title;
  head->addWidget(title);
  head->addStretch(1);
  _presets = new CurvePresetBar(body);
  head->addWidget(_presets);
  v->addLayout(head);
  _curve = new CurveEditor(body);
  _curve->setFixedHeight(200);
  v->addWidget(_curve);
  auto* line = new QWidget(body);
  line->setFixedHeight(34);
  auto* lh = new QHBoxLayout(line);
  lh->setContentsMargins(0, 0, 0, 0);
  lh->addWidget(new MaxForceLabel(line));
  lh->addStretch(1);
  _maxForce = new DragValueField(line);
  _maxForce->setMaximum(200);
  _maxForce->setSuffix(QStringLiteral("kg"));
  _maxForce->setBoxWidth(52);
  _maxForce->setDragFactor(0.25);
  lh->addWidget(_maxForce);
  v->addWidget(line);
  _bottomDz = new LabeledSlider(body);
  _bottomDz->setRange(0, 50);
  _bottomDz->setSuffix(QStringLiteral("%"));
  v->addWidget(_bottomDz);
  _accuracy = new LabeledSlider(body);
  _accuracy->setRange(0, 25);
  v->addWidget(_accuracy);
  v->addSpacing(6);
  _trigger = new LiveTriggerSection(_hub, body);
  v->addWidget(_trigger);

  connect(_presets, &CurvePresetBar::presetChosen, this,
          [this](int id, const QList<double>& points) {
            // Id and points change in one edit, so the card is redrawn once and never shows the
            // new preset over the old curve.
            _state->edit([&](HandbrakeEdit& e) {
              e.curvePreset = id;
              e.curve = points;
            });
          });
  connect(_curve, &CurveEditor::changed, this, [this](const QList<double>& points) {
    _state->edit([&](HandbrakeEdit& e) {
      e.curve = points;
      // A curve moved by hand no longer belongs to a preset; 0 takes the highlight off when
      // syncCard runs.
      e.curvePreset = 0;
    });
  });
  connect(_maxForce, &DragValueField::changed, this,
          [this](int value) { _state->edit([value](HandbrakeEdit& e) { e.maxForce = value; }); });
  connect(_bottomDz, &LabeledSlider::changed, this, [this](double value) {
    _state->edit([value](HandbrakeEdit& e) { e.bottomDz = static_cast<int>(std::round(value)); });
  });
  connect(_accuracy, &LabeledSlider::changed, this, [this](double value) {
    _state->edit(
        [value](HandbrakeEdit& e) { e.filterLevel = static_cast<int>(std::round(value)); });
  });
  connect(_trigger, &LiveTriggerSection::changed, this, [this](int value) {
    _state->edit([value](HandbrakeEdit& e) { e.buttonTrigger = value; });
  });
  return new DeviceCard(body, 12);
}

// Runs at construction and again on each language change, so a text set anywhere else on the card
// would keep the old language.
void HandbrakePage::retranslate() {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  static_cast<CardTitle*>(_cardTitle)->setText(l10n.navHandbrake());
  _bottomDz->setLabel(l10n.controlBottomDeadzone());
  _accuracy->setLabel(l10n.controlAccuracyLevels());
  _trigger->slider()->setLabel(l10n.controlTriggerPoint());
  _bars->setPageName(l10n.navHandbrake());
  _curve->setAccessibleName(l10n.controlCurve());
  _maxForce->setAccessibleName(l10n.controlMaxForce());
}

void HandbrakePage::changeEvent(QEvent* e) {
  if (e->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(e);
}

void HandbrakePage::syncFrame() {
  _bars->sync();
  // With no model shown this passes an empty id, which ends the stream and clears the reading.
  _trigger->setModelId(_state->controller()->modelId());
}

void HandbrakePage::syncToolbar() { _bars->syncToolbar(); }

// Sets every control from the model, even after an edit of just one. That is how a chosen preset
// reaches the curve editor, and how a slider dragged to 22.6 is given back the stored 23.
void HandbrakePage::syncCard() {
  const HandbrakeEdit& e = _state->model().handbrake;
  _presets->setSelected(e.curvePreset);
  _curve->setPoints(e.curve);
  _maxForce->setValue(e.maxForce);
  _bottomDz->setValue(e.bottomDz);
  _accuracy->setValue(e.filterLevel);
  _trigger->setTrigger(e.buttonTrigger);
  syncToolbar();
}

void HandbrakePage::calibrate() {
  DevicePageController* pattern = _state->controller();
  if (!pattern->modelId() || !_hub) return;
  const AppLocalizations& l10n = AppLocalizations::of(this);
  std::vector<CalibrationAxis> axes{
      {l10n.axisHandbrake(), [](const v1::DevicePresence& p) -> std::optional<int> {
         // No handbrake input yields no reading, which is different from a reading of 0. The raw
         // value stays unscaled here, unlike in triggerReadingOf.
         if (!p.has_handbrake()) return std::nullopt;
         return static_cast<int>(p.handbrake().value_raw());
       }}};
  _calibration =
      CalibrationDialog::show(this, _hub, *pattern->modelId(), std::move(axes),
                              l10n.calibrateHandbrakeMeasure(), l10n.calibrateHandbrakeStart());
}

void HandbrakePage::analogSettings() {
  // One dialog at a time: _analog is null again once the last one is deleted. canOpenAnalog also
  // guarantees that the block and the model id dereferenced below are present.
  if (!_state->canOpenAnalog() || _analog) return;
  // Copies, because live edits change the model while the dialog is open; this is the block a
  // cancel puts back.
  const v1::HandbrakeDac saved = *_state->model().dac;
  const QString openedFor = *_state->controller()->modelId();
  // The callbacks hold a guarded pointer, so a call that comes after the page is gone does
  // nothing.
  QPointer<HandbrakePage> self(this);
  _analog = HandbrakeAnalogDialog::show(
      this, saved,
      [self, openedFor](v1::HandbrakeDac dac) {
        if (self) self->_state->editDac(openedFor, dac);
      },
      [self, saved, openedFor](std::optional<v1::HandbrakeDac> result) {
        if (self) self->_state->analogClosed(openedFor, saved, result);
      });
  _state->controller()->closeWhenModelChanges(_analog, openedFor);
}

}  // namespace tessard::app

#include "moc_handbrake_page.cpp"
