/*
 * Declares a painted on/off button whose state and clicks come from QAbstractButton; its size hint
 * is constant.
 */
#pragma once

#include <QAbstractButton>

namespace tessard::app {

// A two-state switch, painted.
class ToggleSwitch : public QAbstractButton {
  Q_OBJECT
 public:
  explicit ToggleSwitch(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {44, 24}; }

 protected:
  void paintEvent(QPaintEvent*) override;
};

}  // namespace tessard::app
