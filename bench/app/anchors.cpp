// The app bench's Qt anchors, the least a Qt Widgets program costs here:
// - "hello": one label in a window; once its first frame has been drawn, one standard-output line
//   "HELLO_FRAME {ns}" (CLOCK_MONOTONIC), then it keeps running until standard input ends;
// - "window W H": the same label in a window of W x H (the app's size): "HELLO_FRAME {ns}", then,
//   once the display server has taken that frame in (a round trip after it), "HELLO_TAKEN {ns}";
//   a frame of that many pixels costs the X server its own time, which the app's next frame waits
//   for;
// - "hidden": a native window that is made and never shown; it prints "ready" and idles until
//   standard input ends.
// Usage: app_bench_anchors hello|window W H|hidden
#include <QApplication>
#include <QLabel>
#include <QSocketNotifier>
#include <QTimer>
#include <QtGui/qguiapplication_platform.h>

#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

long long nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// Posted at the window's first paint, so it runs once that paint has been flushed (as the app's
// own TESSARD_FRAME_TIMES line does).
class FirstFrame : public QObject {
 public:
  explicit FirstFrame(bool taken) : _taken(taken) {}

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if ((e->type() == QEvent::UpdateRequest || e->type() == QEvent::Expose) && !_posted) {
      _posted = true;
      QTimer::singleShot(0, this, [this] {
        std::printf("HELLO_FRAME %lld\n", nowNs());
        std::fflush(stdout);
        if (!_taken) return;
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        if (xcb_connection_t* c = x11 ? x11->connection() : nullptr)
          std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        std::printf("HELLO_TAKEN %lld\n", nowNs());
        std::fflush(stdout);
      });
    }
    return false;
  }

 private:
  bool _taken;
  bool _posted = false;
};

}  // namespace

int main(int argc, char** argv) {
  const bool sized = argc > 3 && std::strcmp(argv[1], "window") == 0;
  const bool hello = sized || (argc > 1 && std::strcmp(argv[1], "hello") == 0);
  const bool hidden = argc > 1 && std::strcmp(argv[1], "hidden") == 0;
  if (!hello && !hidden) {
    std::fprintf(stderr, "usage: app_bench_anchors hello|window W H|hidden\n");
    return 2;
  }
  const QSize size = sized ? QSize(std::atoi(argv[2]), std::atoi(argv[3])) : QSize(320, 120);
  QApplication app(argc, argv);
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
    char buf[64];
    if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) app.quit();
  });
  FirstFrame first(sized);
  QLabel label(QStringLiteral("Hello"));
  QWidget nothing;
  if (hello) {
    app.installEventFilter(&first);
    label.resize(size);
    label.show();
  } else {
    nothing.winId();  // the native window exists, hidden
    std::printf("ready\n");
    std::fflush(stdout);
  }
  return app.exec();
}
