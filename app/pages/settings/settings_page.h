#pragma once
// Page 7: language and theme, this computer's device access (Linux), auto apply, the app's
// software update and the devices' firmware. The page owns no long-lived logic: it shows and
// drives the LocaleController, the root view's theme, the UpdateController, the
// FirmwareController and its SettingsPageState (device access, auto apply).
//
//   auto* page = new SettingsPage(
//       {.hub = hub,
//        .updates = updates,
//        .firmware = firmware,
//        .themeMode = Theme::instance().mode(),
//        .onThemeChanged = [](ThemeMode m) { Theme::instance().setMode(m); },
//        .locale = locale},
//       parent);

#include "app/core/tessard_connection.h"
#include "app/core/theme.h"
#include "app/pages/settings/settings_state.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tessard::app {

class AppLocalizations;
class DeviceHub;
class FirmwareController;
class LocaleController;
class SettingCard;
class ToggleSwitch;
class UpdateController;

inline constexpr int kContentMaxWidth = 760;

class SettingsPage : public QWidget {
  Q_OBJECT

 public:
  // Runs the firmware update dialog for one device; `done(true)` when it ended in success. The
  // default runs FirmwareUpdateDialog::show (modal).
  using FirmwareDialog = std::function<void(QWidget* parent, TessardConnection* connection,
                                            const QString& displayName, const QString& modelId,
                                            std::function<void(bool)> done)>;

  struct Context {
    DeviceHub* hub = nullptr;
    UpdateController* updates = nullptr;
    FirmwareController* firmware = nullptr;
    ThemeMode themeMode = ThemeMode::dark;
    std::function<void(ThemeMode)> onThemeChanged;
    LocaleController* locale = nullptr;
    FirmwareDialog firmwareDialog;  // empty: FirmwareUpdateDialog::show
  };

  explicit SettingsPage(Context context, QWidget* parent = nullptr);
  ~SettingsPage() override;

  // The root view's mode changed (the selector shows it).
  void setThemeMode(ThemeMode mode);

  SettingsPageState* state() const { return _state; }
  const std::optional<v1::DeviceAccessStatus>& access() const { return _state->access(); }
  bool enabling() const { return _state->enabling(); }
  bool loadingAccess() const { return _state->loadingAccess(); }
  bool autoApply() const { return _state->autoApply(); }
  int autoApplySeconds() const { return _state->autoApplySeconds(); }

 protected:
  void changeEvent(QEvent* e) override;

 private:
  // A card of the device-access or firmware section. It is made anew only when its signature
  // (what kind of thing it shows) changes, and otherwise updated in place: a press on its button
  // must survive the notifications that arrive before the release.
  struct Card {
    std::string signature;
    QPointer<SettingCard> card;
    QPointer<QPushButton> button;
    v1::FirmwareInfo info;  // a device card: the device its button updates
  };

  // One per section, top to bottom, each adding its part to the column.
  void build();
  void buildTitle(QWidget* column, QVBoxLayout* col);
  void buildAppearance(QWidget* column, QVBoxLayout* col);
  void buildAccess(QWidget* column, QVBoxLayout* col);
  void buildAutoApply(QWidget* column, QVBoxLayout* col);
  void buildSoftwareUpdate(QWidget* column, QVBoxLayout* col);
  void buildFirmware(QWidget* column, QVBoxLayout* col);
  void retranslate();
  enum class Change { theme, language };
  void restyle(Change change);
  void refresh();
  void copyCommand();
  void tellEnableEnded(EnableOutcome outcome, const QString& error);
  void startFirmwareUpdate(const v1::FirmwareInfo& info);
  void refreshAccessCard(const AppLocalizations& l10n);
  void refreshFirmwareCards(const AppLocalizations& l10n);
  Card makeAccessCard(const AppLocalizations& l10n, AccessForm form, const std::string& signature);
  Card makeFirmwareCard(const AppLocalizations& l10n, const std::string& signature,
                        const v1::FirmwareInfo* info);
  void styleAccessCard(const Card& c);
  void styleFirmwareCard(const Card& c);
  void textAccessCard(const Card& c, const AppLocalizations& l10n);
  void textFirmwareCard(const Card& c, const AppLocalizations& l10n);
  TessardConnection* connection() const;

  Context _ctx;
  QPointer<DeviceHub> _hub;
  QPointer<UpdateController> _updates;
  QPointer<FirmwareController> _firmware;
  QPointer<LocaleController> _locale;
  SettingsPageState* _state;

  // Built once, updated in place.
  QLabel* _title = nullptr;
  QLabel* _subtitle = nullptr;
  QLabel* _appearanceHeader = nullptr;
  QLabel* _accessHeader = nullptr;
  QLabel* _updatesHeader = nullptr;
  QLabel* _softwareHeader = nullptr;
  QLabel* _firmwareHeader = nullptr;
  QWidget* _languageCard = nullptr;
  QComboBox* _languageBox = nullptr;
  QWidget* _themeCard = nullptr;
  QPushButton* _darkButton = nullptr;
  QPushButton* _lightButton = nullptr;
  QWidget* _autoApplyCard = nullptr;
  QComboBox* _intervalBox = nullptr;
  ToggleSwitch* _autoApplySwitch = nullptr;
  QWidget* _softwareCard = nullptr;
  ToggleSwitch* _autoCheckSwitch = nullptr;
  QLabel* _autoCheckLabel = nullptr;
  QPushButton* _updateButton = nullptr;
  QWidget* _accessSection = nullptr;  // spacing, header and the card
  QVBoxLayout* _accessLayout = nullptr;
  QVBoxLayout* _firmwareLayout = nullptr;  // of the firmware cards' box
  Card _accessCard;
  std::vector<Card> _firmwareCards;  // in the order shown
};

}  // namespace tessard::app
