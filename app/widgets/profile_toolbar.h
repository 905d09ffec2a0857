#pragma once
// The profile bar below a device page. It keeps no device state: the page passes values in with
// setters and hears the user's actions through signals (never emitted by a setter).

#include "app/core/profile_names.h"

#include <QFrame>
#include <QLabel>
#include <QStringList>

class QComboBox;
class QLineEdit;
class QPushButton;

namespace tessard::app {

// The profile bar: "Profile:", the dropdown of display names, the name field, Revert, Save and
// Delete. setActive/setProfiles take wire names; the signals give wire names.
class ProfileToolbar : public QFrame {
  Q_OBJECT
 public:
  explicit ProfileToolbar(QWidget* parent = nullptr);
  void setProfiles(const QStringList& wireNames);
  void setActive(const QString& wireName);
  QString active() const { return _active; }
  QStringList profiles() const { return _profiles; }

  QComboBox* dropdown() const { return _dropdown; }
  QLineEdit* nameField() const { return _field; }
  QPushButton* revertButton() const { return _revert; }
  QPushButton* saveButton() const { return _save; }
  QPushButton* deleteButton() const { return _delete; }
  QString lastSyncedName() const { return _lastSyncedName; }

 signals:
  void selected(const QString& wireName);
  void saveRequested(const QString& wireName);
  void deleteRequested();

 protected:
  void changeEvent(QEvent* e) override;
  void paintEvent(QPaintEvent*) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void retranslate();
  void restyle();
  void syncName();
  void fillDropdown();
  void updateButtons();
  QLabel* _label;
  QComboBox* _dropdown;
  QLineEdit* _field;
  QPushButton* _revert;
  QPushButton* _save;
  QPushButton* _delete;
  QStringList _profiles{kDefaultProfile};
  QString _active = kDefaultProfile;
  QString _lastSyncedName;
};

}  // namespace tessard::app
