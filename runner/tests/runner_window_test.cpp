// The runner's window and window-management service, offscreen.
#include "runner/runner_window.h"

#include "app/tests/support/wait.h"

#include <QApplication>
#include <QBackingStore>
#include <QPainter>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tessard::runner {
namespace {

class CountingRoot : public QWidget {
 public:
  int paints = 0;
  bool visibleAtFirstPaint = true;

 protected:
  void paintEvent(QPaintEvent*) override {
    if (paints++ == 0) visibleAtFirstPaint = window()->isVisible();
  }
};

TEST(RunnerWindow, CreatedHiddenAndShownAfterTheFirstFrame) {
  auto* window = new RunnerWindow;
  RunnerWindowManager wm(window);
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(window->windowTitle(), "quendral_tessard");
  EXPECT_EQ(window->geometry(), QRect(10, 10, 1280, 720));
  EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);

  bool readyWhileHidden = false;
  int ready = 0;
  wm.waitUntilReadyToShow([&] {
    ++ready;
    readyWhileHidden = !window->isVisible();
  });
  QCoreApplication::processEvents();
  EXPECT_EQ(ready, 0) << "ready before there is any content";
  EXPECT_FALSE(window->isVisible());

  auto* root = new CountingRoot;
  wm.setContent(root);
  EXPECT_FALSE(window->isVisible()) << "shown before the first frame";
  WAIT_VERIFY(window->isVisible());
  EXPECT_EQ(ready, 1);
  EXPECT_TRUE(readyWhileHidden);
  EXPECT_GE(root->paints, 1);
  EXPECT_FALSE(root->visibleAtFirstPaint);
  EXPECT_EQ(root->geometry(), window->rect()) << "the root fills the window";

  int late = 0;
  wm.waitUntilReadyToShow([&] { ++late; });
  EXPECT_EQ(late, 1) << "after the first frame the wait ends at once";
  delete window;
}

// Paints itself green; tells the size at its first paint (the hidden one) and its paints on screen.
class GreenRoot : public QWidget {
 public:
  QSize sizeAtFirstPaint;
  int shownPaints = 0;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter(this).fillRect(rect(), Qt::green);
    if (!window()->isVisible()) {
      if (sizeAtFirstPaint.isEmpty()) sizeAtFirstPaint = size();
    } else {
      ++shownPaints;
    }
  }
};

// The size told before the content is laid out is the first frame's, the backing store is made at
// it at once, and the store made early still shows the content's own pixels. Told after the
// first frame, the size changes nothing.
TEST(RunnerWindow, APreparedSizeIsTheFirstFramesAndItsStoreIsMadeAtOnce) {
  auto* window = new RunnerWindow;
  RunnerWindowManager wm(window);
  wm.prepareShowSize({1380, 780});
  EXPECT_EQ(window->size(), QSize(1380, 780)) << "the hidden window takes the size at once";
  EXPECT_FALSE(window->isVisible());
  ASSERT_NE(window->backingStore(), nullptr);
  EXPECT_EQ(window->backingStore()->size(), QSize(1380, 780)) << "the store is made later";
  // Its memory is faulted in off the UI thread, before anything paints into it.
  {
    QPaintDevice* device = window->backingStore()->paintDevice();
    ASSERT_EQ(device->devType(), QInternal::Image);
    const auto* store = static_cast<const QImage*>(device);
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin =
        (reinterpret_cast<std::uintptr_t>(store->constBits()) + page - 1) / page * page;
    const auto end =
        (reinterpret_cast<std::uintptr_t>(store->constBits()) + store->sizeInBytes()) / page * page;
    auto resident = [&] {
      std::vector<unsigned char> in((end - begin) / page);
      if (::mincore(reinterpret_cast<void*>(begin), end - begin, in.data()) != 0) return false;
      return std::all_of(in.begin(), in.end(), [](unsigned char c) { return c & 1; });
    };
    WAIT_VERIFY(resident());
  }

  auto* root = new GreenRoot;
  wm.setContent(root);
  WAIT_VERIFY(window->isVisible());
  EXPECT_EQ(root->sizeAtFirstPaint, QSize(1380, 780)) << "laid out at another size first";
  WAIT_VERIFY(root->shownPaints >= 1);
  QPaintDevice* device = window->backingStore()->paintDevice();
  ASSERT_EQ(device->devType(), QInternal::Image);
  const QImage& shown = *static_cast<QImage*>(device);
  for (const QPoint p : {QPoint(5, 5), QPoint(690, 390), QPoint(1370, 770)})
    EXPECT_EQ(shown.pixel(p), QColor(Qt::green).rgb()) << p.x() << "," << p.y();

  wm.prepareShowSize({800, 476});
  EXPECT_EQ(window->size(), QSize(1380, 780)) << "a shown window took a prepared size";
  delete window;
}

// Counts its paints once its window is on screen.
class ShownPaints : public QWidget {
 public:
  int shownPaints = 0;
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    if (window()->isVisible()) ++shownPaints;
  }
};

// Showing a tree queues a repaint of each widget; the first frame on screen takes them in, so
// nothing is painted twice once it is out (a second whole paint waits on the first's upload).
TEST(RunnerWindow, TheFirstShownFramePaintsEachWidgetOnce) {
  auto* window = new RunnerWindow;
  RunnerWindowManager wm(window);
  wm.prepareShowSize({900, 600});
  auto* root = new ShownPaints;
  auto* column = new QVBoxLayout(root);
  std::vector<ShownPaints*> rows;
  for (int i = 0; i < 4; ++i) rows.push_back(new ShownPaints(root)), column->addWidget(rows.back());
  wm.setContent(root);
  WAIT_VERIFY(window->isVisible());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  WAIT_VERIFY(root->shownPaints >= 1);
  // Everything queued by now is delivered; anything painted again was painted twice.
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(root->shownPaints, 1);
  for (auto* row : rows) {
    EXPECT_EQ(row->shownPaints, 1);
    EXPECT_EQ(row->width(), 900 - 2 * column->contentsMargins().left());
  }
  delete window;
}

TEST(RunnerWindow, ClosePreventionReportsTheCloseInstead) {
  auto* window = new RunnerWindow;
  RunnerWindowManager wm(window);
  wm.setContent(new QWidget);
  WAIT_VERIFY(window->isVisible());

  int closes = 0;
  wm.setCloseListener([&] { ++closes; });
  wm.setPreventClose(true);
  wm.requestClose();
  wm.requestClose();
  EXPECT_EQ(closes, 2) << "every close event is reported; the app runs its sequence once";
  EXPECT_TRUE(window->isVisible());

  wm.setPreventClose(false);
  wm.requestClose();
  EXPECT_EQ(closes, 2);
  EXPECT_FALSE(window->isVisible());
  delete window;
}

TEST(RunnerWindow, DestroyRemovesTheWindowAndEndsTheLoop) {
  QPointer<RunnerWindow> window = new RunnerWindow;
  RunnerWindowManager wm(window);
  wm.setContent(new QWidget);
  WAIT_VERIFY(window->isVisible());
  int closes = 0;
  wm.setCloseListener([&] { ++closes; });
  wm.setPreventClose(true);

  QTimer::singleShot(0, [&] { wm.destroy(); });
  const int code = QCoreApplication::exec();
  EXPECT_EQ(code, 0);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(window.isNull());
  EXPECT_EQ(closes, 0);
  // Calls after the window is gone do nothing.
  wm.requestClose();
  wm.setSize({100, 100});
  EXPECT_EQ(wm.size(), QSize());
}

TEST(RunnerWindow, WindowOptionsReachTheWindow) {
  auto* window = new RunnerWindow;
  RunnerWindowManager wm(window);
  wm.setSize({1380, 780});
  wm.setMinimumSize({1100, 680}, 2.0);
  wm.setTitle("Quendral Tessard");
  wm.setPosition({110, 60});
  EXPECT_EQ(wm.size(), QSize(1380, 780));
  EXPECT_EQ(window->minimumSize(), QSize(1100, 680));
  EXPECT_EQ(window->windowTitle(), "Quendral Tessard");
  EXPECT_EQ(window->pos(), QPoint(110, 60));
  delete window;
}

TEST(RunnerWindow, EdgesShowTheResizeCursor) {
  auto* window = new RunnerWindow;
  RunnerWindowManager wm(window);
  wm.setContent(new QWidget);
  WAIT_VERIFY(window->isVisible());
  struct Case {
    QPoint pos;
    Qt::CursorShape shape;
  };
  const Case cases[] = {{{2, 300}, Qt::SizeHorCursor},   {{1277, 300}, Qt::SizeHorCursor},
                        {{600, 1}, Qt::SizeVerCursor},   {{600, 718}, Qt::SizeVerCursor},
                        {{1, 1}, Qt::SizeFDiagCursor},   {{1278, 1}, Qt::SizeBDiagCursor},
                        {{600, 300}, Qt::ArrowCursor}};
  for (const auto& c : cases) {
    QTest::mouseMove(window->windowHandle(), c.pos);
    QCoreApplication::processEvents();
    EXPECT_EQ(window->cursor().shape(), c.shape) << c.pos.x() << "," << c.pos.y();
  }
  delete window;
}

// A work area of W device pixels is reported as W / ratio logical pixels, rounded; the size the
// screen information offers the app is one whose device size fits W.
TEST(RunnerScreenInfo, TheVisibleSizeFitsTheScreensPixels) {
  for (qreal ratio : {1.0, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0}) {
    for (int device : {1000, 1001, 1080, 1366, 1599, 1600, 2160}) {
      const int logical = qRound(device / ratio);
      const int fitted = fittingLogicalSize({logical, logical}, ratio).width();
      EXPECT_LE(qRound(fitted * ratio), device) << device << " at " << ratio;
      // No more than a logical pixel is given up.
      EXPECT_GE(fitted, logical - 1) << device << " at " << ratio;
    }
  }
  EXPECT_EQ(fittingLogicalSize({1067, 667}, 1.5), QSize(1066, 666));  // 1600 x 1000 at 1.5
  EXPECT_EQ(fittingLogicalSize({1600, 1000}, 1.0), QSize(1600, 1000));
}

TEST(RunnerHost, ServicesByNameInRegistrationOrder) {
  RunnerHost host;
  int a = 0, b = 0;
  host.add("screen_info", &a);
  host.add("url_opener", &b);
  EXPECT_EQ(host.serviceNames(), (QStringList{"screen_info", "url_opener"}));
  EXPECT_EQ(host.service("url_opener"), &b);
  EXPECT_EQ(host.service("window_manager"), nullptr);
}

}  // namespace
}  // namespace tessard::runner

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  return RUN_ALL_TESTS();
}
