#pragma once
// The button box page without its screen: the 29 LED colours and the brightness being edited,
// their baseline, the LED selection, the slot rules of the box's profile names, and the
// device page controller underneath.

#include "app/core/device_page_controller.h"
#include "app/core/theme.h"
#include "app/widgets/led_data.h"

#include <QList>
#include <QObject>
#include <QPointF>
#include <QRgb>
#include <QSizeF>

#include <array>
#include <optional>

namespace tessard::app {

inline constexpr QRgb kButtonBoxDefaultColor = kLedFactoryColor;
inline constexpr int kButtonBoxDefaultBrightness = 30;
// The slot that stands for none (and for the default profile).
inline constexpr int kNoSlot = 255;
inline constexpr int kHighestSlot = 254;

// The number before a name's first hyphen ("^(\d+)-"); none without one or when it does not fit
// 64 bits.
std::optional<qint64> slotOf(const QString& name);
// The part after the leading "digits-" of a whole-line name; else the name unchanged.
QString cleanName(const QString& name);
// slotOf when it is a slot the box can store into (0..254), else none: the service stores
// nothing for a larger number.
std::optional<int> storableSlotOf(const QString& name);
// The slot Apply and the live writes send.
int targetSlot(const QString& activeProfile, int deviceSlot);
// A slot for a new profile: highest slot in use + 1 while that is at most 254, else the lowest
// free slot in 1..254; none when every one is held.
std::optional<int> nextFreeSlot(const QStringList& profiles);

// What Save sends for a typed name.
struct SaveTarget {
  enum class Kind { nameRequired, defaultProfile, named, noFreeSlot } kind;
  QString wireName;
  int slot = kNoSlot;
};
SaveTarget saveTargetFor(const QString& typed, const QString& activeProfile,
                         const QStringList& profiles);

// A wire colour (24-bit RGB) as an opaque page colour.
inline QRgb pageColor(quint32 wire) { return 0xFF000000u | (wire & 0xFFFFFFu); }

class ButtonBoxModel : public DevicePageModel {
 public:
  std::array<QRgb, kButtonBoxLedCount> colors;
  int brightness = kButtonBoxDefaultBrightness;
  int deviceSlot = kNoSlot;
  QList<quint32> baseColors;
  int baseBrightness = kButtonBoxDefaultBrightness;
  std::optional<int> selectedLed;
  bool setAll = false;
  QRgb currentColor = kButtonBoxDefaultColor;
  int colorRevision = 0;
  // The active profile's name, for the target slot.
  std::function<QString()> activeProfile;

  ButtonBoxModel() { colors.fill(kButtonBoxDefaultColor); }

  QList<quint32> packed() const;
  int target() const;
  // Brightness clamped to 0..100; colours only when some came (the rest padded, extras ignored).
  void applyWireConfig(const v1::ButtonBoxConfig& config);
  v1::DeviceConfig buildConfig(int slot) const;

  bool loadConfig(const v1::DeviceConfig& config) override;
  bool loadProfile(const v1::DeviceConfig& config) override;
  v1::DeviceConfig buildConfig() const override { return buildConfig(target()); }
  void snapshotBaseline() override;
  bool dirty() const override;
  void reset() override;
  void deviceLoaded(bool configTaken, const v1::Capabilities& caps) override;
};

class ButtonBoxPageState : public QObject {
  Q_OBJECT

 public:
  ButtonBoxPageState(DeviceHub* hub, QObject* parent = nullptr, OneShotTimerFactory timers = {});
  ~ButtonBoxPageState() override;

  DevicePageController* controller() const { return _controller; }
  const ButtonBoxModel& model() const { return _model; }
  int targetSlot() const { return _model.target(); }
  // Apply Config: a device, unsaved changes and a slot to store into.
  bool canApply() const;

  // A picked colour: shown, and written to the selected LED or to all of them.
  void applyColor(QRgb color);
  // One channel (0 R, 1 G, 2 B) of the current colour set to v (0..255).
  void setChannel(int channel, int v);
  // A pointer-down on the picture: selects the LED there (nothing is written).
  void tap(QPointF position, QSizeF box);
  // Selects an LED as a tap on it does (keyboard and assistive tools).
  void selectLed(int led);
  void setSetAll(bool on);
  void setBrightness(double value);

  void apply();
  void saveProfile(const QString& typed);
  void deleteProfile();

 signals:
  void colorsChanged();
  void currentColorChanged();
  void selectionChanged();
  void brightnessChanged();

 private:
  void emitAll();
  void messageForBar(const QString& text);

  ButtonBoxModel _model;
  DevicePageController* _controller;
};

}  // namespace tessard::app
