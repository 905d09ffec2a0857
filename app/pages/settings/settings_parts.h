#pragma once
// The settings page's look: the view of a line icon, the card with an icon, a title, a description
// and a control, the framed box around its drop-downs, and the section header.

#include "app/core/theme.h"
#include "app/core/theme_styles.h"
#include "app/widgets/cached_height_label.h"
#include "app/widgets/line_icons.h"

#include <QFrame>
#include <QLabel>
#include <QWidget>

class QHBoxLayout;

namespace tessard::app {

// An icon that takes its colour from the current theme when painted (on-surface at `alpha`, or a
// fixed colour).
class IconView : public QWidget {
  Q_OBJECT
 public:
  IconView(SettingsIcon icon, int size, double alpha, QWidget* parent = nullptr);
  void setIcon(SettingsIcon icon);
  SettingsIcon icon() const { return _icon; }
  void setFixedColor(QColor color) { _fixed = color; update(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  SettingsIcon _icon;
  int _size;
  double _alpha;
  QColor _fixed;
};

// A plain-text label whose font and colour follow the theme: on-surface at `alpha`, or the
// primary colour.
class ThemedLabel : public CachedHeightLabel {
  Q_OBJECT
 public:
  enum class Tone { text, primary };
  ThemedLabel(TextStyle style, QFont::Weight weight, double alpha, QWidget* parent = nullptr,
              Tone tone = Tone::text);
  void restyle();

 protected:
  void changeEvent(QEvent* e) override;

 private:
  TextStyle _style;
  QFont::Weight _weight;
  double _alpha;
  Tone _tone;
  bool _restyling = false;
};

// The bold, primary-coloured header of a section, 12 px above its cards.
ThemedLabel* makeSectionHeader(QWidget* parent);

// icon, 14 px, title over description taking the free width, 16 px, the control.
class SettingCard : public QFrame {
  Q_OBJECT
 public:
  SettingCard(SettingsIcon icon, QWidget* parent = nullptr);
  void setTexts(const QString& title, const QString& description);
  void setControl(QWidget* control);
  void setIcon(SettingsIcon icon) { _icon->setIcon(icon); }
  IconView* iconView() const { return _icon; }
  QLabel* titleLabel() const { return _title; }
  QLabel* descriptionLabel() const { return _description; }
  QWidget* control() const { return _control; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  IconView* _icon;
  ThemedLabel* _title;
  ThemedLabel* _description;
  QHBoxLayout* _row;
  QWidget* _control = nullptr;
};

// A 36 px box, padded 10 px left and right, that frames a drop-down.
class ControlBox : public QWidget {
  Q_OBJECT
 public:
  explicit ControlBox(QWidget* child, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
};

}  // namespace tessard::app
