#include "app/widgets/firmware_update_dialog.h"

#include "app/core/theme.h"
#include "app/widgets/update_parts.h"
#include "l10n/app_localizations.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace tessard::app {

bool isFinalFirmwareStage(FirmwareStage stage) {
  return stage == v1::FirmwareProgress::SUCCESS || stage == v1::FirmwareProgress::ERROR;
}

bool isPowerCriticalStage(FirmwareStage stage) {
  switch (stage) {
    case v1::FirmwareProgress::REBOOTING:
    case v1::FirmwareProgress::WAITING:
    case v1::FirmwareProgress::ERASING:
    case v1::FirmwareProgress::FLASHING:
    case v1::FirmwareProgress::VERIFYING:
      return true;
    default:
      return false;
  }
}

bool firmwareStageHasProgress(FirmwareStage stage) {
  return stage == v1::FirmwareProgress::DOWNLOADING || stage == v1::FirmwareProgress::ERASING ||
         stage == v1::FirmwareProgress::FLASHING;
}

namespace {

QLabel* centredLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setFont(font);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, color);
  label->setPalette(pal);
  return label;
}

void setTextColor(QLabel* label, const QColor& color) {
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, color);
  label->setPalette(pal);
}

double limited(double v) { return !(v > 0) ? 0.0 : std::min(v, 1.0); }

}  // namespace

FirmwareUpdateDialog::FirmwareUpdateDialog(TessardConnection* connection, QString displayName,
                                           QString modelId, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), _connection(connection),
      _displayName(std::move(displayName)), _modelId(std::move(modelId)) {
  setObjectName(QStringLiteral("firmwareUpdateDialog"));
  setWindowTitle(_displayName);  // the title it shows
  setWindowModality(Qt::ApplicationModal);
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedWidth(kWidth);
  _layout = new QVBoxLayout(this);
  _layout->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  _layout->setSpacing(0);
  connect(&Theme::instance(), &Theme::changed, this, [this] {
    _view = nullptr;
    rebuild();
    update();
  });
  rebuild();
}

FirmwareUpdateDialog::~FirmwareUpdateDialog() { stopStream(); }

bool FirmwareUpdateDialog::show(QWidget* parent, TessardConnection* connection,
                                const QString& displayName, const QString& modelId) {
  QPointer<FirmwareUpdateDialog> dialog =
      new FirmwareUpdateDialog(connection, displayName, modelId, parent);
  dialog->exec();
  const bool ok = dialog && dialog->succeeded();
  delete dialog.data();
  return ok;
}

void FirmwareUpdateDialog::stopStream() {
  if (CallHandlePtr sub = std::exchange(_sub, nullptr)) sub->cancel();
}

void FirmwareUpdateDialog::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  if (!_started) start();
}

void FirmwareUpdateDialog::start() {
  _started = true;
  if (!_connection) {
    _stage = v1::FirmwareProgress::ERROR;
    _lost = true;
    rebuild();
    return;
  }
  _sub = _connection->startDeviceFirmwareUpdate(
      _modelId, this,
      [this](std::shared_ptr<const v1::FirmwareProgress> item) {
        _stage = item->stage();
        _progress = limited(item->progress());
        _message = QString::fromStdString(item->message());
        rebuild();
      },
      [this](const CallStatus& end) {
        _sub.reset();
        // After a final stage the end (clean or not) changes nothing.
        if (isFinalFirmwareStage(_stage)) return;
        _stage = v1::FirmwareProgress::ERROR;
        if (end.ok()) {
          _message.reset();
          _lost = true;
        } else {
          _message = grpcErrorText(end);
        }
        rebuild();
      });
}

QString FirmwareUpdateDialog::messageText() const {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  if (_lost) return l10n.firmwareConnectionLost();
  return _message.value_or(l10n.firmwareStarting());
}

void FirmwareUpdateDialog::reject() {
  if (isRunning()) return;  // the device is being flashed: wait for the final stage
  stopStream();
  QDialog::reject();
}

void FirmwareUpdateDialog::closeEvent(QCloseEvent* e) {
  if (isRunning()) {
    e->ignore();
    return;
  }
  QDialog::closeEvent(e);
}

void FirmwareUpdateDialog::changeEvent(QEvent* e) {
  if (e->type() == QEvent::LanguageChange) {
    _view = nullptr;  // texts of both views follow the language
    rebuild();
  }
  QDialog::changeEvent(e);
}

void FirmwareUpdateDialog::paintEvent(QPaintEvent*) {
  const ThemeColors& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(t.panelBorder, 1));
  p.setBrush(t.panelFill);
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
}

void FirmwareUpdateDialog::rebuild() {
  const ThemeColors& t = Theme::current();
  const AppLocalizations& l10n = AppLocalizations::of(this);
  const bool final = isFinalFirmwareStage(_stage);

  if (_view && final == _finalView && !final) {
    // The running view stays (its bar keeps running); only its values change.
    _bar->setFraction(firmwareStageHasProgress(_stage) ? std::optional<double>(_progress)
                                                       : std::nullopt);
    _messageLabel->setText(messageText());
    const bool critical = isPowerCriticalStage(_stage);
    _hint->setText(critical ? l10n.firmwareDoNotUnplug() : l10n.firmwareOneMoment());
    QFont hintFont = Theme::instance().font(TextStyle::bodySmall);
    if (critical) hintFont.setWeight(QFont::DemiBold);
    _hint->setFont(hintFont);
    setTextColor(_hint, critical ? t.error : t.mutedText);
    return;
  }

  // The old view may hold the Close button whose click got us here.
  while (QLayoutItem* item = _layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->setParent(nullptr);  // out of the tree at once, deleted once the event is done
      w->deleteLater();
    }
    delete item;
  }
  _finalView = final;
  _view = new QWidget(this);
  auto* col = new QVBoxLayout(_view);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  QFont titleFont = Theme::instance().font(TextStyle::titleLarge);
  titleFont.setWeight(QFont::Bold);
  auto* title = centredLabel(_displayName, titleFont, t.text, _view);
  title->setObjectName(QStringLiteral("deviceTitle"));
  col->addWidget(title);
  col->addSpacing(24);
  _bar = nullptr;
  _messageLabel = nullptr;
  _hint = nullptr;

  if (!final) {
    _bar = new ProgressLine(8, _view);
    _bar->setObjectName(QStringLiteral("bar"));
    col->addWidget(_bar);
    col->addSpacing(16);
    _messageLabel =
        centredLabel(QString(), Theme::instance().font(TextStyle::bodyMedium), t.text, _view);
    _messageLabel->setObjectName(QStringLiteral("message"));
    col->addWidget(_messageLabel);
    col->addSpacing(8);
    _hint =
        centredLabel(QString(), Theme::instance().font(TextStyle::bodySmall), t.mutedText, _view);
    _hint->setObjectName(QStringLiteral("hint"));
    col->addWidget(_hint);
    _layout->addWidget(_view);
    rebuild();  // fills the values
    adjustSize();
    return;
  }

  const bool success = _stage == v1::FirmwareProgress::SUCCESS;
  auto* icon = makeIconLabel(success ? UpdateIcon::checkCircle : UpdateIcon::errorCircle, 48,
                             success ? QColor(kAccentColor) : t.error, _view);
  icon->setObjectName(success ? QStringLiteral("successIcon") : QStringLiteral("errorIcon"));
  col->addWidget(icon, 0, Qt::AlignHCenter);
  col->addSpacing(12);
  QFont headFont = Theme::instance().font(TextStyle::titleMedium);
  headFont.setWeight(QFont::Bold);
  auto* head = centredLabel(success ? l10n.firmwareUpdateSuccess() : l10n.firmwareUpdateFailed(),
                            headFont, t.text, _view);
  head->setObjectName(QStringLiteral("headline"));
  col->addWidget(head);
  col->addSpacing(8);
  auto* body = centredLabel(success ? l10n.firmwareUpdateSuccessBody() : messageText(),
                            Theme::instance().font(TextStyle::bodyMedium), t.mutedText, _view);
  body->setObjectName(success ? QStringLiteral("body") : QStringLiteral("message"));
  if (!success) _messageLabel = body;
  col->addWidget(body);
  col->addSpacing(20);
  auto* close = makeFilledButton(l10n.actionClose(), _view);
  close->setObjectName(QStringLiteral("closeButton"));
  close->setDefault(true);
  connect(close, &QPushButton::clicked, this, [this] {
    _succeeded = _stage == v1::FirmwareProgress::SUCCESS;
    stopStream();
    done(_succeeded ? QDialog::Accepted : QDialog::Rejected);
  });
  col->addWidget(close, 0, Qt::AlignHCenter);
  _layout->addWidget(_view);
  adjustSize();
}

}  // namespace tessard::app
