// The app's entry, called by the desktop program once the QApplication exists.
#include "app/core/grpc_transport.h"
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
  // The service client and grpc load once the views are built, while the first frame is drawn,
  // the window shown and the service gets ready. Not sooner: while a library loads, the loader's
  // lock holds back the views' new threads and first thread-local objects, and beside the views'
  // construction the load brought the first frame no sooner.
  app::startLoadingGrpc();
  return 0;
}
