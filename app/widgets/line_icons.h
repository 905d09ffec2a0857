#pragma once
// The app's line icons, painted in one colour on a 24 x 24 grid: the settings page's, the update
// panels' and the device bars'.

#include <QColor>
#include <QIcon>
#include <QPixmap>

class QPainter;

namespace tessard::app {

enum class SettingsIcon {
  translate,
  palette,
  usb,
  usbOff,
  bolt,
  systemUpdate,
  chip,
  warning,
  cloudOff,
  checkCircle,
  moon,
  sun,
  copy
};

// Draws the icon in a size x size square at the painter's origin.
void paintSettingsIcon(QPainter& p, SettingsIcon icon, int size, const QColor& color);
QIcon settingsIcon(SettingsIcon icon, int size, const QColor& color);

enum class UpdateIcon {
  update,
  chip,
  close,
  download,
  restart,
  warning,
  checkCircle,
  errorCircle,
  tune
};

// The icon drawn in one colour at size x size logical pixels.
QPixmap updateIconPixmap(UpdateIcon icon, int size, const QColor& color, qreal dpr = 1.0);

// Line icons of the bars, drawn in one colour at size x size logical pixels.
enum class DeviceIcon { tune, outlet, restart, save, undo, trash, usbOff };
QIcon deviceIcon(DeviceIcon kind, const QColor& color, int size = 16);
// Paints on the painter's 24 x 24 grid (no scaling).
void paintDeviceIcon(QPainter& p, DeviceIcon kind, const QColor& color);

}  // namespace tessard::app
