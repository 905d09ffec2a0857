#pragma once
// The home page's news card: the release's news in a scrolling list, the service's version badge
// once it is known, and the link to the maker's news page.

#include "app/pages/home/news_items.h"
#include "app/widgets/control_accessibility.h"

#include <QLabel>
#include <QList>
#include <QWidget>

#include <optional>

class QScrollArea;

namespace tessard::app {

// Text, underline and arrow in the accent colour; opens the news page on a tap, a key or an
// assistive tool's Press.
class CheckNewsLink : public QWidget, public AccessibleLinkControl {
  Q_OBJECT

 public:
  explicit CheckNewsLink(QWidget* parent = nullptr);
  QString text() const { return _text; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  QString accessibleLinkText() const override { return _text; }
  void accessiblePress() override { emit clicked(); }

 signals:
  void clicked();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  QString _text;
  bool _pressed = false;
};

class NewsUpdatesPanel : public QWidget {
  Q_OBJECT

 public:
   NewsUpdatesPanel(const QList<NewsItem>& items, std::optional<QString> version,
                    QWidget* parent = nullptr);
   void setVersion(std::optional<QString> version);
   // Null until the version is known.
   QLabel* versionBadge() const { return _badge->isVisibleTo(this) ? _badge : nullptr; }
   QScrollArea* list() const { return _scroll; }
   // The title and body labels of row i (body null when the item has none).
   QLabel* rowTitle(int i) const { return _titles.value(i); }
   QLabel* rowBody(int i) const { return _bodies.value(i); }
   CheckNewsLink* checkLink() const { return _check; }

 protected:
  void changeEvent(QEvent* e) override;

 private:
  void retranslate();
  void restyle();

  QLabel* _title = nullptr;
  QLabel* _subtitle = nullptr;
  QLabel* _badge = nullptr;
  QScrollArea* _scroll = nullptr;
  QList<QLabel*> _titles;
  QList<QLabel*> _bodies;
  QList<QWidget*> _dividers;
  QList<QWidget*> _dots;
  CheckNewsLink* _check = nullptr;
};

}  // namespace tessard::app
