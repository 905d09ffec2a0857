#pragma once
// The drop-down panel of the device firmware: the devices of the FirmwareController with an
// Update or Resume button each. No state of its own; it follows the controller's changed().

#include "app/core/tessard_connection.h"
#include "app/widgets/update_parts.h"

#include <QPointer>

#include <functional>
#include <string>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace tessard::app {

class AppLocalizations;
class FirmwareController;

// Which body the panel shows.
enum class FirmwareBody { checking, noDevices, list };
FirmwareBody firmwareBodyOf(const FirmwareController& controller);
// The summary headline over the list, and whether it is coloured (the error colour when a device
// is stranded, else the accent) or in the normal text colour.
struct FirmwareHeadline {
  QString text;
  enum class Tone { normal, accent, error } tone;
};
FirmwareHeadline firmwareHeadlineOf(const FirmwareController& controller,
                                    const AppLocalizations& l10n);

class FirmwarePanel : public PanelCard {
  Q_OBJECT

 public:
  static constexpr int kWidth = 440;
  static constexpr int kMaxHeight = 480;
  using UpdateAction = std::function<void(const v1::FirmwareInfo&)>;

  // onUpdate: start that device's update; onManage: show the settings page.
  FirmwarePanel(FirmwareController* controller, UpdateAction onUpdate,
                std::function<void()> onManage, QWidget* parent = nullptr);

  FirmwareBody body() const { return _body; }
  QSize sizeHint() const override;

 protected:
  void changeEvent(QEvent* e) override;

 private:
  void rebuild();
  void buildHeader();
  void buildBody();
  void buildFooter();
  QWidget* makeRow(const v1::FirmwareInfo& device, int index);

  QPointer<FirmwareController> _controller;
  UpdateAction _onUpdate;
  std::function<void()> _onManage;
  FirmwareBody _body = FirmwareBody::checking;
  QVBoxLayout* _outer = nullptr;
  QWidget* _header = nullptr;
  QWidget* _content = nullptr;
  QScrollArea* _scroll = nullptr;
  QWidget* _footer = nullptr;
  QVBoxLayout* _column = nullptr;
};

}  // namespace tessard::app
