#pragma once
// A URL opener that only records what it was asked to open, for the tests of links.
//
//   test::RecordingOpener opener;
//   setUrlOpener(&opener);   ...   EXPECT_EQ(opener.opened.size(), 1);   setUrlOpener(nullptr);

#include "app/host/app_host.h"

#include <QList>
#include <QUrl>

namespace tessard::app::test {

class RecordingOpener : public host::UrlOpener {
 public:
  bool openUrl(const QUrl& url) override {
    opened << url;
    return true;
  }
  QList<QUrl> opened;
};

}  // namespace tessard::app::test
