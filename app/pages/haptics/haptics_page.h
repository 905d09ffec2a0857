#pragma once
// Page 5 of the shell: the immersion box's six output channels (actuator, amplitude, intensity
// or fan position, test frequency) as cards in a grid of 1 to 3 columns, each with its test.

#include "app/pages/haptics/haptics_state.h"
#include "app/widgets/device_page_bars.h"

#include <QWidget>

#include <array>

class QComboBox;
class QLabel;
class QPushButton;
class QToolButton;

namespace tessard::app {

class CardTitle;
class DeviceGate;
class DeviceToolbar;
class ProfileToolbar;

// The grid: 3 columns while each gets 360 px, else 2, else 1; cards (W − (n − 1)·16)/n wide, at
// most 420.
int hapticsColumns(double width);
double hapticsCardWidth(double width, int columns);

// A minus button, the value box and a plus button; each press moves by 5 within min..max.
class HapticsStepper : public QWidget {
  Q_OBJECT
 public:
  explicit HapticsStepper(QWidget* parent = nullptr);
  void setValues(int value, int min, int max, const QString& suffix);
  int value() const { return _value; }
  QToolButton* minusButton() const { return _minus; }
  QToolButton* plusButton() const { return _plus; }
  QString text() const;
 signals:
  void changed(int value);
 private:
  QToolButton* _minus;
  QToolButton* _plus;
  QLabel* _box;
  int _value = 0, _min = 0, _max = 100;
  QString _suffix;
};

class HapticsChannelCard : public QWidget {
  Q_OBJECT
 public:
  HapticsChannelCard(int channel, HapticsPageState* state, QWidget* parent = nullptr);
  void refresh();
  QPushButton* testButton() const { return _test; }
  QComboBox* actuator() const { return _actuator; }
  // The actuator's frequency band beside "Haptic Type".
  QLabel* typeHint() const { return _typeHint; }
  QLabel* fanHint() const { return _fanHint; }
  QComboBox* fan() const { return _fan; }
  QComboBox* intensity() const { return _intensity; }
  HapticsStepper* amplitude() const { return _amplitude; }
  HapticsStepper* frequency() const { return _frequency; }
  QWidget* fanRow() const { return _fanRow; }
  QWidget* intensityRow() const { return _intensityRow; }
  QWidget* frequencyRow() const { return _frequencyRow; }

 private:
  int _channel;
  HapticsPageState* _state;
  CardTitle* _title;
  QPushButton* _test;
  QLabel* _typeLabel;
  QLabel* _typeHint;
  QComboBox* _actuator;
  QWidget* _fanRow;
  QLabel* _fanLabel;
  QLabel* _fanHint;
  QComboBox* _fan;
  QWidget* _intensityRow;
  QLabel* _intensityLabel;
  QComboBox* _intensity;
  QLabel* _amplitudeLabel;
  HapticsStepper* _amplitude;
  QWidget* _frequencyRow;
  QLabel* _frequencyLabel;
  HapticsStepper* _frequency;
};

class HapticsPage : public QWidget {
  Q_OBJECT

 public:
  HapticsPage(DeviceHub* hub, QWidget* parent = nullptr, OneShotTimerFactory timers = {});
  ~HapticsPage() override;

  HapticsPageState* state() const { return _state; }
  DeviceGate* gate() const { return _bars->gate(); }
  DeviceToolbar* toolbar() const { return _bars->toolbar(); }
  HapticsChannelCard* card(int i) const { return _cards[i]; }
  QWidget* grid() const { return _grid; }

 protected:
  void changeEvent(QEvent* e) override;

 private:
  void syncFrame();
  void refreshCards();

  HapticsPageState* _state;
  DevicePageBars* _bars;
  QWidget* _grid;
  std::array<HapticsChannelCard*, kHapticsChannels> _cards{};
};

}  // namespace tessard::app
