#pragma once
// The LED controller page without its screen: the four ports being edited, their baseline, the
// one test pattern marked as running, and the device page controller underneath.

#include "app/core/device_page_controller.h"

#include <QObject>

#include <memory>
#include <optional>
#include <utility>

namespace tessard::app {

inline constexpr int kLedPorts = 4;
inline constexpr int kLedPatterns = 6;
inline constexpr quint32 kLedTestDurationMs = 10000;
inline constexpr std::chrono::milliseconds kLedTestMark{10000};

// Four enabled ports of 40 LEDs at brightness 255, not reversed.
v1::LedControllerConfig defaultLedControllerConfig();
// The LEDs of the chain: the enabled ports' counts.
int ledChainTotal(const v1::LedControllerConfig& config);

class LedControllerModel : public DevicePageModel {
 public:
  v1::LedControllerConfig config = defaultLedControllerConfig();
  std::optional<v1::LedControllerConfig> baseline;

  // Port by port, for the indexes both have; the model keeps its four.
  void loadPorts(const v1::LedControllerConfig& from);

  bool loadConfig(const v1::DeviceConfig& config) override;
  v1::DeviceConfig buildConfig() const override;
  void snapshotBaseline() override { baseline = config; }
  bool dirty() const override;
  void reset() override { loadPorts(defaultLedControllerConfig()); }
};

struct LedTest {
  int port;
  int pattern;
  bool operator==(const LedTest&) const = default;
};

class LedControllerPageState : public QObject {
  Q_OBJECT

 public:
   LedControllerPageState(DeviceHub* hub, QObject* parent = nullptr,
                          OneShotTimerFactory timers = {});
   ~LedControllerPageState() override;

   DevicePageController* controller() const { return _controller; }
   const LedControllerModel& model() const { return _model; }
   const std::optional<LedTest>& runningTest() const { return _running; }
   int chainTotal() const { return ledChainTotal(_model.config); }
   // A pattern button works with a device, its port enabled and at least one LED.
   bool canTest(int port) const;

   void edit(const std::function<void(v1::LedControllerConfig&)>& change);
   // Starts the pattern, or stops it when it is the one marked.
   void runTest(int port, int pattern);

 signals:
  void portsChanged();

 private:
  void clearMark();

  LedControllerModel _model;
  DevicePageController* _controller;
  OneShotTimerFactory _timers;
  std::unique_ptr<OneShotTimer> _testTimer;
  std::optional<LedTest> _running;
  // Which start the mark belongs to: a reply acts only on its own start's mark.
  quint64 _markToken = 0;
  quint64 _nextToken = 0;
};

}  // namespace tessard::app
