#pragma once
// The wheel hub page without its screen: the two sides' rotary and encoder modes, the LED, the
// device's own reported state taken while no write is on its way, the stage layout, and the
// press overlay's frames.

#include "app/core/device_page_controller.h"

#include <QObject>
#include <QPointF>
#include <QRectF>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace tessard::app {

// --- Modes ---

enum class RotaryKind { dependent, independent, encoder };
enum class HubSide { left, right };

// The two sides of a wire mode 1..9; none for any other mode.
std::optional<std::pair<RotaryKind, RotaryKind>> wheelHubSidesOf(int mode);
// The wire mode of the pair (every pair has one).
int wheelHubModeFor(RotaryKind left, RotaryKind right);

struct WheelHubSnapshot {
  int mode = 1;
  bool ledOn = true;
  int brightness = 5;
  bool operator==(const WheelHubSnapshot&) const = default;
};

class WheelHubModel : public DevicePageModel {
 public:
  bool leftEncoder = false;
  bool rightEncoder = false;
  bool leftLinked = true;  // kept while the side is an encoder
  bool rightLinked = true;
  bool ledOn = true;
  int brightness = 5;
  std::optional<WheelHubSnapshot> baseline;
  // A loaded profile (the page saves it at once instead of writing it live).
  std::function<void()> profileLoaded;

  RotaryKind kind(HubSide side) const;
  int mode() const;
  // Nothing for a mode outside the table; a side turning encoder keeps its linked flag.
  void applyMode(int mode);
  void applyState(int mode, bool led, int brightness);
  void applyWireConfig(const v1::WheelHubConfig& config);
  WheelHubSnapshot snapshot() const { return {mode(), ledOn, brightness}; }

  bool loadConfig(const v1::DeviceConfig& config) override;
  bool loadProfile(const v1::DeviceConfig& config) override;
  v1::DeviceConfig buildConfig() const override;
  void snapshotBaseline() override { baseline = snapshot(); }
  bool dirty() const override { return baseline && *baseline != snapshot(); }
  // Both sides Absolute and Linked, LED on, brightness 5: mode 1.
  void reset() override;
};

// The lit amount of the "Absolute" flash at t ms: 0→1→0→1→0 in four 160 ms segments; 0 after.
inline constexpr int kFlashDurationMs = 640;
double absoluteFlashAmount(double ms);

// A milliseconds clock (tests pass a virtual one).
using MsClock = std::function<std::chrono::milliseconds()>;

class WheelHubPageState : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kQuietAfterWrite{400};

  WheelHubPageState(DeviceHub* hub, QObject* parent = nullptr, OneShotTimerFactory timers = {},
                    MsClock clock = {});
  ~WheelHubPageState() override;

  DevicePageController* controller() const { return _controller; }
  const WheelHubModel& model() const { return _model; }
  // The toolbar's dirty mark: a device shown and the state differs from the baseline.
  bool toolbarDirty() const { return _controller->modelId().has_value() && _model.dirty(); }
  bool isFollowing() const { return static_cast<bool>(_stateSub); }
  bool writeQuiet() const;
  int writesAwaitingReply() const { return _inFlight; }

  void start();
  void teardown();
  // The shell shows or hides the page.
  void setVisible(bool visible);

  // A mode card's choice: saved at once.
  void editMode(const std::function<void(WheelHubModel&)>& change);
  // The LED switch and brightness: written live within 40 ms.
  void editLed(const std::function<void(WheelHubModel&)>& change);
  void apply();
  void reset();
  void selectProfile(const QString& name) { _controller->selectProfile(name); }
  // A stream item (also reached through the hub while following).
  void onFrame(const v1::DeviceUpdate& update);

 signals:
  // The page state or its baseline changed: the page redraws.
  void changed();

 private:
  void renewListener();
  void write(bool save);
  void restartSinceWrite() { _sinceWrite = _clock(); }

  WheelHubModel _model;
  DevicePageController* _controller;
  MsClock _clock;
  int _inFlight = 0;
  std::chrono::milliseconds _sinceWrite{0};
  bool _visible = true;
  bool _alive = true;
  QMetaObject::Connection _stateSub;
};

// --- Stage layout ---

struct WheelConn {
  QPointF from, elbow, to;
  bool operator==(const WheelConn&) const = default;
};

struct WheelStageLayout {
  QRectF picture;
  // Card origins (cards are 230 × 128).
  QPointF topLeft, topRight, bottomLeft, bottomRight;
  // Top-left, top-right, bottom-left, bottom-right.
  std::array<WheelConn, 4> conns;
};
inline constexpr double kStageCardWidth = 230;
inline constexpr double kStageCardHeight = 128;
WheelStageLayout wheelStageLayout(double width, double height);

// --- Press overlay ---

struct PressButtons {
  quint64 low = 0;
  quint32 high = 0;
  bool bit(int n) const;
};
// The model's wheel hub bits in the item; all clear without them.
PressButtons pressButtonsOf(const v1::DeviceUpdate& update, const QString& modelId);

struct PressFrame {
  quint64 low = 0;              // bits 0..13 only
  std::map<int, double> pulses;  // pulse bit → intensity in (0, 1]
  std::array<std::optional<int>, 2> rings;  // left, right position 0..11
  bool operator==(const PressFrame&) const = default;
  bool empty() const { return low == 0 && pulses.empty() && !rings[0] && !rings[1]; }
};

inline constexpr double kPulseFadeMicros = 260000;
// The next frame from the buttons after dt µs: set pulse bits at 1, the others fade by dt/260 ms.
PressFrame nextPressFrame(const PressFrame& current, const PressButtons& buttons, double dtMicros);

// The painted items, in picture fractions.
struct PressControl {
  int bit;
  const char* label;
  bool circle;
  QPointF centre;                   // circles
  std::vector<std::vector<QPointF>> polygons;  // outlines (even-odd)
};
struct PressPulseDot {
  int bit;
  double x, y;
  const char* label;
};
struct PressRing {
  int firstBit;
  double x, y;
  const char* label;
};
const std::vector<PressControl>& pressControls();
const std::vector<PressPulseDot>& pressPulseDots();
const std::vector<PressRing>& pressRings();
inline constexpr double kPressCircleRadius = 0.019;  // of the picture's width

}  // namespace tessard::app
