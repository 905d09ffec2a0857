// The theme on the application: the palette standard widgets follow, and the theme's sheet on every
// scroll bar that its view leaves unstyled, kept in step with each mode change.
#include "app/core/theme.h"

#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>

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
std::string themeSheet(ThemeMode mode) { return scrollBarStyleSheet(Theme::colorsOf(mode)).toStdString(); }

TEST_F(ThemeOnTheApplication, ScrollBarsTakeTheThemesSheetAndFollowTheMode) {
  useMode(ThemeMode::dark);
  auto before = tallArea();  // made in dark
  EXPECT_EQ(sheetOf(before->verticalScrollBar()), themeSheet(ThemeMode::dark));
  useMode(ThemeMode::light);
  EXPECT_EQ(sheetOf(before->verticalScrollBar()), themeSheet(ThemeMode::light));
  auto after = tallArea();  // made in light
  EXPECT_EQ(sheetOf(after->verticalScrollBar()), themeSheet(ThemeMode::light));
  EXPECT_EQ(sheetOf(after->horizontalScrollBar()), themeSheet(ThemeMode::light));
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), Theme::colorsOf(ThemeMode::light).background);
  useMode(ThemeMode::dark);
  EXPECT_EQ(sheetOf(after->verticalScrollBar()), themeSheet(ThemeMode::dark));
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

}  // namespace
}  // namespace tessard::app
