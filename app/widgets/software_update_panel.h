#pragma once
// The drop-down panel of the software update: one view per phase of the UpdateController, whose
// buttons call the controller. No state of its own; it follows the controller's changed().
// Built once and updated in place; only the part of a view that the others lack (its bar or its
// button) is made anew, when the view changes.

#include "app/widgets/update_parts.h"

#include <QPointer>

#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tessard::app {

class UpdateController;
enum class UpdatePhase;

// Which view a phase shows.
enum class UpdateView { checking, upToDate, available, downloading, downloaded, error };
UpdateView updateViewOf(UpdatePhase phase);

class SoftwareUpdatePanel : public DropDownPanel {
  Q_OBJECT

 public:
  SoftwareUpdatePanel(UpdateController* controller, QWidget* parent = nullptr);

  UpdateView view() const { return _view; }

 protected:
  void changeEvent(QEvent* e) override;

 private:
  void retranslate();
  void restyle();
  void refresh();
  void makePart(UpdateView view);
  QPushButton* addRightButton(QPushButton* button);
  void refreshChangelog();
  void refreshInstall();

  QPointer<UpdateController> _controller;
  UpdateView _view = UpdateView::checking;
  // Every view: its headline and the text under it.
  QLabel* _headline = nullptr;
  QLabel* _body = nullptr;
  // The view's own part and what is in it.
  QWidget* _part = nullptr;
  QVBoxLayout* _partColumn = nullptr;
  QPushButton* _action = nullptr;  // its button on the right, if it has one
  ProgressLine* _bar = nullptr;
  QLabel* _percent = nullptr;
  CrossButton* _cancel = nullptr;
  Spinner* _spinner = nullptr;      // the install button's, while installing
  QWidget* _changelogSlot = nullptr;  // of the available view
  QWidget* _changelog = nullptr;
  std::optional<std::vector<std::string>> _changelogShown;
};

}  // namespace tessard::app
