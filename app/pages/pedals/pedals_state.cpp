/*
 * Holds the pedal settings being edited, converts them to and from the wire messages and tells
 * whether they differ from the baseline. PedalEdit covers one axis; PedalsModel joins three of
 * them with the analogue channels behind the interface the page controller works through;
 * PedalsPageState passes the user's changes to that controller. Loading fills only the working
 * values, so snapshotBaseline must follow before dirty compares against what was loaded.
 */
#include "app/pages/pedals/pedals_state.h"

#include <cmath>

namespace tessard::app {

int curvePointToWire(double v) { return static_cast<int>(std::round(v)); }

PedalEdit PedalEdit::brakeDefaults() {
  PedalEdit e;
  e.reset(true);
  return e;
}

void PedalEdit::loadFrom(const v1::PedalChannel& channel) {
  topDz = static_cast<int>(channel.top_dz());
  bottomDz = static_cast<int>(channel.bottom_dz());
  filterLevel = static_cast<int>(channel.filter_level());
  curvePreset = static_cast<int>(channel.output_curve_preset());
  // An absent force clears the old one, so a value from an earlier load is not sent on as if it
  // belonged to this config.
  if (channel.has_max_force())
    maxForce = static_cast<int>(channel.max_force());
  else
    maxForce.reset();
  curve.clear();
  for (quint32 p : channel.output_curve()) curve << static_cast<double>(p);
  // A channel without points gets the linear curve, so the editor is not left with an empty one.
  if (curve.isEmpty()) curve = QList<double>(kLinearCurve.begin(), kLinearCurve.end());
}

// Negative values are raised to 0 before the cast, since -1 as a quint32 would become 4294967295.
v1::PedalChannel PedalEdit::toWire(bool withMaxForce) const {
  v1::PedalChannel c;
  c.set_top_dz(static_cast<quint32>(std::max(topDz, 0)));
  c.set_bottom_dz(static_cast<quint32>(std::max(bottomDz, 0)));
  c.set_filter_level(static_cast<quint32>(std::max(filterLevel, 0)));
  c.set_output_curve_preset(static_cast<quint32>(std::max(curvePreset, 0)));
  for (double p : curve) c.add_output_curve(static_cast<quint32>(std::max(curvePointToWire(p), 0)));
  if (withMaxForce && maxForce) c.set_max_force(static_cast<quint32>(std::max(*maxForce, 0)));
  return c;
}

// Compares curves as they would be sent: 24.6 and 25 both go out as 25 and count as equal, so a
// move too small to reach the device is no change.
bool PedalEdit::matches(const PedalEdit& o) const {
  if (topDz != o.topDz || bottomDz != o.bottomDz || filterLevel != o.filterLevel ||
      maxForce != o.maxForce)
    return false;
  if (curve.size() != o.curve.size()) return false;
  for (int i = 0; i < curve.size(); ++i)
    if (curvePointToWire(curve[i]) != curvePointToWire(o.curve[i])) return false;
  return true;
}

// Here the brake's force is really set to 60, so a reset brake sends it, unlike one loaded without
// a force.
void PedalEdit::reset(bool brake) {
  bottomDz = 5;
  filterLevel = 20;
  curvePreset = 0;
  curve = QList<double>(kLinearCurve.begin(), kLinearCurve.end());
  if (brake) {
    topDz = 0;
    maxForce = 60;
  } else {
    topDz = 5;
    maxForce.reset();
  }
}

std::vector<v1::DacChannel> defaultDac() {
  std::vector<v1::DacChannel> list;
  for (v1::DacSource source :
       {v1::DAC_SOURCE_THROTTLE, v1::DAC_SOURCE_BRAKE, v1::DAC_SOURCE_CLUTCH}) {
    v1::DacChannel c;
    c.set_source(source);
    c.set_enable(true);
    c.set_invert(false);
    c.set_val_min(kDefaultDacMin);
    c.set_val_max(kDefaultDacMax);
    list.push_back(c);
  }
  return list;
}

// Compares by position: the same channels in another order count as different.
bool sameDac(const std::vector<v1::DacChannel>& a, const std::vector<v1::DacChannel>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].source() != b[i].source() || a[i].enable() != b[i].enable() ||
        a[i].invert() != b[i].invert() || a[i].val_min() != b[i].val_min() ||
        a[i].val_max() != b[i].val_max())
      return false;
  }
  return true;
}

// --- PedalsModel ---

PedalEdit& PedalsModel::axis(PedalAxis a) {
  switch (a) {
    case PedalAxis::throttle: return throttle;
    case PedalAxis::brake: return brake;
    case PedalAxis::clutch: break;
  }
  return clutch;
}

const PedalEdit& PedalsModel::axis(PedalAxis a) const {
  // Shares the switch above. The cast is harmless because the other overload only picks a member
  // and writes nothing.
  return const_cast<PedalsModel*>(this)->axis(a);
}

// The check comes before any assignment, so a config without pedals leaves the model as it was.
bool PedalsModel::loadConfig(const v1::DeviceConfig& config) {
  if (!config.has_pedals()) return false;
  const v1::PedalsConfig& p = config.pedals();
  throttle.loadFrom(p.throttle());
  brake.loadFrom(p.brake());
  clutch.loadFrom(p.clutch());
  // An empty list replaces the old one here, so channels of an earlier set do not linger.
  dac.assign(p.dac().begin(), p.dac().end());
  return true;
}

bool PedalsModel::loadProfile(const v1::DeviceConfig& config) {
  if (!config.has_pedals()) return false;
  const v1::PedalsConfig& p = config.pedals();
  throttle.loadFrom(p.throttle());
  brake.loadFrom(p.brake());
  clutch.loadFrom(p.clutch());
  // Unlike loadConfig, a profile without channels keeps the current ones.
  if (!p.dac().empty()) dac.assign(p.dac().begin(), p.dac().end());
  return true;
}

// Builds the whole config each time, not just the changed axis, and passes on the force for the
// brake alone.
v1::DeviceConfig PedalsModel::buildConfig() const {
  v1::DeviceConfig config;
  v1::PedalsConfig* p = config.mutable_pedals();
  *p->mutable_throttle() = throttle.toWire(false);
  *p->mutable_brake() = brake.toWire(true);
  *p->mutable_clutch() = clutch.toWire(false);
  for (const v1::DacChannel& c : dac) *p->add_dac() = c;
  return config;
}

void PedalsModel::snapshotBaseline() {
  baseClutch = clutch.clone();
  baseBrake = brake.clone();
  baseThrottle = throttle.clone();
  baseDac = dac;
}

bool PedalsModel::dirty() const {
  // Until the first snapshot there is nothing to compare with, so nothing counts as changed.
  if (!baseClutch || !baseBrake || !baseThrottle) return false;
  if (!clutch.matches(*baseClutch) || !brake.matches(*baseBrake) ||
      !throttle.matches(*baseThrottle))
    return true;
  return !sameDac(dac, baseDac);
}

void PedalsModel::reset() {
  clutch.reset();
  brake.reset(true);
  throttle.reset();
  // A set without analogue channels keeps its empty list; defaults would add channels it never
  // reported.
  if (!dac.empty()) dac = defaultDac();
}

// --- PedalsPageState ---

PedalsPageState::PedalsPageState(DeviceHub* hub, QObject* parent, OneShotTimerFactory timers)
    : QObject(parent), _controller(new DevicePageController(hub, QStringLiteral("pedals"), &_model, this,
                                                      std::move(timers))) {}

// The controller points at _model, a member that is gone by the time QObject deletes its children,
// so it must be stopped here.
PedalsPageState::~PedalsPageState() { _controller->teardown(); }

// The order matters: the model changes first, so that the card redrawn by axisChanged reads the
// new values, and only then is the controller told.
void PedalsPageState::edit(PedalAxis axis, const std::function<void(PedalEdit&)>& change) {
  if (!_controller->isAlive()) return;
  change(_model.axis(axis));
  ++_axisRevisions[static_cast<int>(axis)];
  emit axisChanged(axis);
  _controller->edited();
}

void PedalsPageState::editDac(const QString& openedFor,
                              const std::vector<v1::DacChannel>& channels) {
  // The assignment is handed over as a function so that the controller can skip it when the model
  // shown is no longer openedFor.
  _controller->analogEdited(openedFor, [&] { _model.dac = channels; });
}

void PedalsPageState::analogClosed(const QString& openedFor,
                                   const std::vector<v1::DacChannel>& saved,
                                   const std::optional<std::vector<v1::DacChannel>>& result) {
  // Having a result means saved; without one the dialog was cancelled, and the channels from its
  // opening replace any live edits.
  _controller->analogClosed(openedFor, result.has_value(),
                         [&] { _model.dac = result ? *result : saved; });
}

}  // namespace tessard::app

#include "moc_pedals_state.cpp"
