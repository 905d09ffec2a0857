#pragma once
// One device's firmware update in an application-modal dialog: the stage, a progress bar and the
// service's message for every item of the StartDeviceFirmwareUpdate stream, then a success or
// failure view with Close. While a running stage shows nothing closes it (no Escape, no close
// request): the device is being flashed. The dialog does not touch the FirmwareController; its
// callers refresh it afterwards. Built once and updated in place; the running part (bar, message,
// hint) gives way to the final one (icon, headline, text, Close) when the stream ends.
//
//   if (FirmwareUpdateDialog::show(this, connection, info.display_name(), info.model_id()))
//     firmware->refreshAfterFlash(modelId, info.latest_version());
//   else
//     firmware->check();

#include "app/core/tessard_connection.h"

#include <QDialog>
#include <QPointer>

#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tessard::app {

class ProgressLine;

using FirmwareStage = v1::FirmwareProgress::Stage;

bool isFinalFirmwareStage(FirmwareStage stage);
// The device must keep its power: REBOOTING to VERIFYING.
bool isPowerCriticalStage(FirmwareStage stage);
// The bar has a value only while downloading, erasing and flashing.
bool firmwareStageHasProgress(FirmwareStage stage);

class FirmwareUpdateDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kWidth = 440;
  static constexpr int kPadding = 24;

  FirmwareUpdateDialog(TessardConnection* connection, QString displayName, QString modelId,
                       QWidget* parent = nullptr);
  ~FirmwareUpdateDialog() override;

  // Runs the dialog modally; true only when it was closed by Close after SUCCESS.
  static bool show(QWidget* parent, TessardConnection* connection, const QString& displayName,
                   const QString& modelId);
  using QDialog::show;

  FirmwareStage stage() const { return _stage; }
  double progress() const { return _progress; }
  // The message line as shown.
  QString messageText() const;
  bool isRunning() const { return !isFinalFirmwareStage(_stage); }
  // Accepted (true) only for Close after SUCCESS.
  bool succeeded() const { return _succeeded; }

  void reject() override;  // Escape and the back action: refused while running

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  // What the part under the title shows.
  enum class Part { none, running, success, failure };

  void start();
  void refresh();
  void restyle();
  void makePart(Part part);
  void styleHint();
  void fitHeight();
  void stopStream();

  TessardConnection* _connection;
  QString _displayName;
  QString _modelId;
  CallHandlePtr _sub;
  bool _started = false;
  FirmwareStage _stage = v1::FirmwareProgress::CHECKING;
  double _progress = 0;
  std::optional<QString> _message;
  bool _lost = false;
  bool _succeeded = false;
  QLabel* _title = nullptr;
  QVBoxLayout* _column = nullptr;
  Part _shown = Part::none;
  QWidget* _part = nullptr;
  // The running part's.
  ProgressLine* _bar = nullptr;
  QLabel* _messageLabel = nullptr;  // the failure's text too
  QLabel* _hint = nullptr;
  // The final part's.
  QLabel* _icon = nullptr;
  QLabel* _headline = nullptr;
  QLabel* _body = nullptr;
  QPushButton* _close = nullptr;
};

}  // namespace tessard::app
