// The app's entry, called by the desktop program once the QApplication exists.
#include "app/core/url_opener.h"
#include "app/core/window_options.h"
#include "app/host/app_host.h"
#include "app/shell/tessard_app.h"

#include <QGuiApplication>

extern "C" __attribute__((visibility("default"))) int tessard_app_main(tessard::host::Host* host,
                                                                        const QStringList*) {
  using namespace tessard;
  auto* wm = host ? host->get<host::WindowManager>(host::kWindowManager) : nullptr;
  auto* screens = host ? host->get<host::ScreenInfo>(host::kScreenInfo) : nullptr;
  if (!wm) return 1;
  // The pages open their links through it.
  app::setUrlOpener(host->get<host::UrlOpener>(host::kUrlOpener));
  // Not awaited: the options follow once the window is ready to be shown.
  app::startWindowOptions(wm, screens, qGuiApp->devicePixelRatio());
  // The root view sets up the close handling (close prevention, the close sequence) itself.
  wm->setContent(new app::TessardApp(wm));
  return 0;
}
