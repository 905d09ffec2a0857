/*
 * Shows a software update as a series of views that follow the UpdateController. Its changed()
 * signal runs refresh, which maps the phase to a view, has makePart rebuild the view's own widgets
 * if the view is new, and then fills in the texts. The buttons only call the controller; the panel
 * moves on when the controller reports another phase. restyle sets fonts and colours on whatever
 * exists at that moment, so it has to run after each rebuild. Widgets of one view are null in the
 * others, and restyle tests for that.
 */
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

// Two views serve two phases each: idle already looks like checking, and installing stays in the
// downloaded view, so the pressed button remains and only gains a spinner.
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
  // Reached only by a value that has no case above.
  return UpdateView::checking;
}

namespace {

// The view's part: its button on the right, 12 px under the texts.
void addRightRow(QVBoxLayout* column, QPushButton* button) {
  column->addSpacing(12);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(button);
  column->addLayout(row);
}

void styleChangelog(QWidget* box) {
  const ThemeColors& t = Theme::current();
  // The #changelog selector keeps the fill to the box itself; a rule without a selector would
  // reach the labels inside it too.
  box->setStyleSheet(QStringLiteral("#changelog { background: %1; border-radius: 8px; }")
                         .arg(t.changelogFill.name()));
  const QFont body = Theme::instance().font(TextStyle::bodyMedium);
  // The labels are told apart by the object names refreshChangelog gives them. One with any other
  // name is styled as the title.
  for (QLabel* label : box->findChildren<QLabel*>()) {
    if (label->objectName() == QLatin1String("changelogBullet"))
      stylePanelLabel(label, body, t.mutedText);
    else if (label->objectName() == QLatin1String("changelogEntry"))
      stylePanelLabel(label, body, t.text);
    else
      stylePanelLabel(label, panelFont(TextStyle::labelLarge, QFont::Bold), t.text);
  }
}

}  // namespace

SoftwareUpdatePanel::SoftwareUpdatePanel(UpdateController* controller, QWidget* parent)
    : DropDownPanel(
          UpdateIcon::update, QMargins(20, 16, 20, 20),
          [this] {
            // The base class is built before _controller, so the lambda must read the member when
            // it runs and not during construction. By then the pointer may also be null, if the
            // controller is gone.
            if (_controller) _controller->closePanel();
          },
          parent),
      _controller(controller) {
  setObjectName(QStringLiteral("softwareUpdatePanel"));
  const ThemeColors& t = Theme::current();
  _headline =
      makePanelLabel(QString(), panelFont(TextStyle::titleMedium, QFont::Bold), t.text, content());
  _headline->setObjectName(QStringLiteral("headline"));
  column()->addWidget(_headline);
  _body = makePanelLabel(QString(), Theme::instance().font(TextStyle::bodyMedium), t.mutedText,
                         content());
  column()->addWidget(_body);
  // The stretch stays last and takes up spare height; makePart puts the view's part above it.
  column()->addStretch(1);
  connect(controller, &UpdateController::changed, this, &SoftwareUpdatePanel::refresh);
  connect(&Theme::instance(), &Theme::changed, this, &SoftwareUpdatePanel::restyle);
  // The first refresh happens in here and makes the first part, so the headline and the body must
  // already exist.
  retranslate();
  restyle();
}

void SoftwareUpdatePanel::changeEvent(QEvent* e) {
  if (e->type() == QEvent::LanguageChange) {
    retranslate();
    restyle();  // the language may bring other fonts
  }
  PanelCard::changeEvent(e);
}

void SoftwareUpdatePanel::retranslate() {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  setTitle(l10n.updatesPanelTitle(), l10n.actionClose());
  // The other buttons get their texts again in refresh. The cross has only an accessible name,
  // which refresh does not touch.
  if (_cancel) _cancel->setAccessibleName(l10n.actionCancel());
  refresh();
}

// The look of everything shown, in the current theme; what the view shows stays.
void SoftwareUpdatePanel::restyle() {
  const ThemeColors& t = Theme::current();
  restyleFrame();
  stylePanelLabel(_headline, panelFont(TextStyle::titleMedium, QFont::Bold),
                  _view == UpdateView::available ? t.accent : t.text);
  stylePanelLabel(_body, Theme::instance().font(TextStyle::bodyMedium),
                  _view == UpdateView::error ? t.error : t.mutedText);
  if (_percent)
    stylePanelLabel(_percent, Theme::instance().font(TextStyle::labelMedium), t.mutedText);
  if (_changelog) styleChangelog(_changelog);
  if (_action) {
    // These two views have a text button, made so in makePart; the others have a filled one. Both
    // places must agree on which view has which.
    if (_view == UpdateView::upToDate || _view == UpdateView::error) {
      styleTextButton(_action);
    } else {
      // The spinner stands where the icon goes.
      styleFilledButton(_action, _spinner ? QStringLiteral("QPushButton { padding-left: 40px; }")
                                          : QString());
    }
    const UpdateIcon icon =
        _view == UpdateView::available ? UpdateIcon::download : UpdateIcon::restart;
    // The pixmap has its colour and pixel ratio baked in, so each restyle draws it anew. While
    // installing it is left out, or it would come back beside the spinner.
    if (_view == UpdateView::available || (_view == UpdateView::downloaded && !_spinner))
      _action->setIcon(
          QIcon(updateIconPixmap(icon, 18, t.scheme.onPrimary, devicePixelRatioF())));
  }
  if (_spinner) _spinner->setColor(t.disabled);
  // Comes last, because the fonts and padding set above can change the height needed.
  fit();
}

// The view's own part: made when the view changes, with its button wired to the controller.
void SoftwareUpdatePanel::makePart(UpdateView view) {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  retireWidget(_part);
  // All of these lived inside the retired part, so the pointers are dropped together with it. A
  // stale one would pass the null tests in restyle and retranslate.
  _action = nullptr;
  _bar = nullptr;
  _percent = nullptr;
  _cancel = nullptr;
  _spinner = nullptr;
  _changelogSlot = nullptr;
  _changelog = nullptr;
  // An unset value equals no list, not even an empty one, so the next refreshChangelog does its
  // work although the entries may be the same as before.
  _changelogShown.reset();
  _view = view;
  _part = new QWidget(content());
  _partColumn = new QVBoxLayout(_part);
  _partColumn->setContentsMargins(0, 0, 0, 0);
  _partColumn->setSpacing(column()->spacing());
  // Makes a click handler for one controller method. _controller is tested at the time of the
  // click, so a button that outlasts the controller does nothing.
  auto call = [this](void (UpdateController::*action)()) {
    return [this, action] {
      if (_controller) (_controller->*action)();
    };
  };

  switch (view) {
    case UpdateView::checking: {
      _partColumn->addSpacing(12);
      // This bar gets no fraction, so no pointer is kept and _bar stays null in this view.
      auto* bar = new ProgressLine(4, _part);
      bar->setObjectName(QStringLiteral("bar"));
      _partColumn->addWidget(bar);
      break;
    }
    case UpdateView::upToDate:
      _action = makeTextButton(l10n.updateCheckNew(), _part);
      _action->setObjectName(QStringLiteral("checkButton"));
      connect(_action, &QPushButton::clicked, this, call(&UpdateController::check));
      addRightRow(_partColumn, _action);
      break;
    case UpdateView::available: {
      // The slot holds the changelog's place above the button, so the box can be filled, replaced
      // or left out without moving the rest.
      _changelogSlot = new QWidget(_part);
      auto* slot = new QVBoxLayout(_changelogSlot);
      slot->setContentsMargins(0, 0, 0, 0);
      slot->setSpacing(0);
      _partColumn->addWidget(_changelogSlot);
      _action = makeFilledButton(l10n.updateDownload(), _part);
      _action->setObjectName(QStringLiteral("downloadButton"));
      connect(_action, &QPushButton::clicked, this, call(&UpdateController::download));
      addRightRow(_partColumn, _action);
      break;
    }
    case UpdateView::downloading: {
      _partColumn->addSpacing(12);
      auto* row = new QHBoxLayout;
      row->setSpacing(8);
      _bar = new ProgressLine(6, _part);
      _bar->setObjectName(QStringLiteral("bar"));
      row->addWidget(_bar, 1, Qt::AlignVCenter);
      _percent = makePanelLabel(QString(), Theme::instance().font(TextStyle::labelMedium),
                                Theme::current().mutedText, _part);
      _percent->setObjectName(QStringLiteral("percent"));
      _percent->setWordWrap(false);
      // The fixed width keeps the bar beside it from changing length as the number gains digits.
      _percent->setFixedWidth(40);
      _percent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
      row->addWidget(_percent);
      _cancel = new CrossButton(28, 16, _part);
      _cancel->setObjectName(QStringLiteral("cancelButton"));
      _cancel->setAccessibleName(l10n.actionCancel());
      connect(_cancel, &QAbstractButton::clicked, this, call(&UpdateController::cancelDownload));
      row->addWidget(_cancel);
      _partColumn->addLayout(row);
      break;
    }
    case UpdateView::downloaded:
      _action = makeFilledButton(l10n.updateInstall(), _part);
      _action->setObjectName(QStringLiteral("installButton"));
      connect(_action, &QPushButton::clicked, this, call(&UpdateController::install));
      addRightRow(_partColumn, _action);
      break;
    case UpdateView::error:
      _action = makeTextButton(l10n.updateTryAgain(), _part);
      _action->setObjectName(QStringLiteral("tryAgainButton"));
      connect(_action, &QPushButton::clicked, this, call(&UpdateController::check));
      addRightRow(_partColumn, _action);
      break;
  }
  // Index 2 counts on the headline and the body being the first two items of the column; the part
  // goes under them and above the stretch.
  column()->insertWidget(2, _part);
  _part->show();  // at once, not when the layout gets to it
  // A view has at most one of _action and _cancel, so at least one of the last two entries is null
  // here.
  chainTabOrder({closeButton(), scrollArea(), _action, _cancel});
}

// The changelog of the offered release, made anew when its entries change.
void SoftwareUpdatePanel::refreshChangelog() {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  // The title is set before the comparison below, which returns early when only the language
  // changed and would leave the old words.
  if (_changelog)
    _changelog->findChild<QLabel*>(QStringLiteral("changelogTitle"))
        ->setText(l10n.updateWhatsNew());
  std::vector<std::string> entries;
  if (_controller->status())
    entries.assign(_controller->status()->changelog().begin(),
                   _controller->status()->changelog().end());
  // refresh comes here on each changed() of this view; equal entries keep the labels that are
  // already shown.
  if (_changelogShown == entries) return;
  _changelogShown = entries;
  retireWidget(_changelog);
  _changelog = nullptr;
  _changelogSlot->setVisible(!entries.empty());  // an empty one takes no room, no spacing
  if (entries.empty()) return;
  const ThemeColors& t = Theme::current();
  auto* box = new QWidget(_changelogSlot);
  box->setObjectName(QStringLiteral("changelog"));
  box->setAttribute(Qt::WA_StyledBackground, true);
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(12, 12, 12, 12);
  col->setSpacing(4);
  auto* title =
      makePanelLabel(QString(), panelFont(TextStyle::labelLarge, QFont::Bold), t.text, box);
  title->setObjectName(QStringLiteral("changelogTitle"));
  col->addWidget(title);
  const QFont body = Theme::instance().font(TextStyle::bodyMedium);
  for (const std::string& entry : entries) {
    // The bullet has its own column so a wrapped entry continues under its text.
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    auto* bullet = makePanelLabel(QStringLiteral("•  "), body, t.mutedText, box);
    bullet->setObjectName(QStringLiteral("changelogBullet"));
    bullet->setWordWrap(false);
    bullet->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Top alignment keeps the bullet beside the first line of an entry that wraps.
    row->addWidget(bullet, 0, Qt::AlignTop);
    auto* text = makePanelLabel(QString::fromStdString(entry), body, t.text, box);
    text->setObjectName(QStringLiteral("changelogEntry"));
    row->addWidget(text, 1);
    col->addLayout(row);
  }
  title->setText(l10n.updateWhatsNew());
  styleChangelog(box);
  // The cast holds because makePart gives the slot a QVBoxLayout. An earlier changelog leaves its
  // 12 px spacer in there; without emptying the layout first, each new changelog would add another
  // gap. Deleting a layout item does not delete the widget it stood for.
  auto* slot = static_cast<QVBoxLayout*>(_changelogSlot->layout());
  while (QLayoutItem* item = slot->takeAt(0)) delete item;
  slot->addSpacing(12);
  slot->addWidget(box);
  box->show();
  _changelog = box;
}

// The install button, and while installing its spinner where the icon was.
void SoftwareUpdatePanel::refreshInstall() {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  const bool installing = _controller->phase() == UpdatePhase::installing;
  _action->setText(installing ? l10n.updateInstalling() : l10n.updateInstall());
  // _spinner doubles as the record of what the button shows. On the first changed() while
  // installing it is still null, so the switch below runs; on the next one both sides are true and
  // nothing is rebuilt.
  if (installing == (_spinner != nullptr)) return;
  // The focus goes with the pressed button, as it does when a view goes; it does not move on.
  if (installing && _action->hasFocus()) _action->clearFocus();
  // Disabling a focused widget makes Qt pass the focus on, so this has to come after clearFocus.
  _action->setEnabled(!installing);
  if (installing) {
    _action->setIcon(QIcon());
    auto* inner = new QHBoxLayout(_action);
    // The margin places the spinner within the button's left padding, which restyle widens to 40
    // px as long as _spinner is set.
    inner->setContentsMargins(16, 0, 0, 0);
    _spinner = new Spinner(16, Theme::current().disabled, _action);
    _spinner->setObjectName(QStringLiteral("spinner"));
    inner->addWidget(_spinner, 0, Qt::AlignVCenter);
    inner->addStretch(1);
    _spinner->show();
  } else {
    // A widget takes a new layout only when it has none, so the old one must go for a later
    // install to place its spinner. The spinner is a child of the button, not of the layout, and
    // is deleted by itself.
    delete _action->layout();
    delete _spinner;
    _spinner = nullptr;
  }
  // Padding and icon depend on _spinner, so this runs once it has been set or cleared.
  restyle();
}

void SoftwareUpdatePanel::refresh() {
  if (!_controller) return;
  const UpdateController& c = *_controller;
  const AppLocalizations& l10n = AppLocalizations::of(this);
  const UpdateView view = updateViewOf(c.phase());
  // _view starts as checking, so comparing views alone would never build the first part of a panel
  // that opens while checking; the test for _part does.
  const bool newView = !_part || view != _view;
  if (newView) makePart(view);
  const std::optional<v1::UpdateStatus>& status = c.status();
  const QString current = status ? QString::fromStdString(status->current_version()) : QString();
  const QString latest = status ? QString::fromStdString(status->latest_version()) : QString();
  _body->setObjectName(view == UpdateView::error ? QStringLiteral("errorText")
                                                 : QStringLiteral("body"));
  switch (view) {
    case UpdateView::checking:
      _headline->setText(l10n.updateChecking());
      _body->setText(l10n.updateCheckingBody());
      break;
    case UpdateView::upToDate:
      _headline->setText(l10n.updateNone());
      _body->setText(status ? l10n.updateNoneBodyVersion(current) : l10n.updateNoneBody());
      // Set here as well as in makePart, because a language change comes through refresh without a
      // new view.
      _action->setText(l10n.updateCheckNew());
      break;
    case UpdateView::available:
      _headline->setText(l10n.updateAvailable());
      _body->setText(l10n.updateAvailableBody(latest, current));
      _action->setText(l10n.updateDownload());
      refreshChangelog();
      break;
    case UpdateView::downloading:
      _headline->setText(l10n.updateDownloading());
      _body->setText(l10n.updateDownloadingBody());
      _bar->setFraction(c.progress());
      _percent->setText(progressPercentText(c.progress()));
      break;
    case UpdateView::downloaded:
      _headline->setText(l10n.updateDownloaded());
      _body->setText(status ? l10n.updateDownloadedBodyVersion(latest)
                            : l10n.updateDownloadedBody());
      refreshInstall();
      break;
    case UpdateView::error:
      _headline->setText(l10n.updateFailed());
      _body->setText(c.errorText(l10n));
      _action->setText(l10n.updateTryAgain());
      break;
  }
  // restyle ends with fit, so a new view needs no second call.
  if (newView) return restyle();
  // Only the progress of a running download changes that often; it changes no height.
  if (view != UpdateView::downloading) fit();
}

}  // namespace tessard::app

#include "moc_software_update_panel.cpp"
