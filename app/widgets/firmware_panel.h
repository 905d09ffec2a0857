#pragma once
// The drop-down panel of the device firmware: the devices of the FirmwareController with an
// Update or Resume button each. No state of its own; it follows the controller's changed().
// Built once and updated in place: a body is made anew only when the panel changes between
// checking, no devices and the list, a device's tile only when what its button does changes.

#include "app/core/tessard_connection.h"
#include "app/widgets/update_parts.h"

#include <QPointer>

#include <functional>
#include <string>
#include <vector>

class QHBoxLayout;
class QLabel;
class QPushButton;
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

class FirmwarePanel : public DropDownPanel {
  Q_OBJECT

 public:
  using UpdateAction = std::function<void(const v1::FirmwareInfo&)>;

  // onUpdate: start that device's update; onManage: show the settings page.
  FirmwarePanel(FirmwareController* controller, UpdateAction onUpdate,
                std::function<void()> onManage, QWidget* parent = nullptr);

  FirmwareBody body() const { return _body; }

 protected:
  void changeEvent(QEvent* e) override;

 private:
  // A device's tile, kept while its signature (the device, and what its button does) stays.
  struct Row {
    std::string signature;
    QPointer<QWidget> tile;
    QLabel* icon = nullptr;
    QLabel* name = nullptr;
    QLabel* line = nullptr;
    QPushButton* button = nullptr;  // Update or Resume
    QLabel* upToDate = nullptr;     // without a button
    v1::FirmwareInfo info;
  };

  void buildFooter();
  void retranslate();
  void restyle();
  void styleTexts();
  void refresh();
  void makeBody(FirmwareBody body);
  void refreshBody(const AppLocalizations& l10n);
  void refreshRows(const AppLocalizations& l10n);
  Row makeRow(const v1::FirmwareInfo& device, std::string signature);
  void styleRow(const Row& row);
  void refreshFooter(const AppLocalizations& l10n);
  void keepTabOrder();

  QPointer<FirmwareController> _controller;
  UpdateAction _onUpdate;
  std::function<void()> _onManage;
  FirmwareBody _body = FirmwareBody::checking;
  // Every body: its headline and the text under it (in the list only when there is an error).
  QLabel* _headline = nullptr;
  QLabel* _note = nullptr;
  // The body's own part: the checking bar, the Check again button or the tiles.
  QWidget* _part = nullptr;
  ProgressLine* _bar = nullptr;
  QPushButton* _bodyCheck = nullptr;
  QVBoxLayout* _rowsLayout = nullptr;
  std::vector<Row> _rows;  // in the order shown
  // The footer: Manage in Settings, then a spinner while checking or Check again.
  QPushButton* _manage = nullptr;
  QHBoxLayout* _footerRow = nullptr;
  QWidget* _footerEnd = nullptr;
  Spinner* _spinner = nullptr;
  QPushButton* _footerCheck = nullptr;
};

}  // namespace tessard::app
