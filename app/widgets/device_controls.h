#pragma once
// The frame every device page shares: card colours, DeviceCard and CardTitle, the gate over a
// page whose device is absent, the bar above a page (DeviceToolbar) and the profile bar below it
// (ProfileToolbar). The controls keep no device state: the page passes values in with setters
// and hears the user's actions through signals (never emitted by a setter).

#include "app/core/theme.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QHash>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QStringList>
#include <QVector>
#include <QWidget>

class QLineEdit;
class QPushButton;
class QHBoxLayout;
class QVBoxLayout;

namespace tessard::app {

// Card colours of a theme mode (default: the current one).
QColor deviceBorder(ThemeMode mode = Theme::instance().mode());
QColor deviceCardFill(ThemeMode mode = Theme::instance().mode());
QColor cardLabel(ThemeMode mode = Theme::instance().mode());
QColor cardLabelMuted(ThemeMode mode = Theme::instance().mode());
QColor deviceSurface(ThemeMode mode = Theme::instance().mode());  // small boxes
QColor controlTrack(ThemeMode mode = Theme::instance().mode());   // slider and bar tracks
QColor handleOutline(ThemeMode mode = Theme::instance().mode());  // slider handles
QColor gateTint(ThemeMode mode = Theme::instance().mode());

// The reserved wire name of a model's default profile.
inline const QString kDefaultProfile = QStringLiteral("Default Profile");
// "Default Profile" shown as the catalogue's profileDefault text; other names as they are.
QString profileDisplayName(const QString& wireName, const QString& localisedDefault);
// A typed text equal to the localised default name is sent as "Default Profile".
QString profileWireName(const QString& text, const QString& localisedDefault);
// Same, with the current catalogue.
QString profileDisplayName(const QString& wireName);
QString profileWireName(const QString& text);

// Gaussian blur of an image (premultiplied ARGB), the same sigma in both directions; edges
// repeat the border pixel. The kernel reaches 3 sigma each side (rounded up to whole pixels).
QVector<float> gaussianKernel(double sigma);
QImage gaussianBlur(const QImage& image, double sigma);
// The blurred pixels of a region alone, as an image of its size: the same pixels the whole blur
// gives there. Only the image's pixels within the kernel's reach of the region are read.
QImage gaussianBlur(const QImage& image, double sigma, const QRect& region);
inline constexpr double kGateBlurSigma = 2.5;

// Its child on deviceCardFill in a 1 px deviceBorder outline with radius 8, inset as margin.
class DeviceCard : public QFrame {
  Q_OBJECT
 public:
  explicit DeviceCard(QWidget* child = nullptr, int inset = 12, QWidget* parent = nullptr);
  void setChild(QWidget* child);  // replaces (and deletes) the previous child
  QWidget* child() const { return _child; }
  void setInset(int inset);
  int inset() const { return _inset; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QVBoxLayout* _layout;
  QPointer<QWidget> _child;
  int _inset;
};

// A card's title: 20 px bold in cardLabel. The text is the page's (re-texted by the page).
class CardTitle : public QLabel {
  Q_OBJECT
 public:
  explicit CardTitle(const QString& text = QString(), QWidget* parent = nullptr);

 private:
  void restyle();
};

class GateLayer;

// When connected, exactly its child. Otherwise the child stays laid out beneath but gets no
// pointer input and no keyboard focus, under a layer that shows a blurred, tinted picture of it
// and the not-connected card ("{device} Not Connected").
class DeviceGate : public QWidget {
  Q_OBJECT
 public:
  explicit DeviceGate(QWidget* child = nullptr, QWidget* parent = nullptr);
  void setChild(QWidget* child);
  QWidget* child() const { return _child; }
  void setConnected(bool connected);
  bool connected() const { return _connected; }
  // The page's navigation text ("Pedals").
  void setDeviceName(const QString& name);
  QString deviceName() const { return _deviceName; }

  // The gate's covering layer (tests: its card texts and picture); null while connected.
  QWidget* layer() const;
  QString titleText() const;
  QString bodyText() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent*) override;
  void changeEvent(QEvent* e) override;
  void showEvent(QShowEvent*) override;

 private:
  void apply();
  void refreshPicture();
  QPointer<QWidget> _child;
  GateLayer* _layer;
  bool _connected = true;
  QString _deviceName;
};

// The text on two lines, broken at the space (dropped) or after the hyphen (kept) that leaves the
// wider line narrowest; the text itself when it has no such place.
QString twoLineText(const QString& text, const QFontMetrics& metrics);

// A dropdown whose style sheet frames the box, with its own chevron at the right end in the text
// colour (the style sheet takes the native drop-down button, whose frame would show inside the box).
// Its style sheet adds kChevronComboStyle.
class ChevronComboBox : public QComboBox {
  Q_OBJECT
 public:
  using QComboBox::QComboBox;

 protected:
  void paintEvent(QPaintEvent* e) override;
};
inline constexpr const char* kChevronComboStyle =
    "QComboBox::drop-down{border:none;width:22px;}QComboBox::down-arrow{image:none;width:0;height:0;}";

// Status dot and text, the device name chip, then Calibrate, Analog Settings (each only when
// made available), Reset Config and Apply Config. When the line is too narrow for the button
// texts, the widest ones go on two lines, one button at a time, until the line fits (the
// accessible name keeps the text on one line).
class DeviceToolbar : public QWidget {
  Q_OBJECT
 public:
  explicit DeviceToolbar(QWidget* parent = nullptr);
  void setConnected(bool connected);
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

// A vertically scrolling area whose content is centred and at least as tall as the view.
class CenteredPageBody : public QScrollArea {
  Q_OBJECT
 public:
  explicit CenteredPageBody(QWidget* child = nullptr, QWidget* parent = nullptr);
  void setChild(QWidget* child);
  QWidget* child() const { return _child; }

 private:
  QPointer<QWidget> _child;
};

// The profile bar: "Profile:", the dropdown of display names, the name field, Revert, Save and
// Delete. setActive/setProfiles take wire names; the signals give wire names.
class ProfileToolbar : public QFrame {
  Q_OBJECT
 public:
  explicit ProfileToolbar(QWidget* parent = nullptr);
  void setProfiles(const QStringList& wireNames);
  void setActive(const QString& wireName);
  QString active() const { return _active; }
  QStringList profiles() const { return _profiles; }

  QComboBox* dropdown() const { return _dropdown; }
  QLineEdit* nameField() const { return _field; }
  QPushButton* revertButton() const { return _revert; }
  QPushButton* saveButton() const { return _save; }
  QPushButton* deleteButton() const { return _delete; }
  QString lastSyncedName() const { return _lastSyncedName; }

 signals:
  void selected(const QString& wireName);
  void saveRequested(const QString& wireName);
  void deleteRequested();

 protected:
  void changeEvent(QEvent* e) override;
  void paintEvent(QPaintEvent*) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void retranslate();
  void restyle();
  void syncName();
  void fillDropdown();
  void updateButtons();
  QLabel* _label;
  QComboBox* _dropdown;
  QLineEdit* _field;
  QPushButton* _revert;
  QPushButton* _save;
  QPushButton* _delete;
  QStringList _profiles{kDefaultProfile};
  QString _active = kDefaultProfile;
  QString _lastSyncedName;
};

// "Max Force" in white on a 0xFFB40000 badge.
class MaxForceLabel : public QLabel {
  Q_OBJECT
 public:
  explicit MaxForceLabel(QWidget* parent = nullptr);

 protected:
  void changeEvent(QEvent* e) override;
};

// Line icons of the bars, drawn in one colour at size x size logical pixels.
enum class DeviceIcon { tune, outlet, restart, save, undo, trash, usbOff };
QIcon deviceIcon(DeviceIcon kind, const QColor& color, int size = 16);

// Style sheets of the two button kinds the bars use (outlined; filled with the accent).
QString outlinedButtonStyle(ThemeMode mode = Theme::instance().mode());
QString filledButtonStyle(ThemeMode mode = Theme::instance().mode());

}  // namespace tessard::app
