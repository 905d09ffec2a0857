// The pedals page as a person sees it (offscreen) on the scripted fake: gated and connected, the
// card row, the brake's max force, the toolbar's buttons, the message bar, both dialogs; and the
// screenshots of both themes and both window sizes.
#include "app/pages/pedals/pedals_page.h"

#include "app/core/page_visibility.h"
#include "app/core/theme.h"
#include "app/tests/support/checkable_ways.h"
#include "app/tests/support/device_page_rig.h"
#include "app/tests/support/language.h"
#include "app/tests/support/mouse.h"
#include "app/tests/support/replies.h"
#include "app/tests/support/theme_shots.h"
#include "app/tests/support/wait.h"
#include "app/widgets/analog_settings_dialog.h"
#include "app/widgets/calibration_dialog.h"
#include "app/widgets/curve_editor.h"
#include "app/widgets/device_gate.h"
#include "app/widgets/device_toolbar.h"
#include "app/widgets/drag_value_field.h"
#include "app/widgets/message_bar.h"
#include "app/widgets/profile_toolbar.h"
#include "app/widgets/range_handles.h"
#include "app/widgets/value_controls.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QComboBox>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

using namespace std::chrono_literals;

v1::DeviceUpdate update(bool connected, bool dac, std::array<int, 6> input = {},
                        const char* id = "pedals-dac") {
  v1::DeviceUpdate u;
  auto* p = u.add_devices();
  p->set_model_id(id);
  p->set_group("pedals");
  p->set_display_name("Tessard Pedals DAC");
  p->set_connected(connected);
  p->mutable_capabilities()->set_dac(dac);
  p->mutable_capabilities()->set_calibration(true);
  if (connected) {
    auto* in = p->mutable_pedals();
    in->set_throttle(input[0]);
    in->set_brake(input[1]);
    in->set_clutch(input[2]);
    in->set_throttle_raw(input[3]);
    in->set_brake_raw(input[4]);
    in->set_clutch_raw(input[5]);
  }
  return u;
}

v1::ConfigReply config(bool dac) {
  v1::ConfigReply r;
  r.set_present(true);
  r.set_active_profile("Default Profile");
  auto* p = r.mutable_config()->mutable_pedals();
  for (auto* c : {p->mutable_throttle(), p->mutable_brake(), p->mutable_clutch()}) {
    c->set_top_dz(5);
    c->set_bottom_dz(5);
    c->set_filter_level(20);
    for (int v : {0, 20, 40, 60, 80, 100}) c->add_output_curve(v);
  }
  p->mutable_brake()->set_top_dz(0);
  p->mutable_clutch()->set_bottom_dz(12);
  p->mutable_clutch()->set_output_curve_preset(2);
  if (dac)
    for (const auto& c : defaultDac()) *p->add_dac() = c;
  return r;
}

// The second pedal set: its own channels, channel A from 100.
v1::ConfigReply secondConfig() {
  v1::ConfigReply r = config(true);
  r.mutable_config()->mutable_pedals()->mutable_dac(0)->set_val_min(100);
  return r;
}

// pedals-dac goes, pedals-dac-2 comes, in one notification.
v1::DeviceUpdate swapToSecond() {
  v1::DeviceUpdate u = update(false, true);
  *u.add_devices() = update(true, true, {}, "pedals-dac-2").devices(0);
  return u;
}

void setByAssistiveTool(QWidget* control, double value) {
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(control);
  ASSERT_TRUE(a && a->valueInterface());
  a->valueInterface()->setCurrentValue(value);
}

class PedalsPageTest : public test::DevicePageRig {
 protected:
  static void SetUpTestSuite() {
    test::useEnglish();
    useAssetsFrom(TESSARD_SOURCE_DIR "/app/assets");
  }
  void SetUp() override {
    test::useTheme(ThemeMode::dark);
    fake.setReply(TessardMethod::ApplyConfig, test::command(true));
    v1::ProfileList list;
    list.add_names("Default Profile");
    list.add_names("Endurance");
    fake.setReply(TessardMethod::ListProfiles, list);
    attach();
    page = std::make_unique<PedalsPage>(&hub, nullptr, clock.factory());
    page->resize(test::pageSizeIn(test::kShotWindowSizes[0]));
    page->show();
    test::pump();
  }
  void TearDown() override {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<QDialog*>(w)) delete w;
    page.reset();
  }
  void connectDevice(bool dac = true) {
    fake.setReply(TessardMethod::GetConfig, config(dac));
    sub->push(update(true, dac, {30000, 20000, 0, 31000, 21000, 0}));
    test::pump();
    ASSERT_TRUE(page->state()->controller()->isShown());
  }
  // The page in both themes at both window sizes; `overlay` is drawn over the page's picture.
  void shoot(const QString& name, QWidget* overlay = nullptr) {
    test::forEachShot([&](const test::Shot& shot) {
      page->resize(test::pageSizeIn(shot.window));
      if (auto* d = qobject_cast<BarrierDialog*>(overlay)) d->fitToWindow();
      QPixmap picture = test::grabShown(page.get());
      if (overlay) {
        QPainter p(&picture);
        overlay->render(&p, QPoint(), QRegion(), QWidget::DrawChildren);
      }
      test::saveShot(picture, QStringLiteral("pedals_%1_%2").arg(name, shot.tag));
    });
    page->resize(test::pageSizeIn(test::kShotWindowSizes[0]));
  }

  AnalogSettingsDialog* openAnalog() {
    page->toolbar()->analogSettingsButton()->click();
    test::pump();
    return page->analogDialog();
  }

  std::unique_ptr<PedalsPage> page;
};

TEST_F(PedalsPageTest, GatedWithoutADevice) {
  EXPECT_FALSE(page->gate()->connected());
  EXPECT_EQ(page->gate()->titleText(), "Pedals Not Connected");
  auto* tb = page->toolbar();
  EXPECT_EQ(tb->statusText(), "Disconnected");
  EXPECT_FALSE(tb->resetButton()->isEnabled());
  EXPECT_FALSE(tb->applyButton()->isEnabled());
  EXPECT_FALSE(tb->calibrateButton()->isEnabled());
  EXPECT_TRUE(tb->analogSettingsButton()->isHidden());
  EXPECT_EQ(page->card(PedalAxis::brake)->maxForce()->value(), 60);
  shoot("gated");
}

TEST_F(PedalsPageTest, ConnectedShowsTheDeviceAndItsCards) {
  connectDevice();
  EXPECT_TRUE(page->gate()->connected());
  auto* tb = page->toolbar();
  EXPECT_EQ(tb->statusText(), "Connected");
  EXPECT_TRUE(tb->calibrateButton()->isEnabled());
  EXPECT_FALSE(tb->analogSettingsButton()->isHidden());
  EXPECT_TRUE(tb->resetButton()->isEnabled());
  EXPECT_FALSE(tb->applyButton()->isEnabled());  // clean
  EXPECT_EQ(page->profileBar()->profiles(), (QStringList{"Default Profile", "Endurance"}));

  // Clutch | Brake | Throttle, equal widths, the row at most 1292 px and centred.
  const int xc = page->card(PedalAxis::clutch)->mapTo(page.get(), QPoint()).x();
  const int xb = page->card(PedalAxis::brake)->mapTo(page.get(), QPoint()).x();
  const int xt = page->card(PedalAxis::throttle)->mapTo(page.get(), QPoint()).x();
  EXPECT_LT(xc, xb);
  EXPECT_LT(xb, xt);
  EXPECT_NEAR(page->card(PedalAxis::clutch)->width(), page->card(PedalAxis::throttle)->width(), 1);
  EXPECT_LE(page->cardRow()->width(), kPedalsRowMaxWidth);
  // Brake only: max force and the single bottom dead-zone slider.
  EXPECT_NE(page->card(PedalAxis::brake)->maxForce(), nullptr);
  EXPECT_EQ(page->card(PedalAxis::clutch)->maxForce(), nullptr);
  EXPECT_NE(page->card(PedalAxis::brake)->bottomDeadzone(), nullptr);
  EXPECT_EQ(page->card(PedalAxis::brake)->deadzones(), nullptr);
  EXPECT_EQ(page->card(PedalAxis::clutch)->deadzones()->bottom(), 12);
  EXPECT_EQ(page->card(PedalAxis::clutch)->presets()->selected(), 2);
  // The live input bar follows the stream.
  sub->push(update(true, true, {32768, 65535, 0, 65535, 65535, 0}));
  test::pump();
  EXPECT_NEAR(page->card(PedalAxis::throttle)->input()->raw(), 1.0, 1e-9);
  EXPECT_NEAR(page->card(PedalAxis::throttle)->input()->value(), 0.5, 1e-3);
  shoot("connected");
}

TEST_F(PedalsPageTest, NoAnalogButtonWithoutDac) {
  connectDevice(false);
  EXPECT_TRUE(page->toolbar()->analogSettingsButton()->isHidden());
  EXPECT_FALSE(page->toolbar()->calibrateButton()->isHidden());
}

TEST_F(PedalsPageTest, MaxForceIsSentOnlyOnceSet) {
  connectDevice();
  page->card(PedalAxis::brake)->accuracy()->changed(9);
  clock.advance(40ms);
  ASSERT_EQ(writes(false).size(), 1u);
  EXPECT_FALSE(writes(false)[0]->config().pedals().brake().has_max_force());
  EXPECT_EQ(writes(false)[0]->config().pedals().brake().filter_level(), 9u);
  EXPECT_TRUE(page->toolbar()->applyButton()->isEnabled());
  emit page->card(PedalAxis::brake)->maxForce()->changed(61);
  clock.advance(40ms);
  ASSERT_EQ(writes(false).size(), 2u);
  EXPECT_EQ(writes(false)[1]->config().pedals().brake().max_force(), 61u);
  EXPECT_FALSE(writes(false)[1]->config().pedals().throttle().has_max_force());
  EXPECT_EQ(page->card(PedalAxis::brake)->maxForce()->value(), 61);
}

TEST_F(PedalsPageTest, PresetThenCurveDragTurnsThePresetOff) {
  connectDevice();
  PedalCard* card = page->card(PedalAxis::throttle);
  emit card->presets()->presetChosen(3, {0, 10, 25, 45, 70, 100});
  EXPECT_EQ(card->presets()->selected(), 3);
  emit card->curve()->changed({0, 10, 30, 45, 70, 100});
  EXPECT_EQ(card->presets()->selected(), 0);
  EXPECT_EQ(page->state()->model().throttle.curvePreset, 0);
}

TEST_F(PedalsPageTest, ARefusedApplyShowsTheMessageBar) {
  connectDevice();
  page->card(PedalAxis::brake)->bottomDeadzone()->changed(20);
  fake.setReply(TessardMethod::ApplyConfig, test::command(false, "missing or invalid config"));
  page->toolbar()->applyButton()->click();
  test::pump();
  MessageBar* bar = MessageBar::find(page.get());
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isShowing());
  EXPECT_EQ(bar->text(), "Apply failed: missing or invalid config");
  EXPECT_TRUE(page->toolbar()->applyButton()->isEnabled());
  shoot("apply_failed");
}

TEST_F(PedalsPageTest, UnplugGatesAndKeepsTheEdits) {
  connectDevice();
  page->card(PedalAxis::brake)->bottomDeadzone()->changed(33);
  sub->push(update(false, true));
  test::pump();
  EXPECT_FALSE(page->gate()->connected());
  EXPECT_EQ(page->toolbar()->statusText(), "Disconnected");
  EXPECT_EQ(page->card(PedalAxis::brake)->bottomDeadzone()->value(), 33);
  clock.advance(40ms);
  EXPECT_TRUE(writes(false).empty());
}

TEST_F(PedalsPageTest, CalibrateOpensTheDialog) {
  connectDevice();
  page->toolbar()->calibrateButton()->click();
  test::pump();
  CalibrationDialog* dialog = page->calibrationDialog();
  ASSERT_NE(dialog, nullptr);
  ASSERT_EQ(dialog->bars().size(), 3u);
  shoot("calibration_start", dialog);
  fake.setReply(TessardMethod::StartCalibration, test::command(true));
  dialog->startButton()->click();
  test::pump();
  sub->push(update(true, true, {0, 0, 0, 52000, 30000, 9000}));
  sub->push(update(true, true, {0, 0, 0, 20000, 30000, 9000}));
  test::pump();
  EXPECT_EQ(dialog->readings().current, (std::vector<int>{20000, 30000, 9000}));
  EXPECT_EQ(dialog->readings().max, (std::vector<int>{52000, 30000, 9000}));
  shoot("calibration_measuring", dialog);
}

TEST_F(PedalsPageTest, AnalogueDialogCancelRestoresAndSaveApplies) {
  connectDevice();
  page->toolbar()->analogSettingsButton()->click();
  test::pump();
  AnalogSettingsDialog* dialog = page->analogDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->rangeText(), "1.80V ~ 4.30V");
  shoot("analog", dialog);
  dialog->enableSwitch()->click();
  clock.advance(40ms);
  ASSERT_EQ(writes(false).size(), 1u);
  EXPECT_FALSE(writes(false)[0]->config().pedals().dac(0).enable());
  dialog->cancelButton()->click();
  test::pump();
  clock.advance(40ms);
  ASSERT_EQ(writes(false).size(), 2u);
  EXPECT_TRUE(writes(false)[1]->config().pedals().dac(0).enable());
  EXPECT_FALSE(page->state()->controller()->dirty());

  page->toolbar()->analogSettingsButton()->click();
  test::pump();
  dialog = page->analogDialog();
  dialog->invertSwitch()->click();
  fake.setReply(TessardMethod::ApplyConfig, test::command(false, "command channel poisoned"));
  dialog->saveButton()->click();
  test::pump();
  ASSERT_EQ(writes(true).size(), 1u);
  EXPECT_TRUE(writes(true)[0]->config().pedals().dac(0).invert());
  EXPECT_EQ(MessageBar::find(page.get())->text(),
            "Analog settings failed: command channel poisoned");
}

// Each card's bar shows its own pedal's value and raw reading.
TEST_F(PedalsPageTest, EachInputBarReadsItsOwnPedal) {
  connectDevice();
  sub->push(update(true, true, {6553, 13107, 19660, 26214, 32767, 39321}));
  test::pump();
  struct Case {
    PedalAxis axis;
    int value, raw;
  };
  for (const Case& c :
       {Case{PedalAxis::throttle, 6553, 26214}, Case{PedalAxis::brake, 13107, 32767},
        Case{PedalAxis::clutch, 19660, 39321}}) {
    SCOPED_TRACE(static_cast<int>(c.axis));
    EXPECT_NEAR(page->card(c.axis)->input()->value(), c.value / 65535.0, 1e-9);
    EXPECT_NEAR(page->card(c.axis)->input()->raw(), c.raw / 65535.0, 1e-9);
  }
}

// In the shell a page sits in its marker: its cards' bars take the stream only while the page is
// on screen, and keep their values while it is not.
TEST_F(PedalsPageTest, TheCardsTakeTheStreamOnlyWhileThePageIsOnScreen) {
  connectDevice();
  PageVisibility marker(false);
  auto* shown = new PedalsPage(&hub, &marker, clock.factory());
  marker.setPage(shown);
  test::pump();
  InputBar* bar = shown->card(PedalAxis::throttle)->input();
  auto throttle = [&](int value) {
    sub->push(update(true, true, {value, 0, 0, value, 0, 0}));
    test::pump();
    return bar->value();
  };
  EXPECT_EQ(throttle(6553), 0.0) << "hidden from the start";
  marker.setPageVisible(true);
  EXPECT_NEAR(throttle(13107), 0.2, 1e-9);
  marker.setPageVisible(false);
  EXPECT_NEAR(throttle(32767), 0.2, 1e-9) << "hidden again";
}

// Enable and Invert of the analogue dialog, each flipped every way: one live write to the shown
// device with that field of the channel shown flipped, and the page holds what the switch shows.
TEST_F(PedalsPageTest, AnalogueSwitchesWriteOnceHoweverFlipped) {
  connectDevice();
  struct Switch {
    const char* name;
    ToggleSwitch* (AnalogSettingsDialog::*button)() const;
    bool (v1::DacChannel::*field)() const;
  };
  const Switch switches[] = {
      {"Enable", &AnalogSettingsDialog::enableSwitch, &v1::DacChannel::enable},
      {"Invert", &AnalogSettingsDialog::invertSwitch, &v1::DacChannel::invert}};
  for (const Switch& sw : switches) {
    for (test::CheckWay way : test::kAllCheckWays) {
      SCOPED_TRACE(std::string(sw.name) + ", " + test::checkWayName(way));
      AnalogSettingsDialog* dialog = openAnalog();
      ASSERT_NE(dialog, nullptr);
      dialog->tabs()[1]->click();
      fake.clearCalls();
      ToggleSwitch* button = (dialog->*sw.button)();
      const bool before = button->isChecked();
      ASSERT_TRUE(test::flipCheckable(button, way));
      clock.advance(40ms);
      test::pump();
      ASSERT_EQ(writes(false).size(), 1u);
      const v1::ApplyConfigRequest& w = *writes(false)[0];
      EXPECT_EQ(w.model_id(), "pedals-dac");
      EXPECT_EQ((w.config().pedals().dac(1).*sw.field)(), !before);
      EXPECT_EQ((w.config().pedals().dac(0).*sw.field)(), before);
      EXPECT_EQ(button->isChecked(), !before);
      EXPECT_EQ((page->state()->model().dac[1].*sw.field)(), button->isChecked());
      EXPECT_TRUE(page->toolbar()->applyButton()->isEnabled());
      clock.advance(200ms);
      test::pump();
      EXPECT_EQ(writes(false).size(), 1u);
      dialog->cancelButton()->click();
      test::pump();
      clock.advance(40ms);
      EXPECT_FALSE(page->state()->controller()->dirty());
    }
  }
}

// A swap while the dialog is open closes it as cancelled: nothing of the first set's channels
// reaches the second, which shows its own, clean, and gets its own with every later write.
TEST_F(PedalsPageTest, ASwapClosesTheAnalogueDialogAsCancelled) {
  connectDevice();
  QPointer<AnalogSettingsDialog> dialog = openAnalog();
  ASSERT_TRUE(dialog);
  dialog->invertSwitch()->click();
  clock.advance(40ms);
  test::pump();
  ASSERT_EQ(writes(false).size(), 1u);
  EXPECT_EQ(writes(false)[0]->model_id(), "pedals-dac");
  dialog->enableSwitch()->click();  // owed when the swap comes
  fake.clearCalls();

  fake.setReply(TessardMethod::GetConfig, secondConfig());
  sub->push(swapToSecond());
  test::pump();
  ASSERT_EQ(page->state()->controller()->modelId(), QString("pedals-dac-2"));
  EXPECT_TRUE(dialog.isNull());
  EXPECT_EQ(page->analogDialog(), nullptr);
  EXPECT_FALSE(page->state()->controller()->dirty());
  EXPECT_FALSE(page->toolbar()->applyButton()->isEnabled());
  const DacList& shown = page->state()->model().dac;
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].val_min(), 100u);
  EXPECT_TRUE(shown[0].enable());
  EXPECT_FALSE(shown[0].invert());

  // A card edit afterwards: the second set's own channels go with it.
  setByAssistiveTool(page->card(PedalAxis::brake)->accuracy(), 9);
  clock.advance(100ms);
  test::pump();
  ASSERT_FALSE(writes(false).empty());
  for (const v1::ApplyConfigRequest* w : writes(false)) {
    EXPECT_EQ(w->model_id(), "pedals-dac-2");
    EXPECT_EQ(w->config().pedals().dac(0).val_min(), 100u);
    EXPECT_TRUE(w->config().pedals().dac(0).enable());
    EXPECT_FALSE(w->config().pedals().dac(0).invert());
  }
  EXPECT_EQ(writes(false).back()->config().pedals().brake().filter_level(), 9u);
  EXPECT_TRUE(writes(true).empty());
  // The dialog opens again on the second set's channels.
  dialog = openAnalog();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->rangeText(), "0.12V ~ 4.30V");
  EXPECT_FALSE(dialog->invertSwitch()->isChecked());
}

// An unplug while the dialog is open closes it: nothing is written, and the dialog's outcome
// cannot reach the set when it comes back.
TEST_F(PedalsPageTest, AnUnplugClosesTheAnalogueDialog) {
  connectDevice();
  QPointer<AnalogSettingsDialog> dialog = openAnalog();
  ASSERT_TRUE(dialog);
  dialog->invertSwitch()->click();
  sub->push(update(false, true));
  test::pump();
  EXPECT_TRUE(dialog.isNull());
  clock.advance(100ms);
  test::pump();
  EXPECT_TRUE(fake.callsOf(TessardMethod::ApplyConfig).empty());
  sub->push(update(true, true));
  test::pump();
  ASSERT_TRUE(page->state()->controller()->isShown());
  EXPECT_FALSE(page->state()->controller()->dirty());
  EXPECT_FALSE(page->state()->model().dac[0].invert());
}

// Behind the gate the cards take no edit from an assistive tool either: nothing changes, and the
// device that comes is shown clean.
TEST_F(PedalsPageTest, AGatedPageRefusesAssistiveEdits) {
  LabeledSlider* accuracy = page->card(PedalAxis::brake)->accuracy();
  const double before = accuracy->value();
  setByAssistiveTool(accuracy, 3);
  setByAssistiveTool(page->card(PedalAxis::throttle)->curve(), 90);
  EXPECT_EQ(accuracy->value(), before);
  EXPECT_EQ(page->state()->model().brake.filterLevel, 20);
  EXPECT_EQ(page->state()->model().throttle.curve, (QList<double>{0, 20, 40, 60, 80, 100}));
  connectDevice();
  EXPECT_FALSE(page->state()->controller()->dirty());
  setByAssistiveTool(accuracy, 3);  // and once shown, it does
  EXPECT_EQ(page->state()->model().brake.filterLevel, 3);
}

// What an assistive tool reads of each card: every control says which pedal it is for.
TEST_F(PedalsPageTest, EveryCardControlSaysWhichPedalItIsFor) {
  connectDevice();
  auto name = [](QWidget* w) {
    return QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name);
  };
  for (auto [axis, pedal] : {std::pair{PedalAxis::clutch, "Clutch"}, {PedalAxis::brake, "Brake"},
                             {PedalAxis::throttle, "Throttle"}}) {
    SCOPED_TRACE(pedal);
    PedalCard* card = page->card(axis);
    const QString of = QStringLiteral(" \u2014 ") + QString::fromLatin1(pedal);
    EXPECT_EQ(name(card->curve()), "Output Curve" + of);
    EXPECT_EQ(name(card->accuracy()), "Accuracy Levels" + of);
    EXPECT_EQ(name(card->input()), "Position" + of);
    if (axis == PedalAxis::brake) {
      EXPECT_EQ(name(card->maxForce()), "Max Force" + of);
      EXPECT_EQ(name(card->bottomDeadzone()), "Bottom Deadzone" + of);
    } else {
      EXPECT_EQ(name(card->deadzones()->handle(DeadzoneHandle::bottom)), "Bottom Deadzone" + of);
      EXPECT_EQ(name(card->deadzones()->handle(DeadzoneHandle::top)), "Top Deadzone" + of);
    }
  }
  EXPECT_EQ(name(page->profileBar()->nameField()), "Profile Name");
}

// Both dead zones of a pedal, each through its own handle: reached with Tab and moved with the
// arrow keys, set by an assistive tool, and pressed with the pointer. Each way writes only its own
// field of that pedal.
TEST_F(PedalsPageTest, EachDeadzoneHandleWritesItsOwnField) {
  connectDevice();
  page->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(page.get()));
  PedalCard* card = page->card(PedalAxis::clutch);  // bottom 12, top 5
  DeadzonesSlider* dz = card->deadzones();
  RangeHandle* bottom = dz->handle(DeadzoneHandle::bottom);
  RangeHandle* top = dz->handle(DeadzoneHandle::top);
  auto written = [&] {
    clock.advance(40ms);
    const auto w = writes(false);
    return w.empty() ? std::pair{-1, -1}
                     : std::pair{int(w.back()->config().pedals().clutch().bottom_dz()),
                                 int(w.back()->config().pedals().clutch().top_dz())};
  };
  // Keyboard: Tab from the slider before it reaches the bottom handle, then the top one.
  card->accuracy()->setFocus();
  QTest::keyClick(card->accuracy(), Qt::Key_Tab);
  ASSERT_TRUE(bottom->hasFocus());
  QTest::keyClick(bottom, Qt::Key_Right);
  EXPECT_EQ(written(), std::pair(13, 5));
  QTest::keyClick(bottom, Qt::Key_Tab);
  ASSERT_TRUE(top->hasFocus());
  QTest::keyClick(top, Qt::Key_Left);  // the top handle further left: a larger top dead zone
  EXPECT_EQ(written(), std::pair(13, 6));
  QTest::keyClick(top, Qt::Key_Space);  // Space goes back to the other handle
  EXPECT_TRUE(bottom->hasFocus());

  // An assistive tool: each handle by its name.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(bottom)->text(QAccessible::Name),
            "Bottom Deadzone \u2014 Clutch");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(top)->text(QAccessible::Name),
            "Top Deadzone \u2014 Clutch");
  setByAssistiveTool(bottom, 20);
  EXPECT_EQ(written(), std::pair(20, 6));
  setByAssistiveTool(top, 30);
  EXPECT_EQ(written(), std::pair(20, 30));

  // The pointer as before: a press moves the handle nearest to it.
  auto xAt = [&](double v) { return sliderHandleX(v, dz->width(), 0, 100); };
  test::press(dz, {xAt(15), 30.0});
  test::release(dz, {xAt(15), 30.0});
  EXPECT_EQ(written(), std::pair(15, 30));
  test::press(dz, {xAt(80), 30.0});
  test::release(dz, {xAt(80), 30.0});
  EXPECT_EQ(written(), std::pair(15, 20));
  EXPECT_TRUE(top->hasFocus()) << "a press focuses the handle it moved";
}

// The analogue dialog's output range, on channel B: each end reached with Tab and moved with the
// arrow keys, set by an assistive tool in volts, and pressed with the pointer, each writing its
// own code of that channel.
TEST_F(PedalsPageTest, EachEndOfTheOutputRangeWritesItsOwnCode) {
  connectDevice();
  AnalogSettingsDialog* dialog = openAnalog();
  ASSERT_NE(dialog, nullptr);
  dialog->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
  dialog->tabs()[1]->click();
  VoltRangeSlider* range = dialog->rangeSlider();
  RangeHandle* low = range->handle(VoltRangeSlider::Handle::low);
  RangeHandle* high = range->handle(VoltRangeSlider::Handle::high);
  auto written = [&] {
    clock.advance(40ms);
    const auto w = writes(false);
    if (w.empty()) return std::pair{-1, -1};
    const v1::DacChannel& b = w.back()->config().pedals().dac(1);
    return std::pair{int(b.val_min()), int(b.val_max())};
  };
  // 1474 and 3521 are the codes of steps 36 and 86: a key moves a handle a whole step.
  dialog->invertSwitch()->setFocus();
  QTest::keyClick(dialog->invertSwitch(), Qt::Key_Tab);
  ASSERT_TRUE(low->hasFocus());
  QTest::keyClick(low, Qt::Key_Right);
  EXPECT_EQ(written(), std::pair(int(codeOfStep(37)), 3521));
  QTest::keyClick(low, Qt::Key_Tab);
  ASSERT_TRUE(high->hasFocus());
  QTest::keyClick(high, Qt::Key_Left);
  EXPECT_EQ(written(), std::pair(int(codeOfStep(37)), int(codeOfStep(85))));

  EXPECT_EQ(QAccessible::queryAccessibleInterface(low)->text(QAccessible::Name),
            "Output Range Minimum \u2014 Channel B");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(high)->text(QAccessible::Name),
            "Output Range Maximum \u2014 Channel B");
  setByAssistiveTool(low, 1.0);
  EXPECT_EQ(written(), std::pair(int(codeOfStep(20)), int(codeOfStep(85))));
  setByAssistiveTool(high, 4.5);
  EXPECT_EQ(written(), std::pair(int(codeOfStep(20)), int(codeOfStep(90))));

  QTest::mouseClick(range, Qt::LeftButton, {}, QPoint(0, range->height() / 2));
  EXPECT_EQ(written(), std::pair(0, int(codeOfStep(90))));
  QTest::mouseClick(range, Qt::LeftButton, {}, QPoint(range->width() - 1, range->height() / 2));
  EXPECT_EQ(written(), std::pair(0, 4095));
  // Channel A was never touched.
  EXPECT_EQ(writes(false).back()->config().pedals().dac(0).val_min(), 1474u);
  dialog->cancelButton()->click();
}

// A profile picked with the pointer from the open drop-down while the page's profile list is
// replaced on the way (as a reload of the list replaces it): the pick loads the name picked. The
// bar's old list is freed meanwhile, so a name that referred into it would be read after its end.
TEST_F(PedalsPageTest, APickWhileTheProfileListIsReplacedLoadsThePickedName) {
  v1::ProfileList list;
  for (const char* name : {"Default Profile", "Case", "Track"}) list.add_names(name);
  fake.setReply(TessardMethod::ListProfiles, list);
  connectDevice();
  DevicePageController* pattern = page->state()->controller();
  ASSERT_EQ(page->profileBar()->profiles(), (QStringList{"Default Profile", "Case", "Track"}));
  bool replace = true;
  QObject::connect(pattern, &DevicePageController::frameChanged, page.get(), [&] {
    if (!std::exchange(replace, false)) return;
    QStringList fresh;
    for (const char* name : {"Default Profile", "Case", "Track"}) fresh << QString::fromUtf8(name);
    pattern->setProfiles(fresh, pattern->activeProfile());
  });
  ASSERT_TRUE(test::pickFromDropdown(page->profileBar()->dropdown(), 1));
  EXPECT_FALSE(replace);  // the list was replaced during the pick
  WAIT_COMPARE(fake.callCount(TessardMethod::LoadProfile), 1);
  EXPECT_EQ(fake.lastRequest<v1::ProfileRef>(TessardMethod::LoadProfile).name(), "Case");
  EXPECT_EQ(pattern->activeProfile(), "Case");
  EXPECT_EQ(page->profileBar()->dropdown()->currentText(), "Case");
}

}  // namespace
}  // namespace tessard::app
