/*
 * Holds the page's model and its exchange with the device, plus the stage geometry and the tables
 * behind the press overlay. The model keeps separate flags for each side and turns them into one
 * mode number from 1 to 9 when a config is built. Edits change the model, emit changed() and lead
 * to write(); mode edits are saved at once, LED edits go out as live writes. Device reports flow
 * back through onFrame(), but only while no write is pending or recent, so they cannot undo a
 * fresh edit. start() opens the exchange and teardown() ends it for good.
 */
#include "app/pages/wheel_hub/wheelhub_state.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cmath>

namespace tessard::app {

namespace {

using Pair = std::pair<RotaryKind, RotaryKind>;
using K = RotaryKind;

// Entry i is mode i + 1, as (left, right); the nine entries are the nine combinations of three
// kinds, each once. Mode 6 is thus left dependent, right encoder. The order defines the numbers
// exchanged with the device, so moving a row changes what a stored mode means.
const std::array<Pair, 9>& modeTable() {
  static const std::array<Pair, 9> table{{
      {K::dependent, K::dependent},
      {K::independent, K::independent},
      {K::independent, K::dependent},
      {K::dependent, K::independent},
      {K::encoder, K::encoder},
      {K::dependent, K::encoder},
      {K::independent, K::encoder},
      {K::encoder, K::dependent},
      {K::encoder, K::independent},
  }};
  return table;
}

}  // namespace

std::optional<Pair> wheelHubSidesOf(int mode) {
  if (mode < 1 || mode > 9) return std::nullopt;
  return modeTable()[static_cast<size_t>(mode - 1)];
}

// Inverse of wheelHubSidesOf(): encoder left and dependent right sit at index 7, giving mode 8. A
// pair the table lacks falls back to mode 1.
int wheelHubModeFor(RotaryKind left, RotaryKind right) {
  const auto& table = modeTable();
  for (size_t i = 0; i < table.size(); ++i)
    if (table[i] == Pair{left, right}) return static_cast<int>(i) + 1;
  return 1;
}

// --- WheelHubModel ---

RotaryKind WheelHubModel::kind(HubSide side) const {
  const bool encoder = side == HubSide::left ? leftEncoder : rightEncoder;
  const bool linked = side == HubSide::left ? leftLinked : rightLinked;
  if (encoder) return K::encoder;
  return linked ? K::dependent : K::independent;
}

int WheelHubModel::mode() const {
  return wheelHubModeFor(kind(HubSide::left), kind(HubSide::right));
}

// An unknown mode changes nothing. A side in encoder mode keeps its linked flag, because the mode
// number does not carry it: mode 8 on a model with leftLinked false sets leftEncoder and
// rightLinked and leaves leftLinked false.
void WheelHubModel::applyMode(int mode) {
  const std::optional<Pair> sides = wheelHubSidesOf(mode);
  if (!sides) return;
  leftEncoder = sides->first == K::encoder;
  if (!leftEncoder) leftLinked = sides->first == K::dependent;
  rightEncoder = sides->second == K::encoder;
  if (!rightEncoder) rightLinked = sides->second == K::dependent;
}

// The LED values are taken even if the mode is out of range and ignored; a level of 0 becomes 1.
void WheelHubModel::applyState(int mode, bool led, int level) {
  applyMode(mode);
  ledOn = led;
  brightness = std::clamp(level, 1, 5);
}

// The cap comes before the cast because a large unsigned value could turn negative as an int. 1000
// is still out of range, so such a mode is ignored and such a brightness ends at 5.
void WheelHubModel::applyWireConfig(const v1::WheelHubConfig& c) {
  applyState(static_cast<int>(std::min<quint32>(c.mode(), 1000)), c.led_state(),
             static_cast<int>(std::min<quint32>(c.led_brightness(), 1000)));
}

bool WheelHubModel::loadConfig(const v1::DeviceConfig& config) {
  if (config.kind_case() != v1::DeviceConfig::kWheelHub) return false;
  applyWireConfig(config.wheel_hub());
  return true;
}

// Unlike loadConfig(), this also calls profileLoaded, which the page state sets to emit changed()
// and save the new values.
bool WheelHubModel::loadProfile(const v1::DeviceConfig& config) {
  if (config.kind_case() != v1::DeviceConfig::kWheelHub) return false;
  applyWireConfig(config.wheel_hub());
  if (profileLoaded) profileLoaded();
  return false;  // saved by the page, not written live
}

// A side in encoder mode yields the same mode whether linked or not, so its linked flag is not
// part of the config.
v1::DeviceConfig WheelHubModel::buildConfig() const {
  v1::DeviceConfig c;
  v1::WheelHubConfig* w = c.mutable_wheel_hub();
  w->set_mode(static_cast<quint32>(mode()));
  w->set_led_state(ledOn);
  w->set_led_brightness(static_cast<quint32>(brightness));
  return c;
}

// The defaults amount to mode 1, with the LED on at full brightness.
void WheelHubModel::reset() {
  leftEncoder = rightEncoder = false;
  leftLinked = rightLinked = true;
  ledOn = true;
  brightness = 5;
}

// Two blinks over the duration, cut into quarters: the amount rises in the first and third and
// falls in the second and fourth. At 5/16 of the duration i is 1 and f is 0.25, giving 0.75. The
// negated test also turns NaN into 0.
double absoluteFlashAmount(double ms) {
  if (!(ms >= 0) || ms >= kFlashDurationMs) return 0;
  const double seg = kFlashDurationMs / 4.0;
  const int i = static_cast<int>(ms / seg);
  const double f = (ms - i * seg) / seg;
  return i % 2 == 0 ? f : 1 - f;
}

// --- WheelHubPageState ---

namespace {
// Copies of the returned clock share one timer, which lives as long as the last of them.
MsClock steadyClock() {
  auto timer = std::make_shared<QElapsedTimer>();
  timer->start();
  return [timer] { return std::chrono::milliseconds(timer->elapsed()); };
}
}  // namespace

WheelHubPageState::WheelHubPageState(DeviceHub* hub, QObject* parent, OneShotTimerFactory timers,
                                     MsClock clock)
    : QObject(parent),
      _controller(new DevicePageController(hub, QStringLiteral("wheel_hub"), &_model, this,
                                           std::move(timers))),
      _clock(clock ? std::move(clock) : steadyClock()) {
  // Counting from construction means device reports are also held off for the first
  // kQuietAfterWrite.
  _sinceWrite = _clock();
  // The controller's window, but each write counted while its reply is out (see writeQuiet).
  _controller->setLiveWriter([this] { write(false); });
  _model.profileLoaded = [this] {
    emit changed();
    apply();
  };
  // A different model or connection state can make the current subscription wrong, so it is
  // renewed before listeners hear of the change.
  connect(_controller, &DevicePageController::modelsChanged, this, [this] {
    renewListener();
    emit changed();
  });
  connect(_controller, &DevicePageController::frameChanged, this, [this] {
    renewListener();
    emit changed();
  });
  connect(_controller, &DevicePageController::toolbarChanged, this, &WheelHubPageState::changed);
}

// Harmless after the page's own call, since teardown() acts once.
WheelHubPageState::~WheelHubPageState() { teardown(); }

void WheelHubPageState::start() {
  _controller->start();
  renewListener();
}

// The flag falls first, so anything the steps below trigger already finds the state closed. It is
// never raised again.
void WheelHubPageState::teardown() {
  if (!_alive) return;
  _alive = false;
  _controller->teardown();
  disconnect(_stateSub);
  _stateSub = {};
}

void WheelHubPageState::setVisible(bool visible) {
  if (_visible == visible) return;
  _visible = visible;
  renewListener();
}

// Drops the old connection before deciding on a new one, so at most one exists and a frame is not
// handled twice. While hidden, detached or without a model there is none, and device reports are
// not followed.
void WheelHubPageState::renewListener() {
  disconnect(_stateSub);
  _stateSub = {};
  DeviceHub* hub = _controller->hub();
  if (!_alive || !_visible || !_controller->modelId() || !hub || !hub->isAttached()) return;
  _stateSub = connect(hub, &DeviceHub::updateReceived, this,
                      [this](const DeviceHub::UpdatePtr& u) { if (u) onFrame(*u); });
}

// True when a device report may replace the model: no write waiting, none unanswered, and more
// than kQuietAfterWrite since the last restart. write() restarts that count on sending and again
// on the reply, so a slow reply extends the quiet period.
bool WheelHubPageState::writeQuiet() const {
  // A write whose reply is still out counts too: its edit is not yet what the device reports.
  return !_controller->writePending() && !_controller->writeArmed() && _inFlight == 0 &&
         _clock() - _sinceWrite > kQuietAfterWrite;
}

// Adopts the state the device reports, for instance after a change made elsewhere. A mode outside
// 1 to 9 discards the whole report, LED values included.
void WheelHubPageState::onFrame(const v1::DeviceUpdate& update) {
  if (!_alive || !_controller->modelId() || !writeQuiet()) return;
  const v1::DevicePresence* p = deviceIn(update, *_controller->modelId());
  if (!p || !p->has_wheel_hub()) return;
  const v1::WheelHubInput& in = p->wheel_hub();
  if (in.mode() < 1 || in.mode() > 9) return;
  // The brightness is clamped before the comparison: a reported 0 then equals the model's 1
  // instead of looking like a change in every frame.
  const WheelHubSnapshot reported{static_cast<int>(in.mode()), in.led_state(),
                                  static_cast<int>(std::clamp<quint32>(in.led_brightness(), 1, 5))};
  if (reported == _model.snapshot()) return;
  _model.applyState(reported.mode, reported.ledOn, reported.brightness);
  // What the device reports is its current state, so it becomes the baseline, as after a
  // successful save.
  _model.snapshotBaseline();
  emit changed();
}

// changed() comes before the write, so the page shows the edit without waiting for the reply. The
// write is a saving one and goes out immediately.
void WheelHubPageState::editMode(const std::function<void(WheelHubModel&)>& change) {
  if (!_alive) return;
  change(_model);
  emit changed();
  apply();
}

// Goes through the controller's live write, which ends in write(false), so the edit is not saved
// until apply() runs.
void WheelHubPageState::editLed(const std::function<void(WheelHubModel&)>& change) {
  if (!_alive) return;
  change(_model);
  emit changed();
  _controller->scheduleLiveWrite();
}

void WheelHubPageState::apply() { write(true); }

void WheelHubPageState::reset() {
  if (!_alive) return;
  _model.reset();
  emit changed();
  apply();
}

// Sends the whole model, not just the edited field. Without a connection or a model id it does
// nothing, and the edit remains in the model only.
void WheelHubPageState::write(bool save) {
  TessardConnection* conn = _controller->connection();
  if (!_alive || !conn || !_controller->modelId()) return;
  restartSinceWrite();
  // Counted before the call, so a reply that arrives during it finds the count already raised.
  // Nothing between the guards and the call may return, or the count would stay up and block
  // onFrame().
  ++_inFlight;
  conn->applyConfig(*_controller->modelId(), _model.buildConfig(), save, this,
                    [this, save](const CallResult<v1::CommandReply>& r) {
                      // Lowered before any return below, so failed and live writes are released
                      // too.
                      --_inFlight;
                      restartSinceWrite();
                      // A live write's end is not examined.
                      if (!save || !_alive || _controller->reportFailure(r, applyFailedText)) return;
                      _model.snapshotBaseline();
                      emit changed();
                    });
}

// --- Stage layout ---

WheelStageLayout wheelStageLayout(double W, double H) {
  WheelStageLayout out;
  double pw = std::clamp(W - 560, 200.0, 620.0);
  // The height limit keeps 0.873 of the picture plus 64 px within H, so the lower cards fit below
  // their centre line.
  pw = std::min(pw, std::min(H, (H - 64) / 0.873) * 958.0 / 738.0);
  pw = std::min(pw, 620.0);
  // A stage less than 64 px high makes the limit above negative; the picture then shrinks to
  // nothing.
  pw = std::max(pw, 0.0);
  const double ph = 738.0 * pw / 958.0;
  const double px = (W - pw) / 2;
  // t and b are the top and bottom of the group measured from the picture's top; t is negative
  // when the upper cards stick out above it. Centring b - t instead of the picture alone keeps the
  // margins even.
  const double t = std::min(0.144 * ph - 64, 0.0);
  const double b = std::max(ph, 0.873 * ph + 64);
  const double py = (H - (b - t)) / 2 - t;
  out.picture = QRectF(px, py, pw, ph);

  // Kept at 0 or more, since std::clamp needs an upper bound no smaller than the lower one.
  const double cmax = std::max(W - kStageCardWidth, 0.0);
  const double leftX = std::clamp(px - 30 - kStageCardWidth, 0.0, cmax);
  const double rightX = std::clamp(px + pw + 30, 0.0, cmax);
  const double rmax = std::max(H - kStageCardHeight, 0.0);
  const double topY = std::clamp(0.144 * ph + py - 64, 0.0, rmax);
  const double bottomY = std::clamp(0.873 * ph + py - 64, 0.0, rmax);
  // Moves the lower cards inward once they clear the picture's lower part. Their top passes 0.68
  // of its height when the picture is about 332 px high, and 15 px further down, at about 409, the
  // shift is complete: 17.2 % of the width, or 107 px at 620.
  const double s = std::clamp((bottomY - (py + 0.68 * ph)) / 15, 0.0, 1.0);
  const double k = pw * 0.172 * s;
  out.topLeft = {leftX, topY};
  out.topRight = {rightX, topY};
  out.bottomLeft = {std::clamp(leftX + k, 0.0, cmax), bottomY};
  out.bottomRight = {std::clamp(rightX - k, 0.0, cmax), bottomY};

  // Runs level from the middle of the card's inner edge to the elbow, then slants to the anchor.
  // The elbow lies 45 px short of the anchor; if the card edge is only 30 px away it falls on that
  // edge, leaving a single slanted line.
  auto conn = [&](QPointF card, QPointF anchorFraction, bool leftSide) {
    const QPointF anchor(px + anchorFraction.x() * pw, py + anchorFraction.y() * ph);
    const QPointF from(leftSide ? card.x() + kStageCardWidth : card.x(),
                       card.y() + kStageCardHeight / 2);
    const double a = std::min(std::abs(anchor.x() - from.x()), 45.0);
    const QPointF elbow(leftSide ? anchor.x() - a : anchor.x() + a, from.y());
    return WheelConn{from, elbow, anchor};
  };
  out.conns = {conn(out.topLeft, {0.138, 0.25}, true), conn(out.topRight, {0.862, 0.25}, false),
               conn(out.bottomLeft, {0.3, 0.8}, true), conn(out.bottomRight, {0.7, 0.8}, false)};
  return out;
}

// --- Press overlay ---

bool PressButtons::bit(int n) const {
  // Treats the two words as one field of 96 bits: bit 88 is bit 24 of high. Other numbers read as
  // not pressed, which also keeps the shifts within the words.
  if (n >= 0 && n < 64) return (low >> n) & 1u;
  if (n >= 64 && n < 96) return (high >> (n - 64)) & 1u;
  return false;
}

PressButtons pressButtonsOf(const v1::DeviceUpdate& update, const QString& modelId) {
  const v1::DevicePresence* p = deviceIn(update, modelId);
  if (!p || !p->has_wheel_hub()) return {};
  return {p->wheel_hub().buttons_low(), p->wheel_hub().buttons_high()};
}

// Held controls and rings follow the buttons directly; only the pulses depend on the previous
// frame and the time since it.
PressFrame nextPressFrame(const PressFrame& current, const PressButtons& buttons, double dtMicros) {
  PressFrame next;
  // Keeps bits 0 to 13, the ones listed in pressControls(); a control with a higher bit would need
  // a wider mask.
  next.low = buttons.low & ((quint64(1) << 14) - 1);
  for (const PressPulseDot& dot : pressPulseDots()) {
    const auto it = current.pulses.find(dot.bit);
    const double p = it == current.pulses.end() ? 0 : it->second;
    // A set bit lights the dot fully; afterwards it fades in a straight line, so a quarter of
    // kPulseFadeMicros takes 1.0 to 0.75. Faded dots are left out of the map and read as 0 next
    // time.
    const double v = buttons.bit(dot.bit) ? 1.0 : p - dtMicros / kPulseFadeMicros;
    if (v > 0) next.pulses[dot.bit] = std::min(v, 1.0);
  }
  const auto& rings = pressRings();
  for (size_t r = 0; r < rings.size() && r < next.rings.size(); ++r)
    for (int j = 0; j < 12; ++j)
      if (buttons.bit(rings[r].firstBit + j)) {
        // The lowest set bit of the twelve wins: bit 77 on the ring starting at 74 gives position
        // 3. With none set, the ring keeps its default and not its last position.
        next.rings[r] = j;
        break;
      }
  return next;
}

namespace {

// A closed outline of n points round a capsule in the box, from its top centre clockwise.
std::vector<QPointF> capsule(double x0, double x1, double y0, double y1, int n) {
  std::vector<QPointF> pts;
  const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2, rx = (x1 - x0) / 2, ry = (y1 - y0) / 2;
  for (int i = 0; i < n; ++i) {
    const double a = 2 * M_PI * i / n;
    // A superellipse: squarer than an ellipse, like a rubber key.
    const double s = std::sin(a), c = std::cos(a);
    // An exponent below 1 pushes the points outward: at 45 degrees 0.71 becomes 0.81. The power is
    // taken of the absolute value, as a negative base would give NaN, and copysign restores the
    // side.
    const double e = 0.6;
    pts.emplace_back(cx + rx * std::copysign(std::pow(std::abs(s), e), s),
                     cy - ry * std::copysign(std::pow(std::abs(c), e), c));
  }
  return pts;
}

// The left paddle: a blade hanging beside the hub's left grip, wider at the top.
std::vector<std::vector<QPointF>> leftPaddle() {
  const std::vector<QPointF> outer{
      {0.1044, 0.2893}, {0.1180, 0.2920}, {0.1300, 0.3000}, {0.1390, 0.3130}, {0.1446, 0.3300},
      {0.1440, 0.3800}, {0.1400, 0.4400}, {0.1340, 0.5000}, {0.1270, 0.5600}, {0.1200, 0.6100},
      {0.1140, 0.6450}, {0.1080, 0.6660}, {0.1000, 0.6768}, {0.0920, 0.6740}, {0.0860, 0.6620},
      {0.0815, 0.6400}, {0.0780, 0.6050}, {0.0750, 0.5600}, {0.0730, 0.5000}, {0.0718, 0.4400},
      {0.0715, 0.3800}, {0.0730, 0.3350}, {0.0790, 0.3080}, {0.0890, 0.2940}, {0.0970, 0.2900}};
  auto ellipse = [](double cx, double cy, double rx, double ry, int n) {
    std::vector<QPointF> pts;
    for (int i = 0; i < n; ++i) {
      const double a = 2 * M_PI * i / n;
      pts.emplace_back(cx + rx * std::sin(a), cy - ry * std::cos(a));
    }
    return pts;
  };
  return {outer, ellipse(0.1060, 0.3700, 0.0150, 0.0380, 13),
          ellipse(0.1000, 0.5500, 0.0120, 0.0550, 15)};
}

// x runs from 0 to 1 across the picture, so 1 - x flips a shape about its middle: 0.1044 becomes
// 0.8956.
std::vector<std::vector<QPointF>> mirrored(const std::vector<std::vector<QPointF>>& polys) {
  std::vector<std::vector<QPointF>> out;
  for (const auto& poly : polys) {
    std::vector<QPointF> m;
    for (const QPointF& p : poly) m.emplace_back(1.0 - p.x(), p.y());
    out.push_back(std::move(m));
  }
  return out;
}

// Circles carry a centre and no outlines; the other controls have the flag false and carry
// outlines instead.
PressControl circle(int bit, const char* label, double x, double y) {
  return {bit, label, true, {x, y}, {}};
}

}  // namespace

// Built on the first call and then shared. Bits 0 to 13 occur once each, though not in list order,
// so look entries up by bit and not by index.
const std::vector<PressControl>& pressControls() {
  static const std::vector<PressControl> controls = [] {
    std::vector<PressControl> c;
    c.push_back(
        {0, "Right thumb encoder click", false, {}, {capsule(0.8043, 0.8513, 0.2730, 0.3841, 28)}});
    c.push_back(
        {1, "Left thumb encoder click", false, {}, {capsule(0.1487, 0.1947, 0.2730, 0.3841, 25)}});
    c.push_back({3, "Left paddle", false, {}, leftPaddle()});
    c.push_back({2, "Right paddle", false, {}, mirrored(leftPaddle())});
    c.push_back(circle(4, "Right push 1 (blue, top outer)", 0.7721, 0.2085));
    c.push_back(circle(5, "Right push 2 (orange, top inner)", 0.6792, 0.2164));
    c.push_back(circle(6, "Right push 3 (red)", 0.7362, 0.3015));
    c.push_back(circle(7, "Right push 4 (green)", 0.7747, 0.6939));
    c.push_back(circle(8, "Right push 5 (white)", 0.7521, 0.7928));
    c.push_back(circle(9, "Left push 1 (blue, top outer)", 0.2269, 0.2086));
    c.push_back(circle(10, "Left push 2 (orange, top inner)", 0.3201, 0.2167));
    c.push_back(circle(11, "Left push 3 (red)", 0.2628, 0.3013));
    c.push_back(circle(12, "Left push 4 (green)", 0.2243, 0.6939));
    c.push_back(circle(13, "Left push 5 (white)", 0.2468, 0.7935));
    return c;
  }();
  return controls;
}

// The bit is the key under which nextPressFrame() stores the fade, so it must stay unique within
// this list.
const std::vector<PressPulseDot>& pressPulseDots() {
  static const std::vector<PressPulseDot> dots{
      {88, 0.1717, 0.2439, "Left thumb encoder, rolled up (CW)"},
      {89, 0.1717, 0.4133, "Left thumb encoder, rolled down (CCW)"},
      {87, 0.8278, 0.2439, "Right thumb encoder, rolled up (CCW)"},
      {86, 0.8278, 0.4133, "Right thumb encoder, rolled down (CW)"},
      {93, 0.2743, 0.7672, "Left front rotary, anti-clockwise"},
      {92, 0.3739, 0.7672, "Left front rotary, clockwise"},
      {91, 0.6232, 0.7682, "Right front rotary, anti-clockwise"},
      {90, 0.7244, 0.7682, "Right front rotary, clockwise"},
  };
  return dots;
}

// A ring's place in this list is its index in PressFrame::rings. The twelve bits from firstBit are
// its positions, 74 to 85 and 62 to 73; the second range crosses from the low word into the high
// one, which bit() hides.
const std::vector<PressRing>& pressRings() {
  static const std::vector<PressRing> rings{{74, 0.3241, 0.7026, "Left front rotary"},
                                            {62, 0.6738, 0.7026, "Right front rotary"}};
  return rings;
}

}  // namespace tessard::app

#include "moc_wheelhub_state.cpp"
