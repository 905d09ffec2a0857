/*
 * Builds the pedals screen: one card per axis, and the page that lays the cards out, ties them to
 * one shared PedalsPageState and opens the calibration and analogue dialogs. A control's change
 * goes into the state's edit, comes back as axisChanged, and the page then refreshes that card
 * from the model, so the model is the source of what the settings controls show. Live positions
 * take another path, from the hub's updates through pedalInputOf straight to the input bar. The
 * page connects to the controller before it starts it, and tears it down first when destroyed.
 */
#include "app/pages/pedals/pedals_page.h"

#include "app/core/theme.h"
#include "app/widgets/analog_settings_dialog.h"
#include "app/widgets/calibration_dialog.h"
#include "app/widgets/curve_editor.h"
#include "app/widgets/device_card.h"
#include "app/widgets/device_gate.h"
#include "app/widgets/drag_value_field.h"
#include "app/widgets/value_controls.h"
#include "l10n/app_localizations.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace tessard::app {

// An empty result keeps "no pedal input" apart from a real reading of 0, which pedalInputOf does
// not do.
std::optional<int> pedalRawOf(const v1::DevicePresence& presence, PedalAxis axis) {
  if (!presence.has_pedals()) return std::nullopt;
  const v1::PedalsInput& in = presence.pedals();
  switch (axis) {
    case PedalAxis::throttle: return static_cast<int>(in.throttle_raw());
    case PedalAxis::brake: return static_cast<int>(in.brake_raw());
    case PedalAxis::clutch: break;
  }
  // Clutch is answered after the switch: every path returns a value, and without a default label a
  // compiler can still warn about an unhandled axis.
  return static_cast<int>(in.clutch_raw());
}

// Starts from the clutch's two readings and overwrites them for the other axes. A value of 32768
// gives about 0.5 and 65535 gives exactly 1.0; nothing is clamped here.
std::pair<double, double> pedalInputOf(const v1::DeviceUpdate& update, const QString& modelId,
                                       PedalAxis axis) {
  const v1::DevicePresence* p = modelId.isEmpty() ? nullptr : deviceIn(update, modelId);
  if (!p || !p->has_pedals()) return {0.0, 0.0};
  const v1::PedalsInput& in = p->pedals();
  quint32 value = in.clutch(), raw = in.clutch_raw();
  if (axis == PedalAxis::throttle) value = in.throttle(), raw = in.throttle_raw();
  if (axis == PedalAxis::brake) value = in.brake(), raw = in.brake_raw();
  // The divisor must stay a double: integer division would turn every reading below 65535 into 0.
  return {value / 65535.0, raw / 65535.0};
}

namespace {

// Card titles, accessible names and the calibration axes all take their words from here, so a
// pedal has the same name in each.
QString axisLabel(const AppLocalizations& l10n, PedalAxis axis) {
  switch (axis) {
    case PedalAxis::throttle: return l10n.axisThrottle();
    case PedalAxis::brake: return l10n.axisBrake();
    case PedalAxis::clutch: break;
  }
  return l10n.axisClutch();
}

// Rounds to the nearest whole number, halves away from zero: 12.5 becomes 13, where a bare cast
// would give 12.
int whole(double v) { return static_cast<int>(std::lround(v)); }

}  // namespace

// --- PedalCard ---

PedalCard::PedalCard(PedalAxis axis, PedalsPageState* state, QWidget* parent)
    : QWidget(parent), _axis(axis), _state(state) {
  const AppLocalizations& l10n = AppLocalizations::of(parent ? parent : this);
  const bool brake = axis == PedalAxis::brake;
  setObjectName(QStringLiteral("pedalCard%1").arg(static_cast<int>(axis)));
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(10);

  auto* head = new QHBoxLayout();
  _title = new CardTitle(axisLabel(l10n, axis), this);
  _presets = new CurvePresetBar(this);
  head->addWidget(_title);
  head->addStretch(1);
  head->addWidget(_presets);
  v->addLayout(head);

  _curve = new CurveEditor(this);
  _curve->setFixedHeight(200);
  v->addWidget(_curve);

  auto* line = new QWidget(this);
  line->setFixedHeight(34);
  auto* lh = new QHBoxLayout(line);
  lh->setContentsMargins(0, 0, 0, 0);
  lh->setSpacing(8);
  lh->addStretch(1);
  // On the other two cards _maxForce keeps its null initial value, which is why its later uses
  // test it first.
  if (brake) {
    lh->addWidget(new MaxForceLabel(line));
    _maxForce = new DragValueField(line);
    _maxForce->setMaximum(200);
    _maxForce->setSuffix(QStringLiteral("kg"));
    _maxForce->setBoxWidth(52);
    _maxForce->setDragFactor(0.25);
    lh->addWidget(_maxForce);
  }
  // Added on every card, empty or not: its fixed height keeps the controls below it level across
  // the three cards.
  v->addWidget(line);

  _accuracy = new LabeledSlider(this);
  _accuracy->setLabel(l10n.controlAccuracyLevels());
  _accuracy->setRange(0, 25);
  v->addWidget(_accuracy);

  // The brake offers only a bottom dead zone. Its topDz has no control here, so it keeps the
  // loaded or reset value and is sent back with it.
  if (brake) {
    _bottom = new LabeledSlider(this);
    _bottom->setLabel(l10n.controlBottomDeadzone());
    _bottom->setRange(0, 50);
    _bottom->setSuffix(QStringLiteral("%"));
    v->addWidget(_bottom);
  } else {
    _deadzones = new DeadzonesSlider(this);
    v->addWidget(_deadzones);
  }
  v->addSpacing(2);  // 12 px before the input bar with the 10 px gap
  _input = new InputBar(this);
  v->addWidget(_input);
  v->addStretch(1);

  // Every change goes through the state's edit with this card's axis.
  connect(_presets, &CurvePresetBar::presetChosen, this,
          [this](int id, const QList<double>& points) {
            // Id and points change in one edit, so the card is redrawn once with both. Capturing
            // by reference is fine because edit runs the change before it returns.
            _state->edit(_axis, [&](PedalEdit& e) {
              e.curvePreset = id;
              e.curve = points;
            });
          });
  // A curve moved by hand no longer belongs to a preset: with preset 3 chosen, a drag stores the
  // new points and sets the preset to 0, and the refresh that follows shows it unselected.
  connect(_curve, &CurveEditor::changed, this, [this](const QList<double>& points) {
    _state->edit(_axis, [&](PedalEdit& e) {
      e.curve = points;
      e.curvePreset = 0;
    });
  });
  if (_maxForce)
    connect(_maxForce, &DragValueField::changed, this,
            [this](int kg) { _state->edit(_axis, [&](PedalEdit& e) { e.maxForce = kg; }); });
  connect(_accuracy, &LabeledSlider::changed, this, [this](double level) {
    _state->edit(_axis, [&](PedalEdit& e) { e.filterLevel = whole(level); });
  });
  if (_bottom)
    connect(_bottom, &LabeledSlider::changed, this, [this](double dz) {
      _state->edit(_axis, [&](PedalEdit& e) { e.bottomDz = whole(dz); });
    });
  // The slider reports both ends together, and both are stored in one edit even if only one moved.
  if (_deadzones)
    connect(_deadzones, &DeadzonesSlider::changed, this, [this](double bottom, double top) {
      _state->edit(_axis, [&](PedalEdit& e) {
        e.bottomDz = whole(bottom);
        e.topDz = whole(top);
      });
    });

  DevicePageController* pattern = state->controller();
  // The model id is looked up on every update, so the bar follows the page to another pedal set;
  // without a model the empty id yields (0, 0). As a member, the stream is destroyed before the
  // QWidget base deletes the child _input that it writes to.
  _live = std::make_unique<DeviceStreamBuilder<std::pair<double, double>>>(
      pattern->hub(), this, std::pair{0.0, 0.0},
      [pattern, axis](const v1::DeviceUpdate& u) {
        return pedalInputOf(u, pattern->modelId().value_or(QString()), axis);
      },
      [this](const std::pair<double, double>& in) { _input->setValues(in.first, in.second); });
  nameControls();
  refresh();
}

// Run again after a language change, because the names are made of translated words. The dead-zone
// slider gets only the pedal's name, as it has two handles to label.
void PedalCard::nameControls() {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  const QString axis = axisLabel(l10n, _axis);
  _curve->setAccessibleName(ownedControlName(l10n.controlCurve(), axis));
  if (_maxForce) _maxForce->setAccessibleName(ownedControlName(l10n.controlMaxForce(), axis));
  _accuracy->setAccessibleName(ownedControlName(l10n.controlAccuracyLevels(), axis));
  if (_bottom) _bottom->setAccessibleName(ownedControlName(l10n.controlBottomDeadzone(), axis));
  if (_deadzones) _deadzones->setOwner(axis);
  _input->setAccessibleName(ownedControlName(l10n.controlPosition(), axis));
}

// Copies the model into the controls. It runs after each edit of this axis, when the models
// change, and on frame changes while no device is shown.
void PedalCard::refresh() {
  const PedalEdit& e = _state->model().axis(_axis);
  _presets->setSelected(e.curvePreset);
  _curve->setPoints(e.curve);
  // An unset force is shown as 60 but stays unset in the model, so it is not sent: changing only
  // the accuracy to 9 writes filter level 9 and no max force.
  if (_maxForce) _maxForce->setValue(e.maxForce.value_or(kShownMaxForceWhenUnset));
  _accuracy->setValue(e.filterLevel);
  if (_bottom) _bottom->setValue(e.bottomDz);
  if (_deadzones) _deadzones->setValues(e.bottomDz, e.topDz);
  // While a device is shown the bar belongs to the live stream and an edit must not disturb it;
  // otherwise it goes back to zero.
  if (!_state->controller()->isShown()) _input->setValues(0, 0);
}

void PedalCard::retranslate() {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  _title->setText(axisLabel(l10n, _axis));
  _accuracy->setLabel(l10n.controlAccuracyLevels());
  if (_bottom) _bottom->setLabel(l10n.controlBottomDeadzone());
  nameControls();
}

// --- PedalsPage ---

PedalsPage::PedalsPage(DeviceHub* hub, QWidget* parent, OneShotTimerFactory timers)
    : QWidget(parent), _hub(hub), _state(new PedalsPageState(hub, this, std::move(timers))) {
  setObjectName(QStringLiteral("pedalsPage"));
  const AppLocalizations& l10n = AppLocalizations::of(parent ? parent : this);

  // Made inside the page, so that the cards' live views find the page's marker and listen only
  // while the page is on screen.
  _row = new QWidget(this);
  _row->setObjectName(QStringLiteral("pedalsCardRow"));
  _row->setMaximumWidth(kPedalsRowMaxWidth);
  auto* row = new QHBoxLayout(_row);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(16);
  // This is the order on screen, not the enum's. The array is indexed by the enum, so the clutch
  // card comes first in the row but sits in _cards[2].
  for (PedalAxis axis : {PedalAxis::clutch, PedalAxis::brake, PedalAxis::throttle}) {
    auto* card = new PedalCard(axis, _state, _row);
    _cards[static_cast<int>(axis)] = card;
    row->addWidget(new DeviceCard(card, 12, _row), 1);
  }
  auto* centre = new QWidget(this);
  auto* ch = new QHBoxLayout(centre);
  ch->setContentsMargins(0, 0, 0, 0);
  // Cards as wide as the page allows up to the row's maximum, centred.
  _row->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  ch->addStretch(1);
  // With stretch 1000 against 1 on each side, the row takes nearly all the width until it reaches
  // its maximum; the rest is then shared. A 1600 px page leaves about 154 px on each side of 1292.
  ch->addWidget(_row, 1000);
  ch->addStretch(1);

  DevicePageController* pattern = _state->controller();
  DevicePageBarsOptions bars;
  bars.content = centre;
  bars.calibrate = [this] { calibrate(); };
  bars.analogSettings = [this] { analogSettings(); };
  // Passed as a function, not a value, so the answer can follow the capabilities of the set
  // connected at the time.
  bars.analogAvailable = [this] { return _state->hasDac(); };
  _bars = new DevicePageBars(this, pattern, std::move(bars));
  _bars->setPageName(l10n.navPedals());

  connect(pattern, &DevicePageController::frameChanged, this, &PedalsPage::syncFrame);
  connect(pattern, &DevicePageController::toolbarChanged, this, &PedalsPage::syncToolbar);
  // This signal names no axis, so all cards are redrawn; axisChanged below redraws just one.
  connect(pattern, &DevicePageController::modelsChanged, this, [this] {
    for (PedalCard* c : _cards) c->refresh();
  });
  connect(_state, &PedalsPageState::axisChanged, this,
          [this](PedalAxis axis) { card(axis)->refresh(); });

  // Draws the initial frame before starting. The connections above must already exist, or signals
  // sent during start would be missed.
  syncFrame();
  pattern->start();
}

// The state is a child object, deleted only after this class's members are gone, so the controller
// is stopped here first. The state's own destructor calls teardown again.
PedalsPage::~PedalsPage() { _state->controller()->teardown(); }

CalibrationDialog* PedalsPage::calibrationDialog() const { return _calibration; }
AnalogSettingsDialog* PedalsPage::analogDialog() const { return _analog; }

// Redrawing the cards without a device clears their input bars but keeps the edited settings,
// which are still in the model.
void PedalsPage::syncFrame() {
  _bars->sync();
  if (!_state->controller()->isShown())
    for (PedalCard* c : _cards) c->refresh();
}

void PedalsPage::syncToolbar() { _bars->syncToolbar(); }

void PedalsPage::retranslate() {
  _bars->setPageName(AppLocalizations::of(this).navPedals());
  for (PedalCard* c : _cards) c->retranslate();
  syncToolbar();
}

void PedalsPage::changeEvent(QEvent* e) {
  if (e->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(e);
}

void PedalsPage::calibrate() {
  const std::optional<QString>& modelId = _state->controller()->modelId();
  if (!modelId) return;
  const AppLocalizations& l10n = AppLocalizations::of(this);
  std::vector<CalibrationAxis> axes;
  // The dialog's readings come in this order, throttle first, unlike the cards. Each reader copies
  // its axis, since it is called after the loop has ended.
  for (PedalAxis axis : {PedalAxis::throttle, PedalAxis::brake, PedalAxis::clutch})
    axes.push_back({axisLabel(l10n, axis),
                    [axis](const v1::DevicePresence& p) { return pedalRawOf(p, axis); }});
  _calibration =
      CalibrationDialog::show(this, _hub, *modelId, std::move(axes), l10n.calibratePedalsMeasure(),
                              l10n.calibratePedalsStart());
}

void PedalsPage::analogSettings() {
  DevicePageController* p = _state->controller();
  if (!p->connection() || !p->modelId()) return;
  // Copied before the dialog can make a live edit; this is the list put back on cancel.
  const DacList saved = _state->model().dac;
  // The id is copied too, because the controller may move to another model while the dialog is
  // open.
  const QString openedFor = *p->modelId();
  // The callbacks may outlive the state; the guarded pointer then reads null and they do nothing.
  QPointer<PedalsPageState> state(_state);
  _analog = AnalogSettingsDialog::show(
      this, saved,
      [state, openedFor](const DacList& channels) {
        if (state) state->editDac(openedFor, channels);
      },
      [state, openedFor, saved](const std::optional<DacList>& result) {
        if (state) state->analogClosed(openedFor, saved, result);
      });
  p->closeWhenModelChanges(_analog, openedFor);
}

}  // namespace tessard::app

#include "moc_pedals_page.cpp"
