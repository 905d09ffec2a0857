#include "app/widgets/software_update_panel.h"

#include "app/core/theme.h"
#include "app/core/update_controller.h"
#include "l10n/app_localizations.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tessard::app {

UpdateView updateViewOf(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::idle:
    case UpdatePhase::checking:
      return UpdateView::checking;
    case UpdatePhase::upToDate:
      return UpdateView::upToDate;
    case UpdatePhase::available:
      return UpdateView::available;
    case UpdatePhase::downloading:
      return UpdateView::downloading;
    case UpdatePhase::downloaded:
    case UpdatePhase::installing:
      return UpdateView::downloaded;
    case UpdatePhase::error:
      return UpdateView::error;
  }
  return UpdateView::checking;
}

namespace {

// What a view is built from; everything but the download's progress.
std::string signatureOf(const UpdateController& c) {
  std::string sig = std::to_string(static_cast<int>(c.phase())) + "|";
  if (c.status()) sig += c.status()->SerializeAsString();
  sig += "|" + std::to_string(c.errorKind() ? static_cast<int>(*c.errorKind()) : -1) + "|";
  sig += c.errorMessage().toStdString();
  return sig;
}

}  // namespace

SoftwareUpdatePanel::SoftwareUpdatePanel(UpdateController* controller, QWidget* parent)
    : PanelCard(parent), _controller(controller) {
  setObjectName(QStringLiteral("softwareUpdatePanel"));
  setFixedWidth(kWidth);
  setMaximumHeight(kMaxHeight);
  _outer = new QVBoxLayout(this);
  _outer->setContentsMargins(0, 0, 0, 0);
  _outer->setSpacing(0);
  connect(controller, &UpdateController::changed, this, &SoftwareUpdatePanel::refresh);
  connect(&Theme::instance(), &Theme::changed, this, &SoftwareUpdatePanel::rebuild);
  rebuild();
}

void SoftwareUpdatePanel::changeEvent(QEvent* e) {
  if (e->type() == QEvent::LanguageChange) rebuild();
  PanelCard::changeEvent(e);
}

QSize SoftwareUpdatePanel::sizeHint() const {
  int h = _header ? _header->sizeHint().height() + 1 : 0;
  if (_content) {
    h += _content->hasHeightForWidth() ? _content->heightForWidth(kWidth)
                                       : _content->sizeHint().height();
  }
  return QSize(kWidth, std::min(h + 2, kMaxHeight));
}

void SoftwareUpdatePanel::buildHeader() {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  _header = addPanelHeader(
      _outer, UpdateIcon::update, l10n.updatesPanelTitle(), l10n.actionClose(),
      [this] {
        if (_controller) _controller->closePanel();
      },
      this);
}

QLabel* SoftwareUpdatePanel::addHeadline(const QString& text, bool accent) {
  const ThemeColors& t = Theme::current();
  QFont bold = Theme::instance().font(TextStyle::titleMedium);
  bold.setWeight(QFont::Bold);
  auto* label = makePanelLabel(text, bold, accent ? t.accent : t.text, _content);
  label->setObjectName(QStringLiteral("headline"));
  _column->addWidget(label);
  return label;
}

QLabel* SoftwareUpdatePanel::addBody(const QString& text, const QColor& color) {
  auto* label =
      makePanelLabel(text, Theme::instance().font(TextStyle::bodyMedium), color, _content);
  label->setObjectName(QStringLiteral("body"));
  _column->addWidget(label);
  return label;
}

void SoftwareUpdatePanel::addRightButton(QPushButton* button) {
  _column->addSpacing(12);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(button);
  _column->addLayout(row);
}

void SoftwareUpdatePanel::addChangelog() {
  const ThemeColors& t = Theme::current();
  const AppLocalizations& l10n = AppLocalizations::of(this);
  auto* box = new QWidget(_content);
  box->setObjectName(QStringLiteral("changelog"));
  box->setAttribute(Qt::WA_StyledBackground, true);
  box->setStyleSheet(QStringLiteral("#changelog { background: %1; border-radius: 8px; }")
                         .arg(t.changelogFill.name()));
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(12, 12, 12, 12);
  col->setSpacing(4);
  QFont bold = Theme::instance().font(TextStyle::labelLarge);
  bold.setWeight(QFont::Bold);
  col->addWidget(makePanelLabel(l10n.updateWhatsNew(), bold, t.text, box));
  const QFont body = Theme::instance().font(TextStyle::bodyMedium);
  for (const std::string& entry : _controller->status()->changelog()) {
    // The bullet has its own column so a wrapped entry continues under its text.
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    auto* bullet = makePanelLabel(QStringLiteral("•  "), body, t.mutedText, box);
    bullet->setObjectName(QStringLiteral("changelogBullet"));
    bullet->setWordWrap(false);
    bullet->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    row->addWidget(bullet, 0, Qt::AlignTop);
    auto* text = makePanelLabel(QString::fromStdString(entry), body, t.text, box);
    text->setObjectName(QStringLiteral("changelogEntry"));
    row->addWidget(text, 1);
    col->addLayout(row);
  }
  _column->addSpacing(12);
  _column->addWidget(box);
}

void SoftwareUpdatePanel::refresh() {
  if (!_controller) return;
  const UpdateController& c = *_controller;
  // Only the progress of a running download changes without a new view.
  if (signatureOf(c) != _signature || !_content) return rebuild();
  if (_bar) _bar->setFraction(c.progress());
  if (_percent) _percent->setText(progressPercentText(c.progress()));
}

void SoftwareUpdatePanel::rebuild() {
  if (!_controller) return;
  const UpdateController& c = *_controller;
  const ThemeColors& t = Theme::current();
  const AppLocalizations& l10n = AppLocalizations::of(this);
  _signature.clear();

  // The old view may hold the button whose click got us here: it goes once that click is done.
  _header = nullptr;
  while (QLayoutItem* item = _outer->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->setParent(nullptr);  // out of the tree at once, deleted once the event is done
      w->deleteLater();
    }
    delete item;
  }
  _scroll = nullptr;
  _content = nullptr;
  _bar = nullptr;
  _percent = nullptr;
  buildHeader();

  _scroll = makePanelScrollArea(this);
  // A Tab stop (the keys scroll it): named after the panel.
  _scroll->setAccessibleName(AppLocalizations::of(this).updatesPanelTitle());
  _content = new ScrollContent;
  _column = new QVBoxLayout(_content);
  _column->setContentsMargins(20, 16, 20, 20);
  _column->setSpacing(6);

  _view = updateViewOf(c.phase());
  switch (_view) {
    case UpdateView::checking: {
      addHeadline(l10n.updateChecking(), false);
      addBody(l10n.updateCheckingBody(), t.mutedText);
      _column->addSpacing(12);
      auto* bar = new ProgressLine(4, _content);
      bar->setObjectName(QStringLiteral("bar"));
      _column->addWidget(bar);
      break;
    }
    case UpdateView::upToDate: {
      addHeadline(l10n.updateNone(), false);
      addBody(c.status() ? l10n.updateNoneBodyVersion(
                               QString::fromStdString(c.status()->current_version()))
                         : l10n.updateNoneBody(),
              t.mutedText);
      auto* again = makeTextButton(l10n.updateCheckNew(), _content);
      again->setObjectName(QStringLiteral("checkButton"));
      connect(again, &QPushButton::clicked, this, [this] {
        if (_controller) _controller->check();
      });
      addRightButton(again);
      break;
    }
    case UpdateView::available: {
      addHeadline(l10n.updateAvailable(), true);
      const QString latest =
          c.status() ? QString::fromStdString(c.status()->latest_version()) : QString();
      const QString current =
          c.status() ? QString::fromStdString(c.status()->current_version()) : QString();
      addBody(l10n.updateAvailableBody(latest, current), t.mutedText);
      if (c.status() && c.status()->changelog_size() > 0) addChangelog();
      auto* download = makeFilledButton(l10n.updateDownload(), _content);
      download->setObjectName(QStringLiteral("downloadButton"));
      download->setIcon(QIcon(
          updateIconPixmap(UpdateIcon::download, 18, t.scheme.onPrimary, devicePixelRatioF())));
      connect(download, &QPushButton::clicked, this, [this] {
        if (_controller) _controller->download();
      });
      addRightButton(download);
      break;
    }
    case UpdateView::downloading: {
      addHeadline(l10n.updateDownloading(), false);
      addBody(l10n.updateDownloadingBody(), t.mutedText);
      _column->addSpacing(12);
      auto* row = new QHBoxLayout;
      row->setSpacing(8);
      _bar = new ProgressLine(6, _content);
      _bar->setObjectName(QStringLiteral("bar"));
      _bar->setFraction(c.progress());
      row->addWidget(_bar, 1, Qt::AlignVCenter);
      _percent =
          makePanelLabel(progressPercentText(c.progress()),
                         Theme::instance().font(TextStyle::labelMedium), t.mutedText, _content);
      _percent->setObjectName(QStringLiteral("percent"));
      _percent->setWordWrap(false);
      _percent->setFixedWidth(40);
      _percent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
      row->addWidget(_percent);
      auto* cancel = new CrossButton(28, 16, _content);
      cancel->setObjectName(QStringLiteral("cancelButton"));
      cancel->setAccessibleName(l10n.actionCancel());
      connect(cancel, &QAbstractButton::clicked, this, [this] {
        if (_controller) _controller->cancelDownload();
      });
      row->addWidget(cancel);
      _column->addLayout(row);
      break;
    }
    case UpdateView::downloaded: {
      addHeadline(l10n.updateDownloaded(), false);
      addBody(c.status() ? l10n.updateDownloadedBodyVersion(
                               QString::fromStdString(c.status()->latest_version()))
                         : l10n.updateDownloadedBody(),
              t.mutedText);
      const bool installing = c.phase() == UpdatePhase::installing;
      auto* install =
          makeFilledButton(installing ? l10n.updateInstalling() : l10n.updateInstall(), _content);
      install->setObjectName(QStringLiteral("installButton"));
      if (installing) {
        install->setEnabled(false);
        // The spinner stands where the icon goes.
        install->setStyleSheet(install->styleSheet() +
                               QStringLiteral("QPushButton { padding-left: 40px; }"));
        auto* inner = new QHBoxLayout(install);
        inner->setContentsMargins(16, 0, 0, 0);
        auto* spin = new Spinner(16, t.disabled, install);
        spin->setObjectName(QStringLiteral("spinner"));
        inner->addWidget(spin, 0, Qt::AlignVCenter);
        inner->addStretch(1);
      } else {
        install->setIcon(QIcon(
            updateIconPixmap(UpdateIcon::restart, 18, t.scheme.onPrimary, devicePixelRatioF())));
        connect(install, &QPushButton::clicked, this, [this] {
          if (_controller) _controller->install();
        });
      }
      addRightButton(install);
      break;
    }
    case UpdateView::error: {
      addHeadline(l10n.updateFailed(), false);
      addBody(c.errorText(l10n), t.error)->setObjectName(QStringLiteral("errorText"));
      auto* again = makeTextButton(l10n.updateTryAgain(), _content);
      again->setObjectName(QStringLiteral("tryAgainButton"));
      connect(again, &QPushButton::clicked, this, [this] {
        if (_controller) _controller->check();
      });
      addRightButton(again);
      break;
    }
  }
  _column->addStretch(1);
  _scroll->setWidget(_content);
  _outer->addWidget(_scroll, 1);

  // Remember what this view was built from, then take the panel's new height.
  _signature = signatureOf(c);
  updateGeometry();
  // The panel grows with its view up to its limit; only then does the view scroll.
  const int full = _header->sizeHint().height() + 1 + _content->heightForWidth(kWidth) + 2;
  _scroll->setVerticalScrollBarPolicy(full > kMaxHeight ? Qt::ScrollBarAsNeeded
                                                        : Qt::ScrollBarAlwaysOff);
  resize(kWidth, sizeHint().height());
}

}  // namespace tessard::app
