/*
 * Runs one device's firmware update and tells the caller whether it succeeded. The first show
 * event opens a stream; its items set _stage, _progress and _message, and refresh() turns these
 * into a running, success or failure part, building a new one only when the kind changes. A stream
 * that ends before a final stage becomes an error. While isRunning() holds, closing is refused; in
 * a result part the Close button stops the stream and ends the exec() that show() waits in.
 */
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

// Other stages, DOWNLOADING among them, count as not critical. refresh() and styleHint() both ask
// here, so the hint's text and its colour change together.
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

// Overlaps the critical set in ERASING and FLASHING; for the remaining stages the bar gets no
// fraction, even if the item carries one.
bool firmwareStageHasProgress(FirmwareStage stage) {
  return stage == v1::FirmwareProgress::DOWNLOADING || stage == v1::FirmwareProgress::ERASING ||
         stage == v1::FirmwareProgress::FLASHING;
}

namespace {

QLabel* centredLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
  QLabel* label = makePanelLabel(text, font, color, parent);
  label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  return label;
}

// Written as !(v > 0) so that NaN ends at 0 too, as does -0.2; 1.7 gives 1.
double limited(double v) { return !(v > 0) ? 0.0 : std::min(v, 1.0); }

}  // namespace

// The translucent background lets what is behind show at the corners outside the painted rounded
// card. refresh() comes last, because makePart() needs _column and the title's parent; the stream
// is not opened here but on the first show.
FirmwareUpdateDialog::FirmwareUpdateDialog(TessardConnection* connection, QString displayName,
                                           QString modelId, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), _connection(connection),
      _displayName(std::move(displayName)), _modelId(std::move(modelId)) {
  setObjectName(QStringLiteral("firmwareUpdateDialog"));
  setWindowTitle(_displayName);  // the title it shows
  setWindowModality(Qt::ApplicationModal);
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedWidth(kWidth);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  layout->setSpacing(0);
  auto* view = new QWidget(this);
  _column = new QVBoxLayout(view);
  _column->setContentsMargins(0, 0, 0, 0);
  _column->setSpacing(0);
  _title = centredLabel(_displayName, panelFont(TextStyle::titleLarge, QFont::Bold),
                        Theme::current().text, view);
  _title->setObjectName(QStringLiteral("deviceTitle"));
  _column->addWidget(_title);
  _column->addSpacing(24);
  layout->addWidget(view);
  connect(&Theme::instance(), &Theme::changed, this, &FirmwareUpdateDialog::restyle);
  refresh();
}

FirmwareUpdateDialog::~FirmwareUpdateDialog() { stopStream(); }

// Blocks in a nested event loop. The parent can be destroyed meanwhile and take the dialog with
// it; the QPointer then reads null, the result is false and the delete does nothing.
bool FirmwareUpdateDialog::show(QWidget* parent, TessardConnection* connection,
                                const QString& displayName, const QString& modelId) {
  QPointer<FirmwareUpdateDialog> dialog =
      new FirmwareUpdateDialog(connection, displayName, modelId, parent);
  dialog->exec();
  const bool ok = dialog && dialog->succeeded();
  delete dialog.data();
  return ok;
}

// _sub is emptied before cancel(), so a second call, or one made from within the cancel, finds
// nothing to do.
void FirmwareUpdateDialog::stopStream() {
  if (CallHandlePtr sub = std::exchange(_sub, nullptr)) sub->cancel();
}

// Show events can repeat, and a second one must not start another update.
void FirmwareUpdateDialog::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  if (!_started) start();
}

void FirmwareUpdateDialog::start() {
  _started = true;
  if (!_connection) {
    _stage = v1::FirmwareProgress::ERROR;
    _lost = true;
    refresh();
    return;
  }
  _sub = _connection->startDeviceFirmwareUpdate(
      _modelId, this,
      [this](std::shared_ptr<const v1::FirmwareProgress> item) {
        _stage = item->stage();
        _progress = limited(item->progress());
        _message = QString::fromStdString(item->message());
        refresh();
      },
      [this](const CallStatus& end) {
        // The call is over, so the handle is dropped and a later stopStream() has nothing to
        // cancel.
        _sub.reset();
        // After a final stage the end (clean or not) changes nothing.
        if (isFinalFirmwareStage(_stage)) return;
        _stage = v1::FirmwareProgress::ERROR;
        // A clean end without a final stage is taken as a lost connection, and _lost picks its
        // text; a failed call shows its own error text instead.
        if (end.ok()) {
          _message.reset();
          _lost = true;
        } else {
          _message = grpcErrorText(end);
        }
        refresh();
      });
}

// _lost outranks any message. After the first item _message has a value, so even an empty text
// replaces the starting one.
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
  // Ignoring the event keeps the window open when the window system asks it to close.
  if (isRunning()) {
    e->ignore();
    return;
  }
  QDialog::closeEvent(e);
}

void FirmwareUpdateDialog::changeEvent(QEvent* e) {
  if (e->type() == QEvent::LanguageChange) {
    // The part is made anew: its texts' heights are measured afresh (the dialog is modal, so
    // nothing of it is being pressed while the language changes).
    _shown = Part::none;
    refresh();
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

// The part under the title: made when the running view gives way to the success or failure one.
void FirmwareUpdateDialog::makePart(Part part) {
  const ThemeColors& t = Theme::current();
  // All pointers into the old part are cleared, as each kind fills only some: running has _bar and
  // _hint, the results have _icon, _headline, _body and _close. Code that styles them therefore
  // branches on _shown.
  retireWidget(_part);
  _bar = nullptr;
  _messageLabel = nullptr;
  _hint = nullptr;
  _icon = nullptr;
  _headline = nullptr;
  _body = nullptr;
  _close = nullptr;
  _shown = part;
  _part = new QWidget(_title->parentWidget());
  auto* col = new QVBoxLayout(_part);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  const QFont bodyFont = Theme::instance().font(TextStyle::bodyMedium);

  if (part == Part::running) {
    _bar = new ProgressLine(8, _part);
    _bar->setObjectName(QStringLiteral("bar"));
    col->addWidget(_bar);
    col->addSpacing(16);
    _messageLabel = centredLabel(QString(), bodyFont, t.text, _part);
    _messageLabel->setObjectName(QStringLiteral("message"));
    col->addWidget(_messageLabel);
    col->addSpacing(8);
    _hint = centredLabel(QString(), Theme::instance().font(TextStyle::bodySmall), t.mutedText,
                         _part);
    _hint->setObjectName(QStringLiteral("hint"));
    col->addWidget(_hint);
  } else {
    const bool success = part == Part::success;
    _icon = makeIconLabel(success ? UpdateIcon::checkCircle : UpdateIcon::errorCircle, 48,
                          success ? QColor(kAccentColor) : t.error, _part);
    _icon->setObjectName(success ? QStringLiteral("successIcon") : QStringLiteral("errorIcon"));
    col->addWidget(_icon, 0, Qt::AlignHCenter);
    col->addSpacing(12);
    _headline = centredLabel(QString(), panelFont(TextStyle::titleMedium, QFont::Bold), t.text,
                             _part);
    _headline->setObjectName(QStringLiteral("headline"));
    col->addWidget(_headline);
    col->addSpacing(8);
    _body = centredLabel(QString(), bodyFont, t.mutedText, _part);
    _body->setObjectName(success ? QStringLiteral("body") : QStringLiteral("message"));
    // On failure the body carries the message, so both pointers name one label; refresh() writes
    // it through _body.
    if (!success) _messageLabel = _body;
    col->addWidget(_body);
    col->addSpacing(20);
    _close = makeFilledButton(QString(), _part);
    _close->setObjectName(QStringLiteral("closeButton"));
    // Enter then presses Close without it having the focus.
    _close->setDefault(true);
    connect(_close, &QPushButton::clicked, this, [this] {
      // done() bypasses reject() and its guard; the button exists in the result parts alone, where
      // the stage is final.
      _succeeded = _stage == v1::FirmwareProgress::SUCCESS;
      stopStream();
      done(_succeeded ? QDialog::Accepted : QDialog::Rejected);
    });
    col->addWidget(_close, 0, Qt::AlignHCenter);
  }
  _column->addWidget(_part);
  _part->show();  // at once, not when the layout gets to it
}

// While running, the hint is in bold red once the device must keep its power.
void FirmwareUpdateDialog::styleHint() {
  const bool critical = isPowerCriticalStage(_stage);
  QFont font = Theme::instance().font(TextStyle::bodySmall);
  if (critical) font.setWeight(QFont::DemiBold);
  stylePanelLabel(_hint, font, critical ? Theme::current().error : Theme::current().mutedText);
}

void FirmwareUpdateDialog::refresh() {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  // FLASHING at 0.4 gives the running part, a bar at 0.4 and the do-not-unplug hint; VERIFYING
  // keeps the hint but has no fraction; SUCCESS builds the success part.
  const Part part = !isFinalFirmwareStage(_stage)               ? Part::running
                    : _stage == v1::FirmwareProgress::SUCCESS ? Part::success
                                                              : Part::failure;
  const bool made = part != _shown;
  if (made) makePart(part);
  if (part == Part::running) {
    // The running view stays (its bar keeps running); only its values change.
    _bar->setFraction(firmwareStageHasProgress(_stage) ? std::optional<double>(_progress)
                                                       : std::nullopt);
    _messageLabel->setText(messageText());
    _hint->setText(isPowerCriticalStage(_stage) ? l10n.firmwareDoNotUnplug()
                                                : l10n.firmwareOneMoment());
    styleHint();
  } else {
    const bool success = part == Part::success;
    _headline->setText(success ? l10n.firmwareUpdateSuccess() : l10n.firmwareUpdateFailed());
    _body->setText(success ? l10n.firmwareUpdateSuccessBody() : messageText());
    _close->setText(l10n.actionClose());
  }
  // Done for a new part only; new messages in the running view leave the window size alone.
  if (made) fitHeight();
}

// The height the texts take at the dialog's width (the layout's size hint would wrap them at a
// narrower one).
void FirmwareUpdateDialog::fitHeight() {
  // Cached size hints go first, or the height would be measured from the old texts and fonts.
  dropLayoutCaches(this);
  layout()->activate();  // its minimum follows the texts now, not when the layout's event comes
  resize(kWidth, heightForWidth(kWidth));
}

// The look of everything shown, in the current theme; what the dialog shows stays.
void FirmwareUpdateDialog::restyle() {
  const ThemeColors& t = Theme::current();
  const QFont bodyFont = Theme::instance().font(TextStyle::bodyMedium);
  stylePanelLabel(_title, panelFont(TextStyle::titleLarge, QFont::Bold), t.text);
  // refresh() in the constructor has built a part, so _shown is not none here and the labels of
  // the branch taken exist.
  if (_shown == Part::running) {
    stylePanelLabel(_messageLabel, bodyFont, t.text);
    styleHint();
  } else {
    const bool success = _shown == Part::success;
    setIconLabel(_icon, success ? UpdateIcon::checkCircle : UpdateIcon::errorCircle,
                 success ? QColor(kAccentColor) : t.error);
    stylePanelLabel(_headline, panelFont(TextStyle::titleMedium, QFont::Bold), t.text);
    stylePanelLabel(_body, bodyFont, t.mutedText);
    styleFilledButton(_close);
  }
  // A theme may bring other fonts and so other heights; update() then repaints the card, which
  // paintEvent() draws in the theme's colours.
  fitHeight();
  update();
}

}  // namespace tessard::app

#include "moc_firmware_update_dialog.cpp"
