// The handbrake and wheel hub pages as a person sees them, on the scripted fake connection:
// the trigger colour and redraw rule, the analogue dialog from the toolbar, the wheel hub's
// dimmed card flashing, the press overlay lit and fading; pictures in both themes and sizes.
#include "app/core/page_visibility.h"
#include "app/core/theme.h"
#include "app/pages/handbrake/handbrake_page.h"
#include "app/pages/wheel_hub/wheelhub_page.h"
#include "app/tests/support/device_page_rig.h"
#include "app/tests/support/replies.h"
#include "app/tests/support/theme_shots.h"
#include "app/tests/support/wait.h"
#include "app/widgets/device_gate.h"
#include "app/widgets/device_toolbar.h"
#include "app/widgets/value_controls.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QVariantAnimation>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

using namespace std::chrono_literals;

// Tests the two pages without a service or real time: the fake connection answers with replies set
// beforehand, push() delivers device updates, and the test clock moves only the delays under test.
// A test sets its GetConfig reply, builds the page inside a PageVisibility marker, shows it and
// pushes an update, after which the controller must show the device. Edits are then checked in the
// recorded ApplyConfig calls, where writes(false) holds the live ones and writes(true) the saves.
// Delayed writes need clock.advance() and then test::pump() before they can be seen.
class PagesTest : public test::DevicePageRig {
 protected:
  void SetUp() override {
    test::useTheme(ThemeMode::dark);
    // These replies are in place before attach(), so no call can come ahead of its answer.
    // GetConfig is left to the tests, as each device needs its own.
    fake.setReply(TessardMethod::ApplyConfig, test::command(true));
    v1::ProfileList profiles;
    profiles.add_names("Default Profile");
    profiles.add_names("Rally");
    fake.setReply(TessardMethod::ListProfiles, profiles);
    attach();
  }
  // The page in both themes and window sizes.
  void shoot(PageVisibility& marker, const QString& name) {
    test::forEachShot([&](const test::Shot& shot) {
      marker.resize(test::pageSizeIn(shot.window));
      test::saveShot(test::grabShown(&marker), name + QLatin1Char('_') + shot.tag);
    });
    // Back to the first window size, so checks after the pictures run with the layout they started
    // with.
    marker.resize(test::pageSizeIn(test::kShotWindowSizes[0]));
  }
};

// value and raw are separate so that a test can tell them apart: the trigger's bar is checked
// against raw alone.
v1::DeviceUpdate handbrakeUpdate(bool button, int value, int raw) {
  v1::DeviceUpdate u;
  auto* p = u.add_devices();
  p->set_model_id("handbrake_dac");
  p->set_group("handbrake");
  p->set_display_name("Sim Handbrake DAC");
  p->set_connected(true);
  p->mutable_capabilities()->set_dac(true);
  p->mutable_handbrake()->set_button(button);
  p->mutable_handbrake()->set_value(value);
  p->mutable_handbrake()->set_value_raw(raw);
  return u;
}

// The tests rely on two of these numbers: the trigger of 35 must show on the slider and survive a
// dialog save, and the upper limit of 3273 must give way to 2503.
v1::ConfigReply handbrakeConfig() {
  v1::ConfigReply r;
  r.set_present(true);
  auto* h = r.mutable_config()->mutable_handbrake();
  h->set_max_force(40);
  h->set_bottom_dz(5);
  h->set_filter_level(20);
  h->set_button_trigger(35);
  for (int v : {0, 20, 40, 60, 80, 100}) h->add_output_curve(v);
  h->mutable_dac()->set_enable(true);
  h->mutable_dac()->set_val_min(1370);
  h->mutable_dac()->set_val_max(3273);
  return r;
}

TEST_F(PagesTest, HandbrakeTriggerTurnsOrangeWhileHeldAndRedrawsOnlyOnChange) {
  fake.setReply(TessardMethod::GetConfig, handbrakeConfig());
  PageVisibility marker(true);
  auto* page = new HandbrakePage(&hub, &marker, clock.factory());
  marker.setPage(page);
  marker.resize(test::pageSizeIn(test::kShotWindowSizes[0]));
  marker.show();
  // Before the first update there is no device, so the gate is closed and the toolbar shows its
  // placeholder name.
  EXPECT_FALSE(page->gate()->connected());
  EXPECT_EQ(page->toolbar()->deviceName(), QStringLiteral("No Device Connected"));
  push(handbrakeUpdate(false, 0, 0));
  ASSERT_TRUE(page->state()->controller()->isShown());
  EXPECT_TRUE(page->gate()->connected());
  EXPECT_EQ(page->toolbar()->deviceName(), QStringLiteral("Sim Handbrake DAC"));
  EXPECT_TRUE(page->toolbar()->analogSettingsButton()->isVisibleTo(page));
  EXPECT_EQ(page->trigger()->slider()->value(), 35);

  LiveTriggerSection* trigger = page->trigger();
  // Counted from here, as showing the page and the first update may already have redrawn the
  // section.
  const int before = trigger->redraws();
  push(handbrakeUpdate(true, 30000, 31000));
  EXPECT_EQ(trigger->redraws(), before + 1);
  EXPECT_EQ(trigger->sliderColor().rgba(), 0xFFFF8C00u);
  // The bar shows the raw reading as a share of 65535, so 31000 gives about 0.473.
  EXPECT_NEAR(trigger->bar()->raw(), 31000 / 65535.0, 1e-9);
  push(handbrakeUpdate(true, 30000, 31000));  // the same triple: no redraw
  EXPECT_EQ(trigger->redraws(), before + 1);

  shoot(marker, QStringLiteral("handbrake_pressed"));
  // Only the button differs from the last update, which shows that a release alone is enough to
  // change the colour.
  push(handbrakeUpdate(false, 30000, 31000));
  EXPECT_EQ(trigger->sliderColor().rgba(), 0xFF25A995u);

  // A card edit: the trigger slider's value goes out live.
  emit trigger->slider()->changed(61.6);
  // The live write is held back on the test clock. Without the advance and the pump it would not
  // have been recorded yet.
  clock.advance(40ms);
  test::pump();
  ASSERT_FALSE(writes(false).empty());
  EXPECT_EQ(writes(false).back()->config().handbrake().button_trigger(), 62u);
}

TEST_F(PagesTest, HandbrakeAnalogueDialogFromTheToolbarSavesTheWholePage) {
  fake.setReply(TessardMethod::GetConfig, handbrakeConfig());
  PageVisibility marker(true);
  auto* page = new HandbrakePage(&hub, &marker, clock.factory());
  marker.setPage(page);
  marker.resize(test::pageSizeIn(test::kShotWindowSizes[0]));
  marker.show();
  push(handbrakeUpdate(false, 20000, 20000));
  page->toolbar()->analogSettingsButton()->click();
  HandbrakeAnalogDialog* dialog = page->analogDialog();
  ASSERT_TRUE(dialog);
  test::pump();
  test::forEachShot([&](const test::Shot& shot) {
    marker.resize(test::pageSizeIn(shot.window));
    dialog->fitToWindow();
    // The dialog is a window of its own and is not part of the marker's picture. It is grabbed
    // separately and painted at its offset from the marker, worked out in global coordinates.
    QPixmap picture = test::grabShown(&marker);
    {
      // The inner block ends the painter before the picture is saved; a pixmap should not be used
      // elsewhere while a painter is still active on it.
      QPainter p(&picture);
      p.drawPixmap(dialog->mapToGlobal(QPoint(0, 0)) - marker.mapToGlobal(QPoint(0, 0)),
                   test::grabShown(dialog));
    }
    test::saveShot(picture, QStringLiteral("handbrake_analog_") + shot.tag);
  });
  emit dialog->rangeSlider()->thumbMoved(RangeThumb::upper, 66);
  clock.advance(40ms);
  test::pump();
  ASSERT_FALSE(writes(false).empty());
  EXPECT_EQ(writes(false).back()->config().handbrake().dac().val_max(), 2503u);
  dialog->saveButton()->click();
  test::pump();
  // One save only, and it carries the trigger of 35 that was never touched along with the new
  // limit: saving from the dialog sends the page's whole configuration. The fake accepts it, so
  // the page is clean afterwards.
  ASSERT_EQ(writes(true).size(), 1u);
  EXPECT_EQ(writes(true)[0]->config().handbrake().dac().val_max(), 2503u);
  EXPECT_EQ(writes(true)[0]->config().handbrake().button_trigger(), 35u);
  EXPECT_FALSE(page->state()->controller()->dirty());
}

// Buttons 0 to 63 sit in low and those from 64 up in high, so button 78 is bit 14 of high and
// button 92 is bit 28. The LED values match hubConfig(), so an update changes only the mode and
// the buttons.
v1::DeviceUpdate hubUpdate(int mode, quint64 low = 0, quint32 high = 0) {
  v1::DeviceUpdate u;
  auto* p = u.add_devices();
  p->set_model_id("wheel_hub_q3");
  p->set_group("wheel_hub");
  p->set_display_name("Sim Wheel Hub Q3");
  p->set_connected(true);
  auto* w = p->mutable_wheel_hub();
  w->set_mode(mode);
  w->set_led_state(true);
  w->set_led_brightness(4);
  w->set_buttons_low(low);
  w->set_buttons_high(high);
  return u;
}

v1::ConfigReply hubConfig(int mode) {
  v1::ConfigReply r;
  r.set_present(true);
  auto* w = r.mutable_config()->mutable_wheel_hub();
  w->set_mode(mode);
  w->set_led_state(true);
  w->set_led_brightness(4);
  return r;
}

TEST_F(PagesTest, WheelHubDimmedCardFlashesAndThePressesLight) {
  fake.setReply(TessardMethod::GetConfig, hubConfig(8));  // left encoder, right linked
  PageVisibility marker(true);
  // The page takes the current time from the same test clock as its timers, so one advance() moves
  // the fades as well.
  auto* page = new WheelHubPage(&hub, &marker, clock.factory(), [this] { return clock.now(); });
  marker.setPage(page);
  marker.resize(test::pageSizeIn(test::kShotWindowSizes[0]));
  marker.show();
  EXPECT_EQ(page->toolbar()->deviceName(), QStringLiteral("No Device Connected"));
  push(hubUpdate(8));
  ASSERT_TRUE(page->state()->controller()->isShown());
  EXPECT_NE(page->toolbar()->deviceName(), QStringLiteral("No Device Connected"));
  // Drops the calls made while loading, so that the later check for no ApplyConfig covers the
  // press alone.
  fake.clearCalls();
  EXPECT_FALSE(page->encoderMode(HubSide::left)->choiceEnabled());
  EXPECT_TRUE(page->rotaryMode(HubSide::left)->value());

  // A press on the dimmed left Encoder Mode card flashes the left "Absolute" and changes nothing.
  FlatCard* card = page->encoderModeCard(HubSide::left);
  // The point is (20, 10) inside the second option, in the card's coordinates. The click goes to
  // the child widget found there, or to the card itself if there is none, because QTest sends it
  // straight to the widget it is given.
  const QPoint onOption = page->encoderMode(HubSide::left)->option(1)->mapTo(card, QPoint(20, 10));
  QTest::mouseClick(card->childAt(onOption) ? card->childAt(onOption) : card, Qt::LeftButton, {},
                    card->childAt(onOption) ? QPoint(20, 10) : onOption);
  test::pump();
  ASSERT_TRUE(page->flashAnimation(HubSide::left));
  EXPECT_EQ(page->flashAnimation(HubSide::left)->state(), QAbstractAnimation::Running);
  EXPECT_EQ(page->flashAnimation(HubSide::left)->duration(), 640);
  EXPECT_FALSE(page->flashAnimation(HubSide::right));
  EXPECT_EQ(page->state()->model().mode(), 8);
  EXPECT_TRUE(fake.callsOf(TessardMethod::ApplyConfig).empty());
  // Jumps along the animation instead of waiting for it: the highlight is full at 160 of 640 ms
  // and must be gone at the end.
  page->flashAnimation(HubSide::left)->setCurrentTime(160);
  EXPECT_NEAR(page->rotaryMode(HubSide::left)->option(0)->highlight(), 1.0, 1e-6);
  page->flashAnimation(HubSide::left)->setCurrentTime(640);
  test::pump();
  EXPECT_EQ(page->rotaryMode(HubSide::left)->option(0)->highlight(), 0.0);

  // A press of the right paddle (bit 2), the left push 4 (bit 12), a left rotary position, a pulse.
  PressOverlay* overlay = page->stage()->overlay();
  clock.advance(1s);
  // Low gets bits 2 and 12, which is 4 + 4096. In high, button 78 turns up as position 4 of the
  // first ring, while 92 becomes a pulse with a strength of its own.
  push(hubUpdate(8, (1u << 2) | (1u << 12), (1u << (78 - 64)) | (1u << (92 - 64))));
  EXPECT_EQ(overlay->frame().low, (1u << 2) | (1u << 12));
  EXPECT_EQ(overlay->frame().rings[0], 4);
  ASSERT_EQ(overlay->frame().pulses.count(92), 1u);
  shoot(marker, QStringLiteral("wheel_hub"));

  // The pulse clears in the next item and fades on the clock alone, with no further items.
  push(hubUpdate(8, 1u << 2, 0));
  EXPECT_TRUE(overlay->isFading());
  // The fade takes 260 ms: after 100 ms the strength is 1 - 100/260, about 0.62, and after 300 ms
  // the pulse is gone. The button still held in low is not affected.
  clock.advance(100ms);
  ASSERT_EQ(overlay->frame().pulses.count(92), 1u);
  EXPECT_NEAR(overlay->frame().pulses.at(92), 1 - 100.0 / 260, 0.07);
  clock.advance(200ms);
  EXPECT_TRUE(overlay->frame().pulses.empty());
  EXPECT_FALSE(overlay->isFading());
  EXPECT_EQ(overlay->frame().low, 1u << 2);

  // Hiding the page stops the listening and clears the picture.
  marker.setPageVisible(false);
  EXPECT_FALSE(overlay->isListening());
  EXPECT_TRUE(overlay->frame().empty());
  EXPECT_FALSE(page->state()->isFollowing());
  marker.setPageVisible(true);
  EXPECT_TRUE(overlay->isListening());
}

// A pulse dot fading beside a lit rotary ring: the ring keeps its full strength, whatever the
// dot's.
TEST_F(PagesTest, WheelHubPulseFadesBesideALitRing) {
  fake.setReply(TessardMethod::GetConfig, hubConfig(8));
  PageVisibility marker(true);
  auto* page = new WheelHubPage(&hub, &marker, clock.factory(), [this] { return clock.now(); });
  marker.setPage(page);
  marker.resize(test::pageSizeIn(test::kShotWindowSizes[0]));
  marker.show();
  push(hubUpdate(8));
  ASSERT_TRUE(page->state()->controller()->isShown());
  PressOverlay* overlay = page->stage()->overlay();
  clock.advance(1s);
  push(hubUpdate(8, 0, (1u << (78 - 64)) | (1u << (92 - 64))));
  // Button 92 is released while 78 stays, so a fading dot and a steady ring are in the frame
  // together.
  push(hubUpdate(8, 0, 1u << (78 - 64)));
  clock.advance(100ms);
  ASSERT_EQ(overlay->frame().rings[0], 4);
  ASSERT_EQ(overlay->frame().pulses.count(92), 1u);
  // About 0.62 is expected here. The check makes sure the pictures are taken in mid-fade, since a
  // dot near full strength would not show whether it dims the ring.
  ASSERT_LT(overlay->frame().pulses.at(92), 0.8);
  test::forEachShot([&](const test::Shot& shot) {
    marker.resize(test::pageSizeIn(shot.window));
    test::saveShot(test::grabShown(page->stage()), QStringLiteral("wheel_hub_fading_") + shot.tag);
  });
}

}  // namespace
}  // namespace tessard::app
