// The root view (TessardApp) in a real window, against the tessardd-sim the environment names
// (TESSARDD_PATH, TESSARD_SIM_SCENARIO): the UI thread's time per action, each action done as a
// user does it and timed until the events it posts (layouts, polish, the repaint and flush of the
// window) have been delivered:
// - page switch: a click on a sidebar entry, every page in turn (the first showing apart); the
//   anchor is a full repaint of the same page (QWidget::repaint of the page, flushed);
// - theme: the title bar's theme button (its click handler), then every frame of the cross-fade
//   (the UI work of the event loop between two paints of the window, and the paint alone);
// - language: the settings page's choice (LocaleController::setLanguage), en, de, ja in turn;
// - button box colour: a drag step on the colour wheel's ring and a one-step R change (the R
//   field's arrow key), the picked LED 6;
// - the home chart: a repaint of the chart beside drawing a cached image of its size.
// Also the RSS after every page has been shown, once and twice, and the sidebar entries' centres.
// Events are timed in QApplication::notify (depth 0: what the event loop delivers); wall time on
// CLOCK_MONOTONIC, the UI thread's CPU on CLOCK_THREAD_CPUTIME_ID. An item of the live stream that
// is posted while an action's events are delivered is counted with them, as it delays that frame
// too; timers (the chart's sampler) wait for the event loop. Progress goes to standard
// error; the result is one line "RESULT {json}" on standard output, for bench/app/app_bench.py.
// Usage: app_ui_bench [rounds=5] [parts=pages,chart,theme,language,colours]
//   (QT_SCALE_FACTOR as measured; DISPLAY an X server). Fewer parts: a profile of one action.
#include "app/core/device_hub.h"
#include "app/core/device_page_controller.h"
#include "app/core/theme.h"
#include "app/l10n/app_language.h"
#include "app/l10n/locale_controller.h"
#include "app/pages/button_box/button_box_page.h"
#include "app/pages/home/connection_screen.h"
#include "app/pages/home/home_page.h"
#include "app/pages/home/telemetry_chart.h"
#include "app/shell/app_shell.h"
#include "app/shell/sidebar.h"
#include "app/shell/tessard_app.h"
#include "app/shell/title_bar.h"
#include "app/widgets/color_wheel.h"
#include "app/widgets/device_toolbar.h"
#include "app/widgets/drag_value_field.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStackedWidget>
#include <QTimer>
#include <QWindow>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <vector>

namespace tessard::app {
namespace {

double clockMs(clockid_t id) {
  timespec t{};
  clock_gettime(id, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}
double wallMs() { return clockMs(CLOCK_MONOTONIC); }
double cpuMs() { return clockMs(CLOCK_THREAD_CPUTIME_ID); }

void say(const char* text) { std::fprintf(stderr, "%s\n", text); }

// Every event the event loop delivers (notify at depth 0), counted, and timed while recording.
class BenchApplication : public QApplication {
 public:
  struct Span {
    double start, end;
    bool frame;  // a paint of a window: UpdateRequest or Expose
  };
  using QApplication::QApplication;

  bool notify(QObject* receiver, QEvent* event) override {
    if (_depth > 0) return QApplication::notify(receiver, event);
    const QEvent::Type type = event->type();  // the event may be gone after delivery
    ++_depth;
    ++_delivered;
    const double t0 = _recording ? wallMs() : 0;
    const bool result = QApplication::notify(receiver, event);
    if (_recording)
      _spans.push_back({t0, wallMs(), type == QEvent::UpdateRequest || type == QEvent::Expose});
    if (type == QEvent::UpdateRequest || type == QEvent::Expose) ++_frames;
    --_depth;
    return result;
  }

  quint64 delivered() const { return _delivered; }
  quint64 frames() const { return _frames; }
  void record(bool on) {
    _recording = on;
    if (on) _spans.clear();
  }
  const std::vector<Span>& spans() const { return _spans; }

 private:
  int _depth = 0;
  quint64 _delivered = 0;
  quint64 _frames = 0;
  bool _recording = false;
  std::vector<Span> _spans;
};

BenchApplication* benchApp() { return static_cast<BenchApplication*>(qApp); }

// Runs the event loop for ms milliseconds (idle waits are real waits).
void pump(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

bool waitFor(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeoutMs) return false;
    pump(20);
  }
  return true;
}

// Delivers the posted events, and the events they post, until none is left (timers and sockets
// wait for the event loop: the live stream and its chart are not the action's work).
void drain() {
  for (int pass = 0; pass < 100; ++pass) {
    const quint64 before = benchApp()->delivered();
    QCoreApplication::sendPostedEvents();
    if (benchApp()->delivered() == before) return;
  }
}

struct Sample {
  double wall, cpu;
};

Sample timed(const std::function<void()>& action) {
  const double w0 = wallMs(), c0 = cpuMs();
  action();
  drain();
  return {wallMs() - w0, cpuMs() - c0};
}

void sendMouse(QWidget* w, QEvent::Type type, QPointF pos, Qt::MouseButton button,
               Qt::MouseButtons buttons) {
  QMouseEvent e(type, pos, w->mapToGlobal(pos), button, buttons, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

void click(QWidget* w) {
  const QPointF c = QRectF(w->rect()).center();
  sendMouse(w, QEvent::MouseButtonPress, c, Qt::LeftButton, Qt::LeftButton);
  sendMouse(w, QEvent::MouseButtonRelease, c, Qt::LeftButton, Qt::NoButton);
}

void key(QWidget* w, int k) {
  QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QKeyEvent release(QEvent::KeyRelease, k, Qt::NoModifier);
  QApplication::sendEvent(w, &release);
}

double rssKib() {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toDouble();
  return 0;
}

QJsonArray json(const Sample& s) { return {s.wall, s.cpu}; }

const AppLanguage& language(const char* tag) {
  for (const AppLanguage& entry : kAppLanguages)
    if (entry.tag() == QLatin1String(tag)) return entry;
  return kFallbackLanguage;
}

class Bench {
 public:
  Bench(TessardApp& app, int rounds, QStringList parts)
      : _app(app), _rounds(rounds), _parts(std::move(parts)) {}

  bool ready() {
    // Every device page's device shown and loaded, the stream flowing.
    const QStringList groups = {QStringLiteral("pedals"),     QStringLiteral("handbrake"),
                                QStringLiteral("button_box"), QStringLiteral("wheel_hub"),
                                QStringLiteral("haptics"),    QStringLiteral("led_controller")};
    auto* screen = qobject_cast<ConnectionScreen*>(_app.shell()->page(0));
    const bool ok = waitFor(
        [&] {
          if (!screen || screen->phase() != DaemonPhase::connected) return false;
          const QSet<QString> connected = _app.hub()->connectedGroups();
          for (const QString& g : groups)
            if (!connected.contains(g)) return false;
          for (DevicePageController* p : _app.findChildren<DevicePageController*>())
            if (!p->isShown() || p->isLoading()) return false;
          return screen->home()->telemetry() && screen->home()->telemetry()->live();
        },
        30000);
    if (!ok) say("app_ui_bench: the pages did not get their devices within 30 s");
    return ok;
  }

  void selectPage(int index) { click(_app.shell()->sidebar()->entry(index)); }
  QWidget* currentPage() { return _app.shell()->stack()->currentWidget(); }

  void run() {
    // The repaint reaches the window within drain(): the timing below rests on it.
    const quint64 frames = benchApp()->frames();
    _app.update();
    drain();
    _out["drainPaints"] = benchApp()->frames() > frames;
    // As a user meets the pages a moment after the start: made, and what the shell does ahead
    // of their first showing done (it lays out one every 50 ms, 200 ms after the last is made).
    if (!waitFor([&] { return _app.shell()->allPagesMade(); }, 10000))
      say("app_ui_bench: the pages were not made within 10 s");
    pump(1000);

    if (_parts.contains(QLatin1String("pages"))) pageSwitches();
    if (_parts.contains(QLatin1String("chart"))) chart();
    if (_parts.contains(QLatin1String("theme"))) theme();
    if (_parts.contains(QLatin1String("language"))) languages();
    if (_parts.contains(QLatin1String("colours"))) colours();
    _out["rssEndKib"] = rssKib();

    QJsonArray centres;
    for (int i = 0; i < kPageCount; ++i) {
      RailButton* entry = _app.shell()->sidebar()->entry(i);
      const QPoint c = entry->mapTo(&_app, entry->rect().center());
      centres.append(QJsonArray{c.x(), c.y()});
    }
    _out["sidebar"] = centres;
    _out["dpr"] = _app.devicePixelRatioF();
    _out["window"] = QJsonArray{_app.width(), _app.height()};
  }

  QJsonObject result() const { return _out; }

 private:
  // Pages 1..7 then home, first showing apart, then rounds; each page's full repaint beside.
  void pageSwitches() {
    say("page switches");
    QJsonArray first, switches, repaints;
    const int order[kPageCount] = {1, 2, 3, 4, 5, 6, 7, 0};
    for (int i : order) {
      first.append(QJsonArray{i, json(timed([&] { selectPage(i); }))});
      pump(300);
    }
    _out["rssAfterAllPagesKib"] = rssKib();
    for (int r = 0; r < _rounds; ++r) {
      for (int i : order) {
        switches.append(QJsonArray{i, json(timed([&] { selectPage(i); }))});
        pump(150);
        QWidget* page = currentPage();
        repaints.append(QJsonArray{i, json(timed([&] { page->repaint(); }))});
        pump(100);
      }
      if (r == 0) _out["rssAfterAllPagesTwiceKib"] = rssKib();
    }
    _out["pageFirstShow"] = first;
    _out["pageSwitch"] = switches;
    _out["pageRepaint"] = repaints;
  }

  // The chart's repaint with a sample in it, and a cached picture of it drawn instead.
  void chart() {
    say("home chart");
    selectPage(0);
    pump(500);
    auto* screen = qobject_cast<ConnectionScreen*>(_app.shell()->page(0));
    TelemetryChart* chart = screen->home()->telemetryCard()->chart();
    const QPixmap cached = chart->grab();
    QImage target(cached.size(), QImage::Format_ARGB32_Premultiplied);
    target.fill(Qt::transparent);
    QJsonArray repaints, blits;
    for (int k = 0; k < 20 * _rounds; ++k) {
      pump(50);
      repaints.append(json(timed([&] { chart->repaint(); })));
      blits.append(json(timed([&] {
        QPainter p(&target);
        p.drawPixmap(0, 0, cached);
      })));
    }
    _out["chartRepaint"] = repaints;
    _out["chartCached"] = blits;
    _out["chartSize"] = QJsonArray{chart->width(), chart->height()};
  }

  // Two toggles on every page per round: the click, then each frame until the fade has gone.
  void theme() {
    say("theme toggles");
    QJsonArray clicks, frames;
    int fades = 0;
    for (int r = 0; r < _rounds; ++r) {
      for (int page = 0; page < kPageCount; ++page) {
        selectPage(page);
        drain();
        pump(200);
        for (int t = 0; t < 2; ++t) {
          WindowButton* button = _app.titleBar()->themeButton();
          benchApp()->record(true);
          const double w0 = wallMs(), c0 = cpuMs();
          click(button);
          const double clicked = wallMs();
          clicks.append(QJsonArray{page, clicked - w0, cpuMs() - c0});
          waitFor([&] { return !_app.findChild<QWidget*>(QStringLiteral("themeFade")); }, 3000);
          drain();
          benchApp()->record(false);
          ++fades;
          // Frames: the work since the last paint of a window up to and with the next one; the
          // click itself (press and release) is the handler, above.
          double work = 0;
          for (const auto& s : benchApp()->spans()) {
            if (s.start < clicked) continue;
            work += s.end - s.start;
            if (s.frame) {
              frames.append(QJsonArray{page, work, s.end - s.start});
              work = 0;
            }
          }
          pump(150);
        }
      }
    }
    _out["themeClick"] = clicks;
    _out["fadeFrames"] = frames;
    _out["fades"] = fades;
  }

  // On the settings page, where the choice is made: en -> de -> en -> ja -> en ...
  void languages() {
    say("language switches");
    selectPage(kSettingsPage);
    pump(300);
    QJsonArray switches;
    const char* cycle[] = {"de", "en", "ja", "en"};
    QString from = QStringLiteral("en");
    for (int r = 0; r < _rounds; ++r) {
      for (const char* tag : cycle) {
        const AppLanguage& to = language(tag);
        switches.append(QJsonArray{from, QString::fromLatin1(tag),
                                   json(timed([&] { _app.localeController()->setLanguage(to); }))});
        from = QString::fromLatin1(tag);
        pump(250);
      }
    }
    _out["language"] = switches;
  }

  // LED 6 picked: wheel drag steps along the ring, then R steps up and down.
  void colours() {
    say("button box colours");
    selectPage(3);
    pump(500);
    auto* page = qobject_cast<ButtonBoxPage*>(_app.shell()->page(3));
    if (!page) return;
    if (page->state()->model().setAll) page->state()->setSetAll(false);
    page->picture()->accessibleSetValue(6);
    drain();
    pump(300);
    ColorWheel* wheel = page->wheel();
    const double scale = wheel->width() / kWheelSize;
    auto ring = [&](double degrees) {
      const double a = degrees * M_PI / 180;
      return QPointF(kWheelSize / 2 + kWheelRingRadius * std::cos(a),
                     kWheelSize / 2 + kWheelRingRadius * std::sin(a)) *
             scale;
    };
    QJsonArray wheelSteps, channelSteps;
    sendMouse(wheel, QEvent::MouseButtonPress, ring(0), Qt::LeftButton, Qt::LeftButton);
    drain();
    pump(50);
    for (int k = 1; k <= 12 * _rounds; ++k) {
      wheelSteps.append(json(timed([&] {
        sendMouse(wheel, QEvent::MouseMove, ring(4.0 * k), Qt::NoButton, Qt::LeftButton);
      })));
      pump(30);
    }
    sendMouse(wheel, QEvent::MouseButtonRelease, ring(48.0 * _rounds), Qt::LeftButton,
              Qt::NoButton);
    pump(300);
    DragValueField* red = page->channelField(0);
    for (int k = 0; k < 12 * _rounds; ++k) {
      // Six up, six down, so the value stays inside 0..255.
      int direction = (k / 6) % 2 ? Qt::Key_Down : Qt::Key_Up;
      if (red->value() >= 255) direction = Qt::Key_Down;
      if (red->value() <= 0) direction = Qt::Key_Up;
      channelSteps.append(json(timed([&] { key(red, direction); })));
      pump(30);
    }
    _out["wheelStep"] = wheelSteps;
    _out["channelStep"] = channelSteps;
  }

  TessardApp& _app;
  int _rounds;
  QStringList _parts;
  QJsonObject _out;
};

}  // namespace
}  // namespace tessard::app

int main(int argc, char** argv) {
  using namespace tessard::app;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  BenchApplication qapp(argc, argv);
  TessardApp app(nullptr);
  // As in the desktop program's window: nothing beneath the app paints a background of its own.
  app.setAttribute(Qt::WA_OpaquePaintEvent);
  app.resize(1380, 780);
  app.show();
  if (!waitFor([&] { return app.windowHandle() && app.windowHandle()->isExposed(); }, 10000)) {
    say("app_ui_bench: the window was never exposed");
    return 1;
  }
  const QString parts = QString::fromLocal8Bit(argc > 2 ? argv[2] : "pages,chart,theme,language,colours");
  Bench bench(app, rounds, parts.split(QLatin1Char(',')));
  if (!bench.ready()) return 1;
  bench.run();
  QJsonObject out = bench.result();
  out["scale"] = qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1"));
  out["rounds"] = rounds;
  std::printf("RESULT %s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
  std::fflush(stdout);
  // The service child ends with our standard input; no teardown to wait for.
  std::_Exit(0);
}
