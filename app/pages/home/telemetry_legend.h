#pragma once
// The telemetry chart's key: the axes in the order the chart shows them, their colours and names,
// and a legend chip per axis.

#include "app/core/telemetry_history.h"
#include "app/core/theme.h"

#include <QColor>
#include <QString>
#include <QWidget>

#include <array>

namespace tessard::app {

class AppLocalizations;

inline constexpr std::array<TelemetryAxis, kTelemetryAxes> kTelemetryAxisOrder = {
    TelemetryAxis::throttle, TelemetryAxis::brake, TelemetryAxis::clutch, TelemetryAxis::handbrake};

QColor telemetryAxisColor(TelemetryAxis axis, ThemeMode mode);
QString telemetryAxisLabel(const AppLocalizations& l, TelemetryAxis axis);

// A dot in the axis colour and its label, at alpha 0.35 when the axis has no source.
class LegendChip : public QWidget {
  Q_OBJECT

 public:
  LegendChip(TelemetryAxis axis, QWidget* parent = nullptr);
  TelemetryAxis axis() const { return _axis; }
  void setPresent(bool present);
  bool present() const { return _present; }
  QString label() const { return _label; }
  QColor color() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void changeEvent(QEvent* e) override;

 private:
  void retranslate();
  TelemetryAxis _axis;
  bool _present = false;
  QString _label;
};

}  // namespace tessard::app
