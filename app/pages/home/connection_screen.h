#pragma once
// Page 0 of the shell: brings the service up when the app starts and shows where that stands.
// It hands the hub, the phase, the error text, the retry and the release news to the home page;
// until the home page is built, it shows the header with the title, the connected-device count,
// the phase, and in the error phase the error with a Retry button.
//
//   case 0: return new ConnectionScreen(context.hub, context.parent);

#include "app/core/device_hub.h"
#include "app/pages/home/connection_bring_up.h"
#include "app/pages/home/news_items.h"

#include <QLabel>
#include <QPointer>
#include <QWidget>

class QPushButton;

namespace tessard::app {

class StatusChip;

class ConnectionScreen : public QWidget {
  Q_OBJECT

 public:
  // Registers the teardown as the shutdown hook and starts the bring-up (not awaited). `factory`
  // empty: the grpc++ connection.
  explicit ConnectionScreen(DeviceHub* hub, QWidget* parent = nullptr, ConnectionFactory factory = {});
  ~ConnectionScreen() override;

  ConnectionBringUp& state() { return *_state; }
  DeviceHub* hub() const { return _hub; }
  DaemonPhase phase() const { return _state->phase(); }
  QString error() const { return _state->error(); }
  void retry() { _state->bringUp(); }
  const QList<NewsItem>& news() const { return releaseNews(); }

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void refresh();
  void restyle();

  QPointer<DeviceHub> _hub;
  std::unique_ptr<ConnectionBringUp> _state;
  QLabel* _title = nullptr;
  StatusChip* _devices = nullptr;
  StatusChip* _phaseChip = nullptr;
  StatusChip* _errorChip = nullptr;
  QPushButton* _retry = nullptr;
  QLabel* _errorText = nullptr;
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
