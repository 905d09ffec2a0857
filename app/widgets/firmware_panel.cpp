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

FirmwareBody firmwareBodyOf(const FirmwareController& c) {
  if (c.devices().empty()) return c.checking() ? FirmwareBody::checking : FirmwareBody::noDevices;
  return FirmwareBody::list;
}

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

QLabel* plainLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
  return makePanelLabel(text, font, color, parent);
}

QFont boldFont(TextStyle style, QFont::Weight weight = QFont::Bold) {
  QFont f = Theme::instance().font(style);
  f.setWeight(weight);
  return f;
}

// A device's tile: its own fill, and for a stranded device a border in the error colour.
class RowTile : public QWidget {
 public:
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

}  // namespace

FirmwarePanel::FirmwarePanel(FirmwareController* controller, UpdateAction onUpdate,
                             std::function<void()> onManage, QWidget* parent)
    : PanelCard(parent), _controller(controller), _onUpdate(std::move(onUpdate)),
      _onManage(std::move(onManage)) {
  setObjectName(QStringLiteral("firmwarePanel"));
  setFixedWidth(kWidth);
  setMaximumHeight(kMaxHeight);
  _outer = new QVBoxLayout(this);
  _outer->setContentsMargins(0, 0, 0, 0);
  _outer->setSpacing(0);
  connect(controller, &FirmwareController::changed, this, &FirmwarePanel::rebuild);
  connect(&Theme::instance(), &Theme::changed, this, &FirmwarePanel::rebuild);
  rebuild();
}

void FirmwarePanel::changeEvent(QEvent* e) {
  if (e->type() == QEvent::LanguageChange) rebuild();
  PanelCard::changeEvent(e);
}

QSize FirmwarePanel::sizeHint() const {
  int h = 2;
  if (_header) h += _header->sizeHint().height() + 1;
  if (_footer) h += _footer->sizeHint().height() + 1;
  if (_content)
    h += _content->hasHeightForWidth() ? _content->heightForWidth(kWidth)
                                       : _content->sizeHint().height();
  return QSize(kWidth, std::min(h, kMaxHeight));
}

void FirmwarePanel::buildHeader() {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  _header = addPanelHeader(
      _outer, UpdateIcon::chip, l10n.firmwarePanelTitle(), l10n.actionClose(),
      [this] {
        if (_controller) _controller->closePanel();
      },
      this);
}

QWidget* FirmwarePanel::makeRow(const v1::FirmwareInfo& device, int index) {
  const ThemeColors& t = Theme::current();
  const AppLocalizations& l10n = AppLocalizations::of(this);
  const bool stranded = device.in_bootloader();
  auto* tile = new RowTile(stranded, _content);
  tile->setObjectName(QStringLiteral("deviceRow%1").arg(index));
  auto* row = new QHBoxLayout(tile);
  row->setContentsMargins(14, 12, 12, 12);
  row->setSpacing(12);
  auto* icon = makeIconLabel(stranded ? UpdateIcon::warning : UpdateIcon::chip, 22,
                             stranded ? t.error : t.mutedText, tile);
  icon->setObjectName(stranded ? QStringLiteral("warningIcon") : QStringLiteral("chipIcon"));
  row->addWidget(icon, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* name = plainLabel(QString::fromStdString(device.display_name()),
                          boldFont(TextStyle::bodyLarge, QFont::DemiBold), t.text, tile);
  name->setObjectName(QStringLiteral("name"));
  texts->addWidget(name);
  auto* line = plainLabel(FirmwareController::versionLine(l10n, device),
                          Theme::instance().font(TextStyle::bodySmall),
                          stranded ? t.error : t.mutedText, tile);
  line->setObjectName(QStringLiteral("versionLine"));
  texts->addWidget(line);
  row->addLayout(texts, 1);
  if (device.update_available()) {
    auto* button = makeFilledButton(stranded ? l10n.actionResume() : l10n.actionUpdate(), tile);
    button->setObjectName(QStringLiteral("updateButton"));
    connect(button, &QPushButton::clicked, this, [this, device] {
      // A copy: the action closes the panel, which may delete it (and its members) meanwhile.
      if (UpdateAction action = _onUpdate) action(device);
    });
    row->addWidget(button, 0, Qt::AlignVCenter);
  } else {
    auto* status = plainLabel(l10n.statusUpToDate(), Theme::instance().font(TextStyle::bodySmall),
                              t.mutedText, tile);
    status->setWordWrap(false);
    status->setObjectName(QStringLiteral("upToDate"));
    row->addWidget(status, 0, Qt::AlignVCenter);
  }
  return tile;
}

void FirmwarePanel::buildBody() {
  const ThemeColors& t = Theme::current();
  const AppLocalizations& l10n = AppLocalizations::of(this);
  const FirmwareController& c = *_controller;
  auto* scroll =
      makePanelScrollArea(this); // the list shows the panel through; the bar is the theme's
  scroll->setAccessibleName(l10n.firmwarePanelTitle());  // a Tab stop: named after the panel
  _content = new ScrollContent;
  _column = new QVBoxLayout(_content);
  _column->setContentsMargins(20, 16, 20, 16);
  _column->setSpacing(6);
  const QFont headlineFont = boldFont(TextStyle::titleMedium);
  const QFont bodyFont = Theme::instance().font(TextStyle::bodyMedium);

  _body = firmwareBodyOf(c);
  switch (_body) {
    case FirmwareBody::checking: {
      _column->addWidget(plainLabel(l10n.firmwareChecking(), headlineFont, t.text, _content));
      _column->addWidget(plainLabel(l10n.firmwareCheckingBody(), bodyFont, t.mutedText, _content));
      _column->addSpacing(12);
      auto* bar = new ProgressLine(4, _content);
      bar->setObjectName(QStringLiteral("bar"));
      _column->addWidget(bar);
      break;
    }
    case FirmwareBody::noDevices: {
      auto* headline = plainLabel(l10n.firmwareNoDevices(), headlineFont, t.text, _content);
      headline->setObjectName(QStringLiteral("headline"));
      _column->addWidget(headline);
      const QString error = c.errorText(l10n);
      auto* body = plainLabel(error.isEmpty() ? l10n.firmwareNoDevicesBody() : error, bodyFont,
                              error.isEmpty() ? t.mutedText : t.error, _content);
      body->setObjectName(error.isEmpty() ? QStringLiteral("body") : QStringLiteral("errorText"));
      _column->addWidget(body);
      _column->addSpacing(12);
      auto* row = new QHBoxLayout;
      row->addStretch(1);
      auto* again = makeTextButton(l10n.actionCheckAgain(), _content);
      again->setObjectName(QStringLiteral("bodyCheckButton"));
      connect(again, &QPushButton::clicked, this, [this] {
        if (_controller) _controller->check();
      });
      row->addWidget(again);
      _column->addLayout(row);
      break;
    }
    case FirmwareBody::list: {
      const FirmwareHeadline h = firmwareHeadlineOf(c, l10n);
      const QColor color = h.tone == FirmwareHeadline::Tone::error    ? t.error
                           : h.tone == FirmwareHeadline::Tone::accent ? t.accent
                                                                      : t.text;
      auto* headline = plainLabel(h.text, headlineFont, color, _content);
      headline->setObjectName(QStringLiteral("headline"));
      _column->addWidget(headline);
      const QString error = c.errorText(l10n);
      if (!error.isEmpty()) {
        auto* e = plainLabel(error, bodyFont, t.error, _content);
        e->setObjectName(QStringLiteral("errorText"));
        _column->addWidget(e);
      }
      int i = 0;
      for (const auto& device : c.devices()) {
        _column->addSpacing(6);  // with the column's spacing, 12 px between tiles
        _column->addWidget(makeRow(device, i++));
      }
      break;
    }
  }
  _column->addStretch(1);
  scroll->setWidget(_content);
  _scroll = scroll;
  _outer->addWidget(scroll, 1);
}

void FirmwarePanel::buildFooter() {
  const ThemeColors& t = Theme::current();
  const AppLocalizations& l10n = AppLocalizations::of(this);
  _outer->addWidget(makePanelDivider(this));
  _footer = new QWidget(this);
  auto* row = new QHBoxLayout(_footer);
  row->setContentsMargins(8, 6, 12, 6);
  auto* manage = makeTextButton(l10n.firmwareManageInSettings(), _footer);
  manage->setObjectName(QStringLiteral("manageButton"));
  manage->setIcon(QIcon(updateIconPixmap(UpdateIcon::tune, 18, t.accent, devicePixelRatioF())));
  connect(manage, &QPushButton::clicked, this, [this] {
    if (std::function<void()> action = _onManage) action();
  });
  row->addWidget(manage);
  row->addStretch(1);
  if (_controller->checking()) {
    auto* spin = new Spinner(14, t.accent, _footer);
    spin->setObjectName(QStringLiteral("spinner"));
    row->addWidget(spin);
    row->addSpacing(10);
  } else {
    auto* again = makeTextButton(l10n.actionCheckAgain(), _footer);
    again->setObjectName(QStringLiteral("footerCheckButton"));
    connect(again, &QPushButton::clicked, this, [this] {
      if (_controller) _controller->check();
    });
    row->addWidget(again);
  }
  _outer->addWidget(_footer);
}

void FirmwarePanel::rebuild() {
  if (!_controller) return;
  // The old view may hold the button whose click got us here: it goes once that click is done.
  while (QLayoutItem* item = _outer->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->setParent(nullptr);  // out of the tree at once, deleted once the event is done
      w->deleteLater();
    }
    delete item;
  }
  buildHeader();
  buildBody();
  buildFooter();
  updateGeometry();
  // The panel grows with its list up to its limit; only then does the list scroll.
  const int full = _header->sizeHint().height() + _footer->sizeHint().height() + 4 +
                   _content->heightForWidth(kWidth);
  _scroll->setVerticalScrollBarPolicy(full > kMaxHeight ? Qt::ScrollBarAsNeeded
                                                        : Qt::ScrollBarAlwaysOff);
  resize(kWidth, sizeHint().height());
}

}  // namespace tessard::app
