// What a screen reader finds in the whole app against tessardd-sim (demo devices), offscreen, in
// English and in German: every page with its device shown, every dialog (calibration in both its
// views, both analogue dialogs, the analogue dialog's unavailable view, a firmware update) and both
// panels that drop from the title bar. The walk fails on a focusable object without a name or with
// an untranslated one, a dialog without its title, a read-only indicator that takes the focus or
// offers an action, and a link without Press; each link found is pressed and must open its address.
#include "app/core/url_opener.h"
#include "app/l10n/app_language.h"
#include "app/l10n/locale_controller.h"
#include "app/pages/handbrake/handbrake_page.h"
#include "app/pages/home/connection_screen.h"
#include "app/pages/pedals/pedals_page.h"
#include "app/shell/app_shell.h"
#include "app/shell/panel_controller.h"
#include "app/shell/sidebar.h"
#include "app/shell/tessard_app.h"
#include "app/tests/support/accessible_tree.h"
#include "app/tests/support/language.h"
#include "app/tests/support/recording_opener.h"
#include "app/tests/support/sim_rig.h"
#include "app/tests/support/wait.h"
#include "app/tests/support/whole_app_e2e.h"
#include "app/widgets/analog_settings_dialog.h"
#include "app/widgets/calibration_dialog.h"
#include "app/widgets/device_gate.h"
#include "app/widgets/device_toolbar.h"
#include "app/widgets/firmware_update_dialog.h"
#include "app/widgets/handbrake_analog_dialog.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

using test::kHandbrakePage;
using test::kHomePage;
using test::kPedalsPage;

class AccessibleTreeE2e : public test::WholeAppE2e {
 protected:
  void SetUp() override {
    WholeAppE2e::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    setUrlOpener(&_opener);
    _app = std::make_unique<TessardApp>(nullptr);
    _app->resize(1380, 780);
    _app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(_app.get()));
    _screen = qobject_cast<ConnectionScreen*>(_app->shell()->page(kHomePage));
    ASSERT_NE(_screen, nullptr);
    ASSERT_TRUE(simWait([&] { return _screen->phase() == DaemonPhase::connected; }))
        << _screen->error().toStdString();
  }
  void TearDown() override {
    WholeAppE2e::TearDown();
    setUrlOpener(nullptr);
  }

  // The window as it is now, and each link found pressed through its Press action.
  void walkWindow(const QString& where) {
    test::AccessibleTree tree;
    tree.untranslated = _untranslated;
    tree.walk(_app.get(), where);
    record(tree);
  }
  void walkDialog(QWidget* dialog, const QString& where) {
    ASSERT_NE(dialog, nullptr) << where.toStdString();
    ASSERT_TRUE(simWait([&] { return dialog->isVisible(); })) << where.toStdString();
    test::AccessibleTree tree;
    tree.untranslated = _untranslated;
    tree.walk(dialog, where);
    record(tree);
  }
  void record(test::AccessibleTree& tree) {
    EXPECT_GT(tree.objects, 0);
    for (const QString& p : tree.problems)
      if (!_problems.contains(p)) _problems << p;
    for (QAccessibleInterface* link : tree.links) {
      const qsizetype before = _opener.opened.size();
      link->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
      if (_opener.opened.size() != before + 1)
        _problems << link->text(QAccessible::Name) + QStringLiteral(": Press opened nothing");
      else
        ++_linksPressed;
    }
  }

  // A device page once its device is loaded.
  QWidget* showDevicePage(int index) {
    _app->selectPage(index);
    QWidget* page = _app->shell()->page(index);
    auto* gate = page->findChild<DeviceGate*>();
    EXPECT_NE(gate, nullptr);
    EXPECT_TRUE(simWait([&] { return gate && gate->connected(); })) << "page " << index;
    test::pump();
    return page;
  }

  void walkEverything(const QString& lang) {
    const QString in = QStringLiteral(" (") + lang + QLatin1Char(')');
    for (int i = 0; i < kPageCount; ++i) {
      if (i == kHomePage || i == kSettingsPage) {
        _app->selectPage(i);
        test::pump();
      } else {
        showDevicePage(i);
      }
      walkWindow(QStringLiteral("page %1").arg(i) + in);
    }
    // Home at the smallest window: its cards in one scrolling column.
    _app->selectPage(kHomePage);
    _app->resize(1100, 680);
    test::pump();
    walkWindow(QStringLiteral("page 0 at 1100 px") + in);
    _app->resize(1380, 780);
    test::pump();

    // Pedals: calibration (start and measuring), the analogue dialog on every channel.
    auto* pedals = qobject_cast<PedalsPage*>(showDevicePage(kPedalsPage));
    ASSERT_NE(pedals, nullptr);
    pedals->toolbar()->calibrateButton()->click();
    QPointer<CalibrationDialog> calibration = pedals->calibrationDialog();
    walkDialog(calibration, QStringLiteral("pedals calibration") + in);
    calibration->startButton()->click();
    ASSERT_TRUE(simWait([&] {
      return calibration && calibration->phase() == CalibrationDialog::Phase::measuring;
    }));
    walkDialog(calibration, QStringLiteral("pedals calibration, measuring") + in);
    calibration->finishButton()->click();
    ASSERT_TRUE(simWait([&] { return calibration.isNull() || !calibration->isVisible(); }));
    pedals->toolbar()->analogSettingsButton()->click();
    QPointer<AnalogSettingsDialog> analog = pedals->analogDialog();
    for (int tab = 0; analog && tab < analog->tabs().size(); ++tab) {
      analog->tabs()[tab]->click();
      walkDialog(analog, QStringLiteral("pedals analogue, channel %1").arg(tab) + in);
    }
    ASSERT_FALSE(analog.isNull());
    analog->cancelButton()->click();
    ASSERT_TRUE(simWait([&] { return analog.isNull() || !analog->isVisible(); }));
    {
      AnalogSettingsDialog unavailable(pedals, {}, nullptr);
      unavailable.show();
      walkDialog(&unavailable, QStringLiteral("analogue, unavailable") + in);
    }

    // Handbrake: calibration and the analogue dialog.
    auto* handbrake = qobject_cast<HandbrakePage*>(showDevicePage(kHandbrakePage));
    ASSERT_NE(handbrake, nullptr);
    handbrake->toolbar()->calibrateButton()->click();
    QPointer<CalibrationDialog> hbCalibration = handbrake->calibrationDialog();
    walkDialog(hbCalibration, QStringLiteral("handbrake calibration") + in);
    hbCalibration->closeButton()->click();
    ASSERT_TRUE(simWait([&] { return hbCalibration.isNull() || !hbCalibration->isVisible(); }));
    ASSERT_TRUE(simWait([&] { return !handbrake->toolbar()->analogSettingsButton()->isHidden(); }));
    handbrake->toolbar()->analogSettingsButton()->click();
    auto* hbAnalog = _app->findChild<HandbrakeAnalogDialog*>();
    walkDialog(hbAnalog, QStringLiteral("handbrake analogue") + in);
    QPointer<HandbrakeAnalogDialog> hbAnalogAlive(hbAnalog);
    hbAnalog->cancelButton()->click();
    ASSERT_TRUE(simWait([&] { return hbAnalogAlive.isNull() || !hbAnalogAlive->isVisible(); }));

    // The panels of the title bar.
    for (PanelController* panel : {_app->updates(), _app->firmware()}) {
      panel->openPanel();
      test::pump();
      walkWindow(QStringLiteral("panel") + in);
      panel->closePanel();
      test::pump();
    }

    // A firmware update, running and ended (the sim has no update to give: it ends in its error).
    {
      FirmwareUpdateDialog update(_app->hub()->connection(), QStringLiteral("Tessard Pedals DAC"),
                                  QStringLiteral("pedals_dac"), _app.get());
      update.show();
      walkDialog(&update, QStringLiteral("firmware update") + in);
      ASSERT_TRUE(simWait([&] { return !update.isRunning(); }));
      walkDialog(&update, QStringLiteral("firmware update, ended") + in);
      update.done(QDialog::Rejected);
    }
  }

  test::RecordingOpener _opener;
  QSet<QString> _untranslated;
  QStringList _problems;
  int _linksPressed = 0;
};

TEST_F(AccessibleTreeE2e, EveryPageAndDialogInEnglishAndGerman) {
  walkEverything(QStringLiteral("en"));
  const int englishLinks = _linksPressed;
  EXPECT_GE(englishLinks, 3) << "Terms, Privacy and Check news and updates";
  _app->localeController()->setLanguage(test::appLanguage("de"));
  test::pump();
  _untranslated = test::englishOnlyTexts(*AppLocalizations::current());
  ASSERT_FALSE(_untranslated.isEmpty());
  walkEverything(QStringLiteral("de"));
  EXPECT_EQ(_linksPressed, 2 * englishLinks);
  EXPECT_TRUE(_problems.isEmpty()) << _problems.join(QLatin1Char('\n')).toStdString();
  _app->localeController()->setLanguage(test::appLanguage("en"));
}

}  // namespace
}  // namespace tessard::app
