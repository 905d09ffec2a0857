/*
 * Declares the page and its port cards, both views over one LedControllerPageState that the page
 * creates and hands to each card. A card stores widgets and its port index but no settings, and
 * the accessors hand out the inner widgets for reading or clicking.
 */
#pragma once
// Page 6 of the shell: the LED controller's four strip ports (used or not, LED count, brightness,
// direction), the chain's LED total, and six test patterns per port.

#include "app/pages/led_controller/led_controller_state.h"
#include "app/widgets/device_page_bars.h"

#include <QWidget>

#include <array>

class QCheckBox;
class QLabel;
class QPushButton;

namespace tessard::app {

class CardTitle;
class DeviceGate;
class DeviceToolbar;
class DragValueField;
class LabeledSlider;
class ProfileToolbar;

// (W − (n − 1)·16)/n, within 0..420.
double ledPortCardWidth(double width, int ports);

class LedPortCard : public QWidget {
  Q_OBJECT
 public:
  LedPortCard(int port, LedControllerPageState* state, QWidget* parent = nullptr);
  void refresh();
  QCheckBox* enabledSwitch() const { return _enabled; }
  QWidget* settings() const { return _settings; }
  DragValueField* count() const { return _count; }
  LabeledSlider* brightness() const { return _brightness; }
  QCheckBox* reversedSwitch() const { return _reversed; }
  // Patterns count from 1, the array from 0: pattern 3 is _patterns[2]. Callers must stay within 1
  // to kLedPatterns.
  QPushButton* patternButton(int pattern) const { return _patterns[pattern - 1]; }
  double settingsOpacity() const;

 private:
  // Zero-based index into the config's ports; the title shows it plus one.
  int _port;
  // Shared with the other cards, not owned by this one.
  LedControllerPageState* _state;
  CardTitle* _title;
  QCheckBox* _enabled;
  QWidget* _settings;
  QLabel* _countLabel;
  DragValueField* _count;
  LabeledSlider* _brightness;
  QLabel* _reversedLabel;
  QCheckBox* _reversed;
  std::array<QPushButton*, kLedPatterns> _patterns{};
};

class LedControllerPage : public QWidget {
  Q_OBJECT

 public:
  LedControllerPage(DeviceHub* hub, QWidget* parent = nullptr, OneShotTimerFactory timers = {});
  ~LedControllerPage() override;

  LedControllerPageState* state() const { return _state; }
  DeviceGate* gate() const { return _bars->gate(); }
  DeviceToolbar* toolbar() const { return _bars->toolbar(); }
  ProfileToolbar* profileBar() const { return _bars->profiles(); }
  LedPortCard* card(int i) const { return _cards[i]; }
  QString summaryText() const;

 protected:
  void changeEvent(QEvent* e) override;

 private:
  void syncFrame();
  void refresh();

  LedControllerPageState* _state;
  DevicePageBars* _bars;
  QLabel* _summary;
  QWidget* _grid;
  // Null until the constructor fills it; the grid keeps a pointer to this array, so it must not
  // move.
  std::array<LedPortCard*, kLedPorts> _cards{};
};

}  // namespace tessard::app
