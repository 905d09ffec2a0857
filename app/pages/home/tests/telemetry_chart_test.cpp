// The telemetry chart's cached pictures, rendered offscreen at several pixel ratios: a chart that
// grew sample by sample shows what a chart drawing its whole history shows, a resize, a theme or a
// language change shows what a chart made anew shows, off screen the chart does not repaint while
// the sampler's timer rests and its items still count, and on the home page in a window scaled by
// 1, 1.5 and 2 the live frames on screen are a fresh paint to within half a pixel.
#include "app/pages/home/telemetry_chart.h"

#include "app/core/fake_connection.h"
#include "app/core/theme.h"
#include "app/pages/home/home_page.h"
#include "app/pages/home/telemetry_curves_picture.h"
#include "app/tests/support/language.h"
#include "app/tests/support/repaint_region.h"
#include "app/tests/support/wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocale>
#include <QPaintEngine>
#include <QPainter>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <set>

namespace tessard::app {
namespace {

const QColor kBeneath(0x23, 0x25, 0x2B);  // an opaque card under the chart

class TelemetryChartTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::useEnglish(); }
  void SetUp() override { Theme::instance().setMode(ThemeMode::dark); }
  void TearDown() override {
    Theme::instance().setMode(ThemeMode::dark);
    test::useEnglish();
  }
};

// Sample i of a busy history: a wave with single gaps and a gap block, lone values and runs of two
// (brake), values beyond both ends (clutch), steps (handbrake).
TelemetryValues busy(int i) {
  TelemetryValues v{};
  if (i % 37 != 0 && (i % 150 < 90 || i % 150 > 95))
    v[0] = static_cast<float>(0.5 + 0.45 * std::sin(i / 9.0));
  if (i % 13 == 0 || i % 29 < 2) v[1] = static_cast<float>((i % 7) / 7.0);
  v[2] = static_cast<float>(1.6 * std::sin(i / 23.0));
  v[3] = i % 60 < 25 ? 0.9f : 0.05f;
  return v;
}

// The service's update of a connected pedal set showing the given values.
v1::DeviceUpdate pedalsUpdate(const TelemetryValues& v) {
  auto axis = [](const std::optional<float>& value) {
    return static_cast<quint32>(std::clamp(value.value_or(0), 0.0f, 1.0f) * 65535);
  };
  v1::DeviceUpdate u;
  auto* p = u.add_devices();
  p->set_model_id("p");
  p->set_group("pedals");
  p->set_connected(true);
  p->mutable_pedals()->set_throttle(axis(v[0]));
  p->mutable_pedals()->set_brake(axis(v[1]));
  p->mutable_pedals()->set_clutch(axis(v[2]));
  return u;
}

// The chart as painted on an opaque card, at this pixel ratio.
QImage shot(TelemetryChart& chart, double dpr) {
  QImage image(QSize(qCeil(chart.width() * dpr), qCeil(chart.height() * dpr)),
               QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(dpr);
  image.fill(kBeneath);
  chart.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

QImage freshShot(const TelemetryHistory& history, QSize size, double dpr) {
  TelemetryChart fresh(&history);
  fresh.resize(size);
  return shot(fresh, dpr);
}

// The largest difference of a colour channel between two pictures of one size, within `area`
// (device pixels) and outside it.
struct Difference {
  int inside = 0;
  int outside = 0;
};
Difference difference(const QImage& a, const QImage& b, const QRect& area) {
  Difference d;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y);
      const QRgb q = b.pixel(x, y);
      const int most = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                 std::abs(qBlue(p) - qBlue(q))});
      int& into = area.contains(x, y) ? d.inside : d.outside;
      into = std::max(into, most);
    }
  }
  return d;
}

struct Geometry {
  QSize size;
  double dpr;
};
const Geometry kGeometries[] = {
    {{1077, 202}, 1}, {{300, 120}, 1}, {{520, 160}, 2}, {{701, 181}, 1.5},
};

std::string describe(const Geometry& g) {
  return QStringLiteral("%1x%2 at %3")
      .arg(g.size.width())
      .arg(g.size.height())
      .arg(g.dpr)
      .toStdString();
}

// The cached picture moves by whole pixels and draws only the slots that changed: after any run
// of samples it is the picture a chart draws from the whole history (through the filling of the
// rings, the first samples pushed out, gaps coming and going, and the picture sliding back).
TEST_F(TelemetryChartTest, GrownSampleBySampleEqualsDrawnWhole) {
  const std::set<int> checks = {1, 2, 3, 60, 200, 201, 202, 230, 333, 460};
  for (const Geometry& g : kGeometries) {
    SCOPED_TRACE(describe(g));
    TelemetryHistory history;
    TelemetryChart grown(&history);
    grown.resize(g.size);
    shot(grown, g.dpr);
    int i = 0;
    for (int check : checks) {
      for (; i < check; ++i) {
        history.sample(busy(i));
        // Painted after every sample, later after every third (a repaint that is a few behind).
        if (i < 250 || i % 3 == 0) shot(grown, g.dpr);
      }
      SCOPED_TRACE(check);
      TelemetryChart whole(&history);
      whole.resize(g.size);
      shot(whole, g.dpr);  // afresh, then from its cache
      history.sample(busy(i++));
      const QImage a = shot(grown, g.dpr);
      const QImage b = shot(whole, g.dpr);
      ASSERT_TRUE(a == b);
    }
    // A stretch of samples at once (as after a time off screen) is drawn in one go.
    for (int k = 0; k < 7; ++k) history.sample(busy(i++));
    const QImage a = shot(grown, g.dpr);
    for (int k = 0; k < 40; ++k) history.sample(busy(i++));
    TelemetryChart whole(&history);
    whole.resize(g.size);
    shot(whole, g.dpr);
    history.sample(busy(i++));
    EXPECT_TRUE(shot(grown, g.dpr) == shot(whole, g.dpr));
    EXPECT_FALSE(a == shot(grown, g.dpr));
  }
}

// Drawn from its cache, the chart shows its grid and labels exactly as drawn afresh. Where the
// slots fall on whole pixels (here), the cached curves lie exactly where fresh ones do, and differ
// only by the rounding of laying the curves' own picture over the grid. Elsewhere they lie at most
// half a pixel to one side (the picture moves by whole pixels); that the cache grows into the
// very picture it would have drawn whole is checked above.
TEST_F(TelemetryChartTest, CachedCurvesAreTheFreshOnes) {
  const Geometry wholeSteps[] = {
      {{444, 160}, 1}, {{644, 180}, 1}, {{1044, 200}, 1}, {{344, 150}, 2}};
  for (ThemeMode mode : {ThemeMode::dark, ThemeMode::light}) {
    Theme::instance().setMode(mode);
    for (const Geometry& g : wholeSteps) {
      SCOPED_TRACE(describe(g));
      TelemetryHistory history;
      TelemetryChart chart(&history);
      chart.resize(g.size);
      for (int i = 0; i < 260; ++i) {
        history.sample(busy(i));
        shot(chart, g.dpr);
      }
      const QRectF plot = *chartPlotRect(g.size);
      const QRect plotPixels(
          QPoint(qRound(plot.left() * g.dpr), qRound(plot.top() * g.dpr)),
          QPoint(qRound(plot.right() * g.dpr) - 1, qRound(plot.bottom() * g.dpr) - 1));
      const Difference d =
          difference(shot(chart, g.dpr), freshShot(history, g.size, g.dpr), plotPixels);
      EXPECT_EQ(d.outside, 0);
      EXPECT_LE(d.inside, 2);

      // Once the curves have left, what remains is exactly the fresh grid.
      for (int i = 0; i < 210; ++i) {
        history.sample({});
        shot(chart, g.dpr);
      }
      EXPECT_TRUE(shot(chart, g.dpr) == freshShot(history, g.size, g.dpr));
    }
  }
}

// The plot's picture as copied out (the screen between two fresh paints) is the curves laid by a
// painter over the still part beneath, pixel for pixel, as the curves move sample by sample: over
// grid lines of one and of several columns, at a column unlike both sides, in the window picture
// formats the copy blends itself and in one it leaves to a painter; into the window's picture
// within a repaint's clip (nothing outside it written), and through a painter.
TEST_F(TelemetryChartTest, PlotPictureIsTheCurvesLaidOverTheStillPart) {
  const QImage::Format formats[] = {QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied,
                                    QImage::Format_RGBX8888};
  for (const QImage::Format format : formats) {
    for (const DeviceGrid device :
         {DeviceGrid{1, {}}, DeviceGrid{1.5, {0.5, 0.5}}, DeviceGrid{2, {}}}) {
      SCOPED_TRACE(::testing::Message() << "format " << format << " at " << device.dpr);
      const QSize size(420, 150);
      TelemetryHistory history;
      CurvesPicture curves;
      int i = 0;
      for (; i < 3; ++i) history.sample(busy(i));
      curves.build(history, size, device, ThemeMode::dark);
      const QRect area(curves.left() - 6, curves.top() - 4, curves.right() - curves.left() + 12,
                       curves.image().height() + 8);
      // A card with grid lines across and down, the down ones of one, two and three columns, and
      // a lone column unlike either side.
      QImage still(area.size(), format);
      still.fill(kBeneath);
      {
        QPainter p(&still);
        for (int y = 10; y < still.height(); y += 37) p.fillRect(0, y, still.width(), 1, Qt::gray);
        for (int x = 20, w = 1; x < still.width(); x += 61, w = w % 3 + 1)
          p.fillRect(x, 0, w, still.height(), QColor(0x50, 0x54, 0x5C));
        p.fillRect(still.width() / 2, 0, 1, still.height(), QColor(0x30, 0x31, 0x36));
      }
      PlotPicture plot;
      plot.setStill(still, area);
      // The reference: the curves laid over the still part by a painter.
      auto expected = [&] {
        QImage e = still.copy();
        QPainter p(&e);
        p.translate(-area.topLeft());
        curves.draw(p);
        return e;
      };
      const QPoint base(7, 5);  // the widget's place in the window's picture
      const QPoint end = area.bottomRight() + base + QPoint(10, 10);
      QImage window(QSize(end.x(), end.y()), format);
      for (; i < 260; ++i) {
        history.sample(busy(i));
        curves.follow(history, size, device, ThemeMode::dark);
        window.fill(Qt::magenta);
        plot.draw(curves, window, base, QRegion(area.translated(base)));
        if (i % 23 != 0 && i != 202) continue;
        SCOPED_TRACE(i);
        ASSERT_TRUE(window.copy(area.translated(base)) == expected());
        // A repaint of part of the plot writes that part alone.
        window.fill(Qt::magenta);
        const QRect part(area.topLeft() + base + QPoint(area.width() / 3, 5),
                         QSize(area.width() / 4, area.height() / 2));
        plot.draw(curves, window, base, QRegion(part));
        EXPECT_TRUE(window.copy(part) == expected().copy(part.translated(-base - area.topLeft())));
        QImage outside = window;
        {
          QPainter p(&outside);
          p.fillRect(part, Qt::magenta);
        }
        QImage blank(window.size(), format);
        blank.fill(Qt::magenta);
        EXPECT_TRUE(outside == blank);
        // Through a painter, as where the repaint goes is not the window's picture.
        QImage painted(QSize(area.right() + 1, area.bottom() + 1), format);
        painted.fill(Qt::magenta);
        {
          QPainter p(&painted);
          plot.draw(p, curves);
        }
        EXPECT_TRUE(painted.copy(area) == expected());
      }
    }
  }
}

// After a resize, a theme change, a language change or another pixel ratio the chart draws
// afresh: the same picture as a chart made anew with that size, look and history.
TEST_F(TelemetryChartTest, ChangesShowWhatANewChartShows) {
  struct Case {
    const char* what;
    std::function<void(TelemetryChart&)> change;
    QSize size;
    double dpr;
  } cases[] = {
      {"resize", [](TelemetryChart& c) { c.resize(640, 190); }, {640, 190}, 1},
      {"light theme",
       [](TelemetryChart&) { Theme::instance().setMode(ThemeMode::light); },
       {800, 200},
       1},
      {"German",
       [](TelemetryChart& c) {
         test::useLanguage(QLocale::German);
         QEvent change(QEvent::LanguageChange);
         QCoreApplication::sendEvent(&c, &change);
       },
       {800, 200},
       1},
      {"pixel ratio 2", [](TelemetryChart&) {}, {800, 200}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TelemetryHistory history;
    TelemetryChart chart(&history);
    chart.resize(800, 200);
    int i = 0;
    for (; i < 230; ++i) {
      history.sample(busy(i));
      shot(chart, 1);
    }
    c.change(chart);
    const QImage changed = shot(chart, c.dpr);
    EXPECT_TRUE(changed == freshShot(history, c.size, c.dpr));
    // Repainted without a new sample it stays exactly that; samples on, it follows them again.
    EXPECT_TRUE(shot(chart, c.dpr) == changed);
    history.sample(busy(i++));
    EXPECT_FALSE(shot(chart, c.dpr) == changed);
    Theme::instance().setMode(ThemeMode::dark);
    test::useEnglish();
  }
}

// Off screen (here: minimised) the chart does not repaint and the sampler's timer rests; the
// items that come meanwhile still count, and once the window is back the chart shows them.
TEST_F(TelemetryChartTest, OffScreenNothingRepaintsAndNothingIsLost) {
  FakeConnection fake;
  DeviceHub hub;
  auto timer = std::make_unique<ManualPeriodicTimer>();
  ManualPeriodicTimer* clock = timer.get();
  TelemetryController controller(&hub, nullptr, std::move(timer));
  TelemetryCard card(&controller);
  card.resize(900, 300);
  card.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
  TelemetryChart* chart = card.chart();
  WAIT_VERIFY(chart->isExposed());
  // Slots on whole pixels, so that the picture can be held against a fresh one.
  const int extra = (chart->width() - 44) % 200;
  card.resize(900 - extra, 300);
  WAIT_VERIFY((chart->width() - 44) % 200 == 0);
  EXPECT_FALSE(controller.paused());

  hub.attach(&fake, "3.1.4");
  FakeCall* stream = fake.lastCall(TessardMethod::Subscribe);
  auto feed = [&](quint32 throttle) {
    v1::DeviceUpdate u;
    auto* p = u.add_devices();
    p->set_model_id("p");
    p->set_group("pedals");
    p->set_connected(true);
    p->mutable_pedals()->set_throttle(throttle);
    QSignalSpy got(&hub, &DeviceHub::updateReceived);
    stream->push(u);
    return got.wait(5000) || got.count() == 1;
  };
  controller.setRunning(true);
  ASSERT_TRUE(feed(13107));  // 20 %
  clock->advance(std::chrono::milliseconds(500));
  EXPECT_EQ(controller.history()->length(), 10);
  EXPECT_FLOAT_EQ(controller.history()->newest(TelemetryAxis::throttle), 0.2f);
  WAIT_VERIFY(chart->paintCount() > 0);

  QSignalSpy exposure(chart, &TelemetryChart::exposedChanged);
  card.setWindowState(Qt::WindowMinimized);
  WAIT_VERIFY(!chart->isExposed());
  EXPECT_EQ(exposure.count(), 1);
  EXPECT_TRUE(controller.paused());
  EXPECT_FALSE(clock->isActive());
  QCoreApplication::processEvents();
  const int paints = chart->paintCount();

  // 80 %, while minimised: held by the paused sampler until the window is back, with no wake-up.
  QSignalSpy items(&hub, &DeviceHub::updateReceived);
  v1::DeviceUpdate eighty;
  auto* p = eighty.add_devices();
  p->set_model_id("p");
  p->set_group("pedals");
  p->set_connected(true);
  p->mutable_pedals()->set_throttle(52428);
  stream->push(eighty);
  clock->advance(std::chrono::milliseconds(1000));
  for (int k = 0; k < 3; ++k) QCoreApplication::processEvents();
  EXPECT_EQ(items.count(), 0) << "held off screen";
  EXPECT_EQ(chart->paintCount(), paints) << "no repaint off screen";
  EXPECT_FALSE(clock->isActive()) << "no tick off screen";
  EXPECT_FALSE(stream->isCancelled()) << "the hub keeps its stream";

  card.setWindowState(Qt::WindowNoState);
  WAIT_VERIFY(chart->isExposed());
  EXPECT_FALSE(controller.paused());
  EXPECT_TRUE(clock->isActive());
  EXPECT_EQ(items.count(), 1);
  EXPECT_EQ(controller.history()->length(), 30) << "the second off screen was sampled";
  EXPECT_FLOAT_EQ(controller.history()->newest(TelemetryAxis::throttle), 0.8f);
  WAIT_VERIFY(chart->paintCount() > paints);
  const double dpr = chart->devicePixelRatioF();
  const Difference d =
      difference(shot(*chart, dpr), freshShot(*controller.history(), chart->size(), dpr),
                 QRect(QPoint(), chart->size() * dpr));
  EXPECT_LE(d.inside, 2) << "the chart shows the samples taken off screen";
  hub.shutdownStream();
}

// What the window's backing store holds, as the screen shows it: a probe of one pixel in the
// window's corner, repainted, copies the picture it is painted into.
class StoreProbe : public QWidget {
 public:
  explicit StoreProbe(QWidget* window) : QWidget(window) {
    setGeometry(0, 0, 1, 1);
    raise();
    show();
  }
  // The pixels of `w` on screen now (device pixels).
  QImage shown(const QWidget* w) {
    _store = QImage();
    repaint();
    const double dpr = w->devicePixelRatioF();
    const QRectF area(QPointF(w->mapTo(window(), QPoint())) * dpr, QSizeF(w->size()) * dpr);
    return _store.copy(area.toAlignedRect());
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const QPaintDevice* device = p.paintEngine()->paintDevice();
    if (device->devType() == QInternal::Image) _store = static_cast<const QImage*>(device)->copy();
  }

 private:
  QImage _store;
};

constexpr char kRatioChild[] = "TESSARD_TEST_RATIO_CHILD";

// On the home page in a window, through the window's own repaints (a sample repaints the plot
// alone, over its copy of what lies beneath), many samples on: the screen shows the chart a fresh
// paint of the same history shows, as the cached pictures give it. The page is as wide as makes
// the slots fall on whole device pixels at every ratio tested (a plot 1200 px wide: 6, 9 and 12
// device pixels a slot), where the cached curves lie exactly where fresh ones do; elsewhere they
// lie within half a pixel of them, as the offscreen tests above check. At 1.5 the chart's top
// edge falls between two device pixels. This process checks the ratio it was started with; at
// ratio 1 it also runs itself at 1.5 and 2, since a ratio is fixed when the application starts.
TEST_F(TelemetryChartTest, LiveFramesOnScreenAreAFreshPaintAtEveryRatio) {
  if (!qEnvironmentVariableIsSet(kRatioChild) && qGuiApp->devicePixelRatio() == 1) {
    for (const char* ratio : {"1.5", "2"}) {
      SCOPED_TRACE(ratio);
      QProcess child;
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::fromLatin1(ratio));
      env.insert(QString::fromLatin1(kRatioChild), QStringLiteral("1"));
      child.setProcessEnvironment(env);
      child.setProcessChannelMode(QProcess::MergedChannels);
      const QString name = QString::fromLatin1(
          ::testing::UnitTest::GetInstance()->current_test_info()->name());
      child.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--gtest_filter=TelemetryChartTest.") + name});
      ASSERT_TRUE(child.waitForFinished(120000));
      EXPECT_TRUE(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0)
          << child.readAll().toStdString();
    }
  }

  FakeConnection fake;
  DeviceHub hub;
  HomePage home(&hub, releaseNews(), {});
  home.resize(1468, 739);  // a chart 1244 px wide, its plot 1200
  home.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&home));
  auto* card = home.findChild<TelemetryCard*>();
  ASSERT_NE(card, nullptr);
  auto timer = std::make_unique<ManualPeriodicTimer>();
  ManualPeriodicTimer* clock = timer.get();
  TelemetryController controller(&hub, nullptr, std::move(timer));
  card->setController(&controller);
  TelemetryChart* chart = card->chart();
  WAIT_VERIFY(chart->isExposed());
  const double dpr = chart->devicePixelRatioF();
  EXPECT_EQ(dpr, qGuiApp->devicePixelRatio());
  auto* probe = new StoreProbe(&home);

  hub.attach(&fake, "3.1.4");
  FakeCall* stream = fake.lastCall(TessardMethod::Subscribe);
  controller.setRunning(true);
  // Past the filling of the rings and several slides of the cached picture.
  for (int i = 0; i < 260; ++i) {
    QSignalSpy got(&hub, &DeviceHub::updateReceived);
    stream->push(pedalsUpdate(busy(i)));
    ASSERT_TRUE(got.count() == 1 || got.wait(5000));
    const int paints = chart->paintCount();
    clock->advance(std::chrono::milliseconds(50));
    WAIT_VERIFY(chart->paintCount() > paints);
  }
  const QImage live = probe->shown(chart);

  // The same history painted afresh by a chart made in its place.
  auto* fresh = new TelemetryChart(controller.history(), chart->parentWidget());
  fresh->setGeometry(chart->geometry());
  chart->hide();
  fresh->show();
  WAIT_VERIFY(fresh->paintCount() > 0);
  const QImage freshLook = probe->shown(fresh);
  ASSERT_EQ(live.size(), freshLook.size());

  const QRectF plot = *chartPlotRect(chart->size());
  ASSERT_EQ(plot.width(), 1200);
  const QPointF at(chart->mapTo(&home, QPoint()));
  const QPointF corner = at * dpr - QPointF(QRectF(at * dpr, QSizeF(chart->size()) * dpr)
                                                .toAlignedRect().topLeft());
  const QRect plotPixels = QRectF(corner + plot.topLeft() * dpr, plot.size() * dpr).toAlignedRect();
  const Difference d = difference(live, freshLook, plotPixels);
  EXPECT_EQ(d.outside, 0) << "the grid and the labels as painted afresh, at " << dpr;
  EXPECT_LE(d.inside, 2) << "the curves as painted afresh, at " << dpr;
  if (d.inside > 2 || d.outside) {
    QDir().mkpath(QStringLiteral(TESSARD_SCREENSHOT_DIR));
    const QString name = QStringLiteral(TESSARD_SCREENSHOT_DIR "/telemetry_chart_%1_at_%2.png");
    live.save(name.arg(QStringLiteral("live")).arg(dpr));
    freshLook.save(name.arg(QStringLiteral("fresh")).arg(dpr));
  }
  hub.shutdownStream();
}

// The pictures of a chart on screen after each sample's repaint, which covers only the pixels
// the sample can change, are the pictures a whole repaint of the same history gives, pixel for
// pixel: through the filling of the rings, slides of the cached pictures, gaps coming and going,
// and a time with the window off screen (its first frame back shows what came meanwhile). The
// repaints cover less than the plot. Run at 1, 1.5 and 2, as the live frames above.
TEST_F(TelemetryChartTest, PartialRepaintsOnScreenEqualAWholeRepaintAtEveryRatio) {
  if (!qEnvironmentVariableIsSet(kRatioChild) && qGuiApp->devicePixelRatio() == 1) {
    for (const char* ratio : {"1.5", "2"}) {
      SCOPED_TRACE(ratio);
      QProcess child;
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::fromLatin1(ratio));
      env.insert(QString::fromLatin1(kRatioChild), QStringLiteral("1"));
      child.setProcessEnvironment(env);
      child.setProcessChannelMode(QProcess::MergedChannels);
      const QString name =
          QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name());
      child.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--gtest_filter=TelemetryChartTest.") + name});
      ASSERT_TRUE(child.waitForFinished(120000));
      EXPECT_TRUE(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0)
          << child.readAll().toStdString();
    }
  }

  FakeConnection fake;
  DeviceHub hub;
  HomePage home(&hub, releaseNews(), {});
  home.resize(1301, 739);  // the page in the app's window: slots between device pixels
  home.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&home));
  auto* card = home.findChild<TelemetryCard*>();
  ASSERT_NE(card, nullptr);
  auto timer = std::make_unique<ManualPeriodicTimer>();
  ManualPeriodicTimer* clock = timer.get();
  TelemetryController controller(&hub, nullptr, std::move(timer));
  card->setController(&controller);
  TelemetryChart* chart = card->chart();
  WAIT_VERIFY(chart->isExposed());
  auto* probe = new StoreProbe(&home);
  test::PaintRegions paints(chart);

  hub.attach(&fake, "3.1.4");
  FakeCall* stream = fake.lastCall(TessardMethod::Subscribe);
  controller.setRunning(true);
  auto sample = [&](int i) {
    QSignalSpy got(&hub, &DeviceHub::updateReceived);
    stream->push(pedalsUpdate(busy(i)));
    ASSERT_TRUE(got.count() == 1 || got.wait(5000));
    clock->advance(std::chrono::milliseconds(50));
  };
  // The screen after the repaints so far, and after a whole repaint of the chart.
  auto compare = [&](const char* when) {
    SCOPED_TRACE(when);
    const QImage live = probe->shown(chart);
    chart->repaint();
    const QImage whole = probe->shown(chart);
    ASSERT_EQ(live.size(), whole.size());
    int differing = 0;
    for (int y = 0; y < live.height(); ++y)
      for (int x = 0; x < live.width(); ++x) differing += live.pixel(x, y) != whole.pixel(x, y);
    EXPECT_EQ(differing, 0) << "pixels left from an earlier frame";
  };
  const QRect plot = chartPlotRect(chart->size())->toAlignedRect();
  int partial = 0;
  int i = 0;
  for (int check : {40, 205, 260}) {
    for (; i < check; ++i) {
      paints.regions.clear();
      ASSERT_NO_FATAL_FAILURE(sample(i));
      WAIT_VERIFY(!paints.regions.empty());
      partial += (QRegion(plot) - paints.regions.back()).isEmpty() ? 0 : 1;
    }
    compare(check == 40 ? "filling" : check == 205 ? "full" : "slid");
  }
  EXPECT_GT(partial, 100) << "the samples' repaints cover only what they change";

  // A repaint of part of the chart for another cause (a widget above it, an expose) paints what
  // lies beneath for that part only: the samples after it still show no earlier frame.
  chart->repaint(QRect(plot.topLeft(), QSize(plot.width() / 3, plot.height() / 2)));
  for (const int end = i + 20; i < end; ++i) ASSERT_NO_FATAL_FAILURE(sample(i));
  compare("after a repaint of a part");

  // Off screen the samples go on; the first frame back shows them, and so do the next ones.
  home.hide();
  WAIT_VERIFY(!chart->isExposed());
  for (int k = 0; k < 30; ++k) ASSERT_NO_FATAL_FAILURE(sample(i++));
  const int before = chart->paintCount();
  home.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&home));
  WAIT_VERIFY(chart->isExposed());
  WAIT_VERIFY(chart->paintCount() > before);
  compare("first frame back");
  for (int k = 0; k < 30; ++k) {
    paints.regions.clear();
    ASSERT_NO_FATAL_FAILURE(sample(i++));
    WAIT_VERIFY(!paints.regions.empty());
  }
  compare("back on screen");
  hub.shutdownStream();
}

}  // namespace
}  // namespace tessard::app
