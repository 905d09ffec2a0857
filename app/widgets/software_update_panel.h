#pragma once
// The drop-down panel of the software update: one view per phase of the UpdateController, whose
// buttons call the controller. No state of its own; it follows the controller's changed().

#include "app/widgets/update_parts.h"

#include <QPointer>

#include <string>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace tessard::app {

class UpdateController;
enum class UpdatePhase;

// Which view a phase shows.
enum class UpdateView { checking, upToDate, available, downloading, downloaded, error };
UpdateView updateViewOf(UpdatePhase phase);

class SoftwareUpdatePanel : public PanelCard {
  Q_OBJECT

 public:
  static constexpr int kWidth = 440;
  static constexpr int kMaxHeight = 480;

  SoftwareUpdatePanel(UpdateController* controller, QWidget* parent = nullptr);

  UpdateView view() const { return _view; }
  QSize sizeHint() const override;

 protected:
  void changeEvent(QEvent* e) override;

 private:
  void rebuild();
  void refresh();
  void buildHeader();
  QLabel* addHeadline(const QString& text, bool accent);
  QLabel* addBody(const QString& text, const QColor& color);
  void addChangelog();
  void addRightButton(QPushButton* button);

  QPointer<UpdateController> _controller;
  UpdateView _view = UpdateView::checking;
  QVBoxLayout* _outer = nullptr;
  QWidget* _header = nullptr;
  QScrollArea* _scroll = nullptr;
  QWidget* _content = nullptr;
  QVBoxLayout* _column = nullptr;
  // Live parts of the downloading view.
  ProgressLine* _bar = nullptr;
  QLabel* _percent = nullptr;
  std::string _signature;
};

}  // namespace tessard::app
