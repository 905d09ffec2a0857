#pragma once
// The wheel hub page: the device bar, the LED card, the stage with the hub's picture, its live
// presses and the four mode cards joined to it by connectors, and the profile bar.

#include "app/pages/wheel_hub/press_overlay.h"
#include "app/pages/wheel_hub/wheelhub_state.h"
#include "app/widgets/device_page_bars.h"

#include <QAbstractButton>
#include <QFrame>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <optional>
#include <vector>

class QLabel;
class QVariantAnimation;

namespace tessard::app {

class DeviceGate;
class DeviceToolbar;
class LabeledSlider;
class ProfileToolbar;
class ToggleSwitch;

// The page's card look: deviceCardFill, a deviceBorder line, radius 10, a soft shadow, 12 px in.
class FlatCard : public QFrame {
  Q_OBJECT
 public:
  explicit FlatCard(QWidget* parent = nullptr);
 signals:
  void pressed();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
};

// One option of a segmented choice; `highlight` blends the plain look into the selected one.
class SegmentOption : public QAbstractButton {
  Q_OBJECT
 public:
  explicit SegmentOption(const QString& text, QWidget* parent = nullptr);
  void setHighlight(double amount);
  double highlight() const { return _highlight; }
  QSize sizeHint() const override { return {186, 34}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double _highlight = 0;
};

// A vertical choice between (value, label) options. An option becoming checked (a press, a key,
// an assistive Toggle) reports its value only when enabled and the option is not selected; the
// buttons show the value the page sets. Disabled, the options refuse keys and assistive actions,
// and presses go to the card beneath.
class Segmented : public QWidget {
  Q_OBJECT
 public:
  Segmented(std::vector<std::pair<bool, QString>> options, QWidget* parent = nullptr);
  void setValue(bool value);
  void setChoiceEnabled(bool enabled);
  void setLabels(const std::vector<QString>& labels);
  // The flash lights the option of flashValue by `amount` (none: no flash).
  void setFlash(std::optional<double> amount, bool flashValue);
  bool value() const { return _value; }
  bool choiceEnabled() const { return _enabled; }
  SegmentOption* option(int i) const { return _buttons[static_cast<size_t>(i)]; }
  std::optional<double> flash() const { return _flash; }

 signals:
  void chosen(bool value);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void sync();
  std::vector<std::pair<bool, QString>> _options;
  std::vector<SegmentOption*> _buttons;
  bool _value = false;
  bool _enabled = true;
  std::optional<double> _flash;
  bool _flashValue = false;
};

class WheelHubPage;

// The picture, the press overlay, the connectors and the four cards, laid out by wheelStageLayout.
class WheelStage : public QWidget {
  Q_OBJECT
 public:
  WheelStage(DeviceHub* hub, QWidget* parent, OneShotTimerFactory timers, MsClock clock);
  PressOverlay* overlay() const { return _overlay; }
  void setCards(FlatCard* topLeft, FlatCard* topRight, FlatCard* bottomLeft, FlatCard* bottomRight);
  const WheelStageLayout& layoutNow() const { return _layout; }

 protected:
  void resizeEvent(QResizeEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  void place();
  QPixmap _picture;
  PressOverlay* _overlay;
  std::array<QPointer<FlatCard>, 4> _cards;
  WheelStageLayout _layout;
};

class WheelHubPage : public QWidget {
  Q_OBJECT
 public:
  explicit WheelHubPage(DeviceHub* hub, QWidget* parent = nullptr, OneShotTimerFactory timers = {},
                        MsClock clock = {});
  ~WheelHubPage() override;

  WheelHubPageState* state() const { return _state; }
  DeviceToolbar* toolbar() const { return _bars->toolbar(); }
  ProfileToolbar* profileBar() const { return _bars->profiles(); }
  DeviceGate* gate() const { return _bars->gate(); }
  WheelStage* stage() const { return _stage; }
  ToggleSwitch* ledSwitch() const { return _ledSwitch; }
  LabeledSlider* brightnessSlider() const { return _brightness; }
  Segmented* encoderMode(HubSide side) const {
    return side == HubSide::left ? _leftLinked : _rightLinked;
  }
  Segmented* rotaryMode(HubSide side) const {
    return side == HubSide::left ? _leftRotary : _rightRotary;
  }
  FlatCard* encoderModeCard(HubSide side) const {
    return side == HubSide::left ? _leftLinkCard : _rightLinkCard;
  }
  QVariantAnimation* flashAnimation(HubSide side) const {
    return side == HubSide::left ? _leftFlash : _rightFlash;
  }

  void flashAbsolute(HubSide side);

 protected:
  void changeEvent(QEvent* e) override;

 private:
  QWidget* buildLedCard(QWidget* parent);
  FlatCard* buildModeCard(QWidget* parent, HubSide side, bool encoderCard, QLabel** title,
                          Segmented** choice);
  void sync();
  void retranslate();

  WheelHubPageState* _state;
  DevicePageBars* _bars = nullptr;
  WheelStage* _stage = nullptr;
  QWidget* _bulb = nullptr;
  QLabel* _ledTitle = nullptr;
  ToggleSwitch* _ledSwitch = nullptr;
  LabeledSlider* _brightness = nullptr;
  QLabel* _titles[4] = {};
  Segmented* _leftLinked = nullptr;
  Segmented* _rightLinked = nullptr;
  Segmented* _leftRotary = nullptr;
  Segmented* _rightRotary = nullptr;
  FlatCard* _leftLinkCard = nullptr;
  FlatCard* _rightLinkCard = nullptr;
  QVariantAnimation* _leftFlash = nullptr;
  QVariantAnimation* _rightFlash = nullptr;
};

}  // namespace tessard::app
