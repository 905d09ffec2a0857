#pragma once
// SIGTERM, SIGINT and SIGHUP raise the window's close event, as the system's close command
// would: the handler only writes to a pipe, the event loop reads it.

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace tessard::runner {

class CloseSignals : public QObject {
  Q_OBJECT
 public:
  // `onSignal` runs on the event loop once per delivered signal.
  explicit CloseSignals(std::function<void()> onSignal, QObject* parent = nullptr);
  bool installed() const { return _notifier != nullptr; }

 private:
  std::function<void()> _onSignal;
  QSocketNotifier* _notifier = nullptr;
};

}  // namespace tessard::runner
