/*
 * Holds the release's news as a list that is built on the first call and then returned by
 * reference, so later calls copy nothing.
 */
#include "app/pages/home/news_items.h"

namespace tessard::app {

const QList<NewsItem>& releaseNews() {
  // Static, so the reference stays valid after the return. An empty QString as the second value
  // marks an entry without body text, as in the fifth.
  static const QList<NewsItem> news = {
      {QStringLiteral("[New] KRV Pedals v3 Analog Output Control"),
       QStringLiteral("New pedal version added to Tessard V3.1.4")},
      {QStringLiteral("[New] KRV Handbrake v3 Analog Output Control"),
       QStringLiteral("New handbrake version added to Tessard V3.1.4")},
      {QStringLiteral("[New] Wheel Hub Q3"),
       QStringLiteral("Brand new product line added to Tessard V3.1.4")},
      {QStringLiteral("[New] Haptic Control Box VT4"),
       QStringLiteral("Brand new product line added to Tessard V3.1.4")},
      {QStringLiteral("[Fix] Button Box V2 detection led power fixed."), QString()},
      {QStringLiteral("[New] LED Control TN7"),
       QStringLiteral("Brand new product line added to Tessard V3.1.4")},
  };
  return news;
}

}  // namespace tessard::app
