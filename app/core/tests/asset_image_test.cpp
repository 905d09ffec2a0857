// The app's PNGs read by readPng: the very pictures QImage reads from the same files, read without
// loading any image plugin.
#include "app/core/asset_image.h"

#include <QDirIterator>
#include <QFile>
#include <QImage>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tessard::app
