#pragma once
// The telemetry card's LIVE pill: the accent colour while telemetry comes in, muted otherwise.

#include <QColor>
#include <QSize>
#include <QWidget>

namespace tessard::app {

class LivePill : public QWidget {
  Q_OBJECT

 public:
  explicit LivePill(QWidget* parent = nullptr);
  void setLive(bool live);
  bool live() const { return _live; }
  QColor color() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void changeEvent(QEvent* e) override;

 private:
  bool _live = false;
};

}  // namespace tessard::app
