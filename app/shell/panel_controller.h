#pragma once
// What the frame needs of a controller that owns a drop-down panel (software update, firmware):
// the open flag, the title-bar badge, and the panel widget. The real controllers come in through
// small adapters; the stand-ins below serve until they exist and in tests.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QWidget;

namespace tessard::app {

class PanelController : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  virtual bool panelOpen() const = 0;
  virtual void openPanel() = 0;
  virtual void closePanel() = 0;
  void togglePanel() { panelOpen() ? closePanel() : openPanel(); }
  // The title-bar button's red dot.
  virtual bool badge() const = 0;
  // The panel shown while open, made each time it opens, owned by parent.
  virtual QWidget* createPanel(QWidget* parent) = 0;

 signals:
  void changed();
};

// The phases of the software update, in order.
// TODO(update controller): replace with UpdateController's own UpdatePhase once it exists.
enum class UpdatePhase { idle, checking, upToDate, available, downloading, downloaded, installing, error };

// The update button's badge: something to fetch or install is waiting.
bool updateBadgeShown(UpdatePhase phase);

// A controller with a plain open flag and a placeholder panel (title only). Serves as the
// stand-in for the update and firmware controllers until they exist.
class PlaceholderPanelController : public PanelController {
  Q_OBJECT

 public:
  // title: the panel's heading, given as a function so it follows the language.
  explicit PlaceholderPanelController(std::function<QString()> title, QObject* parent = nullptr);

  bool panelOpen() const override { return _open; }
  void openPanel() override;
  void closePanel() override;
  bool badge() const override { return _badge; }
  QWidget* createPanel(QWidget* parent) override;

  void setBadge(bool on);
  // Update stand-in: the badge from a phase.
  void setUpdatePhase(UpdatePhase phase) { setBadge(updateBadgeShown(phase)); }

 private:
  std::function<QString()> _title;
  bool _open = false;
  bool _badge = false;
};

}  // namespace tessard::app
