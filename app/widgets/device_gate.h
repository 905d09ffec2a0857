#pragma once
// The gate over a device page whose device is absent; its picture is drawn with blur.h.

#include "app/core/device_hub.h"

#include <QPointer>
#include <QWidget>

#include <optional>

class QPushButton;

namespace tessard::app {
class AppLocalizations;
}

namespace tessard::app {

// The blur of the gate's picture, in logical pixels.
inline constexpr double kGateBlurSigma = 2.5;

class GateLayer;

// The service's state as a short title: "Daemon error", "Starting daemon…" or "Connecting…".
QString outageTitle(const AppLocalizations& l10n, const ServiceOutage& outage);

// When connected, exactly its child. Otherwise the child stays laid out beneath but gets no
// pointer input and no keyboard focus, under a layer that shows a blurred, tinted picture of it
// and the not-connected card ("{device} Not Connected"). During an outage of the service it is
// covered whether or not connected, and its card shows the service's state in place of the
// device's: outageTitle(), in phase error the failure's text and Retry (retryClicked()).
class DeviceGate : public QWidget {
  Q_OBJECT
 public:
  explicit DeviceGate(QWidget* child = nullptr, QWidget* parent = nullptr);
  void setChild(QWidget* child);
  QWidget* child() const { return _child; }
  void setConnected(bool connected);
  bool connected() const { return _connected; }
  // The page's navigation text ("Pedals").
  void setDeviceName(const QString& name);
  QString deviceName() const { return _deviceName; }
  void setOutage(const std::optional<ServiceOutage>& outage);
  const std::optional<ServiceOutage>& outage() const { return _outage; }
  // The card's Retry (shown only in phase error).
  QPushButton* retryButton() const;

  // The gate's covering layer (tests: its card texts and picture); null while connected.
  QWidget* layer() const;
  QString titleText() const;
  QString bodyText() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 signals:
  void retryClicked();

 protected:
  void resizeEvent(QResizeEvent*) override;
  void changeEvent(QEvent* e) override;
  void showEvent(QShowEvent*) override;

 private:
  void apply();
  // signature: pageSignature() now, when the caller has it.
  void refreshPicture(std::optional<size_t> signature = std::nullopt);
  void refreshPictureLater();
  void showTexts();
  // The picture is there, of the page's size, and nothing marked it stale.
  bool pictureCurrent() const;
  size_t pageSignature() const;
  bool covered() const { return !_connected || _outage; }
  QPointer<QWidget> _child;
  GateLayer* _layer;
  bool _connected = true;
  QString _deviceName;
  std::optional<ServiceOutage> _outage;
  // The picture may no longer show the page: none yet, or a change (theme, language, size, the
  // service's state) came while the gate was hidden.
  bool _pictureStale = true;
  bool _layerStale = false;      // the theme changed while it covered nothing
  size_t _pictureSignature = 0;  // pageSignature() when the picture was made
};

}  // namespace tessard::app
