#pragma once
// The device pages' card: DeviceCard and CardTitle, and the Max Force badge. Their colours are the
// theme's device roles.

#include "app/core/theme.h"
#include "app/widgets/cached_height_label.h"

#include <QFrame>
#include <QLabel>
#include <QPointer>

class QPushButton;
class QVBoxLayout;

namespace tessard::app {

// The device widgets' text font: the theme's at `px` and weight `w`.
QFont deviceFont(int px, QFont::Weight w = QFont::Normal);
// A push button of the device bars and cards: the pointing hand, and focus by tab and click.
QPushButton* makeDeviceButton(QWidget* parent);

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
class CardTitle : public CachedHeightLabel {
  Q_OBJECT
 public:
  explicit CardTitle(const QString& text = QString(), QWidget* parent = nullptr);

 private:
  void restyle();
};

// A device page's titled card filling `owner`: a DeviceCard (inset 12) round a column without
// margins or spacing that starts with the head row, the title at stretch 1 beside `headControl`.
struct TitledCard {
  DeviceCard* card;
  QVBoxLayout* column;
  CardTitle* title;
};
TitledCard makeTitledCard(QWidget* owner, QWidget* headControl);

// "Max Force" on the theme's warning badge.
class MaxForceLabel : public QLabel {
  Q_OBJECT
 public:
  explicit MaxForceLabel(QWidget* parent = nullptr);

 protected:
  void changeEvent(QEvent* e) override;
};

}  // namespace tessard::app
