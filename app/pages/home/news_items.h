#pragma once
// The release's news, compiled in: the start screen holds the list and hands it to the home
// page's news panel.

#include <QList>
#include <QString>

namespace tessard::app {

struct NewsItem {
  QString title;
  QString body;  // may be empty: the row then shows its title only
};

// The six entries, in the order shown.
const QList<NewsItem>& releaseNews();

}  // namespace tessard::app
