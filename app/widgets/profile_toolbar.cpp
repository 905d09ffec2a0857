/*
 * Builds the profile bar and keeps three things in step: the list of wire names, the active one
 * and the text in the name field. Names come in through setProfiles and setActive, are turned into
 * display names for the drop-down and the field, and leave as wire names in the signals.
 * _lastSyncedName is the display name last taken from the active profile; a field that differs
 * from it holds text the user typed. Theme changes run restyle and language changes run
 * retranslate, which also fills the drop-down and the field again.
 */
#include "app/widgets/profile_toolbar.h"

#include "app/core/theme_styles.h"
#include "app/widgets/chevron_combo_box.h"
#include "app/widgets/device_card.h"
#include "app/widgets/line_icons.h"
#include "l10n/app_localizations.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>

namespace tessard::app {
// ---- ProfileToolbar ----

ProfileToolbar::ProfileToolbar(QWidget* parent) : QFrame(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(10);
  _label = new QLabel(this);
  _label->setTextFormat(Qt::PlainText);
  row->addWidget(_label);
  _dropdown = new ChevronComboBox(this);
  _dropdown->setFixedHeight(32);
  _dropdown->setMinimumWidth(180);
  _dropdown->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  row->addWidget(_dropdown);
  _label->setBuddy(_dropdown);  // assistive tools read "Profile:" as the drop-down's label
  _field = new QLineEdit(this);
  _field->setFixedSize(160, 32);
  _field->installEventFilter(this);
  row->addWidget(_field);
  row->addStretch(1);
  _revert = makeDeviceButton(this);
  _save = makeDeviceButton(this);
  _delete = makeDeviceButton(this);
  row->addWidget(_revert);
  row->addWidget(_save);
  row->addWidget(_delete);

  // activated fires for a user's choice and not for setCurrentIndex, so filling the drop-down
  // reports nothing. The index fits _profiles because fillDropdown adds one row per name in the
  // same order.
  connect(_dropdown, &QComboBox::activated, this, [this](int index) {
    // A copy: the receiver may hand the bar a new list (or active name) before it reads the name.
    const QString name = index >= 0 && index < _profiles.size() ? _profiles.at(index) : _active;
    emit selected(name);
  });
  connect(_field, &QLineEdit::textChanged, this, &ProfileToolbar::updateButtons);
  connect(_revert, &QPushButton::clicked, this, [this] {
    _field->setText(_lastSyncedName);
    updateButtons();
  });
  connect(_save, &QPushButton::clicked, this, [this] {
    const QString name = _field->text().trimmed();
    if (!name.isEmpty())
      emit saveRequested(profileWireName(name, AppLocalizations::of(this).profileDefault()));
  });
  connect(_delete, &QPushButton::clicked, this, [this] {
    // The same condition as in updateButtons: the default profile cannot be deleted.
    if (_active != kDefaultProfile) emit deleteRequested();
  });
  followTheme(this, [this] { restyle(); });
  restyle();
  // This first call also fills the drop-down and the name field, so every widget above must exist
  // by now.
  retranslate();
}

void ProfileToolbar::setProfiles(const QStringList& wireNames) {
  _profiles = wireNames;
  fillDropdown();
}

void ProfileToolbar::setActive(const QString& wireName) {
  // Setting the same name again leaves the drop-down and any typed text alone.
  if (wireName == _active) return;
  _active = wireName;
  fillDropdown();
  syncName();
}

void ProfileToolbar::fillDropdown() {
  const QString def = AppLocalizations::of(this).profileDefault();
  // Clearing and refilling moves the current index, so the drop-down's signals are held back until
  // this function returns.
  QSignalBlocker block(_dropdown);
  _dropdown->clear();
  for (const QString& n : _profiles) _dropdown->addItem(profileDisplayName(n, def));
  // An active name that is not in the list gives -1, which leaves the drop-down with no choice
  // shown.
  _dropdown->setCurrentIndex(static_cast<int>(_profiles.indexOf(_active)));
  updateButtons();
}

void ProfileToolbar::syncName() {
  const QString d = profileDisplayName(_active, AppLocalizations::of(this).profileDefault());
  if (d != _lastSyncedName) {
    // Typed text is kept. With "Race" last synced and still in the field, a change to "Rain" shows
    // "Rain"; had the user typed "Race 2", that stays and Revert now leads to "Rain".
    if (_field->text() == _lastSyncedName || _field->text().isEmpty()) {
      _field->setText(d);
      _field->setCursorPosition(0);  // a name longer than the field shows its start
    }
    _lastSyncedName = d;
  }
  // setText above has already run updateButtons through textChanged, but against the old
  // _lastSyncedName; this run compares with the new one.
  updateButtons();
}

void ProfileToolbar::updateButtons() {
  // Only Save ignores outer spaces: a field of nothing but spaces can be reverted but not saved.
  _revert->setEnabled(_field->text() != _lastSyncedName);
  _save->setEnabled(!_field->text().trimmed().isEmpty());
  _delete->setEnabled(_active != kDefaultProfile);
}

void ProfileToolbar::retranslate() {
  const AppLocalizations& l = AppLocalizations::of(this);
  _label->setText(l.profileLabel());
  _field->setAccessibleName(l.profileName());
  _revert->setText(l.profileRevert());
  _save->setText(l.actionSave());
  _delete->setText(l.actionDelete());
  // The default profile's display name depends on the language, so the rows and the synced name
  // are worked out again.
  fillDropdown();
  syncName();
}

void ProfileToolbar::restyle() {
  const ThemeColors& t = Theme::current();
  _label->setFont(deviceFont(14, QFont::DemiBold));
  _label->setStyleSheet(QStringLiteral("color:%1;").arg(cssColor(t.accent)));
  _dropdown->setFont(deviceFont(14));
  _dropdown->setStyleSheet(
      (QStringLiteral(
           "QComboBox{background:%1;color:%2;border:1px solid %3;border-radius:4px;padding:0 10px;}"
           "QComboBox:focus{border-color:%4;}"
           "QComboBox QAbstractItemView{background:%1;color:%2;selection-background-color:%5;}") +
       QLatin1String(kChevronComboStyle))
          .arg(cssColor(t.deviceSurface), cssColor(t.cardLabel), cssColor(t.deviceBorder),
               cssColor(t.accent), cssColor(withAlpha(t.accent, 0.3))));
  _field->setFont(deviceFont(15));
  // The transparent border holds its 1 px at all times, so the text does not shift when focus
  // colours it.
  _field->setStyleSheet(
      QStringLiteral("QLineEdit{background:%1;color:%2;border:1px solid transparent;"
                     "border-radius:4px;padding:0 8px;}"
                     "QLineEdit:focus{border-color:%3;}")
          .arg(cssColor(t.controlTrack), cssColor(t.cardLabel), cssColor(t.accent)));
  _revert->setStyleSheet(outlinedButtonStyle(t.mode));
  _save->setStyleSheet(filledButtonStyle(t.mode));
  _delete->setStyleSheet(outlinedButtonStyle(t.mode));
  _revert->setIcon(deviceIcon(DeviceIcon::undo, t.cardLabel));
  _save->setIcon(deviceIcon(DeviceIcon::save, t.onAccent));
  _delete->setIcon(deviceIcon(DeviceIcon::trash, t.cardLabel));
  update();
}

bool ProfileToolbar::eventFilter(QObject* o, QEvent* e) {
  if (o == _field && (e->type() == QEvent::FocusIn || e->type() == QEvent::FocusOut)) update();
  return QFrame::eventFilter(o, e);
}

void ProfileToolbar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Theme::current().deviceBorder, 2));
  p.setBrush(Theme::current().deviceCardFill);
  // The 2 px pen is centred on the outline; the inset of 1 px keeps its outer half inside the
  // widget.
  p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 10, 10);
}

void ProfileToolbar::changeEvent(QEvent* e) {
  QFrame::changeEvent(e);
  if (e->type() == QEvent::LanguageChange) retranslate();
}

}  // namespace tessard::app

#include "moc_profile_toolbar.cpp"
