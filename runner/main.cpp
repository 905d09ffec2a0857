// quendral_tessard: the window, the three host services, and the app loaded from data/app.so
// beside this program.
#include "app/host/app_host.h"
#include "runner/arguments.h"
#include "runner/close_signals.h"
#include "runner/runner_window.h"
#include "runner/system_theme.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>

#include <dlfcn.h>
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

// data/app.so beside the program, found before the QApplication exists (where the system names
// the running program's file); empty elsewhere.
QString appLibraryBeside() {
  const QFileInfo self(QStringLiteral("/proc/self/exe"));
  if (!self.exists()) return {};
  return QFileInfo(self.canonicalFilePath()).dir().filePath(QStringLiteral("data/app.so"));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessard;
  // QApplication removes its own options from argv; the app gets every argument as given.
  const QStringList arguments = runner::decodeArguments(argc, argv);
  g_previousHandler = qInstallMessageHandler(messageHandler);

  // The app library and what it brings (gRPC and its kin, a few dozen libraries) load on a thread
  // of their own while the QApplication is made, so the loader's work overlaps Qt's; the load
  // below then finds them in place. The loader's own call: no Qt object may be made on that thread
  // first, or Qt would take it for the main thread. Joined before anything forks (the session
  // bus's launcher, the service). A failure is the load below's to report.
  std::thread preload([path = QFile::encodeName(appLibraryBeside())] {
    if (!path.isEmpty()) (void)::dlopen(path.constData(), RTLD_LAZY);
  });

  QApplication::setApplicationVersion(QStringLiteral("3.1.4+1"));
  QApplication app(argc, argv);
  preload.join();

  auto* window = new runner::RunnerWindow;
  // A termination signal is the system's close command: it raises the window's close event.
  QPointer<runner::RunnerWindow> guard(window);
  runner::CloseSignals closeSignals([guard] {
    if (guard) guard->close();
    else QCoreApplication::quit();
  });
  // Before the app starts the service: with no session bus the connection forks a launcher, whose
  // pipe a child started meanwhile would hold open, and the connection would wait for it forever.
  runner::SystemTheme theme(window);

  const QString libraryPath = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data/app.so"));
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
