#pragma once
// What a widget's paint left in the window's picture, laid down again while nothing it depends on
// has changed.

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <QImage>
#include <QPoint>
#include <QSize>

#include <functional>
#include <optional>

class QPaintEvent;
class QPainter;
class QRect;
class QRegion;
class QStyleOption;
class QWidget;

namespace tessard::app {

// Everything a drawing depends on besides the widget's size and the device it lands on, as one
// value to compare: `lookOf(mode, text, font)`.
template <class... Parts> QByteArray lookOf(const Parts&... parts) {
  QByteArray look;
  QDataStream out(&look, QIODevice::WriteOnly);
  (out << ... << parts);
  return look;
}

// The look of a widget its style draws from `option`, besides what its kind adds (a button's
// text, a box's choice): the option's state, direction and rectangle, the widget's and the
// application's palettes, its font, its style and a hash of every style sheet that reaches it
// (the sheets themselves run to kilobytes).
QByteArray styledLookOf(const QWidget* widget, const QStyleOption& option);

// For a widget whose drawing costs far more than its pixels (glyphs drawn as outlines, gradients,
// many small antialiased shapes). Its pixels are kept as they came out, with what lay beneath
// them; a later paint with the same look over the same pixels beneath copies them back, which is
// what drawing again would give, bit for bit. Only where the widget lands one for one on whole
// device pixels of a picture (a window's backing store, a grab) at a whole ratio; anywhere else,
// and whenever what lies beneath differs, it draws.
class PaintMemo {
 public:
  // Paints `widget` for `event` with `draw`, or from what was kept for `look`.
  void paint(QWidget* widget, const QPaintEvent* event, const QByteArray& look,
             const std::function<void(QPainter&)>& draw);

  // How many paints drew (the others were copied): for tests.
  int draws() const { return _draws; }
  // Off, every memo draws at every paint: tests compare what memos lay down with that.
  static void setActive(bool on);

 private:
  struct Key {
    QByteArray look;
    QSize size;
    QPoint origin;  // a gradient's steps may round apart at another place
    int scale = 0;
    int format = 0;
    bool operator==(const Key&) const = default;
  };
  bool beneathMatches(const QImage& target, const QRegion& pixels, QPoint origin) const;
  void keepBeneath(const QImage& target, const QRect& area);

  std::optional<Key> _kept;
  std::optional<Key> _last;  // of the last paint, kept or not
  QImage _result;            // the widget's pixels as its paint left them
  QImage _beneath;           // what lay beneath, unless it was all one colour
  std::optional<quint32> _flatBeneath;
  int _draws = 0;
};

}  // namespace tessard::app
