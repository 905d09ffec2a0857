// The button box page as a person sees it: taps on the picture, the selection label, the R/G/B
// fields and hex row, the picture following the card's height, and screenshots in both themes.
#include "app/pages/button_box/button_box_page.h"

#include "app/core/fake_connection.h"
#include "app/core/theme.h"
#include "app/tests/support/theme_shots.h"
#include "app/widgets/color_wheel.h"
#include "app/widgets/device_controls.h"
#include "app/widgets/drag_value_field.h"
#include "l10n/app_localizations.h"

#include <QCheckBox>
#include <QLocale>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>
#include "app/tests/support/wait.h"

namespace tessard::app {
namespace {

using namespace std::chrono_literals;

void pump() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

class ButtonBoxPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    useAssetsFrom(QStringLiteral(TESSARD_SOURCE_DIR "/app/assets"));
    AppLocalizations::setCurrent(std::shared_ptr<const AppLocalizations>(lookupAppLocalizations(QLocale("en"))));
  }
  void SetUp() override {
    v1::CommandReply ok;
    ok.set_ok(true);
    fake.setReply(TessardMethod::ApplyConfig, ok);
    v1::ConfigReply r;
    r.set_present(true);
    r.set_active_profile("3-Race");
    auto* b = r.mutable_config()->mutable_button_box();
    b->set_brightness(60);
    b->set_slot_index(3);
    for (int i = 0; i < 29; ++i) b->add_colors(i < 12 ? 0x25A995 : i < 22 ? 0xFF8000 : 0x3050FF);
    fake.setReply(TessardMethod::GetConfig, r);
    v1::ProfileList l;
    l.add_names("Default Profile");
    l.add_names("3-Race");
    fake.setReply(TessardMethod::ListProfiles, l);
    hub.attach(&fake, "test");
    sub = fake.heldCall(TessardMethod::Subscribe);
    auto* v = new QVBoxLayout(&host);
    v->setContentsMargins(0, 0, 0, 0);
    page = new ButtonBoxPage(&hub, &host, clock.factory());
    v->addWidget(page);
  }
  void connectBox() {
    v1::DeviceUpdate u;
    auto* p = u.add_devices();
    p->set_model_id("bb");
    p->set_group("button_box");
    p->set_display_name("Button Box");
    p->set_connected(true);
    sub->push(u);
    pump();
  }
  void tapLed(int i) {
    ButtonBoxPicture* pic = page->picture();
    const QPoint at(int(buttonBoxLeds[i].x * pic->width()), int(buttonBoxLeds[i].y * pic->height()));
    QTest::mouseClick(pic, Qt::LeftButton, {}, at);
  }

  ManualClock clock;
  FakeConnection fake;
  DeviceHub hub;
  std::shared_ptr<FakeCall> sub;
  QWidget host;  // the shell's window around the page
  ButtonBoxPage* page;
};

TEST_F(ButtonBoxPageTest, TapSelectsAndFieldsShowTheLedsColour) {
  host.resize(test::pageSizeIn(test::kShotWindowSizes[0]));
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  EXPECT_FALSE(page->gate()->connected());
  connectBox();
  ASSERT_TRUE(page->gate()->connected());
  EXPECT_EQ(page->selectionText(), "No LED selected");
  tapLed(14);
  EXPECT_EQ(page->selectionText(), "Setting LED #15");
  EXPECT_EQ(page->hexText(), "#FF8000");
  EXPECT_EQ(page->channelField(1)->value(), 128);
  // The orange swatch of the palette is outlined.
  EXPECT_EQ(page->paletteGrid()->markedSwatch(), 1);
  EXPECT_FALSE(page->toolbar()->applyButton()->isEnabled());
  page->setAllSwitch()->click();
  EXPECT_EQ(page->selectionText(), "Setting All LEDs");
  // The picture is as tall as the card, 54:77.
  WAIT_COMPARE(page->picture()->height(), page->controlCard()->height());
  EXPECT_NEAR(page->picture()->width(), page->picture()->height() * 54.0 / 77.0, 1);
}

TEST_F(ButtonBoxPageTest, KeyboardAndAssistiveToolsPickLedsAndSwatches) {
  connectBox();
  ButtonBoxPicture* pic = page->picture();
  QTest::keyClick(pic, Qt::Key_Right);
  EXPECT_EQ(page->state()->model().selectedLed, 0);
  QTest::keyClick(pic, Qt::Key_Left);
  EXPECT_EQ(page->state()->model().selectedLed, 28);
  pic->accessibleSetValue(4);
  EXPECT_EQ(page->state()->model().selectedLed, 3);
  EXPECT_EQ(pic->accessibleValue(), 4);
  // A swatch picked from the keyboard colours the selected LED.
  page->paletteGrid()->accessibleSetValue(0);
  EXPECT_EQ(page->state()->model().colors[3], 0xFFFF0000u);
  QTest::keyClick(page->paletteGrid(), Qt::Key_Down);
  EXPECT_EQ(page->state()->model().colors[3], paletteColors()[12]);
}

TEST_F(ButtonBoxPageTest, Screenshots) {
  connectBox();
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  // One LED picked among the loaded colours, then all LEDs in one colour.
  test::forEachShot([&](const test::Shot& shot) {
    host.resize(test::pageSizeIn(shot.window));
    tapLed(24);
    test::saveShot(test::grabShown(&host), QStringLiteral("button_box_led_") + shot.tag);
  });
  page->setAllSwitch()->click();
  page->state()->applyColor(0xFF3050FF);
  test::forEachShot([&](const test::Shot& shot) {
    host.resize(test::pageSizeIn(shot.window));
    test::saveShot(test::grabShown(&host), QStringLiteral("button_box_all_") + shot.tag);
  });
}

}  // namespace
}  // namespace tessard::app
