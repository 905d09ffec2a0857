// A large picture behaves as a plain QImage of its size and format: the same lines, painted and
// copied alike, and its own after a copy is written to.
#include "app/core/large_image.h"

#include <QColor>
#include <QPainter>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

// What a picture of this size and format shows after the same painting.
QImage paintedAsPlain(QImage image) {
  image.fill(QColor(20, 30, 40));
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(200, 60, 90, 180));
  p.drawEllipse(QRectF(image.rect()).adjusted(7.5, 3.25, -11, -5));
  p.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("Tessard"));
  return image;
}

TEST(LargeImage, IsAPlainImageOfItsSizeAndFormatLargeOrSmall) {
  struct Case {
    QSize pixels;
    QImage::Format format;
  };
  const Case cases[] = {
      {{2760, 1560}, QImage::Format_RGB32},                  // the window at scale 2
      {{1381, 779}, QImage::Format_ARGB32_Premultiplied},    // odd sizes, over 2 MB
      {{1021, 517}, QImage::Format_RGB888},                  // lines not of whole words
      {{64, 48}, QImage::Format_ARGB32_Premultiplied},       // small: a plain QImage
      {{0, 0}, QImage::Format_RGB32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pixels.width() << "x" << c.pixels.height());
    QImage large = largeImage(c.pixels, c.format);
    QImage plain(c.pixels, c.format);
    ASSERT_EQ(large.isNull(), plain.isNull());
    if (plain.isNull()) continue;
    EXPECT_EQ(large.size(), plain.size());
    EXPECT_EQ(large.format(), plain.format());
    EXPECT_EQ(large.bytesPerLine(), plain.bytesPerLine());
    large.setDevicePixelRatio(2);
    plain.setDevicePixelRatio(2);
    EXPECT_EQ(large.devicePixelRatio(), 2);
    const QImage painted = paintedAsPlain(large);
    EXPECT_EQ(painted, paintedAsPlain(plain));
    // A copy shares it until one is written: the other keeps its pixels.
    QImage copy = painted;
    copy.fill(Qt::white);
    EXPECT_EQ(painted, paintedAsPlain(plain));
    EXPECT_NE(copy, painted);
  }
}

}  // namespace
}  // namespace tessard::app
