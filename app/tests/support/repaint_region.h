#pragma once
// Partial repaints as tests see them: the regions a widget's paint events cover, and the check
// that repainting only such a region over the earlier picture (as the window's backing store
// does) gives the picture a whole repaint gives. Qt's gradients and scaled pictures step from the
// first pixel a clip leaves, so a clipped repaint may round a channel by one: compare with
// channelDifference.
//
//   test::PaintRegions paints(widget);
//   const QImage before = test::drawnWhole(widget);  // drawing whole is a paint event too
//   paints.regions.clear();
//   ...change...;  WAIT_VERIFY(!paints.regions.empty());
//   const QImage redrawn = test::redrawnOver(before, widget, paints.regions.front());
//   EXPECT_LE(test::channelDifference(redrawn, test::drawnWhole(widget)), 1);

#include <QEvent>
#include <QImage>
#include <QObject>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace tessard::app::test {

class PaintRegions : public QObject {
 public:
  explicit PaintRegions(QWidget* w) { w->installEventFilter(this); }
  std::vector<QRegion> regions;  // one per paint event, in order

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) regions.push_back(static_cast<QPaintEvent*>(e)->region());
    return false;
  }
};

// The widget alone, drawn whole on transparency.
inline QImage drawnWhole(QWidget* w) {
  QImage image(w->size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  w->render(&image);
  return image;
}

// `before` with the region cleared and drawn again from the widget as it is now.
inline QImage redrawnOver(QImage before, QWidget* w, const QRegion& region) {
  {
    QPainter p(&before);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    for (const QRect& r : region) p.fillRect(r, Qt::transparent);
  }
  w->render(&before, region.boundingRect().topLeft(), region);  // the region's corner goes there
  return before;
}

// The largest difference of one channel between two pictures of the same size (256 when the sizes
// differ).
inline int channelDifference(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return 256;
  const QImage pa = a.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const QImage pb = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  int most = 0;
  for (int y = 0; y < pa.height(); ++y) {
    const QRgb* la = reinterpret_cast<const QRgb*>(pa.constScanLine(y));
    const QRgb* lb = reinterpret_cast<const QRgb*>(pb.constScanLine(y));
    for (int x = 0; x < pa.width(); ++x)
      for (int shift : {0, 8, 16, 24})
        most =
            std::max(most, std::abs(int((la[x] >> shift) & 0xFF) - int((lb[x] >> shift) & 0xFF)));
  }
  return most;
}

}  // namespace tessard::app::test
