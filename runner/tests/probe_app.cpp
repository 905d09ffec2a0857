// A stand-in for data/app.so in the runner's tests: reports what the runner hands it as JSON
// lines on standard output and plays the app's side of showing and closing the window.
#include "app/core/app_shutdown.h"
#include "app/host/app_host.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QTimer>
#include <QWidget>

#include <fcntl.h>

#include <cstdio>

namespace {

void report(QJsonObject o) {
  std::fputs(QJsonDocument(o).toJson(QJsonDocument::Compact).constData(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

QWidget* topWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isWindow()) return w;
  return nullptr;
}

class ProbeRoot : public QWidget {
 public:
  bool painted = false;

 protected:
  void paintEvent(QPaintEvent*) override {
    if (painted) return;
    painted = true;
    report({{"event", "painted"}, {"visible", window()->isVisible()}});
  }
};

class ShowWatcher : public QObject {
 public:
  explicit ShowWatcher(ProbeRoot* root) : _root(root) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
      auto* w = static_cast<QWidget*>(watched);
      report({{"event", "shown"}, {"painted", _root->painted}, {"title", w->windowTitle()},
              {"width", w->width()}, {"height", w->height()}});
    }
    return false;
  }

 private:
  ProbeRoot* _root;
};

// The threads of this process by name, now.
QJsonArray threadNames() {
  QJsonArray names;
  for (const QString& task :
       QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
    if (comm.open(QIODevice::ReadOnly)) names << QString::fromUtf8(comm.readAll().trimmed());
  }
  return names;
}

// Open descriptors beyond standard input, output and error that a child started now would keep:
// those without close-on-exec.
QJsonArray inheritableDescriptors() {
  QJsonArray fds;
  const QStringList entries =
      QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
  for (const QString& entry : entries) {
    const int fd = entry.toInt();
    if (fd <= 2) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC))
      fds << QStringLiteral("%1 -> %2")
                 .arg(fd)
                 .arg(QFile::symLinkTarget(QStringLiteral("/proc/self/fd/") + entry));
  }
  return fds;
}

// A fill of the size that Qt hands out to its thread pool in pieces (a translucent antialiased
// shape of a thousand rows): in this program it runs here, and no pool thread is started.
void paintLargeFill() {
  QImage image(1200, 1200, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::white);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, 40));
  p.drawEllipse(QRectF(0.5, 0.5, 1199, 1199));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int tessard_app_main(tessard::host::Host* host,
                                                                        const QStringList* arguments) {
  using namespace tessard;
  QJsonArray services, args;
  for (const QString& s : host->serviceNames()) services << s;
  for (const QString& a : *arguments) args << a;
  QWidget* window = topWindow();
  paintLargeFill();
  report({{"event", "entry"}, {"services", services}, {"args", args},
          {"visible", window && window->isVisible()}, {"threads", threadNames()},
          {"inheritable", inheritableDescriptors()}});

  auto* wm = host->get<host::WindowManager>(host::kWindowManager);
  const bool preventClose = !qEnvironmentVariableIsSet("PROBE_NO_CLOSE_PREVENTION");
  QTimer::singleShot(100, [wm, preventClose] {
    QWidget* w = topWindow();
    report({{"event", "before-root"}, {"visible", w && w->isVisible()}});
    auto* root = new ProbeRoot;
    if (w) w->installEventFilter(new ShowWatcher(root));
    if (preventClose) {
      auto* close = new app::CloseSequence({[] { report({{"event", "closing"}}); },
                                            [wm] {
                                              report({{"event", "destroy"}});
                                              wm->destroy();
                                            },
                                            {}});
      close->attach(wm);
      app::registerShutdownHook([](app::ShutdownDone done) {
        report({{"event", "hook"}});
        done();
      });
    }
    wm->setContent(root);
  });
  return 0;
}
