/*
 * Works out slots from profile names, keeps the edited colours and brightness, and carries them to
 * the device and to profile files. The free functions parse a name such as "3-Race" and pick a
 * slot; ButtonBoxModel converts between wire configs and the edited state and compares that state
 * with a baseline. ButtonBoxPageState changes the model first, then emits its signals, then tells
 * the controller through edited(). Apply, Save and delete chain asynchronous calls, so each reply
 * handler checks again that the controller is alive before it touches anything.
 */
#include "app/pages/button_box/button_box_state.h"

#include "app/core/profile_names.h"
#include "l10n/app_localizations.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <set>

namespace tessard::app {

std::optional<qint64> slotOf(const QString& name) {
  static const QRegularExpression prefix(QStringLiteral("^(\\d+)-"));
  const QRegularExpressionMatch m = prefix.match(name);
  if (!m.hasMatch()) return std::nullopt;
  bool ok = false;
  // The digits can be too many for 64 bits; ok is then false and the name counts as having no
  // slot.
  const qint64 n = m.captured(1).toLongLong(&ok);
  if (!ok) return std::nullopt;
  return n;
}

QString cleanName(const QString& name) {
  // Only one prefix is cut: "3-4-Race" gives "4-Race", and "3-" gives an empty name.
  static const QRegularExpression whole(QStringLiteral("^\\d+-([^\\n\\r]*)$"));
  const QRegularExpressionMatch m = whole.match(name);
  return m.hasMatch() ? m.captured(1) : name;
}

std::optional<int> storableSlotOf(const QString& name) {
  const std::optional<qint64> slot = slotOf(name);
  // The pattern admits no minus sign, so only the upper bound needs a check; "255-Wet" yields
  // none. The bound also makes the cast to int lossless.
  if (!slot || *slot > kHighestSlot) return std::nullopt;
  return static_cast<int>(*slot);
}

int targetSlot(const QString& activeProfile, int deviceSlot) {
  // The name wins over the device: "3-Race" gives 3 even when the device reported 7. A name
  // without a storable slot falls back to deviceSlot, which may itself be kNoSlot.
  if (const std::optional<int> slot = storableSlotOf(activeProfile)) return *slot;
  return deviceSlot;
}

std::optional<int> nextFreeSlot(const QStringList& profiles) {
  std::set<int> held;
  int highest = 0;
  for (const QString& name : profiles) {
    if (const std::optional<int> slot = storableSlotOf(name)) {
      held.insert(*slot);
      highest = std::max(highest, *slot);
    }
  }
  // Slots 3 and 7 held give 8, and an empty list gives 1. Once 254 is held the gaps are searched:
  // 1, 2 and 254 held give 3. Slot 0 counts as held when a name has it but is not handed out.
  if (highest + 1 <= kHighestSlot) return highest + 1;
  for (int s = 1; s <= kHighestSlot; ++s)
    if (!held.count(s)) return s;
  return std::nullopt;
}

SaveTarget saveTargetFor(const QString& typed, const QString& activeProfile,
                         const QStringList& profiles) {
  // The prefix is cut before trimming: a name that starts with a blank keeps its digits.
  const QString clean = cleanName(typed).trimmed();
  // A typed "7-" ends here too, since nothing is left once the prefix is cut.
  if (clean.isEmpty()) return {SaveTarget::Kind::nameRequired, {}, kNoSlot};
  if (clean == kDefaultProfile) return {SaveTarget::Kind::defaultProfile, kDefaultProfile, kNoSlot};
  std::optional<int> slot;
  // Saving under the active profile's own name keeps its slot: with "3-Race" active, both "Race"
  // and "9-Race" become "3-Race". The typed number is dropped in either case.
  if (const std::optional<int> own = storableSlotOf(activeProfile);
      own && cleanName(activeProfile) == clean)
    slot = own;
  else
    slot = nextFreeSlot(profiles);
  if (!slot) return {SaveTarget::Kind::noFreeSlot, {}, kNoSlot};
  return {SaveTarget::Kind::named, QString::number(*slot) + QLatin1Char('-') + clean, *slot};
}

// --- ButtonBoxModel ---

QList<quint32> ButtonBoxModel::packed() const {
  QList<quint32> out;
  out.reserve(kButtonBoxLedCount);
  // The alpha byte is dropped, so 0xFFFF8000 becomes 0xFF8000, the form used on the wire and in
  // the baseline.
  for (QRgb c : colors) out << (c & 0xFFFFFFu);
  return out;
}

int ButtonBoxModel::target() const {
  // The callback is empty until the page state sets it; the default profile's name stands in until
  // then.
  return tessard::app::targetSlot(activeProfile ? activeProfile() : kDefaultProfile, deviceSlot);
}

void ButtonBoxModel::applyWireConfig(const v1::ButtonBoxConfig& config) {
  // The minimum is taken while the value is still unsigned, so a huge one becomes 100 and not a
  // negative int.
  brightness = static_cast<int>(std::min<quint32>(config.brightness(), 100));
  // A config without colours changes the brightness alone and leaves colorRevision as it was.
  if (config.colors().empty()) return;
  for (int i = 0; i < kButtonBoxLedCount; ++i)
    colors[i] = i < config.colors_size() ? pageColor(config.colors(i)) : kButtonBoxDefaultColor;
  // Goes up with each later change to colors: here, in reset() and in applyColor(). New code that
  // writes colors must raise it too.
  ++colorRevision;
}

v1::DeviceConfig ButtonBoxModel::buildConfig(int slot) const {
  v1::DeviceConfig config;
  auto* box = config.mutable_button_box();
  box->set_brightness(static_cast<quint32>(brightness));
  for (quint32 c : packed()) box->add_colors(c);
  // The slot is a parameter because Save may store under another slot than target(), such as a new
  // profile's.
  box->set_slot_index(static_cast<quint32>(slot));
  return config;
}

bool ButtonBoxModel::loadConfig(const v1::DeviceConfig& config) {
  if (!config.has_button_box()) return false;
  // Any index of 255 or more is read as kNoSlot.
  deviceSlot = static_cast<int>(std::min<quint32>(config.button_box().slot_index(), kNoSlot));
  applyWireConfig(config.button_box());
  return true;
}

void ButtonBoxModel::deviceLoaded(bool configTaken, const v1::Capabilities&) {
  // Without a config from this device, a slot left from an earlier load would remain the target.
  if (!configTaken) deviceSlot = kNoSlot;
  selectedLed.reset();
  setAll = false;
  // With no LED picked the shown colour follows LED 0 of what was just loaded.
  currentColor = colors[0];
}

bool ButtonBoxModel::loadProfile(const v1::DeviceConfig& config) {
  // A profile file carries slot 255; the profile's slot is in its name.
  if (!config.has_button_box()) return false;
  // Unlike loadConfig, this leaves deviceSlot alone: it describes the device, not the file.
  applyWireConfig(config.button_box());
  selectedLed.reset();
  setAll = false;
  currentColor = colors[0];
  return true;
}

void ButtonBoxModel::snapshotBaseline() {
  baseColors = packed();
  baseBrightness = brightness;
}

bool ButtonBoxModel::dirty() const {
  // Values are compared, not edits counted, so setting a colour back makes the model clean again.
  // Before the first snapshot baseColors is empty and the model is dirty.
  return brightness != baseBrightness || packed() != baseColors;
}

void ButtonBoxModel::reset() {
  // The baseline, the selection and deviceSlot stay, so a reset can leave the model dirty and
  // ready to apply.
  colors.fill(kButtonBoxDefaultColor);
  ++colorRevision;
  brightness = kButtonBoxDefaultBrightness;
  currentColor = kButtonBoxDefaultColor;
}

// --- ButtonBoxPageState ---

ButtonBoxPageState::ButtonBoxPageState(DeviceHub* hub, QObject* parent, OneShotTimerFactory timers)
    : QObject(parent) {
  _controller =
      new DevicePageController(hub, QStringLiteral("button_box"), &_model, this, std::move(timers));
  // Asked anew at each call, so target() follows a change of profile without being told.
  _model.activeProfile = [this] { return _controller->activeProfile(); };
  connect(_controller, &DevicePageController::modelsChanged, this, &ButtonBoxPageState::emitAll);
}

// Runs while _model still exists; the controller was given a pointer to it, and members are
// destroyed right after this body.
ButtonBoxPageState::~ButtonBoxPageState() { _controller->teardown(); }

void ButtonBoxPageState::emitAll() {
  emit colorsChanged();
  emit currentColorChanged();
  emit selectionChanged();
  emit brightnessChanged();
}

void ButtonBoxPageState::messageForBar(const QString& text) { emit _controller->messageForBar(text); }

bool ButtonBoxPageState::canApply() const {
  return _controller->isShown() && _model.dirty() && _model.target() != kNoSlot;
}

void ButtonBoxPageState::applyColor(QRgb color) {
  // Alpha from the caller is overridden, so stored colours stay opaque.
  color |= 0xFF000000u;
  _model.currentColor = color;
  emit currentColorChanged();
  // setAll goes before the selection, which may still be set underneath it.
  if (_model.setAll) {
    _model.colors.fill(color);
  } else if (_model.selectedLed) {
    _model.colors[*_model.selectedLed] = color;
  } else {
    return;  // nothing picked: only the shown colour changes
  }
  ++_model.colorRevision;
  emit colorsChanged();
  _controller->edited();
}

void ButtonBoxPageState::setChannel(int channel, int v) {
  v = std::clamp(v, 0, 255);
  const QRgb c = _model.currentColor;
  // With 0xFFFF8000 shown, channel 1 and v 300 give 0xFFFFFF00: 300 is clamped to 255 and replaces
  // green. Going through applyColor gives the edit the same targets and signals as a picked
  // colour.
  int r = qRed(c), g = qGreen(c), b = qBlue(c);
  (channel == 0 ? r : channel == 1 ? g : b) = v;
  applyColor(qRgb(r, g, b));
}

void ButtonBoxPageState::tap(QPointF position, QSizeF box) {
  if (const std::optional<int> led = ledAt(position, box)) selectLed(*led);
}

void ButtonBoxPageState::selectLed(int led) {
  // The index goes straight into colors below, so one out of range is dropped with the selection
  // unchanged.
  if (led < 0 || led >= kButtonBoxLedCount) return;
  _model.selectedLed = led;
  _model.setAll = false;
  _model.currentColor = _model.colors[led];
  emit selectionChanged();
  emit currentColorChanged();
}

void ButtonBoxPageState::setSetAll(bool on) {
  // selectedLed is kept, so switching off returns to the LED picked before. No colour changes
  // until the next pick.
  _model.setAll = on;
  emit selectionChanged();
}

void ButtonBoxPageState::setBrightness(double value) {
  const int v = std::clamp(static_cast<int>(std::lround(value)), 0, 100);
  // A value that rounds to the current one, such as 59.6 at 60, causes neither a signal nor a
  // write.
  if (v == _model.brightness) return;
  _model.brightness = v;
  emit brightnessChanged();
  _controller->edited();
}

void ButtonBoxPageState::apply() {
  TessardConnection* conn = _controller->connection();
  if (!conn || !_controller->modelId() || !_controller->isAlive()) return;
  const int slot = _model.target();
  // The box has no slot to store into: only live writes reach it.
  if (slot == kNoSlot) return;
  const QString modelId = *_controller->modelId();
  // Built once and captured by value, so the commit and the profile file carry the same content
  // whatever is edited in between.
  const v1::DeviceConfig config = _model.buildConfig(slot);
  // The profile of the press: another one picked while the box commits must not get this file.
  const QString active = _controller->activeProfile();
  // The true asks the box to store the config in its slot, which live writes do not.
  conn->applyConfig(modelId, config, true, this,
                    [this, modelId, config, active](const CallResult<v1::CommandReply>& r) {
                      // isAlive() is tested first, so a late reply reports nothing. After a
                      // failure the baseline stays, and the edit can be applied again.
                      if (!_controller->isAlive() || _controller->reportFailure(r, applyFailedText))
                        return;
                      // Fetched again, since the connection may have gone while the call was under
                      // way.
                      TessardConnection* conn = _controller->connection();
                      if (active == kDefaultProfile || !conn) {
                        _controller->snapshotBaseline();
                        return;
                      }
                      // The pressed profile's file keeps what the box now stores in its slot.
                      conn->saveProfile(modelId, active, config, this,
                                        [this](const CallResult<v1::CommandReply>& r) {
                                          if (!_controller->isAlive() ||
                                              _controller->reportFailure(r, saveFailedText))
                                            return;
                                          _controller->snapshotBaseline();
                                        });
                    });
}

void ButtonBoxPageState::saveProfile(const QString& typed) {
  TessardConnection* conn = _controller->connection();
  if (!conn || !_controller->modelId() || !_controller->isAlive()) return;
  const AppLocalizations* l10n = AppLocalizations::current();
  const SaveTarget target = saveTargetFor(typed, _controller->activeProfile(), _controller->profiles());
  switch (target.kind) {
    case SaveTarget::Kind::nameRequired:
      messageForBar(l10n ? l10n->profileNameRequired() : QStringLiteral("Enter a profile name"));
      return;
    case SaveTarget::Kind::noFreeSlot:
      messageForBar(l10n ? l10n->buttonBoxNoFreeSlot()
                 : QStringLiteral("No free profile slot \u2014 delete a profile first."));
      return;
    // Both remaining kinds carry a wire name and share the call below; the default profile is sent
    // with kNoSlot.
    default:
      break;
  }
  const QString modelId = *_controller->modelId();
  const bool isDefault = target.kind == SaveTarget::Kind::defaultProfile;
  conn->saveProfile(modelId, target.wireName, _model.buildConfig(target.slot), this,
                    [this, modelId, target, isDefault](const CallResult<v1::CommandReply>& r) {
                      if (!_controller->isAlive() || _controller->reportFailure(r, saveFailedText))
                        return;
                      if (isDefault) {
                        // The default profile adds no name, so the known list serves and is not
                        // fetched again.
                        _controller->setProfiles(_controller->profiles(), kDefaultProfile);
                        _controller->snapshotBaseline();
                        return;
                      }
                      TessardConnection* conn = _controller->connection();
                      if (!conn) return;
                      // The list is fetched again so that it holds the new name when that becomes
                      // the active one. If this fails, the active profile and the baseline stay as
                      // they were.
                      conn->listProfiles(
                          modelId, this, [this, target](const CallResult<v1::ProfileList>& list) {
                            if (!list.ok() || !_controller->isAlive()) return;
                            _controller->setProfiles(profileListFrom(list.value()), target.wireName);
                            _controller->snapshotBaseline();
                          });
                    });
}

void ButtonBoxPageState::deleteProfile() {
  TessardConnection* conn = _controller->connection();
  if (!conn || !_controller->modelId() || !_controller->isAlive() ||
      _controller->activeProfile() == kDefaultProfile)
    return;
  const QString modelId = *_controller->modelId();
  conn->deleteProfile(
      modelId, _controller->activeProfile(), this,
      [this, modelId](const CallResult<v1::CommandReply>& r) {
        if (!r.ok() || !_controller->isAlive()) return; // the reply itself is not examined
        TessardConnection* conn = _controller->connection();
        if (!conn) return;
        conn->listProfiles(modelId, this, [this](const CallResult<v1::ProfileList>& list) {
          if (!list.ok() || !_controller->isAlive()) return;
          // Only the list is replaced here; the active name is passed back as it is, and
          // selectProfile below moves on from it.
          _controller->setProfiles(profileListFrom(list.value()), _controller->activeProfile());
          // The default profile is loaded and written live.
          _controller->selectProfile(kDefaultProfile);
        });
      });
}

}  // namespace tessard::app

#include "moc_button_box_state.cpp"
