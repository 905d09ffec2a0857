/*
 * Shows the controller's devices and keeps the widgets in step with it. Each changed() runs
 * refresh(), which picks the body, rebuilds the middle part if its kind differs, then updates
 * texts, tiles, footer, colours, tab order and size in that sequence. A theme change goes through
 * restyle() alone, a language change through retranslate() and then restyle(). Widget pointers
 * double as state: a null one means that its part is not on screen, and the code tests them for
 * that.
 */
#include "app/widgets/firmware_panel.h"

#include "app/core/firmware_controller.h"
#include "app/core/theme.h"
#include "l10n/app_localizations.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tessard::app {

// Devices win over a running check: with one device known, a new check keeps the list on screen,
// and the footer's spinner tells of it.
FirmwareBody firmwareBodyOf(const FirmwareController& c) {
  if (c.devices().empty()) return c.checking() ? FirmwareBody::checking : FirmwareBody::noDevices;
  return FirmwareBody::list;
}

// Text and tone are chosen apart. Two actionable devices, none stranded, give the count text in
// the accent tone; with a stranded one, the attention text in the error tone. Without anything
// actionable the tone is normal, also when a device is stranded.
FirmwareHeadline firmwareHeadlineOf(const FirmwareController& c, const AppLocalizations& l10n) {
  const bool stranded = c.hasStrandedDevice();
  const int n = static_cast<int>(c.actionable().size());
  using Tone = FirmwareHeadline::Tone;
  const Tone tone = n == 0 ? Tone::normal : stranded ? Tone::error : Tone::accent;
  if (stranded) return {l10n.firmwareNeedsAttention(), tone};
  if (n > 0) return {l10n.firmwareUpdatesAvailable(n), tone};
  return {l10n.firmwareAllCurrent(), tone};
}

namespace {

// A device's tile: its own fill, and for a stranded device a border in the error colour.
class RowTile : public QWidget {
 public:
  // _stranded can stay fixed for the tile's life, since the bootloader flag is part of the row
  // signature and a change of it brings a new tile.
  RowTile(bool stranded, QWidget* parent) : QWidget(parent), _stranded(stranded) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    const ThemeColors& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(t.firmwareRowFill);
    if (_stranded) {
      p.setPen(QPen(withAlpha(t.error, 0.6), 1));
    } else {
      p.setPen(Qt::NoPen);
    }
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  }

 private:
  bool _stranded;
};

// What a tile is made for: the device, and what its button does (Update, Resume or none).
std::string rowSignature(const v1::FirmwareInfo& info) {
  // A model m1 in its bootloader with an update gives "m1|11", and "m1|01" once it is out of it.
  // Names and versions are not part of it, so a change there updates the kept tile's texts.
  return info.model_id() + "|" + (info.in_bootloader() ? "1" : "0") +
         (info.update_available() ? "1" : "0");
}

QLayout* boxIn(QWidget* parent, Qt::Orientation orientation, int spacing) {
  QBoxLayout* box = orientation == Qt::Vertical ? static_cast<QBoxLayout*>(new QVBoxLayout(parent))
                                                : new QHBoxLayout(parent);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(spacing);
  return box;
}

}  // namespace

// The close callback reaches the base constructor before _controller exists, so it must not run
// until construction is over. The labels and the footer are made before retranslate(), whose
// refresh() writes to them; restyle() follows because it styles what refresh() has made.
FirmwarePanel::FirmwarePanel(FirmwareController* controller, UpdateAction onUpdate,
                             std::function<void()> onManage, QWidget* parent)
    : DropDownPanel(
          UpdateIcon::chip, QMargins(20, 16, 20, 16),
          [this] {
            if (_controller) _controller->closePanel();
          },
          parent),
      _controller(controller), _onUpdate(std::move(onUpdate)), _onManage(std::move(onManage)) {
  setObjectName(QStringLiteral("firmwarePanel"));
  const ThemeColors& t = Theme::current();
  _headline =
      makePanelLabel(QString(), panelFont(TextStyle::titleMedium, QFont::Bold), t.text, content());
  column()->addWidget(_headline);
  _note = makePanelLabel(QString(), Theme::instance().font(TextStyle::bodyMedium), t.mutedText,
                         content());
  column()->addWidget(_note);
  column()->addStretch(1);
  buildFooter();
  connect(controller, &FirmwareController::changed, this, &FirmwarePanel::refresh);
  connect(&Theme::instance(), &Theme::changed, this, &FirmwarePanel::restyle);
  retranslate();
  restyle();
}

void FirmwarePanel::changeEvent(QEvent* e) {
  if (e->type() == QEvent::LanguageChange) {
    retranslate();
    restyle();  // the language may bring other fonts
  }
  PanelCard::changeEvent(e);
}

void FirmwarePanel::buildFooter() {
  auto* footer = new QWidget(this);
  _footerRow = new QHBoxLayout(footer);
  _footerRow->setContentsMargins(8, 6, 12, 6);
  _manage = makeTextButton(QString(), footer);
  _manage->setObjectName(QStringLiteral("manageButton"));
  connect(_manage, &QPushButton::clicked, this, [this] {
    // A local copy, so the call stays valid even if the action destroys the panel and _onManage
    // with it. An empty function is skipped.
    if (std::function<void()> action = _onManage) action();
  });
  _footerRow->addWidget(_manage);
  _footerRow->addStretch(1);
  addFooter(footer);
}

void FirmwarePanel::retranslate() {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  setTitle(l10n.firmwarePanelTitle(), l10n.actionClose());
  _manage->setText(l10n.firmwareManageInSettings());
  refresh();
}

// The headline's colour follows the list; the note is red when it is an error.
void FirmwarePanel::styleTexts() {
  const ThemeColors& t = Theme::current();
  QColor headline = t.text;
  if (_body == FirmwareBody::list && _controller) {
    const FirmwareHeadline h = firmwareHeadlineOf(*_controller, AppLocalizations::of(this));
    if (h.tone == FirmwareHeadline::Tone::error) headline = t.error;
    if (h.tone == FirmwareHeadline::Tone::accent) headline = t.accent;
  }
  stylePanelLabel(_headline, panelFont(TextStyle::titleMedium, QFont::Bold), headline);
  // The object name doubles as the error flag: refreshBody() sets it, so it has to run before this
  // does.
  stylePanelLabel(_note, Theme::instance().font(TextStyle::bodyMedium),
                  _note->objectName() == QLatin1String("errorText") ? t.error : t.mutedText);
}

// The look of everything shown, in the current theme; what the panel shows stays.
void FirmwarePanel::restyle() {
  const ThemeColors& t = Theme::current();
  restyleFrame();
  styleTexts();
  if (_bodyCheck) styleTextButton(_bodyCheck);
  for (const Row& row : _rows) styleRow(row);
  styleTextButton(_manage);
  _manage->setIcon(QIcon(updateIconPixmap(UpdateIcon::tune, 18, t.accent, devicePixelRatioF())));
  if (_spinner) _spinner->setColor(t.accent);
  if (_footerCheck) styleTextButton(_footerCheck);
  fit();
}

void FirmwarePanel::refresh() {
  if (!_controller) return;
  const AppLocalizations& l10n = AppLocalizations::of(this);
  const FirmwareBody body = firmwareBodyOf(*_controller);
  // _body starts as checking, so a first call with a check running would see no change; the
  // missing _part makes it build the body all the same.
  if (!_part || body != _body) makeBody(body);
  refreshBody(l10n);
  refreshFooter(l10n);
  // In this order: styling reads the note's name set by refreshBody(), the tab order takes the
  // buttons just made, and the size is fitted last, to the final texts.
  styleTexts();
  keepTabOrder();
  fit();
}

// The body's own part, made when the panel changes between checking, no devices and the list.
void FirmwarePanel::makeBody(FirmwareBody body) {
  // The pointers below lead into the part being retired, so they are cleared together with _rows,
  // whose tiles belong to it. restyle() and keepTabOrder() would otherwise use the old widgets.
  retireWidget(_part);
  _bar = nullptr;
  _bodyCheck = nullptr;
  _rowsLayout = nullptr;
  _rows.clear();
  _body = body;
  _part = new QWidget(content());
  auto* col = static_cast<QVBoxLayout*>(boxIn(_part, Qt::Vertical, column()->spacing()));
  switch (body) {
    case FirmwareBody::checking:
      col->addSpacing(12);
      _bar = new ProgressLine(4, _part);
      _bar->setObjectName(QStringLiteral("bar"));
      col->addWidget(_bar);
      break;
    case FirmwareBody::noDevices: {
      col->addSpacing(12);
      auto* row = new QHBoxLayout;
      row->addStretch(1);
      _bodyCheck = makeTextButton(QString(), _part);
      _bodyCheck->setObjectName(QStringLiteral("bodyCheckButton"));
      connect(_bodyCheck, &QPushButton::clicked, this, [this] {
        if (_controller) _controller->check();
      });
      row->addWidget(_bodyCheck);
      col->addLayout(row);
      break;
    }
    case FirmwareBody::list: {
      col->addSpacing(6);
      auto* rows = new QWidget(_part);
      _rowsLayout = static_cast<QVBoxLayout*>(boxIn(rows, Qt::Vertical, 12));
      col->addWidget(rows);
      break;
    }
  }
  // Index 2 lies after the headline and the note and before the constructor's stretch, which keeps
  // the content at the top.
  column()->insertWidget(2, _part);
  _part->show();  // at once, not when the layout gets to it
}

void FirmwarePanel::refreshBody(const AppLocalizations& l10n) {
  const FirmwareController& c = *_controller;
  const QString error = c.errorText(l10n);
  switch (_body) {
    case FirmwareBody::checking:
      _headline->setObjectName(QString());
      _headline->setText(l10n.firmwareChecking());
      _note->setObjectName(QString());
      _note->setText(l10n.firmwareCheckingBody());
      _note->show();
      break;
    case FirmwareBody::noDevices:
      _headline->setObjectName(QStringLiteral("headline"));
      _headline->setText(l10n.firmwareNoDevices());
      _note->setObjectName(error.isEmpty() ? QStringLiteral("body") : QStringLiteral("errorText"));
      _note->setText(error.isEmpty() ? l10n.firmwareNoDevicesBody() : error);
      _note->show();
      _bodyCheck->setText(l10n.actionCheckAgain());
      break;
    case FirmwareBody::list:
      _headline->setObjectName(QStringLiteral("headline"));
      _headline->setText(firmwareHeadlineOf(c, l10n).text);
      _note->setObjectName(QStringLiteral("errorText"));
      _note->setText(error);
      _note->setVisible(!error.isEmpty());
      refreshRows(l10n);
      break;
  }
}

// The tiles in the controller's order: one whose signature stays is kept and updated in place,
// so a press on its button outlives a check; the others are made.
void FirmwarePanel::refreshRows(const AppLocalizations& l10n) {
  std::vector<Row> next;
  for (const v1::FirmwareInfo& device : _controller->devices()) {
    const std::string signature = rowSignature(device);
    // A matched row is erased from _rows, so it can be claimed once: two devices with the same
    // signature get a tile each, and what is left over at the end belongs to no device. A tile
    // deleted elsewhere reads as null and is passed over.
    auto kept = std::find_if(_rows.begin(), _rows.end(),
                             [&](const Row& r) { return r.tile && r.signature == signature; });
    if (kept != _rows.end()) {
      next.push_back(std::move(*kept));
      _rows.erase(kept);
    } else {
      next.push_back(makeRow(device, signature));
    }
    // Kept tiles get the fresh info too: their button's handler reads it at the click.
    next.back().info = device;
  }
  for (Row& gone : _rows) retireWidget(gone.tile);
  _rows = std::move(next);

  // With tiles A, B and devices now B, A the count agrees but item 0 does not, so all are taken
  // out and added again in order. A new tile is not in the layout yet, so it makes the check fail
  // as well. When the order holds, the layout is left untouched.
  bool inOrder = _rowsLayout->count() == int(_rows.size());
  for (int i = 0; inOrder && i < int(_rows.size()); ++i)
    inOrder = _rowsLayout->itemAt(i)->widget() == _rows[i].tile;
  if (!inOrder) {
    for (const Row& r : _rows) _rowsLayout->removeWidget(r.tile);
    for (const Row& r : _rows) {
      _rowsLayout->addWidget(r.tile);
      r.tile->show();  // at once, not when the layout gets to it
    }
  }
  for (int i = 0; i < int(_rows.size()); ++i) {
    Row& r = _rows[i];
    const bool stranded = r.info.in_bootloader();
    r.tile->setObjectName(QStringLiteral("deviceRow%1").arg(i));
    r.name->setText(QString::fromStdString(r.info.display_name()));
    r.line->setText(FirmwareController::versionLine(l10n, r.info));
    if (r.button) r.button->setText(stranded ? l10n.actionResume() : l10n.actionUpdate());
    if (r.upToDate) r.upToDate->setText(l10n.statusUpToDate());
  }
}

// Leaves the texts empty, info unset and the tile outside _rowsLayout; refreshRows() does all
// three right after. The bootloader flag picks the icon, colours and border, while
// update_available() alone decides between the button and the up-to-date label.
FirmwarePanel::Row FirmwarePanel::makeRow(const v1::FirmwareInfo& device, std::string signature) {
  const ThemeColors& t = Theme::current();
  const bool stranded = device.in_bootloader();
  Row made;
  made.signature = std::move(signature);
  auto* tile = new RowTile(stranded, _rowsLayout->parentWidget());
  made.tile = tile;
  auto* row = new QHBoxLayout(tile);
  row->setContentsMargins(14, 12, 12, 12);
  row->setSpacing(12);
  made.icon = makeIconLabel(stranded ? UpdateIcon::warning : UpdateIcon::chip, 22,
                            stranded ? t.error : t.mutedText, tile);
  made.icon->setObjectName(stranded ? QStringLiteral("warningIcon") : QStringLiteral("chipIcon"));
  row->addWidget(made.icon, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  made.name = makePanelLabel(QString(), panelFont(TextStyle::bodyLarge, QFont::DemiBold), t.text,
                             tile);
  made.name->setObjectName(QStringLiteral("name"));
  texts->addWidget(made.name);
  made.line = makePanelLabel(QString(), Theme::instance().font(TextStyle::bodySmall),
                             stranded ? t.error : t.mutedText, tile);
  made.line->setObjectName(QStringLiteral("versionLine"));
  texts->addWidget(made.line);
  row->addLayout(texts, 1);
  if (device.update_available()) {
    made.button = makeFilledButton(QString(), tile);
    made.button->setObjectName(QStringLiteral("updateButton"));
    QPushButton* button = made.button;
    // Looks the row up by its button at click time instead of capturing the device, as a kept
    // tile's info is replaced by later refreshes. The return matters: after the action _rows may
    // be gone, so the loop must not go on.
    connect(button, &QPushButton::clicked, this, [this, button] {
      for (const Row& r : _rows)
        if (r.button == button) {
          // Copies: the action closes the panel, which may delete it (and its members) meanwhile.
          const v1::FirmwareInfo device = r.info;
          if (UpdateAction action = _onUpdate) action(device);
          return;
        }
    });
    row->addWidget(made.button, 0, Qt::AlignVCenter);
  } else {
    made.upToDate = makePanelLabel(QString(), Theme::instance().font(TextStyle::bodySmall),
                                   t.mutedText, tile);
    made.upToDate->setWordWrap(false);
    made.upToDate->setObjectName(QStringLiteral("upToDate"));
    row->addWidget(made.upToDate, 0, Qt::AlignVCenter);
  }
  return made;
}

// Repeats the fonts and colours makeRow() starts with, so a change of look has to be made in both.
// It reads r.info, which refreshRows() has filled by then.
void FirmwarePanel::styleRow(const Row& r) {
  const ThemeColors& t = Theme::current();
  const bool stranded = r.info.in_bootloader();
  setIconLabel(r.icon, stranded ? UpdateIcon::warning : UpdateIcon::chip,
               stranded ? t.error : t.mutedText);
  stylePanelLabel(r.name, panelFont(TextStyle::bodyLarge, QFont::DemiBold), t.text);
  stylePanelLabel(r.line, Theme::instance().font(TextStyle::bodySmall),
                  stranded ? t.error : t.mutedText);
  if (r.button) styleFilledButton(r.button);
  if (r.upToDate)
    stylePanelLabel(r.upToDate, Theme::instance().font(TextStyle::bodySmall), t.mutedText);
}

// A spinner while checking, else Check again: made when that changes.
void FirmwarePanel::refreshFooter(const AppLocalizations& l10n) {
  const bool checking = _controller->checking();
  // _spinner tells which end is shown: non-null for checking. A call that finds the state
  // unchanged keeps the widget, so the spinner is not restarted and a press on Check again is not
  // lost. _footerEnd is null on the first call.
  if (!_footerEnd || checking != (_spinner != nullptr)) {
    retireWidget(_footerEnd);
    _spinner = nullptr;
    _footerCheck = nullptr;
    _footerEnd = new QWidget(_manage->parentWidget());
    QLayout* end = boxIn(_footerEnd, Qt::Horizontal, 0);
    if (checking) {
      _spinner = new Spinner(14, Theme::current().accent, _footerEnd);
      _spinner->setObjectName(QStringLiteral("spinner"));
      end->addWidget(_spinner);
      static_cast<QHBoxLayout*>(end)->addSpacing(10);
    } else {
      _footerCheck = makeTextButton(QString(), _footerEnd);
      _footerCheck->setObjectName(QStringLiteral("footerCheckButton"));
      connect(_footerCheck, &QPushButton::clicked, this, [this] {
        if (_controller) _controller->check();
      });
      end->addWidget(_footerCheck);
    }
    _footerRow->addWidget(_footerEnd);
    _footerEnd->show();
  }
  // Set on each call, since a language change keeps the widget.
  if (_footerCheck) _footerCheck->setText(l10n.actionCheckAgain());
}

// Entries can be null: _bodyCheck outside the no-devices body, a row's button when its device has
// no update, _footerCheck while checking. The tiles are taken in the order shown, so this runs
// after refreshRows() and refreshFooter().
void FirmwarePanel::keepTabOrder() {
  std::vector<QWidget*> order = {closeButton(), scrollArea(), _bodyCheck};
  for (const Row& r : _rows) order.push_back(r.button);
  order.push_back(_manage);
  order.push_back(_footerCheck);
  chainTabOrder(order);
}

}  // namespace tessard::app

#include "moc_firmware_panel.cpp"
