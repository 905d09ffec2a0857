/*
 * Converts between the device's messages and the values being edited, and tells whether those
 * differ from the last baseline. HandbrakeModel does the loading, building and comparing, while
 * HandbrakePageState changes it and then notifies the controller, which was given a pointer to
 * that same model. The analogue block is kept beside the card's values because a device may have
 * none, and its absence must survive loading, reset and writing.
 */
#include "app/pages/handbrake/handbrake_state.h"

#include "app/core/theme.h"

#include <algorithm>
#include <cmath>

namespace tessard::app {

namespace {
int toWirePoint(double v) { return static_cast<int>(std::round(v)); }  // halves away from zero
// A negative number becomes 0; a plain cast would turn -1 into 4294967295.
quint32 unsignedOf(int v) { return static_cast<quint32>(std::max(v, 0)); }
}  // namespace

void HandbrakeEdit::loadFrom(const v1::HandbrakeConfig& c) {
  maxForce = static_cast<int>(c.max_force());
  bottomDz = static_cast<int>(c.bottom_dz());
  filterLevel = static_cast<int>(c.filter_level());
  buttonTrigger = static_cast<int>(c.button_trigger());
  curvePreset = static_cast<int>(c.output_curve_preset());
  // The points are appended below, so without clearing a second load of six points would leave
  // twelve.
  curve.clear();
  for (quint32 p : c.output_curve()) curve << static_cast<double>(p);
  // A config without points gets the straight line, so the curve is not empty after a load.
  if (curve.isEmpty()) curve = {0, 20, 40, 60, 80, 100};
}

v1::HandbrakeConfig HandbrakeEdit::toWire() const {
  v1::HandbrakeConfig c;
  c.set_max_force(unsignedOf(maxForce));
  c.set_bottom_dz(unsignedOf(bottomDz));
  c.set_filter_level(unsignedOf(filterLevel));
  c.set_button_trigger(unsignedOf(buttonTrigger));
  c.set_output_curve_preset(unsignedOf(curvePreset));
  for (double p : curve) c.add_output_curve(unsignedOf(toWirePoint(p)));
  return c;
}

bool HandbrakeEdit::matches(const HandbrakeEdit& o) const {
  // Compares what would be sent: curve points of 39.6 and 40.4 both go out as 40 and count as
  // equal.
  if (maxForce != o.maxForce || bottomDz != o.bottomDz || filterLevel != o.filterLevel ||
      buttonTrigger != o.buttonTrigger || curve.size() != o.curve.size())
    return false;
  for (int i = 0; i < curve.size(); ++i)
    if (toWirePoint(curve[i]) != toWirePoint(o.curve[i])) return false;
  return true;
}

v1::HandbrakeDac defaultHandbrakeDac() {
  v1::HandbrakeDac d;
  d.set_enable(true);
  d.set_invert(false);
  d.set_val_min(1370);
  d.set_val_max(3273);
  return d;
}

bool sameHandbrakeDac(const std::optional<v1::HandbrakeDac>& a,
                      const std::optional<v1::HandbrakeDac>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Both have the same presence by now, so an empty a means that both are empty.
  if (!a) return true;
  return a->enable() == b->enable() && a->invert() == b->invert() && a->val_min() == b->val_min() &&
         a->val_max() == b->val_max();
}

bool HandbrakeModel::loadConfig(const v1::DeviceConfig& config) {
  // A config of another kind is refused before anything is changed.
  if (config.kind_case() != v1::DeviceConfig::kHandbrake) return false;
  handbrake.loadFrom(config.handbrake());
  // The device's own config is the whole truth, so a missing block removes the one held from
  // before.
  if (config.handbrake().has_dac())
    dac = config.handbrake().dac();
  else
    dac.reset();
  return true;
}

bool HandbrakeModel::loadProfile(const v1::DeviceConfig& config) {
  if (config.kind_case() != v1::DeviceConfig::kHandbrake) return false;
  handbrake.loadFrom(config.handbrake());
  // A profile without a block leaves the current one.
  if (config.handbrake().has_dac()) dac = config.handbrake().dac();
  return true;
}

v1::DeviceConfig HandbrakeModel::buildConfig() const {
  v1::DeviceConfig c;
  *c.mutable_handbrake() = handbrake.toWire();
  // With no block the field stays unset, and a reader sees has_dac() as false.
  if (dac) *c.mutable_handbrake()->mutable_dac() = *dac;
  return c;
}

void HandbrakeModel::snapshotBaseline() {
  baseline = handbrake.clone();
  baselineDac = dac;
}

bool HandbrakeModel::dirty() const {
  // Until a baseline has been taken there is nothing to differ from.
  if (!baseline) return false;
  if (!handbrake.matches(*baseline)) return true;
  return !sameHandbrakeDac(dac, baselineDac);
}

void HandbrakeModel::reset() {
  handbrake.reset();
  // A device without a block does not gain one. The baseline is left alone, so a reset can make
  // the model dirty.
  if (dac) dac = defaultHandbrakeDac();
}

TriggerReading triggerReadingOf(const v1::DeviceUpdate& update, const QString& modelId) {
  const v1::DevicePresence* p = deviceIn(update, modelId);
  if (!p || !p->has_handbrake()) return {};
  const v1::HandbrakeInput& in = p->handbrake();
  // Dividing by a double keeps the fraction: 65535 gives 1.0 and 13107 gives 0.2.
  return {in.button(), in.value() / 65535.0, in.value_raw() / 65535.0};
}

QColor triggerSliderColor(bool pressed) {
  return QColor::fromRgba(pressed ? kTriggerPressedColor : kAccentColor);
}

// --- HandbrakePageState ---

HandbrakePageState::HandbrakePageState(DeviceHub* hub, QObject* parent, OneShotTimerFactory timers)
    : QObject(parent), _controller(new DevicePageController(hub, QStringLiteral("handbrake"), &_model,
                                                      this, std::move(timers))) {}

// The controller points into _model but is deleted later, as a child, when _model is already gone.
// Teardown must therefore come first.
HandbrakePageState::~HandbrakePageState() { _controller->teardown(); }

void HandbrakePageState::edit(const std::function<void(HandbrakeEdit&)>& change, bool card) {
  if (!_controller->isAlive()) return;
  change(_model.handbrake);
  if (card) {
    ++_cardRevision;
    emit cardChanged();
  }
  // Called last, so the controller finds the change already in the model.
  _controller->edited();
}

void HandbrakePageState::editDac(const QString& openedFor, const v1::HandbrakeDac& dac) {
  // The change is handed over as a callback, so the controller decides whether it runs at all.
  _controller->analogEdited(openedFor, [&] { _model.dac = dac; });
}

bool HandbrakePageState::canOpenAnalog() const {
  return _controller->isAlive() && _controller->connection() && _controller->modelId() &&
         _model.dac.has_value();
}

void HandbrakePageState::analogClosed(const QString& openedFor, const v1::HandbrakeDac& saved,
                                      const std::optional<v1::HandbrakeDac>& result) {
  // An accepted dialog stores its result; a cancelled one puts back the saved block and so undoes
  // the live edits.
  _controller->analogClosed(openedFor, result.has_value(),
                         [&] { _model.dac = result ? *result : saved; });
}

}  // namespace tessard::app

#include "moc_handbrake_state.cpp"
