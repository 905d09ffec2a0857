// The theme on the application: the palette standard widgets follow, and the theme's sheet on every
// scroll bar that its view leaves unstyled, kept in step with each mode change; tinted icons.
#include "app/core/theme.h"

#include "app/core/asset_image.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace tessard::app {
namespace {

void useMode(ThemeMode mode) {
  Theme::instance().setMode(mode);
  Theme::instance().applyToApplication();
}

class ThemeOnTheApplication : public ::testing::Test {
 protected:
  void TearDown() override { useMode(ThemeMode::dark); }
};

std::unique_ptr<QScrollArea> tallArea() {
  auto area = std::make_unique<QScrollArea>();
  auto* content = new QLabel(QStringLiteral("content"));
  content->setMinimumHeight(2000);
  area->setWidget(content);
  area->resize(200, 200);
  area->show();
  return area;
}

std::string sheetOf(const QScrollBar* bar) { return bar->styleSheet().toStdString(); }
std::string themeSheet(ThemeMode mode) {
  return scrollBarStyleSheet(Theme::colorsOf(mode)).toStdString();
}

TEST_F(ThemeOnTheApplication, ScrollBarsTakeTheThemesSheetAndFollowTheMode) {
  useMode(ThemeMode::dark);
  auto before = tallArea();  // made in dark
  EXPECT_EQ(sheetOf(before->verticalScrollBar()), themeSheet(ThemeMode::dark));
  useMode(ThemeMode::light);
  EXPECT_EQ(sheetOf(before->verticalScrollBar()), themeSheet(ThemeMode::light));
  auto after = tallArea();  // made in light
  EXPECT_EQ(sheetOf(after->verticalScrollBar()), themeSheet(ThemeMode::light));
  EXPECT_EQ(sheetOf(after->horizontalScrollBar()), themeSheet(ThemeMode::light));
  EXPECT_EQ(QApplication::palette().color(QPalette::Window),
            Theme::colorsOf(ThemeMode::light).background);
  useMode(ThemeMode::dark);
  EXPECT_EQ(sheetOf(after->verticalScrollBar()), themeSheet(ThemeMode::dark));
}

// A bar hidden at a change of mode, by its view (which needs none yet) or with the window it lies
// in, has the new mode's sheet once it is shown again.
TEST_F(ThemeOnTheApplication, AScrollBarHiddenAtAChangeTakesTheSheetWhenShown) {
  useMode(ThemeMode::dark);
  QScrollArea area;
  auto* content = new QLabel(QStringLiteral("content"));
  area.setWidget(content);
  area.setWidgetResizable(true);
  area.resize(200, 200);
  area.show();
  auto other = tallArea();
  QScrollBar* byView = area.verticalScrollBar();
  QScrollBar* byWindow = other->verticalScrollBar();
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark, ThemeMode::light}) {
    content->setMinimumHeight(0);
    other->hide();
    QCoreApplication::processEvents();
    ASSERT_FALSE(byView->isVisible());
    ASSERT_FALSE(byWindow->isVisible());
    useMode(mode);
    content->setMinimumHeight(2000);
    other->show();
    QCoreApplication::processEvents();
    ASSERT_TRUE(byView->isVisible());
    ASSERT_TRUE(byWindow->isVisible());
    EXPECT_EQ(sheetOf(byView), themeSheet(mode));
    EXPECT_EQ(sheetOf(byWindow), themeSheet(mode));
  }
}

TEST_F(ThemeOnTheApplication, AScrollBarItsViewStylesKeepsItsOwnSheet) {
  useMode(ThemeMode::dark);
  const QString own = QStringLiteral("QScrollBar:vertical { width: 4px; }");
  // Given before the bar is first shown and after it took the theme's.
  QScrollArea early;
  early.verticalScrollBar()->setStyleSheet(own);
  early.show();
  auto late = tallArea();
  late->verticalScrollBar()->setStyleSheet(own);
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    useMode(mode);
    EXPECT_EQ(early.verticalScrollBar()->styleSheet(), own);
    EXPECT_EQ(late->verticalScrollBar()->styleSheet(), own);
  }
}

void writeFile(const QString& path, const QByteArray& content) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(content);
}

const QByteArray kSquare =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 8 8"><rect width="8" height="8"/></svg>)";
const QByteArray kNothing = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 8 8"></svg>)";

// A tinted icon is rendered once per (icon, colour, size, device pixel ratio) and then kept: the
// same request gives the same pixmap, even once its file has changed; every other combination is
// a rendering of its own, and all of them are kept side by side.
TEST(TintedSvg, RenderedOncePerIconColourSizeAndRatio) {
  QTemporaryDir dir;
  for (const char* name : {"a.svg", "b.svg"}) writeFile(dir.filePath(QLatin1String(name)), kSquare);
  useAssetsFrom(dir.path());
  struct Request {
    const char* what;
    QString path;
    QSize size;
    QColor color;
    qreal dpr;
  };
  const QString a = assetPath(QStringLiteral("a.svg"));
  const Request requests[] = {
      {"first", a, {16, 16}, Qt::red, 1.0},
      {"another icon", assetPath(QStringLiteral("b.svg")), {16, 16}, Qt::red, 1.0},
      {"another colour", a, {16, 16}, Qt::blue, 1.0},
      {"another size", a, {24, 24}, Qt::red, 1.0},
      {"another ratio", a, {16, 16}, Qt::red, 2.0},
  };
  QList<qint64> keys;
  for (const Request& r : requests) {
    SCOPED_TRACE(r.what);
    const QPixmap icon = tintedSvg(r.path, r.size, r.color, r.dpr);
    EXPECT_EQ(icon.devicePixelRatio(), r.dpr);
    EXPECT_EQ(icon.size(), r.size * r.dpr);
    EXPECT_EQ(icon.toImage().pixelColor(icon.width() / 2, icon.height() / 2), r.color);
    EXPECT_FALSE(keys.contains(icon.cacheKey()));
    keys << icon.cacheKey();
  }
  // The files change: every request seen before is answered from what was rendered then.
  for (const char* name : {"a.svg", "b.svg"})
    writeFile(dir.filePath(QLatin1String(name)), kNothing);
  for (int i = 0; i < int(std::size(requests)); ++i) {
    const Request& r = requests[i];
    SCOPED_TRACE(r.what);
    const QPixmap icon = tintedSvg(r.path, r.size, r.color, r.dpr);
    EXPECT_EQ(icon.cacheKey(), keys[i]);
    EXPECT_EQ(icon.toImage().pixelColor(icon.width() / 2, icon.height() / 2), r.color);
  }
  // A request not seen before is rendered now, from the file as it is.
  const QPixmap green = tintedSvg(a, {16, 16}, Qt::green, 1.0);
  EXPECT_EQ(green.toImage().pixelColor(8, 8).alpha(), 0);
  // Another assets folder: the same names stand for other files, so nothing kept is used.
  useAssetsFrom(dir.path());
  EXPECT_NE(tintedSvg(a, {16, 16}, Qt::red, 1.0).cacheKey(), keys[0]);
  useAssetsFrom(QStringLiteral(TESSARD_SOURCE_DIR "/app/assets"));
}

// An icon made ahead for a paint (prepareAssetPictures) is dropped when the assets' folder
// changes: the paint after the change draws the new folder's file, not the one made ahead.
TEST(TintedSvg, MadeAheadIsDroppedWhenTheAssetsChange) {
  QTemporaryDir before;
  QTemporaryDir after;
  writeFile(before.filePath(QStringLiteral("a.svg")), kSquare);
  writeFile(before.filePath(QStringLiteral("b.svg")), kSquare);
  writeFile(after.filePath(QStringLiteral("a.svg")), kNothing);
  useAssetsFrom(before.path());
  const QString a = assetPath(QStringLiteral("a.svg"));
  const QString b = assetPath(QStringLiteral("b.svg"));
  prepareAssetPictures(
      {tintedSvgPicture(a, {16, 16}, Qt::red, 1.0), tintedSvgPicture(b, {16, 16}, Qt::red, 1.0)});
  // b is made after a: once b is taken, a has been made from the first folder.
  EXPECT_EQ(tintedSvg(b, {16, 16}, Qt::red, 1.0).toImage().pixelColor(8, 8), QColor(Qt::red));
  useAssetsFrom(after.path());
  EXPECT_EQ(tintedSvg(a, {16, 16}, Qt::red, 1.0).toImage().pixelColor(8, 8).alpha(), 0);
  useAssetsFrom(QStringLiteral(TESSARD_SOURCE_DIR "/app/assets"));
}

}  // namespace
}  // namespace tessard::app
