// The app's PNGs read by readPng: the very pictures QImage reads from the same files, read without
// loading any image plugin.
#include "app/core/asset_image.h"

#include <QDirIterator>
#include <QFile>
#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tessard::app {
namespace {

QStringList assetPngs() {
  QStringList out;
  QDirIterator it(QStringLiteral(TESSARD_SOURCE_DIR "/app/assets"), {QStringLiteral("*.png")},
                  QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) out << it.next();
  out.sort();
  return out;
}

bool imagePluginLoaded() {
  QFile maps(QStringLiteral("/proc/self/maps"));
  return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("/imageformats/");
}

TEST(AssetImage, EveryPngAsQImageReadsItWithoutAnImagePlugin) {
  const QStringList files = assetPngs();
  ASSERT_GT(files.size(), 10);
  ASSERT_FALSE(imagePluginLoaded()) << "a plugin was loaded before the test";
  QList<QImage> read;
  for (const QString& file : files) read << readPng(file);
  EXPECT_FALSE(imagePluginLoaded()) << "reading the pictures loaded an image plugin";
  for (int i = 0; i < files.size(); ++i) {
    const QImage expected(files[i]);  // Qt's own guess, plugins and all
    ASSERT_FALSE(expected.isNull()) << files[i].toStdString();
    EXPECT_EQ(read[i].format(), expected.format()) << files[i].toStdString();
    EXPECT_TRUE(read[i] == expected) << files[i].toStdString();
  }
}

TEST(AssetImage, AFileThatIsNoPngReadsAsNoPicture) {
  EXPECT_TRUE(readPng(QStringLiteral(TESSARD_SOURCE_DIR "/app/core/asset_image.h")).isNull());
  EXPECT_TRUE(readPng(QStringLiteral(TESSARD_SOURCE_DIR "/no/such/file.png")).isNull());
  EXPECT_TRUE(readPng(QStringLiteral(TESSARD_SOURCE_DIR "/app/assets/title_bar")).isNull());
}

// Made ahead on the pictures' thread or made when asked, a picture is the same: each made ahead is
// taken once, the next ask makes it anew.
TEST(AssetImage, PicturesMadeAheadAreTheOnesMadeWhenAsked) {
  const QString icons = QStringLiteral(TESSARD_SOURCE_DIR "/app/assets/home_page/icons/");
  const QString svgs = QStringLiteral(TESSARD_SOURCE_DIR "/app/assets/icons/");
  const QColor accent = QColor::fromRgba(0xFF25A995);
  const std::vector<AssetPicture> pictures = {
      {icons + QStringLiteral("shop.png"), QSize(75, 75), accent},  // a ratio of 1.5, tinted
      {icons + QStringLiteral("website.png"), QSize(100, 60), std::nullopt},
      {icons + QStringLiteral("no_such_icon.png"), QSize(30, 30), std::nullopt},
      // An SVG fills its pixels (not square here), tinted or not; one that is missing is blank.
      {svgs + QStringLiteral("pedals.svg"), QSize(56, 42), accent},
      {svgs + QStringLiteral("home.svg"), QSize(28, 28), std::nullopt},
      {svgs + QStringLiteral("no_such_icon.svg"), QSize(20, 20), accent},
  };
  prepareAssetPictures(pictures);
  for (const AssetPicture& picture : pictures) {
    const std::string name = picture.path.toStdString();
    const QImage ahead = assetPicture(picture);
    const QImage now = assetPicture(picture);
    EXPECT_TRUE(ahead == now) << name;
    const bool svg = picture.path.endsWith(QLatin1String(".svg"));
    if (picture.path.contains(QLatin1String("no_such"))) {
      if (!svg) {
        EXPECT_TRUE(ahead.isNull());
        continue;
      }
      EXPECT_EQ(ahead.size(), picture.pixels);
      EXPECT_EQ(ahead.pixelColor(10, 10).alpha(), 0);
      continue;
    }
    // A PNG is fitted with its proportions kept (the icons are square); an SVG fills.
    const int side = std::min(picture.pixels.width(), picture.pixels.height());
    EXPECT_EQ(ahead.size(), svg ? picture.pixels : QSize(side, side)) << name;
    if (!picture.tint) continue;
    int tinted = 0;
    for (int y = 0; y < ahead.height(); ++y)
      for (int x = 0; x < ahead.width(); ++x) {
        const QColor c = ahead.pixelColor(x, y);
        if (c.alpha() < 255) continue;
        ++tinted;
        EXPECT_EQ(c.rgb(), accent.rgb()) << name << " at " << x << "," << y;
      }
    EXPECT_GT(tinted, 0) << name;
  }
}

}  // namespace
}  // namespace tessard::app
