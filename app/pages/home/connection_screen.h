#pragma once
// Page 0 of the shell: brings the service up when the app starts and shows where that stands.
// It shows the home page and hands it the hub, the phase, the error text, the retry and the
// release news. The root starts the bring-up before it builds any view (startBringUp), so the
// service starts while the window is being made, and hands it to the screen.
//
//   auto started = ConnectionScreen::startBringUp(hub, grpcConnectionFactory());
//   ...
//   case 0: return new ConnectionScreen(context.hub, context.parent, std::move(started));

#include "app/core/connection_bring_up.h"
#include "app/core/device_hub.h"
#include "app/pages/home/news_items.h"

#include <QLabel>
#include <QPointer>
#include <QWidget>

namespace tessard::app {

class HomePage;

class ConnectionScreen : public QWidget {
  Q_OBJECT

 public:
  // Registers the teardown as the shutdown hook and starts the bring-up (not awaited); `factory`
  // makes the connection.
  ConnectionScreen(DeviceHub* hub, QWidget* parent, ConnectionFactory factory);
  // The same over a bring-up that startBringUp() began.
  ConnectionScreen(DeviceHub* hub, QWidget* parent, std::unique_ptr<ConnectionBringUp> started);
  // The screen's bring-up for `hub`, set up at once: the teardown registered as the shutdown hook
  // and the service starting.
  static std::unique_ptr<ConnectionBringUp> startBringUp(DeviceHub* hub, ConnectionFactory factory);
  ~ConnectionScreen() override;

  ConnectionBringUp& state() { return *_state; }
  DeviceHub* hub() const { return _hub; }
  DaemonPhase phase() const { return _state->phase(); }
  QString error() const { return _state->error(); }
  // Starts the bring-up again, once: only in the error phase (the Retry buttons show only then).
  void retry() {
    if (_state->phase() == DaemonPhase::error) _state->bringUp();
  }
  const QList<NewsItem>& news() const { return releaseNews(); }
  HomePage* home() const { return _home; }

 private:
  void refresh();

  QPointer<DeviceHub> _hub;
  std::unique_ptr<ConnectionBringUp> _state;
  HomePage* _home = nullptr;
};

// The rounded status label of the header: a dot or a warning mark, then the text. A QLabel, so
// assistive technology reads its text.
class StatusChip : public QLabel {
  Q_OBJECT

 public:
  enum class Tone { accent, muted, error };
  enum class Icon { dot, warning };
  explicit StatusChip(QWidget* parent = nullptr);
  void set(const QString& text, Tone tone, Icon icon);
  Tone tone() const { return _tone; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Tone _tone = Tone::muted;
  Icon _icon = Icon::dot;
};

}  // namespace tessard::app
