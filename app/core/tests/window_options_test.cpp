#include "app/core/window_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessard::app {
namespace {

host::Display display(QRect frame, std::optional<QRect> visible) {
  host::Display d;
  d.frame = frame;
  if (visible) {
    d.visiblePosition = visible->topLeft();
    d.visibleSize = visible->size();
  }
  return d;
}

TEST(CentredWindowPosition, CursorDisplayElsePrimary) {
  const auto left = display({0, 0, 1920, 1080}, QRect(0, 0, 1920, 1040));
  const auto right = display({1920, 0, 2560, 1440}, QRect(1920, 30, 2560, 1410));
  const QSize window(1380, 780);
  struct Case {
    const char* name;
    QList<host::Display> displays;
    QPoint cursor;
    QPoint expected;
  };
  const Case cases[] = {
      {"cursor on the primary", {left, right}, {100, 100}, {270, 130}},
      {"cursor on the second", {left, right}, {2000, 500}, {1920 + 590, 30 + 315}},
      {"cursor off every display", {left, right}, {-50, -50}, {270, 130}},
      {"no work area reported", {display({0, 0, 1600, 900}, std::nullopt)}, {10, 10}, {110, 60}},
      {"window larger than the display",
       {display({0, 0, 1280, 720}, QRect(0, 0, 1280, 720))},
       {1, 1},
       {-50, -30}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(centredWindowPosition(window, c.displays.value(0), c.displays, c.cursor), c.expected)
        << c.name;
}

// The window and its minimum shrink to a visible area smaller than they are, each axis on its own,
// and stay as wanted where it is larger: on a small and a large screen at scale 1, 1.5 and 2 (the
// visible area in logical pixels is the screen's pixels divided by the scale).
TEST(FitWindow, ShrinksToTheVisibleAreaAndNoFurther) {
  struct Case {
    const char* name;
    QSize visible;
    WindowFit expected;
  };
  const Case cases[] = {
      {"1600x1000 at 1", {1600, 1000}, {{1380, 780}, {1100, 680}}},
      {"1600x1000 at 1.5", {1067, 667}, {{1067, 667}, {1067, 667}}},
      {"1600x1000 at 2", {800, 500}, {{800, 500}, {800, 500}}},
      {"3840x2160 at 1", {3840, 2160}, {{1380, 780}, {1100, 680}}},
      {"3840x2160 at 1.5", {2560, 1440}, {{1380, 780}, {1100, 680}}},
      {"3840x2160 at 2", {1920, 1080}, {{1380, 780}, {1100, 680}}},
      {"2560x1440 at 2, a panel taking 30", {1280, 690}, {{1280, 690}, {1100, 680}}},
      {"narrow but tall", {1200, 1600}, {{1200, 780}, {1100, 680}}},
      {"exactly the wanted size", {1380, 780}, {{1380, 780}, {1100, 680}}},
      {"no size reported", {0, 0}, {{1380, 780}, {1100, 680}}},
  };
  for (const auto& c : cases) EXPECT_EQ(fitWindow(c.visible), c.expected) << c.name;
}

// Records the calls in order; starts maximized and minimized to see both undone.
class RecordingWindowManager : public host::WindowManager {
 public:
  std::vector<std::string> calls;
  std::function<void()> ready;
  QSize current{1280, 720};
  bool maximized = true, minimized = true;
  void setContent(QWidget*) override {}
  void waitUntilReadyToShow(std::function<void()> then) override { ready = std::move(then); }
  std::vector<QSize> prepared;
  void prepareShowSize(QSize s) override { prepared.push_back(s); }
  void setTitleBarHidden(bool keep) override {
    calls.push_back(keep ? "titleBarHidden(keep)" : "titleBarHidden");
  }
  bool isFullScreen() const override { return false; }
  void setFullScreen(bool) override { calls.push_back("setFullScreen"); }
  bool isMaximized() const override { return maximized; }
  void maximize() override {}
  void unmaximize() override { calls.push_back("unmaximize"); maximized = false; }
  bool isMinimized() const override { return minimized; }
  void minimize() override {}
  void restore() override { calls.push_back("restore"); minimized = false; }
  QSize size() const override { return current; }
  void setSize(QSize s) override {
    calls.push_back("size " + std::to_string(s.width()) + "x" + std::to_string(s.height()));
    current = s;
  }
  void setPosition(QPoint p) override {
    calls.push_back("position " + std::to_string(p.x()) + "," + std::to_string(p.y()));
  }
  void setMinimumSize(QSize s, qreal) override {
    calls.push_back("minimum " + std::to_string(s.width()) + "x" + std::to_string(s.height()));
  }
  void setTitle(const QString& t) override { calls.push_back("title " + t.toStdString()); }
  void show() override { calls.push_back("show"); }
  void focus() override { calls.push_back("focus"); }
  void startMove() override {}
  void startResize(Qt::Edges) override {}
  void setPreventClose(bool) override {}
  void setCloseListener(std::function<void()>) override {}
  void requestClose() override {}
  void destroy() override {}
};

class OneScreen : public host::ScreenInfo {
 public:
   host::Display primaryDisplay() const override {
     return display({0, 0, 1920, 1080}, QRect(0, 0, 1920, 1040));
   }
  QList<host::Display> displays() const override { return {primaryDisplay()}; }
  QPoint cursorScreenPoint() const override { return {5, 5}; }
};

TEST(WindowOptions, WaitForReadyThenEachStepInOrder) {
  RecordingWindowManager wm;
  OneScreen screens;
  startWindowOptions(&wm, &screens, 1.0);
  EXPECT_TRUE(wm.calls.empty()) << "nothing before the window is ready";
  ASSERT_TRUE(wm.ready);
  wm.ready();
  EXPECT_EQ(wm.calls,
            (std::vector<std::string>{"titleBarHidden(keep)", "unmaximize", "restore",
                                      "size 1380x780", "position 270,130", "minimum 1100x680",
                                      "title Quendral Tessard", "show", "focus"}));
}

// A display of 800x500 whose visible area (below a 24-pixel panel) is smaller than the window.
class SmallScreen : public OneScreen {
 public:
  host::Display primaryDisplay() const override {
    return display({0, 0, 800, 500}, QRect(0, 24, 800, 476));
  }
  QList<host::Display> displays() const override { return {primaryDisplay()}; }
};

// The size the window will be shown at is told at once, while the window is hidden, so the runner
// lays the first frame out at it; it is the size set once the window is ready.
TEST(WindowOptions, TheSizeToShowIsToldBeforeTheWindowIsReady) {
  for (const qreal dpr : {1.0, 2.0}) {
    RecordingWindowManager wm;
    OneScreen screens;
    startWindowOptions(&wm, &screens, dpr);
    EXPECT_EQ(wm.prepared, std::vector<QSize>{QSize(1380, 780)});
    EXPECT_TRUE(wm.calls.empty());
    ASSERT_TRUE(wm.ready);
    wm.ready();
    EXPECT_EQ(wm.prepared.size(), 1u) << "told once";
    EXPECT_EQ(wm.current, wm.prepared.front()) << "shown at another size than told";
  }
  RecordingWindowManager wm;
  SmallScreen screens;
  startWindowOptions(&wm, &screens, 1.0);
  EXPECT_EQ(wm.prepared, std::vector<QSize>{QSize(800, 476)});
  RecordingWindowManager bare;
  startWindowOptions(&bare, nullptr, 1.0);
  EXPECT_EQ(bare.prepared, std::vector<QSize>{QSize(1380, 780)});
}

// On a display smaller than the window, the window is made as large as the visible area and its
// minimum no larger, at the area's corner: wholly on screen.
TEST(WindowOptions, ASmallDisplayGetsAWindowWithinItsVisibleArea) {
  RecordingWindowManager wm;
  SmallScreen screens;
  startWindowOptions(&wm, &screens, 2.0);
  ASSERT_TRUE(wm.ready);
  wm.ready();
  EXPECT_EQ(wm.calls,
            (std::vector<std::string>{"titleBarHidden(keep)", "unmaximize", "restore",
                                      "size 800x476", "position 0,24", "minimum 800x476",
                                      "title Quendral Tessard", "show", "focus"}));
}

}  // namespace
}  // namespace tessard::app
