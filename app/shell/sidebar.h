#pragma once
// The sidebar: one 78 x 78 entry per page (home and six device pages at the top, settings at the
// bottom), the selected one marked, a green dot on entries whose device group is connected. While
// the service is down nothing is known to be connected: the entries connected when it went keep
// their dot, faded, as last seen.

#include <QAbstractButton>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;

namespace tessard::app {

struct SidebarItem {
  QString label;
  QString icon;   // assets/icons/<icon>.svg
  QString group;  // device group word; empty for home and settings
};

class AppLocalizations;

// The seven upper entries (pages 0 to 6) and the settings entry (page 7), in the catalogue's
// current language.
QList<SidebarItem> sidebarItems(const AppLocalizations& l10n);
SidebarItem settingsItem(const AppLocalizations& l10n);
inline constexpr int kPageCount = 8;
inline constexpr int kSettingsPage = 7;

// Whether an entry carries the connected mark.
bool sidebarMarked(const SidebarItem& item, const QSet<QString>& connectedGroups);

class RailButton : public QAbstractButton {
  Q_OBJECT

 public:
  RailButton(int index, QWidget* parent = nullptr);

  int index() const { return _index; }
  void setItem(const SidebarItem& item);
  const SidebarItem& item() const { return _item; }
  void setSelected(bool on);
  bool isSelected() const { return _selected; }
  void setConnected(bool on);
  bool isConnected() const { return _connected; }
  // The faded dot of a device seen connected before the service went (when not connected).
  void setLastSeen(bool on);
  bool isLastSeen() const { return _lastSeen; }
  // The tooltip's text: the label, or the label with the connected note.
  QString toolTipText() const;
  QSize sizeHint() const override { return {78, 78}; }

 signals:
  void stepFocus(int delta);  // arrow keys

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  bool event(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void syncAccessible();
  void showTip();
  void hideTip();

  int _index;
  SidebarItem _item;
  bool _selected = false;
  bool _connected = false;
  bool _lastSeen = false;
  bool _hovered = false;
  bool _keyboardFocus = false;  // the focus ring shows only for keyboard focus
  QTimer _tipTimer;
  QLabel* _tip = nullptr;
};

class Sidebar : public QWidget {
  Q_OBJECT

 public:
  using GroupsSource = std::function<QSet<QString>()>;
  // groups: the hub's connected groups, read on every refresh().
  explicit Sidebar(GroupsSource groups, QWidget* parent = nullptr);
  // The groups seen connected before the service went, while it is down; none otherwise. Read on
  // every refresh().
  using LastSeenSource = std::function<std::optional<QSet<QString>>()>;
  void setLastSeenSource(LastSeenSource lastSeen);

  int selectedIndex() const { return _selected; }
  void setSelectedIndex(int index);
  RailButton* entry(int index) const { return _buttons.value(index); }

 public slots:
  // The hub notified: redraw the connected marks.
  void refresh();

 signals:
  void selected(int index);  // a user picked an entry

 protected:
  void paintEvent(QPaintEvent*) override;
  void changeEvent(QEvent* e) override;

 private:
  void retranslate();

  GroupsSource _groups;
  LastSeenSource _lastSeen;
  QList<RailButton*> _buttons;
  int _selected = 0;
};

}  // namespace tessard::app
