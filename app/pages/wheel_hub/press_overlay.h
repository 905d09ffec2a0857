#pragma once
// Lies over the wheel hub's picture and lights what the user presses: the outlined and round
// controls, a fading dot per encoder turn, and a tick on each front rotary at its position.
// Listens only while its page is shown (hiding clears it) and repaints only on a changed frame.

#include "app/core/device_hub.h"
#include "app/pages/wheel_hub/wheelhub_state.h"

#include <QPainterPath>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tessard::app {

// A control's path on a picture of that size (outlines even-odd; circles of 0.019 · width).
QPainterPath pressControlPath(const PressControl& control, QSizeF picture);
// The ring's tick at position j: from 0.0522·W to 0.0658·W from the centre, j·30° clockwise from
// up.
std::pair<QPointF, QPointF> pressRingTick(const PressRing& ring, int position, QSizeF picture);
// Paints a frame on a picture of that size at the origin.
void paintPressFrame(QPainter& p, const PressFrame& frame, QSizeF picture);

class PressOverlay : public QWidget {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kFadeTick{16};

  PressOverlay(DeviceHub* hub, QWidget* parent = nullptr, OneShotTimerFactory timers = {},
               MsClock clock = {});
  ~PressOverlay() override;

  void setModelId(const std::optional<QString>& modelId);
  // The page is shown or hidden.
  void setShown(bool shown);
  const PressFrame& frame() const { return _frame; }
  bool isListening() const { return static_cast<bool>(_sub); }
  bool isFading() const { return _fade && _fade->isActive(); }
  int frameChanges() const { return _changes; }
  void onUpdate(const v1::DeviceUpdate& update);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void listen();
  void step(const PressButtons& buttons);
  void armFade();
  void setFrame(const PressFrame& frame);

  QPointer<DeviceHub> _hub;
  std::optional<QString> _modelId;
  OneShotTimerFactory _timers;
  MsClock _clock;
  std::unique_ptr<OneShotTimer> _fade;
  QMetaObject::Connection _sub;
  PressFrame _frame;
  PressButtons _last;
  std::chrono::milliseconds _lastUpdate{0};
  bool _shown = true;
  int _changes = 0;
};

}  // namespace tessard::app
