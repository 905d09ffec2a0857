#pragma once
// The bar above a device page and its divider. The bar keeps no device state: the page passes
// values in with setters and hears the user's actions through signals (never emitted by a setter).

#include <QFontMetrics>
#include <QHash>
#include <QLabel>
#include <QVector>
#include <QWidget>

class QPushButton;

namespace tessard::app {

// The text on two lines, broken at the space (dropped) or after the hyphen (kept) that leaves the
// wider line narrowest; the text itself when it has no such place.
QString twoLineText(const QString& text, const QFontMetrics& metrics);

// Status dot and text, the device name chip, then Calibrate, Analog Settings (each only when
// made available), Reset Config and Apply Config. When the line is too narrow for the button
// texts, the widest ones go on two lines, one button at a time, until the line fits (the
// accessible name keeps the text on one line).
class DeviceToolbar : public QWidget {
  Q_OBJECT
 public:
  explicit DeviceToolbar(QWidget* parent = nullptr);
  void setConnected(bool connected);
  // Shown in place of the connected state while not empty (the service is down: nothing tells
  // whether the device is connected).
  void setServiceStatus(const QString& text);
  void setDeviceName(const QString& name);
  void setDirty(bool dirty);
  void setCalibrateAvailable(bool available);
  void setAnalogSettingsAvailable(bool available);

  bool connected() const { return _connected; }
  QString statusText() const;
  QString deviceName() const;  // the name chip's text
  QColor statusColor() const;  // the dot: green connected, red not
  QPushButton* calibrateButton() const { return _calibrate; }
  QPushButton* analogSettingsButton() const { return _analog; }
  QPushButton* resetButton() const { return _reset; }
  QPushButton* applyButton() const { return _apply; }
  // The text a button shows in one line, whether or not it is broken now.
  QString buttonText(const QPushButton* button) const;
  // As narrow as the line gets with every button text on two lines.
  QSize minimumSizeHint() const override;

 signals:
  void calibrateClicked();
  void analogSettingsClicked();
  void resetClicked();
  void applyClicked();

 protected:
  void changeEvent(QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void retranslate();
  void restyle();
  void sync();
  // Breaks the fewest, widest button texts that make the line fit its width.
  void fitTexts();
  int lineWidthWith(const QVector<QPushButton*>& broken);
  QWidget* _dot;
  QLabel* _status;
  QLabel* _name;
  QPushButton* _calibrate;
  QPushButton* _analog;
  QPushButton* _reset;
  QPushButton* _apply;
  bool _connected = false;
  QString _serviceStatus;
  bool _dirty = false;
  bool _hasCalibrate = false;
  bool _hasAnalog = false;
  QHash<const QPushButton*, QString> _texts;  // one line each
  int _narrowest = 0;
  bool _fitting = false;
};

// 12 px space, a 1 px deviceBorder line, 14 px space.
class DeviceToolbarDivider : public QWidget {
  Q_OBJECT
 public:
  explicit DeviceToolbarDivider(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {0, 27}; }

 protected:
  void paintEvent(QPaintEvent*) override;
};

}  // namespace tessard::app
