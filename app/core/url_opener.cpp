/*
 * Holds one process-wide pointer to the host's opener, which is never freed here, and gates links
 * before it.
 */
#include "app/core/url_opener.h"

#include <QPointer>

namespace tessard::app {

namespace {
host::UrlOpener* g_opener = nullptr;
}  // namespace

void setUrlOpener(host::UrlOpener* opener) { g_opener = opener; }
host::UrlOpener* urlOpener() { return g_opener; }

bool isOpenableLink(const QUrl& url) {
  return url.isValid() && !url.isRelative() && url.scheme() == QLatin1String("https") &&
         !url.host().isEmpty();
}

bool openLink(const QUrl& url) {
  if (!g_opener || !isOpenableLink(url)) return false;
  g_opener->openUrl(url);
  return true;
}

}  // namespace tessard::app
