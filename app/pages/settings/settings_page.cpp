/*
 * Builds the settings page once and afterwards updates it in place. State changes arrive in
 * refresh, which copies values from the page state and the hub, update and firmware controllers
 * into the widgets; a new theme enters through restyle and a new language through retranslate,
 * which calls restyle, which ends in refresh. The access and firmware cards are made on demand and
 * recognised by a signature, so one is replaced only when its signature no longer fits. User input
 * goes the other way, to the state, the controllers or the context's callbacks. The widgets must
 * be built before any of the three update methods runs.
 */
#include "app/pages/settings/settings_page.h"

#include "app/core/device_hub.h"
#include "app/core/firmware_controller.h"
#include "app/core/theme_styles.h"
#include "app/core/update_controller.h"
#include "app/l10n/locale_controller.h"
#include "app/pages/settings/settings_parts.h"
#include "app/widgets/checkable.h"
#include "app/widgets/firmware_update_dialog.h"
#include "app/widgets/message_bar.h"
#include "app/widgets/toggle_switch.h"
#include "app/widgets/update_parts.h"
#include "l10n/app_localizations.h"

#include <QButtonGroup>
#include <QClipboard>
#include <QComboBox>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tessard::app {

namespace {

QLabel* smallMutedLabel(QWidget* parent) {
  return new ThemedLabel(TextStyle::bodySmall, QFont::Normal, 0.6, parent);
}

// What kind of firmware card is wanted; the device cards also by model and by what their control
// is (Update, Resume or the up-to-date text).
const std::string kFirmwareChecking = "checking";
const std::string kFirmwareNone = "none";
const std::string kFirmwareError = "error";

// The version and display name are left out, so a change in them updates the card in place, while
// a change in either flag makes a new card. A model "m1" in the bootloader with an update
// available gives "device|m1|11". The "device|" prefix keeps a model id from matching one of the
// three fixed signatures above.
std::string firmwareDeviceSignature(const v1::FirmwareInfo& info) {
  return "device|" + info.model_id() + "|" + (info.in_bootloader() ? "1" : "0") +
         (info.update_available() ? "1" : "0");
}

}  // namespace

// The parameter is moved into _ctx, so the other initialisers read _ctx and not context, which is
// already moved from. This needs _ctx to be declared ahead of those members in the class.
SettingsPage::SettingsPage(Context context, QWidget* parent)
    : QWidget(parent),
      _ctx(std::move(context)),
      _hub(_ctx.hub),
      _updates(_ctx.updates),
      _firmware(_ctx.firmware),
      _locale(_ctx.locale),
      _state(new SettingsPageState(_ctx.hub, _ctx.updates, _ctx.firmware, this)) {
  setObjectName(QStringLiteral("settingsPage"));
  build();
  connect(_state, &SettingsPageState::changed, this, &SettingsPage::refresh);
  connect(_state, &SettingsPageState::enableEnded, this, &SettingsPage::tellEnableEnded);
  connect(_state, &SettingsPageState::firmwareFlashed, this,
          [this](const QString& name, quint32 version) {
            MessageBar::show(this, AppLocalizations::of(this).settingsFirmwareFlashed(
                                       name, FirmwareController::hex4(version)));
          });
  if (_locale)
    connect(_locale, &LocaleController::changed, this, [this] {
      // Keeps the box right when the language is changed from somewhere else. Setting the index
      // from code does not emit activated, so this cannot loop back into setLanguage.
      if (_languageBox && _locale) {
        const AppLanguage active = _locale->active();
        for (int i = 0; i < int(kAppLanguages.size()); ++i)
          if (kAppLanguages[i] == active) _languageBox->setCurrentIndex(i);
      }
    });
  followTheme(this, [this] {
    // The mode is stored and shown on the segment buttons first; restyle takes its own mode from
    // Theme.
    setThemeMode(Theme::instance().mode());
    restyle(Change::theme);
  });
  // This one call also applies the first styles and state, because retranslate runs restyle and
  // that runs refresh.
  retranslate();
  // Comes last, so that a changed signal it leads to finds the page built and connected.
  _state->loadAccess();
}

SettingsPage::~SettingsPage() = default;

TessardConnection* SettingsPage::connection() const { return _state->connection(); }

void SettingsPage::build() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("settingsScroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  // The content follows the viewport's width, and with the horizontal bar off there is no way to
  // scroll sideways: a card that cannot shrink to the window would be cut off at the right.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  outer->addWidget(scroll);

  auto* content = new QWidget;
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(32, 32, 32, 40);
  auto* column = new QWidget(content);
  column->setObjectName(QStringLiteral("settingsColumn"));
  column->setMaximumWidth(kContentMaxWidth);
  column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // The column takes up to its maximum; the two stretches share what is left, so it stays centred.
  row->addStretch(1);
  // Against the two stretches of 1, the weight of 1000 gives the column about 99.8 % of the width
  // for as long as it is below its maximum.
  row->addWidget(column, 1000);
  row->addStretch(1);
  auto* col = new QVBoxLayout(column);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  scroll->setWidget(content);
  content->setAutoFillBackground(false);  // setWidget switched it on

  // The order of these calls is the order on the page. The build methods leave their labels, cards
  // and buttons without text; retranslate and refresh fill them in, so a new widget's text belongs
  // there and not here. The language names are the exception, as each is written in its own
  // language.
  buildTitle(column, col);
  buildAppearance(column, col);
  buildAccess(column, col);
  buildAutoApply(column, col);
  buildSoftwareUpdate(column, col);
  buildFirmware(column, col);
  // Takes up spare height, so that in a tall window the sections stay together at the top instead
  // of spreading out.
  col->addStretch(1);
}

// The title and the line under it.
void SettingsPage::buildTitle(QWidget* column, QVBoxLayout* col) {
  _title = new ThemedLabel(TextStyle::headlineMedium, QFont::Bold, 1.0, column);
  _title->setObjectName(QStringLiteral("settingsTitle"));
  col->addWidget(_title);
  col->addSpacing(6);
  _subtitle = new ThemedLabel(TextStyle::bodyMedium, QFont::Normal, 0.6, column);
  _subtitle->setObjectName(QStringLiteral("settingsSubtitle"));
  _subtitle->setWordWrap(true);
  col->addWidget(_subtitle);
  col->addSpacing(28);
}

// The language and theme cards.
void SettingsPage::buildAppearance(QWidget* column, QVBoxLayout* col) {
  _appearanceHeader = makeSectionHeader(column);
  col->addWidget(_appearanceHeader);
  auto* language = new SettingCard(SettingsIcon::translate, column);
  language->setObjectName(QStringLiteral("languageCard"));
  _languageBox = new QComboBox;
  _languageBox->setObjectName(QStringLiteral("languageBox"));
  // Added in the order of kAppLanguages, so an index in the box is also an index in that list. The
  // selection below, the activated handler and the locale's changed handler all depend on this.
  for (const AppLanguage& entry : kAppLanguages) _languageBox->addItem(entry.nativeName());
  if (_locale) {
    const AppLanguage active = _locale->active();
    for (int i = 0; i < int(kAppLanguages.size()); ++i)
      if (kAppLanguages[i] == active) _languageBox->setCurrentIndex(i);
  }
  // activated is emitted for a choice by the user and not for setCurrentIndex, so showing the
  // active language does not set it again. Without a locale controller the choice has no effect.
  connect(_languageBox, &QComboBox::activated, this, [this](int index) {
    if (_locale && index >= 0 && index < int(kAppLanguages.size()))
      _locale->setLanguage(kAppLanguages[index]);
  });
  language->setControl(new ControlBox(_languageBox));
  _languageCard = language;
  col->addWidget(language);
  col->addSpacing(10);

  auto* theme = new SettingCard(SettingsIcon::palette, column);
  theme->setObjectName(QStringLiteral("themeCard"));
  auto* segments = new QWidget;
  auto* segRow = new QHBoxLayout(segments);
  segRow->setContentsMargins(0, 0, 0, 0);
  segRow->setSpacing(0);
  _darkButton = new QPushButton(segments);
  _darkButton->setObjectName(QStringLiteral("themeDark"));
  _lightButton = new QPushButton(segments);
  _lightButton->setObjectName(QStringLiteral("themeLight"));
  auto* group = new QButtonGroup(segments);
  for (QPushButton* b : {_darkButton, _lightButton}) {
    b->setCheckable(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setIconSize(QSize(18, 18));
    group->addButton(b);
    segRow->addWidget(b);
  }
  // One of the two stays checked: pressing the selected button again does not clear it, and
  // checking one clears the other.
  group->setExclusive(true);
  // Set before the handlers below are connected, so the initial choice cannot be reported as a
  // change of theme.
  setCheckedQuietly(_ctx.themeMode == ThemeMode::dark ? _darkButton : _lightButton, true);
  // Only the option becoming selected acts; the one it replaces just follows.
  for (auto [button, mode] :
       {std::pair{_darkButton, ThemeMode::dark}, std::pair{_lightButton, ThemeMode::light}})
    onToggled(button, this, [this, mode = mode](bool on) {
      // mode is a copy made by the init-capture, since a structured binding cannot be captured by
      // its plain name in C++17. The callback is optional, so it is tested before the call.
      if (on && _ctx.onThemeChanged) _ctx.onThemeChanged(mode);
    });
  theme->setControl(segments);
  _themeCard = theme;
  col->addWidget(theme);
}

// Device access: shown while a supported status is stored (its card is made by refresh).
void SettingsPage::buildAccess(QWidget* column, QVBoxLayout* col) {
  _accessSection = new QWidget(column);
  _accessSection->setObjectName(QStringLiteral("accessSection"));
  _accessLayout = new QVBoxLayout(_accessSection);
  // The gap of 28 above this section is its own margin, not spacing in the column as for the later
  // sections, so it disappears together with the section when that is hidden.
  _accessLayout->setContentsMargins(0, 28, 0, 0);
  _accessLayout->setSpacing(0);
  _accessHeader = makeSectionHeader(_accessSection);
  _accessLayout->addWidget(_accessHeader);
  // Hidden explicitly, so that showing the page does not show it too; refreshAccessCard decides
  // when it appears.
  _accessSection->hide();
  col->addWidget(_accessSection);
}

// Updates: the auto-apply interval and switch.
void SettingsPage::buildAutoApply(QWidget* column, QVBoxLayout* col) {
  col->addSpacing(28);
  _updatesHeader = makeSectionHeader(column);
  col->addWidget(_updatesHeader);
  auto* autoApply = new SettingCard(SettingsIcon::bolt, column);
  autoApply->setObjectName(QStringLiteral("autoApplyCard"));
  auto* applyRow = new QWidget;
  auto* applyLayout = new QHBoxLayout(applyRow);
  applyLayout->setContentsMargins(0, 0, 0, 0);
  applyLayout->setSpacing(12);
  _intervalBox = new QComboBox;
  _intervalBox->setObjectName(QStringLiteral("intervalBox"));
  auto* intervalFrame = new ControlBox(_intervalBox);
  intervalFrame->setObjectName(QStringLiteral("intervalFrame"));
  // The effect sits on the frame, so the box and its border dim together. refresh finds it through
  // the interval box's parent widget, so the box has to stay a direct child of this frame.
  auto* dim = new QGraphicsOpacityEffect(intervalFrame);
  intervalFrame->setGraphicsEffect(dim);
  // Only a choice by the user gets through: clearing and refilling the box in retranslate, or
  // selecting an entry in refresh, does not emit activated and so cannot overwrite the stored
  // interval.
  connect(_intervalBox, &QComboBox::activated, _state, &SettingsPageState::chooseAutoApplyInterval);
  applyLayout->addWidget(intervalFrame);
  _autoApplySwitch = new ToggleSwitch(applyRow);
  _autoApplySwitch->setObjectName(QStringLiteral("autoApplySwitch"));
  onToggled(_autoApplySwitch, this, [this](bool on) { _state->setAutoApply(on); });
  applyLayout->addWidget(_autoApplySwitch);
  autoApply->setControl(applyRow);
  _autoApplyCard = autoApply;
  col->addWidget(autoApply);
}

// Software update: the auto-check switch and the button that opens the update panel.
void SettingsPage::buildSoftwareUpdate(QWidget* column, QVBoxLayout* col) {
  col->addSpacing(28);
  _softwareHeader = makeSectionHeader(column);
  col->addWidget(_softwareHeader);
  auto* software = new SettingCard(SettingsIcon::systemUpdate, column);
  software->setObjectName(QStringLiteral("softwareCard"));
  auto* swControl = new QWidget;
  auto* swCol = new QVBoxLayout(swControl);
  swCol->setContentsMargins(0, 0, 0, 0);
  swCol->setSpacing(0);
  _autoCheckSwitch = new ToggleSwitch(swControl);
  _autoCheckSwitch->setObjectName(QStringLiteral("autoCheckSwitch"));
  onToggled(_autoCheckSwitch, this, [this](bool on) {
    if (_updates)
      _updates->setAutoCheck(on);  // its notification brings the switch up to date
    else
      refresh();  // nothing stores it: the switch goes back
  });
  swCol->addWidget(_autoCheckSwitch, 0, Qt::AlignRight);
  _autoCheckLabel = smallMutedLabel(swControl);
  _autoCheckLabel->setObjectName(QStringLiteral("autoCheckLabel"));
  swCol->addWidget(_autoCheckLabel, 0, Qt::AlignRight);
  swCol->addSpacing(16);
  _updateButton = new QPushButton(swControl);
  _updateButton->setObjectName(QStringLiteral("updateButton"));
  _updateButton->setCursor(Qt::PointingHandCursor);
  connect(_updateButton, &QPushButton::clicked, this, [this] {
    if (_updates) _updates->openPanel();
  });
  swCol->addWidget(_updateButton, 0, Qt::AlignRight);
  software->setControl(swControl);
  _softwareCard = software;
  col->addWidget(software);
}

// Firmware: the box of cards that refresh keeps.
void SettingsPage::buildFirmware(QWidget* column, QVBoxLayout* col) {
  col->addSpacing(28);
  _firmwareHeader = makeSectionHeader(column);
  col->addWidget(_firmwareHeader);
  auto* firmwareBox = new QWidget(column);
  firmwareBox->setObjectName(QStringLiteral("firmwareCards"));
  // This layout may hold nothing but the cards. refreshFirmwareCards compares its item count with
  // the number of cards, so an extra label or spacer here would make it take out and add back all
  // cards at each refresh.
  _firmwareLayout = new QVBoxLayout(firmwareBox);
  _firmwareLayout->setContentsMargins(0, 0, 0, 0);
  _firmwareLayout->setSpacing(10);
  col->addWidget(firmwareBox);
}

// Shows a mode that was decided elsewhere: the button is checked quietly, so that onThemeChanged
// is not called for it. The stored mode is also what buildAppearance starts from.
void SettingsPage::setThemeMode(ThemeMode mode) {
  _ctx.themeMode = mode;
  if (_darkButton) setCheckedQuietly(mode == ThemeMode::dark ? _darkButton : _lightButton, true);
}

void SettingsPage::retranslate() {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  _title->setText(l10n.settingsTitle());
  _subtitle->setText(l10n.settingsSubtitle());
  _appearanceHeader->setText(l10n.settingsSectionAppearance());
  _accessHeader->setText(l10n.settingsDeviceAccess());
  _updatesHeader->setText(l10n.settingsSectionUpdates());
  _softwareHeader->setText(l10n.settingsSectionSoftwareUpdate());
  _firmwareHeader->setText(l10n.settingsSectionFirmwareUpdate());
  // The card members are held under a more general type, so the casts here and in refresh are
  // right only while the build methods store a SettingCard in them.
  static_cast<SettingCard*>(_languageCard)
      ->setTexts(l10n.settingsLanguage(), l10n.settingsLanguageDesc());
  static_cast<SettingCard*>(_themeCard)->setTexts(l10n.settingsTheme(), l10n.settingsThemeDesc());
  _darkButton->setText(l10n.settingsThemeDark());
  _lightButton->setText(l10n.settingsThemeLight());
  static_cast<SettingCard*>(_autoApplyCard)
      ->setTexts(l10n.settingsAutoApply(), l10n.settingsAutoApplyDesc());
  // Clearing drops the selection as well; the refresh at the end of this call chain selects the
  // stored interval again. The entries must keep the order of kAutoApplyIntervals, since the state
  // names its choice by index.
  _intervalBox->clear();
  for (int seconds : kAutoApplyIntervals)
    _intervalBox->addItem(l10n.settingsAutoApplySeconds(seconds));
  _autoCheckLabel->setText(l10n.settingsAutoCheck());
  // The page's scroll area is a Tab stop (the keys scroll it); the switches are named after what
  // they switch.
  if (auto* scroll = findChild<QScrollArea*>(QStringLiteral("settingsScroll")))
    scroll->setAccessibleName(l10n.settingsTitle());
  _autoApplySwitch->setAccessibleName(l10n.settingsAutoApply());
  _autoCheckSwitch->setAccessibleName(l10n.settingsAutoCheck());
  // A language brings its own font fallbacks, so the styles are renewed too, and refresh then
  // rewrites the texts that depend on state, such as the software card's description.
  restyle(Change::language);
}

void SettingsPage::restyle(Change change) {
  const ThemeMode mode = Theme::instance().mode();
  // Finds the labels at any depth, including those in the access and firmware cards, which is why
  // the card style methods below leave labels alone.
  for (ThemedLabel* label : findChildren<ThemedLabel*>()) label->restyle();
  _languageBox->setStyleSheet(denseComboStyle(mode));
  _intervalBox->setStyleSheet(denseComboStyle(mode));
  _darkButton->setStyleSheet(segmentStyle(mode, true));
  _lightButton->setStyleSheet(segmentStyle(mode, false));
  const QColor iconColor = Theme::current().text;
  _darkButton->setIcon(settingsIcon(SettingsIcon::moon, 18, iconColor));
  _lightButton->setIcon(settingsIcon(SettingsIcon::sun, 18, iconColor));
  _updateButton->setStyleSheet(settingsFilledStyle(mode));
  _updateButton->setFont(Theme::instance().font(TextStyle::labelLarge));
  // The cards are restyled or re-texted where they stand: made anew, each one shown would lay the
  // whole page out again.
  const AppLocalizations& l10n = AppLocalizations::of(this);
  // In the first pass, from the constructor, there are no cards yet: the access card is null and
  // skipped, and the firmware list is empty. The refresh below then makes them, already styled and
  // with their texts.
  if (change == Change::theme) {
    styleAccessCard(_accessCard);
    for (const Card& c : _firmwareCards) styleFirmwareCard(c);
  } else {
    textAccessCard(_accessCard, l10n);
    for (const Card& c : _firmwareCards) textFirmwareCard(c, l10n);
  }
  refresh();
  update();
}

// What of a card follows the theme, given when it is made and at each new theme: the styles of its
// button and the colours of its icons and spinner (its labels and icon follow on their own).
void SettingsPage::styleAccessCard(const Card& c) {
  if (!c.card) return;
  const ThemeMode mode = Theme::instance().mode();
  const ThemeColors& colors = Theme::current();
  // makeAccessCard stored the form on the card as an integer. Reading it from there describes the
  // card that stands now, even if the state has already moved on to another form.
  switch (AccessForm(c.card->property("form").toInt())) {
    case AccessForm::enabled:
      if (auto* check = c.card->findChild<IconView*>(QStringLiteral("accessCheck")))
        check->setFixedColor(colors.connected);
      break;
    case AccessForm::enable:
      setStyleSheetIfChanged(c.button, settingsFilledStyle(mode));
      // The spinner exists only in a card made while enabling was under way.
      if (auto* spinner = c.button->findChild<Spinner*>()) spinner->setColor(colors.disabled);
      break;
    case AccessForm::copy:
      setStyleSheetIfChanged(c.button, settingsOutlinedStyle(mode));
      c.button->setIcon(settingsIcon(SettingsIcon::copy, 18, colors.primary));
      break;
    case AccessForm::none: break;
  }
}

// The checking card has just a spinner to colour. The none and error cards carry a text button,
// and a device card with an update a filled one. A device card that is up to date has no button
// and needs nothing here.
void SettingsPage::styleFirmwareCard(const Card& c) {
  if (!c.card) return;
  if (c.signature == kFirmwareChecking) {
    if (auto* spinner = c.card->findChild<Spinner*>()) spinner->setColor(Theme::current().accent);
  } else if (c.button) {
    const ThemeMode mode = Theme::instance().mode();
    const bool textButton = c.signature == kFirmwareNone || c.signature == kFirmwareError;
    setStyleSheetIfChanged(c.button,
                           textButton ? settingsTextButtonStyle(mode) : settingsFilledStyle(mode));
  }
}

// What of a card follows the language, given when it is made and at each new language: its texts,
// and the font of its button (a language brings its own fallbacks).
void SettingsPage::textAccessCard(const Card& c, const AppLocalizations& l10n) {
  if (!c.card) return;
  if (c.button) c.button->setFont(Theme::instance().font(TextStyle::labelLarge));
  switch (AccessForm(c.card->property("form").toInt())) {
    case AccessForm::enabled:
      c.card->setTexts(l10n.settingsDeviceAccess(), l10n.settingsDeviceAccessOk());
      if (auto* label = c.card->findChild<QLabel*>(QStringLiteral("accessEnabled")))
        label->setText(l10n.statusEnabled());
      break;
    case AccessForm::enable:
      c.card->setTexts(l10n.settingsDeviceAccess(), l10n.settingsDeviceAccessNeeded());
      // Set in both cases below, because the button has no visible text while the spinner is in it
      // and a screen reader would otherwise have nothing to name it by.
      c.button->setAccessibleName(l10n.actionEnable());
      if (_state->enabling()) {
        // The progress circle stands where the text was, the button keeps its width.
        c.button->setMinimumWidth(c.button->fontMetrics().horizontalAdvance(l10n.actionEnable()) +
                                  36);
      } else {
        c.button->setText(l10n.actionEnable());
      }
      break;
    case AccessForm::copy:
      c.card->setTexts(l10n.settingsDeviceAccess(), l10n.settingsDeviceAccessManual());
      c.button->setText(l10n.settingsDeviceAccessCopy());
      break;
    case AccessForm::none: break;
  }
}

// A firmware card's description and a device card's title are the refresh's, which keeps them up
// to date.
void SettingsPage::textFirmwareCard(const Card& c, const AppLocalizations& l10n) {
  if (!c.card) return;
  if (c.button) c.button->setFont(Theme::instance().font(TextStyle::labelLarge));
  if (c.signature == kFirmwareNone) {
    // Not tested for null: makeFirmwareCard gives the none and error cards a button in every case.
    // Among the device cards only those with an update have one.
    c.button->setText(l10n.actionCheck());
  } else if (c.signature == kFirmwareError) {
    c.button->setText(l10n.actionRetry());
  } else if (c.signature != kFirmwareChecking) {
    if (c.button)
      c.button->setText(c.info.in_bootloader() ? l10n.actionResume() : l10n.actionUpdate());
    else if (auto* upToDate = c.card->findChild<QLabel*>(QStringLiteral("firmwareUpToDate")))
      upToDate->setText(l10n.statusUpToDate());
  }
}

// Brings everything that depends on the state or the controllers up to date. Notifications come
// often (one per downloaded chunk of a software update): what did not change stays as it is.
void SettingsPage::refresh() {
  const AppLocalizations& l10n = AppLocalizations::of(this);

  const bool autoApply = _state->autoApply();
  // Follows the state, including after the box was refilled in retranslate and lost its selection.
  _intervalBox->setCurrentIndex(_state->autoApplyIndex());
  setCheckedQuietly(_autoApplySwitch, autoApply);
  _intervalBox->setEnabled(autoApply);
  // Disabling the box does not fade the frame around it, so the opacity goes to 0.4 as well.
  if (auto* effect =
          qobject_cast<QGraphicsOpacityEffect*>(_intervalBox->parentWidget()->graphicsEffect()))
    effect->setOpacity(autoApply ? 1.0 : 0.4);

  // The hub and both controllers are optional. Without them the page shows no daemon version, an
  // idle update phase and no status, and the update button stays disabled.
  const std::optional<QString> version = _hub ? _hub->daemonVersion() : std::nullopt;
  const UpdatePhase phase = _updates ? _updates->phase() : UpdatePhase::idle;
  std::optional<v1::UpdateStatus> status;
  if (_updates) status = _updates->status();
  static_cast<SettingCard*>(_softwareCard)
      ->setTexts(l10n.settingsSectionSoftwareUpdate(),
                 softwareUpdateDescription(l10n, version, phase, status));
  setCheckedQuietly(_autoCheckSwitch, _updates && _updates->autoCheck());
  _updateButton->setText(updateOffered(phase) ? l10n.settingsViewUpdate()
                                              : l10n.settingsCheckForUpdates());
  // Needs both a daemon that has told its version and an update controller to open the panel with.
  _updateButton->setEnabled(version.has_value() && _updates);

  refreshAccessCard(l10n);
  refreshFirmwareCards(l10n);
}

void SettingsPage::refreshAccessCard(const AppLocalizations& l10n) {
  // The signature is the form's number, with a suffix while enabling runs: a form numbered 2 goes
  // from "2" to "2|enabling" and back. Each step makes a new card, which is how the spinner enters
  // and leaves the button.
  const AccessForm form = accessForm(_state->access());
  const std::string signature =
      form == AccessForm::none
          ? std::string()
          : std::to_string(int(form)) + (_state->enabling() ? "|enabling" : "");
  if (!_accessCard.card || _accessCard.signature != signature) {
    if (_accessCard.card) _accessLayout->removeWidget(_accessCard.card);
    // This may run inside a click on the old card's own button, when enableAccess leads to a
    // changed signal, so the card must not be deleted on the spot.
    retireWidget(_accessCard.card);
    _accessCard = {};
    if (form != AccessForm::none) {
      _accessCard = makeAccessCard(l10n, form, signature);
      _accessLayout->addWidget(_accessCard.card);
      _accessCard.card->show();  // at once, not when the layout gets to it
    }
  }
  // Copying nothing and saying "Command copied" would report a failure as success.
  if (form == AccessForm::copy && _accessCard.button)
    _accessCard.button->setEnabled(_state->commandToCopy().has_value());
  _accessSection->setVisible(form != AccessForm::none);
}

// The card is made without a parent and gets one when refreshAccessCard adds it to the layout. It
// must not be shown before that, as a widget without a parent would open as a window of its own.
SettingsPage::Card SettingsPage::makeAccessCard(const AppLocalizations& l10n, AccessForm form,
                                                const std::string& signature) {
  auto* card =
      new SettingCard(form == AccessForm::enabled ? SettingsIcon::usb : SettingsIcon::usbOff);
  card->setObjectName(QStringLiteral("accessCard"));
  card->setProperty("form", int(form));
  Card made{signature, card, nullptr, {}};
  switch (form) {
    case AccessForm::enabled: {
      auto* box = new QWidget;
      auto* row = new QHBoxLayout(box);
      row->setContentsMargins(0, 0, 0, 0);
      row->setSpacing(6);
      auto* check = new IconView(SettingsIcon::checkCircle, 20, 1.0, box);
      check->setObjectName(QStringLiteral("accessCheck"));
      row->addWidget(check);
      auto* label = new ThemedLabel(TextStyle::labelLarge, QFont::Medium, 1.0, box);
      label->setObjectName(QStringLiteral("accessEnabled"));
      row->addWidget(label);
      card->setControl(box);
      break;
    }
    case AccessForm::enable: {
      auto* button = new QPushButton;
      button->setObjectName(QStringLiteral("enableButton"));
      button->setCursor(Qt::PointingHandCursor);
      // The card is made anew when enabling starts or ends, so this is decided once here. The
      // disabled button cannot start a second request, and textAccessCard leaves its text out to
      // make room for the spinner.
      if (_state->enabling()) {
        button->setEnabled(false);
        auto* inner = new QHBoxLayout(button);
        inner->setContentsMargins(0, 0, 0, 0);
        // The colour is left invalid here; styleAccessCard sets the real one before the card is
        // returned.
        auto* spinner = new Spinner(18, QColor(), button);
        spinner->setObjectName(QStringLiteral("enableSpinner"));
        inner->addWidget(spinner, 0, Qt::AlignCenter);
      }
      connect(button, &QPushButton::clicked, _state, &SettingsPageState::enableAccess);
      card->setControl(button);
      made.button = button;
      break;
    }
    case AccessForm::copy: {
      auto* button = new QPushButton;
      button->setObjectName(QStringLiteral("copyButton"));
      button->setCursor(Qt::PointingHandCursor);
      button->setIconSize(QSize(18, 18));
      connect(button, &QPushButton::clicked, this, &SettingsPage::copyCommand);
      card->setControl(button);
      made.button = button;
      break;
    }
    case AccessForm::none:
      break;
  }
  // The same two methods serve later theme and language changes, so a new card and an old one
  // cannot come to look different.
  styleAccessCard(made);
  textAccessCard(made, l10n);
  return made;
}

// Works out which cards are wanted, reuses those that fit, puts the layout in order only if it is
// not, and then updates texts and buttons on all of them. A kept card keeps its widgets, so
// keyboard focus on its button outlives a refresh.
void SettingsPage::refreshFirmwareCards(const AppLocalizations& l10n) {
  FirmwareController* fw = _firmware;
  const bool checking = fw && fw->checking();
  // A local copy that has to stay unchanged to the end of the method, since the list of wanted
  // cards holds pointers into it.
  const std::vector<v1::FirmwareInfo> devices =
      fw ? fw->devices() : std::vector<v1::FirmwareInfo>{};
  const QString errorText = fw ? fw->errorText(l10n) : QString();
  const bool hasError = fw && !fw->errorMessage().isEmpty();

  // The cards wanted, in order: a signature each, and the device of a device card.
  std::vector<std::pair<std::string, const v1::FirmwareInfo*>> wanted;
  switch (firmwareLayout(checking, devices.size())) {
    case FirmwareLayout::checking:
      wanted.emplace_back(kFirmwareChecking, nullptr);
      break;
    case FirmwareLayout::none:
      wanted.emplace_back(kFirmwareNone, nullptr);
      break;
    case FirmwareLayout::devices:
      // With devices listed, an error gets a card of its own above them. With none, the single
      // "none" card shows the error text as its description instead.
      if (hasError) wanted.emplace_back(kFirmwareError, nullptr);
      for (const v1::FirmwareInfo& info : devices)
        wanted.emplace_back(firmwareDeviceSignature(info), &info);
      break;
  }

  // A card of the same signature is kept (the first one not yet taken); the others are made.
  std::vector<Card> next;
  next.reserve(wanted.size());
  for (const auto& [signature, info] : wanted) {
    // Taken cards are erased from the old list, so two devices of the same model and flags get one
    // card each. Going from the checking card to devices A and B finds no match: both are made and
    // the checking card is left over.
    auto kept = std::find_if(_firmwareCards.begin(), _firmwareCards.end(),
                             [&](const Card& c) { return c.card && c.signature == signature; });
    if (kept != _firmwareCards.end()) {
      next.push_back(std::move(*kept));
      _firmwareCards.erase(kept);
    } else {
      next.push_back(makeFirmwareCard(l10n, signature, info));
    }
    Card& c = next.back();
    // Done for kept cards too: the version line and the update button's handler read this entry,
    // and it would otherwise still describe the device as it was when the card was made.
    if (info) c.info = *info;
  }
  // What is still in the old list was not wanted by any entry and leaves the page.
  for (Card& gone : _firmwareCards) {
    if (gone.card) _firmwareLayout->removeWidget(gone.card);
    retireWidget(gone.card);
  }
  _firmwareCards = std::move(next);

  // A new card is not in the layout yet, so the counts already differ: two kept and one new give 2
  // against 3. With equal counts the positions are compared, which catches devices that merely
  // swapped places.
  bool inOrder = _firmwareLayout->count() == int(_firmwareCards.size());
  for (int i = 0; inOrder && i < int(_firmwareCards.size()); ++i)
    inOrder = _firmwareLayout->itemAt(i)->widget() == _firmwareCards[i].card;
  if (!inOrder) {
    // All cards are taken out before any is added, because addWidget appends at the end. Only the
    // layout's items go; the widgets live on, and removing a new card that is not in the layout
    // does nothing.
    for (const Card& c : _firmwareCards) _firmwareLayout->removeWidget(c.card);
    for (const Card& c : _firmwareCards) {
      _firmwareLayout->addWidget(c.card);
      c.card->show();  // at once, not when the layout gets to it
    }
  }

  // What changes in place: texts and whether the buttons can be pressed.
  for (Card& c : _firmwareCards) {
    if (c.signature == kFirmwareChecking) {
      c.card->setTexts(l10n.firmwarePanelTitle(), l10n.settingsFirmwareChecking());
    } else if (c.signature == kFirmwareNone) {
      c.card->setTexts(l10n.firmwarePanelTitle(),
                       hasError ? errorText : l10n.settingsFirmwareNone());
      // A check needs a connection, so the button follows it. The error and device cards are
      // instead blocked while a check is running.
      c.button->setEnabled(connection() != nullptr);
    } else if (c.signature == kFirmwareError) {
      c.card->setTexts(l10n.settingsFirmwareCheckFailed(), errorText);
      c.button->setEnabled(!checking);
    } else {
      c.card->setTexts(QString::fromStdString(c.info.display_name()),
                       FirmwareController::versionLine(l10n, c.info));
      if (c.button) c.button->setEnabled(!checking);
    }
  }
}

// info is null for the three fixed signatures and is not read for them; for a device signature it
// must point to the device.
SettingsPage::Card SettingsPage::makeFirmwareCard(const AppLocalizations& l10n,
                                                  const std::string& signature,
                                                  const v1::FirmwareInfo* info) {
  QWidget* box = _firmwareLayout->parentWidget();
  auto textButton = [&](const char* name) {
    auto* b = new QPushButton;
    b->setObjectName(QString::fromLatin1(name));
    b->setCursor(Qt::PointingHandCursor);
    return b;
  };
  // Its styles, texts and its button's font, as at each new theme and language.
  auto dressed = [&](Card made) {
    styleFirmwareCard(made);
    textFirmwareCard(made, l10n);
    return made;
  };
  // The controller is looked up at the click, so without one the button does nothing.
  auto runCheck = [this] {
    if (_firmware) _firmware->check();
  };

  if (signature == kFirmwareChecking) {
    auto* card = new SettingCard(SettingsIcon::chip, box);
    card->setObjectName(QStringLiteral("firmwareChecking"));
    card->setControl(new Spinner(18, QColor()));
    return dressed({signature, card, nullptr, {}});
  }
  if (signature == kFirmwareNone) {
    auto* card = new SettingCard(SettingsIcon::chip, box);
    card->setObjectName(QStringLiteral("firmwareNone"));
    auto* check = textButton("firmwareCheck");
    connect(check, &QPushButton::clicked, this, runCheck);
    card->setControl(check);
    return dressed({signature, card, check, {}});
  }
  if (signature == kFirmwareError) {
    auto* card = new SettingCard(SettingsIcon::cloudOff, box);
    card->setObjectName(QStringLiteral("firmwareError"));
    auto* retry = textButton("firmwareRetry");
    connect(retry, &QPushButton::clicked, this, runCheck);
    card->setControl(retry);
    return dressed({signature, card, retry, {}});
  }

  auto* card =
      new SettingCard(info->in_bootloader() ? SettingsIcon::warning : SettingsIcon::chip, box);
  card->setObjectName(QStringLiteral("firmwareDevice"));
  card->setProperty("modelId", QString::fromStdString(info->model_id()));
  if (!info->update_available()) {
    auto* upToDate = smallMutedLabel(nullptr);
    upToDate->setObjectName(QStringLiteral("firmwareUpToDate"));
    card->setControl(upToDate);
    return dressed({signature, card, nullptr, *info});
  }
  auto* b = new QPushButton;
  b->setObjectName(QStringLiteral("firmwareUpdate"));
  b->setCursor(Qt::PointingHandCursor);
  // The device the card shows when pressed (its entry is updated in place).
  connect(b, &QPushButton::clicked, this, [this, b] {
    // Looked up by the button, since the entries move to a new list at each refresh and a pointer
    // or index to one would not last.
    for (const Card& c : _firmwareCards)
      if (c.button == b) {
        const v1::FirmwareInfo device = c.info;  // the dialog's loop may change the list
        startFirmwareUpdate(device);
        // The loop must not go on after the update: the card list may have been replaced
        // meanwhile, and its iterators with it.
        return;
      }
  });
  card->setControl(b);
  return dressed({signature, card, b, *info});
}

void SettingsPage::tellEnableEnded(EnableOutcome outcome, const QString& error) {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  switch (outcome) {
    case EnableOutcome::granted:
      MessageBar::show(this, l10n.settingsDeviceAccessGranted());
      break;
    case EnableOutcome::refused:
      MessageBar::show(this, l10n.settingsDeviceAccessFailed(error));
      break;
    case EnableOutcome::failed:
      MessageBar::show(this, l10n.settingsDeviceAccessError(error));
      break;
  }
}

void SettingsPage::copyCommand() {
  // Asked again at the click, as the command may have gone since the last refresh enabled the
  // button. In that case neither the clipboard nor the message bar is touched.
  const std::optional<QString> command = _state->commandToCopy();
  if (!command) return;
  QGuiApplication::clipboard()->setText(*command);
  MessageBar::show(this, AppLocalizations::of(this).settingsDeviceAccessCopied());
}

// Without a connection nothing happens and no result is reported. Otherwise the outcome goes to
// firmwareUpdateEnded, whichever dialog is used.
void SettingsPage::startFirmwareUpdate(const v1::FirmwareInfo& info) {
  TessardConnection* conn = connection();
  if (!conn) return;
  // The update can outlast the page, so the callback holds a guarded pointer to the state and its
  // own copy of the device, and does not capture the page. If the state is gone, the result is
  // dropped.
  QPointer<SettingsPageState> state(_state);
  auto done = [state, info](bool ok) {
    if (state) state->firmwareUpdateEnded(info, ok);
  };
  const QString name = QString::fromStdString(info.display_name());
  const QString model = QString::fromStdString(info.model_id());
  if (_ctx.firmwareDialog) {
    // A dialog supplied by the context gets the callback and reports through it. The built-in one
    // returns its result, which is passed on right after it closes.
    _ctx.firmwareDialog(this, conn, name, model, done);
  } else {
    done(FirmwareUpdateDialog::show(this, conn, name, model));
  }
}

void SettingsPage::changeEvent(QEvent* e) {
  // This is how a new language reaches the page's texts; the locale controller's changed signal
  // only moves the language box.
  if (e->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(e);
}

}  // namespace tessard::app

#include "moc_settings_page.cpp"
