#pragma once
// The host's URL-opening service for the pages. The app entry hands it over once; views open
// links through openLink, which never waits for the browser.

#include "app/host/app_host.h"

#include <QUrl>

namespace tessard::app {

// Null until the app entry sets it (tests set a recording one).
void setUrlOpener(host::UrlOpener* opener);
host::UrlOpener* urlOpener();

// Only absolute https addresses: link addresses are settings, and an edited one must not open a
// local file or another scheme's handler.
bool isOpenableLink(const QUrl& url);
// Hands an openable address to the host's opener and ignores its result; false when the address
// is not openable or there is no opener.
bool openLink(const QUrl& url);

}  // namespace tessard::app
