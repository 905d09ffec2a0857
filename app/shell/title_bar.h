#pragma once
// The app's own title bar (the system's is hidden): logo, product word, a drag area that moves
// the window (double-click maximizes or restores), and six window buttons.

#include <QAbstractButton>
#include <QWidget>

#include <functional>

class QLabel;

namespace tessard::host {
class WindowManager;
}

namespace tessard::app {

class PanelController;
struct AssetPicture;

// One 46 x 40 title-bar button with its icon centred.
class WindowButton : public QAbstractButton {
  Q_OBJECT

 public:
  WindowButton(QString iconName, int iconSize, QWidget* parent = nullptr);

  void setIconName(const QString& name);
  QString iconName() const { return _iconName; }
  int iconPixelSize() const { return _iconSize; }
  void setEmphasized(bool on);  // icon in the primary colour
  bool isEmphasized() const { return _emphasized; }
  void setBadge(bool on);
  bool hasBadge() const { return _badge; }
  // Close button: its own hover background and a white icon on hover.
  void setHoverColors(QColor background, QColor icon);

  // The icon's box inside the button and the badge dot relative to it.
  QRect iconRect() const;
  QRectF badgeRect() const;
  // The icon as its paint asks for it now.
  AssetPicture iconPicture() const;
  bool isHovered() const { return _hovered; }

  QSize sizeHint() const override { return {46, 40}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;

 private:
  QString _iconName;
  int _iconSize;
  bool _emphasized = false;
  bool _badge = false;
  bool _hovered = false;
  bool _keyboardFocus = false;  // the focus ring shows only for keyboard focus
  QColor _hoverBackground, _hoverIcon;

  QColor iconColor() const;
};

class TessardTitleBar : public QWidget {
  Q_OBJECT

 public:
  // wm may be null (tests). The controllers outlive the bar.
  TessardTitleBar(host::WindowManager* wm, PanelController* updates, PanelController* firmware,
                  std::function<void()> toggleTheme, QWidget* parent = nullptr);

  WindowButton* firmwareButton() const { return _firmware; }
  WindowButton* updateButton() const { return _update; }
  WindowButton* themeButton() const { return _theme; }
  WindowButton* minimizeButton() const { return _minimize; }
  WindowButton* maximizeButton() const { return _maximize; }
  WindowButton* closeButton() const { return _close; }
  QWidget* dragArea() const { return _drag; }

  void toggleMaximize();

 protected:
  void paintEvent(QPaintEvent*) override;
  void changeEvent(QEvent* e) override;

 private:
  void retranslate();
  void syncPanels();
  void syncTheme();

  host::WindowManager* _wm;
  PanelController* _updates;
  PanelController* _firmwareController;
  QLabel* _logo;
  QLabel* _name;
  QWidget* _drag;
  WindowButton* _firmware;
  WindowButton* _update;
  WindowButton* _theme;
  WindowButton* _minimize;
  WindowButton* _maximize;
  WindowButton* _close;
};

}  // namespace tessard::app
