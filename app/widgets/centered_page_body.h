#pragma once
// The scrolling body of a device page.

#include <QPointer>
#include <QScrollArea>

namespace tessard::app {

// A vertically scrolling area whose content is centred and at least as tall as the view.
class CenteredPageBody : public QScrollArea {
  Q_OBJECT
 public:
  explicit CenteredPageBody(QWidget* child = nullptr, QWidget* parent = nullptr);
  void setChild(QWidget* child);
  QWidget* child() const { return _child; }

 private:
  QPointer<QWidget> _child;
};

}  // namespace tessard::app
