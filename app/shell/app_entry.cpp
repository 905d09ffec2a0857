// The app's entry, called by the desktop program once the QApplication exists.
#include "app/core/app_shutdown.h"
#include "app/core/window_options.h"
#include "app/host/app_host.h"

#include <QGuiApplication>
#include <QLabel>

namespace {

// Stands in for the root view until the shell lands: the window's content and its close handling.
class PlaceholderRoot : public QLabel {
 public:
  explicit PlaceholderRoot(tessard::host::WindowManager* wm) : QLabel(QStringLiteral("Quendral Tessard")) {
    setAlignment(Qt::AlignCenter);
    setStyleSheet(QStringLiteral("background: #121419; color: white; font-size: 24px;"));
    _close = new tessard::app::CloseSequence({[this] { setEnabled(false); }, [wm] { wm->destroy(); }, {}});
    _close->attach(wm);
  }

 private:
  tessard::app::CloseSequence* _close;  // lives until the process ends
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int tessard_app_main(tessard::host::Host* host,
                                                                        const QStringList*) {
  using namespace tessard;
  auto* wm = host ? host->get<host::WindowManager>(host::kWindowManager) : nullptr;
  auto* screens = host ? host->get<host::ScreenInfo>(host::kScreenInfo) : nullptr;
  if (!wm) return 1;
  // Not awaited: the options follow once the window is ready to be shown.
  app::startWindowOptions(wm, screens, qGuiApp->devicePixelRatio());
  wm->setContent(new PlaceholderRoot(wm));
  return 0;
}
