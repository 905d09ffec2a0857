#pragma once
// Page 3 of the shell: the connected button box as a picture with its 29 LEDs in their colours,
// the colour wheel, R/G/B fields and palette that colour the picked LED (or all of them), and the
// LED brightness. Every change reaches the box at once; Apply stores it in the box's slot.

#include "app/pages/button_box/button_box_leds.h"
#include "app/pages/button_box/button_box_state.h"
#include "app/widgets/control_accessibility.h"
#include "app/widgets/device_page_bars.h"

#include <QImage>
#include <QTimer>
#include <QWidget>

class QCheckBox;
class QLabel;

namespace tessard::app {

class ColorWheel;
class DeviceGate;
class DeviceToolbar;
class DragValueField;
class LabeledSlider;
class PaletteGrid;
class ProfileToolbar;

// The picture: base, LED glow, the logo in LED 0's colour, top, and the selection outline. A
// pointer-down anywhere in it goes to the page's tap. The LED layer is built at the first paint
// at a size and device pixel ratio; a colour change then redraws and repaints only the area of
// the LEDs that changed.
class ButtonBoxPicture : public QWidget, public AccessibleValueControl {
  Q_OBJECT
 public:
  explicit ButtonBoxPicture(ButtonBoxPageState* state, QWidget* parent = nullptr);
  // The picture is as tall as the control card beside it (54:77).
  void setBoxHeight(double h);
  double boxHeight() const { return _height; }

  // The value is the selected LED's number (1..29, 0 for none); arrow keys step through them.
  QAccessible::Role accessibleRole() const override { return QAccessible::List; }
  QString accessibleDefaultName() const override;
  QString accessibleValueText() const override;
  double accessibleValue() const override;
  double accessibleMinimum() const override { return 1; }
  double accessibleMaximum() const override { return kButtonBoxLedCount; }
  void accessibleSetValue(double v) override;

  // The LED layer as the last paint drew it (none before the first paint), or as built ahead
  // while the picture was not on screen.
  const ButtonBoxLedLayer& ledLayer() const { return _leds; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  // Focus shows nothing on the picture: gaining or losing it repaints nothing.
  void focusInEvent(QFocusEvent*) override {}
  void focusOutEvent(QFocusEvent*) override {}

 private:
  void colorsChanged();
  void syncLayers();
  void buildAhead();
  ButtonBoxPageState* _state;
  QTimer _ahead;
  double _height = 520;
  ButtonBoxLedLayer _leds;
  QImage _logo;  // the logo in _logoColor
  QRgb _logoColor = 0;
  QImage _base, _top, _logoSource;
  // The base and the top as drawn at the picture's size and ratio, kept: a scaled, filtered draw
  // of each, at every paint, was about a third of the page's frame at scale 2.
  QImage _baseLaid, _topLaid;
};

class ButtonBoxPage : public QWidget {
  Q_OBJECT

 public:
  ButtonBoxPage(DeviceHub* hub, QWidget* parent = nullptr, OneShotTimerFactory timers = {});
  ~ButtonBoxPage() override;

  ButtonBoxPageState* state() const { return _state; }
  DeviceGate* gate() const { return _bars->gate(); }
  DeviceToolbar* toolbar() const { return _bars->toolbar(); }
  ProfileToolbar* profileBar() const { return _bars->profiles(); }
  ButtonBoxPicture* picture() const { return _picture; }
  QWidget* controlCard() const { return _card; }
  ColorWheel* wheel() const { return _wheel; }
  PaletteGrid* paletteGrid() const { return _palette; }
  DragValueField* channelField(int i) const { return _channels[i]; }
  QCheckBox* setAllSwitch() const { return _setAll; }
  LabeledSlider* brightness() const { return _brightness; }
  QString selectionText() const;
  QString hexText() const;

 protected:
  void changeEvent(QEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void syncFrame();
  void syncColor();
  void syncSelection();
  void retranslate();

  ButtonBoxPageState* _state;
  DevicePageBars* _bars;
  ButtonBoxPicture* _picture;
  QWidget* _card;
  QLabel* _title;
  QLabel* _selection;
  QLabel* _swatch;
  ColorWheel* _wheel;
  DragValueField* _channels[3];
  QLabel* _hex;
  QLabel* _setAllLabel;
  QCheckBox* _setAll;
  PaletteGrid* _palette;
  LabeledSlider* _brightness;
  std::optional<double> _cardHeight;
};

}  // namespace tessard::app
