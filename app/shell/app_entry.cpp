// Placeholder entry until the shell lands: shows a label in the host's window.
#include "app/host/app_host.h"

#include <QLabel>

extern "C" __attribute__((visibility("default"))) int tessard_app_main(tessard::host::Host* host,
                                                                        const QStringList*) {
  auto* wm = host->get<tessard::host::WindowManager>(tessard::host::kWindowManager);
  if (!wm) return 1;
  wm->setContent(new QLabel(QStringLiteral("Quendral Tessard")));
  wm->show();
  return 0;
}
