#pragma once
// The eight pages of the shell. createPage is the one place where a page is plugged in: add a
// case for its index that builds the page with what it needs from the context.

#include <QWidget>

#include <functional>
#include <memory>

namespace tessard::app {

class ConnectionBringUp;
class DeviceHub;
class LocaleController;
class PanelController;

struct PageContext {
  QWidget* parent;  // the page's PageVisibility: pass it to the page's constructor
  DeviceHub* hub;   // the root's hub, never null
  LocaleController* locale;
  PanelController* updates;
  PanelController* firmware;
  // The start screen's bring-up, begun by the root before any view was made; empty, or giving
  // null, when the start screen is to begin its own.
  std::function<std::unique_ptr<ConnectionBringUp>()> takeBringUp;
};

// The page at index 0..7; any other index gets a bare placeholder.
QWidget* createPage(int index, const PageContext& context);

// Stands where a page goes: its sidebar name, centred.
class PagePlaceholder : public QWidget {
  Q_OBJECT

 public:
  PagePlaceholder(int index, QWidget* parent = nullptr);
  int index() const { return _index; }
  QString text() const;  // in the current language, also while its page is hidden

 protected:
  void paintEvent(QPaintEvent*) override;
  void changeEvent(QEvent* e) override;

 private:
  void retranslate();
  int _index;
};

}  // namespace tessard::app
