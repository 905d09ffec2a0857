#pragma once
// The device pages' card: its colours, DeviceCard and CardTitle, the Max Force badge and the
// style sheets of the two button kinds the bars and dialogs use.

#include "app/core/theme.h"

#include <QFrame>
#include <QLabel>
#include <QPointer>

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

// "Max Force" in white on a 0xFFB40000 badge.
class MaxForceLabel : public QLabel {
  Q_OBJECT
 public:
  explicit MaxForceLabel(QWidget* parent = nullptr);

 protected:
  void changeEvent(QEvent* e) override;
};

// Style sheets of the two button kinds the bars use (outlined; filled with the accent).
QString outlinedButtonStyle(ThemeMode mode = Theme::instance().mode());
QString filledButtonStyle(ThemeMode mode = Theme::instance().mode());

}  // namespace tessard::app
