// quendral_tessard: the window, the three host services, and the app loaded from data/app.so
// beside this program.
#include "app/host/app_host.h"
#include "runner/arguments.h"
#include "runner/close_signals.h"
#include "runner/runner_window.h"
#include "runner/system_theme.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QImageReader>
#include <QLibrary>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

namespace {

QtMessageHandler g_previousHandler = nullptr;

[[noreturn]] void endProcess(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // No static destructors: a live child process object of the app would kill its child.
  ::_exit(code);
}

// Qt's fatal errors (no platform plugin, no display) end the program with 1, not an abort.
void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (g_previousHandler) g_previousHandler(type, context, message);
  if (type == QtFatalMsg) endProcess(1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessard;
  // QApplication removes its own options from argv; the app gets every argument as given.
  const QStringList arguments = runner::decodeArguments(argc, argv);
  g_previousHandler = qInstallMessageHandler(messageHandler);

  QApplication::setApplicationVersion(QStringLiteral("3.1.4+1"));
  QApplication app(argc, argv);

  // The app library and what it brings (protobuf and the rest of Qt, some fifty libraries) load on
  // a thread of their own while the window is made, the session bus connects and the font database
  // is read. Not during the QApplication: the loader takes one lock for a whole load, and Qt's own
  // plugins would wait for it. The loader's own call only; joined before the app's entry, which
  // starts the service. A failure is the load below's to report.
  const QString libraryPath =
      QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data/app.so"));
  std::thread preload([path = QFile::encodeName(libraryPath)] {
    ::pthread_setname_np(::pthread_self(), "app loader");
    (void)::dlopen(path.constData(), RTLD_LAZY);
  });

  auto* window = new runner::RunnerWindow;
  // A termination signal is the system's close command: it raises the window's close event.
  QPointer<runner::RunnerWindow> guard(window);
  runner::CloseSignals closeSignals([guard] {
    if (guard) guard->close();
    else QCoreApplication::quit();
  });
  // Every view's first text needs it; read here, it overlaps the library's load.
  (void)QFontDatabase::families();
  // So does the first picture: Qt looks through its image plugins' folder (their descriptions,
  // no plugin loaded) before it reads any PNG, even one named as such.
  {
    QBuffer nothing;
    nothing.open(QIODevice::ReadOnly);
    QImageReader reader(&nothing, "png");
    reader.setAutoDetectImageFormat(false);
    (void)reader.canRead();
  }
  // Before the app starts the service: with no session bus the connection forks a launcher, whose
  // pipe a child started meanwhile would hold open, and the connection would wait for it forever.
  // (Its thread starts once the library's load is done: the loader holds thread creation back.)
  runner::SystemTheme theme(window);
  preload.join();

  QLibrary library(libraryPath);
  if (!library.load()) {
    std::fprintf(stderr, "quendral_tessard: cannot load %s: %s\n", qPrintable(libraryPath),
                 qPrintable(library.errorString()));
    endProcess(1);
  }
  using Entry = int (*)(host::Host*, const QStringList*);
  auto entry = reinterpret_cast<Entry>(library.resolve(kTessardAppEntry));
  if (!entry) {
    std::fprintf(stderr, "quendral_tessard: %s has no entry %s\n", qPrintable(libraryPath), kTessardAppEntry);
    endProcess(1);
  }

  runner::RunnerScreenInfo screenInfo;
  runner::RunnerUrlOpener urlOpener;
  runner::RunnerWindowManager windowManager(window);
  runner::RunnerHost host;
  host.add(host::kScreenInfo, &screenInfo);
  host.add(host::kUrlOpener, &urlOpener);
  host.add(host::kWindowManager, &windowManager);

  if (entry(&host, &arguments) != 0) {
    std::fprintf(stderr, "quendral_tessard: the app did not start\n");
    endProcess(1);
  }
  // The window closing without close prevention, or the app destroying it, ends the loop.
  QObject::connect(window, &QObject::destroyed, &app, &QCoreApplication::quit);
  app.setQuitOnLastWindowClosed(true);
  app.exec();
  endProcess(0);
}
