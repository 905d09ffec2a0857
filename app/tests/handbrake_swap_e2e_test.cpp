// The handbrake page against tessardd-sim with the analogue dialog open while the handbrake with an
// analogue output goes and a plain one comes: the dialog closes as cancelled, the page shows the
// plain handbrake's own configuration, clean, and nothing of the first one's block reaches it.
#include "app/core/device_hub.h"
#include "app/pages/handbrake/handbrake_page.h"
#include "app/tests/support/language.h"
#include "app/tests/support/sim_rig.h"
#include "app/widgets/device_toolbar.h"
#include "app/widgets/handbrake_analog_dialog.h"
#include "app/widgets/value_controls.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QJsonObject>
#include <QPushButton>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

const QString kDac = QStringLiteral("handbrake_dac");
const QString kPlain = QStringLiteral("handbrake_basic");

QJsonObject handbrakeOf(const QJsonObject& state) {
  return state["config"].toObject()["handbrake"].toObject();
}

class HandbrakeSwapE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::useEnglish(); }
  void SetUp() override {
    if (!SimRig::simBuilt())
      GTEST_SKIP() << "tessardd-sim is not built: " << SimRig::simPath().toStdString();
    const QString error = _rig.useScenario(SimRig::scenarioOf(
        {SimRig::device(kDac), SimRig::device(kPlain, {{"plugged", false}})}));
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    const QString connected = _rig.connect();
    ASSERT_TRUE(connected.isEmpty()) << connected.toStdString();
    _page = std::make_unique<HandbrakePage>(_rig.hub());
    _page->resize(1380, 740);
    _page->show();
    ASSERT_TRUE(simWait([&] { return _page->state()->controller()->modelId() == kDac; }));
  }
  void TearDown() override { _page.reset(); }
  template <typename F>
  bool waitForState(const QString& model, F ok) {
    return simWait([&] { return ok(_rig.deviceState(model)); });
  }

  SimRig _rig;
  std::unique_ptr<HandbrakePage> _page;
};

TEST_F(HandbrakeSwapE2e, TheDialogClosesAndThePlainHandbrakeGetsNoBlock) {
  _page->toolbar()->analogSettingsButton()->click();
  QPointer<HandbrakeAnalogDialog> dialog = _page->analogDialog();
  ASSERT_FALSE(dialog.isNull());
  const bool inverted = dialog->invertSwitch()->isChecked();
  dialog->invertSwitch()->click();
  ASSERT_TRUE(waitForState(kDac, [&](const QJsonObject& s) {
    return handbrakeOf(s)["dac"].toObject()["invert"].toBool() != inverted;
  }));

  ASSERT_TRUE(_rig.control("unplug handbrake_dac"));
  ASSERT_TRUE(_rig.control("plug handbrake_basic"));
  ASSERT_TRUE(simWait([&] { return _page->state()->controller()->modelId() == kPlain; }));
  EXPECT_TRUE(simWait([&] { return dialog.isNull(); }));
  EXPECT_FALSE(_page->state()->controller()->dirty());
  EXPECT_FALSE(_page->state()->model().dac.has_value());
  EXPECT_TRUE(_page->toolbar()->analogSettingsButton()->isHidden());

  // A card edit reaches the plain handbrake with its own values and no analogue block.
  QAccessibleInterface* trigger = QAccessible::queryAccessibleInterface(_page->trigger()->slider());
  ASSERT_TRUE(trigger && trigger->valueInterface());
  trigger->valueInterface()->setCurrentValue(64);
  EXPECT_TRUE(waitForState(
      kPlain, [](const QJsonObject& s) { return handbrakeOf(s)["button_trigger"].toInt() == 64; }));
  EXPECT_FALSE(handbrakeOf(_rig.deviceState(kPlain)).contains("dac"));
}

}  // namespace
}  // namespace tessard::app
