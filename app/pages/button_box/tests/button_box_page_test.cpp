// The button box page as a person sees it: taps on the picture, the selection label, the R/G/B
// fields and hex row, the picture following the card's height, the "Set All LEDs" switch by
// click, Space and an assistive Toggle, a profile load that clears the selection quietly, Apply
// while another profile is picked, calls failing under Apply and Save, the LED layer waiting for
// the first paint or built ahead while hidden, an LED's colour repainting only the area around it, and screenshots in both
// themes.
#include "app/pages/button_box/button_box_page.h"

#include "app/core/theme.h"
#include "app/tests/support/checkable_ways.h"
#include "app/tests/support/device_page_rig.h"
#include "app/tests/support/language.h"
#include "app/tests/support/repaint_region.h"
#include "app/tests/support/replies.h"
#include "app/tests/support/theme_shots.h"
#include "app/tests/support/wait.h"
#include "app/widgets/color_wheel.h"
#include "app/widgets/device_gate.h"
#include "app/widgets/device_toolbar.h"
#include "app/widgets/drag_value_field.h"
#include "app/widgets/message_bar.h"
#include "app/widgets/profile_toolbar.h"

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace tessard::app {
namespace {

using namespace std::chrono_literals;

class ButtonBoxPageTest : public test::DevicePageRig {
 protected:
  static void SetUpTestSuite() {
    useAssetsFrom(QStringLiteral(TESSARD_SOURCE_DIR "/app/assets"));
    test::useEnglish();
  }
  void SetUp() override {
    const v1::CommandReply ok = test::command(true);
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
    attach();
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
    push(u);
  }
  void show() {
    host.resize(test::pageSizeIn(test::kShotWindowSizes[0]));
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  }
  // The box connected and LED 3 made green while the page is not shown.
  void colourWhileHidden() {
    connectBox();
    page->hide();
    show();
    tapLed(3);
    page->state()->applyColor(0xFF00FF00);
    test::pump();
  }
  void tapLed(int i) {
    ButtonBoxPicture* pic = page->picture();
    const QPoint at(int(buttonBoxLeds[i].x * pic->width()),
                    int(buttonBoxLeds[i].y * pic->height()));
    QTest::mouseClick(pic, Qt::LeftButton, {}, at);
  }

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

TEST_F(ButtonBoxPageTest, SetAllActsOnceHoweverItIsUsed) {
  const QRgb red = paletteColors()[0];
  connectBox();
  show();
  for (bool from : {false, true})
    for (test::CheckWay way : test::kCheckWays) {
      const std::string where =
          std::string(from ? "on→off" : "off→on") + " by " + test::checkWayName(way);
      SCOPED_TRACE(where);
      page->state()->controller()->reset();  // every LED in one colour again
      tapLed(4);
      if (from) page->state()->setSetAll(true);  // as the page shows it, without a user's action
      writesAfterWindow();
      fake.clearCalls();
      QCheckBox* all = page->setAllSwitch();
      ASSERT_EQ(all->isChecked(), from);
      QSignalSpy selections(page->state(), &ButtonBoxPageState::selectionChanged);
      test::useCheckable(all, way);
      EXPECT_EQ(selections.count(), 1);
      EXPECT_EQ(page->state()->model().setAll, !from);
      EXPECT_EQ(all->isChecked(), !from);
      EXPECT_EQ(page->selectionText(), from ? "Setting LED #5" : "Setting All LEDs");
      EXPECT_TRUE(writesAfterWindow().empty());  // no colour is applied until the next pick
      // The next pick colours what the switch now says.
      page->paletteGrid()->accessibleSetValue(0);
      const auto writes = writesAfterWindow();
      ASSERT_EQ(writes.size(), 1u);
      const auto& colors = writes[0]->config().button_box().colors();
      ASSERT_EQ(colors.size(), 29);
      for (int i = 0; i < 29; ++i)
        EXPECT_EQ(colors[i] == (red & 0xFFFFFF), !from || i == 4) << "LED " << i;
    }
}

TEST_F(ButtonBoxPageTest, AProfileLoadClearsTheSelectionWithoutActing) {
  v1::ConfigReply wet;
  wet.set_present(true);
  auto* b = wet.mutable_config()->mutable_button_box();
  b->set_brightness(50);
  b->set_slot_index(255);  // a file's slot; the name holds the profile's own
  for (int i = 0; i < 29; ++i) b->add_colors(0x0000FF);
  fake.setReply(TessardMethod::LoadProfile, wet);
  connectBox();
  show();
  for (bool setAll : {false, true}) {
    SCOPED_TRACE(setAll ? "all LEDs" : "one LED");
    page->state()->controller()->reset();  // the profile's colours gone again
    tapLed(7);
    ASSERT_EQ(page->hexText(), "#9400D3");
    if (setAll) test::useCheckable(page->setAllSwitch(), test::CheckWay::toggle);
    writesAfterWindow();
    fake.clearCalls();
    emit page->profileBar()->selected(QStringLiteral("5-Wet"));
    test::pump();
    EXPECT_EQ(page->state()->model().selectedLed, std::nullopt);
    EXPECT_FALSE(page->state()->model().setAll);
    EXPECT_FALSE(page->setAllSwitch()->isChecked());
    EXPECT_EQ(page->selectionText(), "No LED selected");
    EXPECT_EQ(page->hexText(), "#0000FF");
    // The profile's own live write, and nothing from the switch it turned off.
    const auto writes = writesAfterWindow();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_FALSE(writes[0]->save());
    EXPECT_EQ(writes[0]->config().button_box().colors(0), 0x0000FFu);
    EXPECT_EQ(writes[0]->config().button_box().slot_index(), 5u);
  }
}

TEST_F(ButtonBoxPageTest, TheChannelFieldsAreNamedAndEditTheirChannel) {
  connectBox();
  show();
  tapLed(2);
  fake.clearCalls();
  const QRgb before = page->state()->model().colors[2];
  const char* letters[3] = {"R", "G", "B"};
  for (int ch = 0; ch < 3; ++ch) {
    SCOPED_TRACE(letters[ch]);
    // An assistive tool finds the field by its name and sets it.
    QAccessibleInterface* named = nullptr;
    for (DragValueField* f : page->findChildren<DragValueField*>()) {
      QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(f);
      if (iface && iface->text(QAccessible::Name) == QLatin1String(letters[ch])) {
        EXPECT_FALSE(named) << "two fields named " << letters[ch];
        named = iface;
      }
    }
    ASSERT_TRUE(named);
    ASSERT_TRUE(named->valueInterface());
    named->valueInterface()->setCurrentValue(200 + ch);
  }
  EXPECT_EQ(page->state()->model().colors[2], qRgb(200, 201, 202)) << std::hex << before;
  EXPECT_EQ(page->hexText(), "#C8C9CA");
  const auto writes = writesAfterWindow();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0]->config().button_box().colors(2), 0xC8C9CAu);
}

TEST_F(ButtonBoxPageTest, ApplySavesTheProfileOfThePressWhenAnotherIsPickedMeanwhile) {
  v1::ProfileList l;
  l.add_names("Default Profile");
  l.add_names("3-Race");
  l.add_names("5-Wet");
  fake.setReply(TessardMethod::ListProfiles, l);
  v1::ConfigReply wet;
  wet.set_present(true);
  auto* b = wet.mutable_config()->mutable_button_box();
  b->set_brightness(50);
  for (int i = 0; i < 29; ++i) b->add_colors(0x0000FF);
  fake.setReply(TessardMethod::LoadProfile, wet);
  connectBox();
  show();
  ASSERT_EQ(page->state()->controller()->activeProfile(), "3-Race");
  tapLed(4);
  page->paletteGrid()->accessibleSetValue(0);  // red on LED 5
  ASSERT_EQ(writesAfterWindow().size(), 1u);
  fake.clearCalls();
  fake.setHold(TessardMethod::ApplyConfig);
  ASSERT_TRUE(page->toolbar()->applyButton()->isEnabled());
  page->toolbar()->applyButton()->click();
  test::pump();
  FakeCall* commit = fake.lastCall(TessardMethod::ApplyConfig);
  ASSERT_TRUE(commit);
  const auto& committed = commit->requestAs<v1::ApplyConfigRequest>();
  ASSERT_TRUE(committed.save());
  EXPECT_EQ(committed.config().button_box().slot_index(), 3u);
  EXPECT_EQ(committed.config().button_box().colors(4), paletteColors()[0] & 0xFFFFFF);

  // While the box commits, the user picks 5-Wet.
  QComboBox* dropdown = page->profileBar()->dropdown();
  emit dropdown->activated(static_cast<int>(page->profileBar()->profiles().indexOf("5-Wet")));
  test::pump();
  ASSERT_EQ(page->state()->controller()->activeProfile(), "5-Wet");
  ASSERT_EQ(page->state()->model().colors[4], 0xFF0000FFu);
  EXPECT_EQ(fake.callCount(TessardMethod::SaveProfile), 0);

  commit->answer(test::command(true));
  test::pump();
  ASSERT_EQ(fake.callCount(TessardMethod::SaveProfile), 1);
  const auto& save = fake.lastRequest<v1::SaveProfileRequest>(TessardMethod::SaveProfile);
  EXPECT_EQ(save.model_id(), "bb");
  EXPECT_EQ(save.name(), "3-Race");
  EXPECT_EQ(save.config().button_box().slot_index(), 3u);
  EXPECT_EQ(save.config().SerializeAsString(), committed.config().SerializeAsString());
  EXPECT_EQ(page->state()->controller()->activeProfile(), "5-Wet");
}

// The service gone under Apply's two calls and under Save: the message bar shows the catalogue's
// text with the call's error, and Apply stays enabled for the edit still to be applied.
TEST_F(ButtonBoxPageTest, CallsThatFailShowTheirErrorOnTheMessageBar) {
  struct Case {
    const char* what;
    TessardMethod failing;
    std::function<QPushButton*()> press;
    const char* shown;
  };
  const Case cases[] = {
      {"Apply's commit", TessardMethod::ApplyConfig,
       [this] { return page->toolbar()->applyButton(); },
       "Apply failed: UNAVAILABLE: Socket closed"},
      {"Apply's profile save", TessardMethod::SaveProfile,
       [this] { return page->toolbar()->applyButton(); },
       "Save failed: UNAVAILABLE: Socket closed"},
      {"Save", TessardMethod::SaveProfile,
       [this] {
         QTest::keyClicks(page->profileBar()->nameField(), "Wet");
         return page->profileBar()->saveButton();
       },
       "Save failed: UNAVAILABLE: Socket closed"},
  };
  const v1::CommandReply ok = test::command(true);
  fake.setReply(TessardMethod::SaveProfile, ok);
  connectBox();
  show();
  tapLed(4);
  page->paletteGrid()->accessibleSetValue(0);
  ASSERT_EQ(writesAfterWindow().size(), 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (MessageBar* bar = MessageBar::find(page)) bar->dismiss();
    fake.setFailure(c.failing, {kStatusUnavailable, "Socket closed"});
    QPushButton* button = c.press();
    ASSERT_TRUE(button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);
    test::pump();
    MessageBar* bar = MessageBar::find(page);
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->isShowing());
    EXPECT_EQ(bar->text(), c.shown);
    EXPECT_TRUE(page->toolbar()->applyButton()->isEnabled());
    EXPECT_EQ(page->state()->controller()->activeProfile(), "3-Race");
    fake.setReply(c.failing, ok);
  }
}

TEST_F(ButtonBoxPageTest, ApplyFromTheDefaultProfileSavesNoProfileWhenOneIsPickedMeanwhile) {
  v1::ConfigReply r;
  r.set_present(true);  // the box runs slot 3 with no profile named for it
  auto* b = r.mutable_config()->mutable_button_box();
  b->set_brightness(60);
  b->set_slot_index(3);
  for (int i = 0; i < 29; ++i) b->add_colors(0x25A995);
  fake.setReply(TessardMethod::GetConfig, r);
  v1::ConfigReply race = r;
  for (int i = 0; i < 29; ++i) race.mutable_config()->mutable_button_box()->set_colors(i, 0xFF8000);
  fake.setReply(TessardMethod::LoadProfile, race);
  connectBox();
  ASSERT_EQ(page->state()->controller()->activeProfile(), "Default Profile");
  tapLed(4);
  page->paletteGrid()->accessibleSetValue(0);
  writesAfterWindow();
  fake.clearCalls();
  fake.setHold(TessardMethod::ApplyConfig);
  ASSERT_TRUE(page->toolbar()->applyButton()->isEnabled());
  page->toolbar()->applyButton()->click();
  test::pump();
  FakeCall* commit = fake.lastCall(TessardMethod::ApplyConfig);
  ASSERT_TRUE(commit);
  emit page->profileBar()->dropdown()->activated(1);  // 3-Race
  test::pump();
  ASSERT_EQ(page->state()->controller()->activeProfile(), "3-Race");
  const v1::CommandReply ok = test::command(true);
  commit->answer(ok);
  test::pump();
  EXPECT_EQ(fake.callCount(TessardMethod::SaveProfile), 0);
}

TEST_F(ButtonBoxPageTest, TheLedLayerIsBuiltAtTheFirstPaintOfItsSize) {
  ButtonBoxPicture* pic = page->picture();
  // Made, laid out and colour-changed while another page is shown: nothing is drawn yet.
  colourWhileHidden();
  EXPECT_TRUE(pic->ledLayer().image().isNull());
  page->show();
  WAIT_VERIFY(!pic->ledLayer().image().isNull());
  EXPECT_TRUE(pic->ledLayer().isBuiltFor(QSizeF(pic->size()), pic->devicePixelRatioF()));
  EXPECT_EQ(pic->ledLayer().colors(), page->state()->model().colors);
  // A repaint that changes no colour leaves the layer as it is.
  const qint64 built = pic->ledLayer().image().cacheKey();
  pic->repaint();
  EXPECT_EQ(pic->ledLayer().image().cacheKey(), built);
  // A new size is built once it is painted.
  pic->setBoxHeight(pic->height() - 40);
  EXPECT_FALSE(pic->ledLayer().isBuiltFor(QSizeF(pic->size()), pic->devicePixelRatioF()));
  WAIT_VERIFY(pic->ledLayer().isBuiltFor(QSizeF(pic->size()), pic->devicePixelRatioF()));
}

// The base and top are kept as laid out at the picture's size: after a new size the picture is
// what a picture made at that size paints, pixel for pixel.
TEST_F(ButtonBoxPageTest, ThePictureAtANewSizePaintsAsOneMadeAtThatSize) {
  ButtonBoxPicture* pic = page->picture();
  connectBox();
  show();
  WAIT_VERIFY(!pic->ledLayer().image().isNull());
  // Its own paint alone, over transparent pixels.
  auto paintOf = [](QWidget* w) {
    QImage image(w->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    w->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
  };
  for (double h : {pic->boxHeight() - 40, pic->boxHeight() + 25}) {
    pic->setBoxHeight(h);
    const QImage shown = paintOf(pic);
    ButtonBoxPicture fresh(page->state());
    fresh.setBoxHeight(h);
    EXPECT_EQ(shown, paintOf(&fresh)) << h;
  }
}

TEST_F(ButtonBoxPageTest, ALayerBuiltAheadWhileHiddenPaintsAsOneBuiltAtTheFirstPaint) {
  ButtonBoxPicture* pic = page->picture();
  colourWhileHidden();
  // Laid out at the window's size while hidden, as the shell lays out a page not on screen.
  page->setGeometry(host.rect());
  QImage none(1, 1, QImage::Format_ARGB32_Premultiplied);
  page->render(&none, QPoint(), QRegion(-1, -1, 1, 1));
  const QSizeF box(pic->size());
  WAIT_VERIFY(pic->ledLayer().isBuiltFor(box, pic->devicePixelRatioF()));
  EXPECT_FALSE(pic->isVisible());
  EXPECT_EQ(pic->ledLayer().colors(), page->state()->model().colors);
  const qint64 ahead = pic->ledLayer().image().cacheKey();
  page->show();
  test::pump();
  EXPECT_EQ(QSizeF(pic->size()), box);
  const QImage shown = pic->grab().toImage();
  EXPECT_EQ(pic->ledLayer().image().cacheKey(), ahead);
  ButtonBoxLedLayer scratch;
  scratch.build(page->state()->model().colors, box, pic->devicePixelRatioF());
  EXPECT_EQ(pic->ledLayer().image(), scratch.image());
  // The same size built at its first paint draws the same picture.
  const double h = pic->boxHeight();
  pic->setBoxHeight(h - 40);
  pic->repaint();
  pic->setBoxHeight(h);
  EXPECT_FALSE(pic->ledLayer().isBuiltFor(box, pic->devicePixelRatioF()));
  EXPECT_EQ(pic->grab().toImage(), shown);
}

TEST_F(ButtonBoxPageTest, AnLedsColourRepaintsTheAreaAroundItAndLedZeroOrAllTheWholePicture) {
  ButtonBoxPicture* pic = page->picture();
  connectBox();
  show();
  WAIT_VERIFY(!pic->ledLayer().image().isNull());
  test::PaintRegions paints(pic);
  auto centre = [&](int led) {
    return QPoint(std::lround(buttonBoxLeds[led].x * pic->width()),
                  std::lround(buttonBoxLeds[led].y * pic->height()));
  };
  // A colour picked by each of the page's controls for the picked LED.
  struct Way {
    const char* name;
    std::function<void()> pick;
  };
  const Way ways[] = {
      {"palette", [&] { page->paletteGrid()->accessibleSetValue(3); }},
      {"wheel", [&] { QTest::mouseClick(page->wheel(), Qt::LeftButton, {}, QPoint(95 + 84, 95)); }},
      {"R field", [&] { QTest::keyClick(page->channelField(0), Qt::Key_Down); }},
  };
  const int leds[] = {6, 22, 26};  // a button, a rectangle by the top edge, a triangle
  for (int led : leds)
    for (const Way& way : ways) {
      SCOPED_TRACE(testing::Message() << "LED " << led << " by " << way.name);
      paints.regions.clear();
      tapLed(led);
      WAIT_VERIFY(!paints.regions.empty());  // the selection outline
      const QImage shown = test::drawnWhole(pic);
      paints.regions.clear();
      const QRgb before = page->state()->model().colors[led];
      way.pick();
      ASSERT_NE(page->state()->model().colors[led], before);
      WAIT_VERIFY(!paints.regions.empty());
      // Repainting that region alone gives the picture a whole repaint gives.
      const QImage redrawn = test::redrawnOver(shown, pic, paints.regions.front());
      EXPECT_LE(test::channelDifference(redrawn, test::drawnWhole(pic)), 1);
      const QRect painted = paints.regions.front().boundingRect();
      EXPECT_TRUE(painted.contains(centre(led)));
      // The LED's glow and the blur's reach (12 px) around it, none of its neighbours' centres.
      const double w = buttonBoxLeds[led].width * pic->width(),
                   h = buttonBoxLeds[led].height * pic->height();
      const double reach = 1.15 * (w + h) / 4 + std::max(w, h) / 2 + 12 + 4;
      EXPECT_LE(painted.width(), 2 * reach);
      EXPECT_LE(painted.height(), 2 * reach);
      for (int other = 0; other < kButtonBoxLedCount; ++other) {
        const LedShape shape = buttonBoxLeds[other].shape;
        const bool glows = shape == LedShape::circle || shape == LedShape::rect;
        if (other != led && glows) {
          EXPECT_FALSE(painted.contains(centre(other))) << "LED " << other;
        }
      }
      EXPECT_EQ(pic->ledLayer().colors(), page->state()->model().colors);
    }
  // LED 0 tints the strip and the logo; "Set All LEDs" colours every LED: the whole picture.
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "all LEDs" : "LED 0");
    paints.regions.clear();
    if (all)
      page->setAllSwitch()->click();
    else
      tapLed(0);
    WAIT_VERIFY(!paints.regions.empty());
    paints.regions.clear();
    page->paletteGrid()->accessibleSetValue(all ? 7 : 5);
    WAIT_VERIFY(!paints.regions.empty());
    EXPECT_EQ(paints.regions.front(), QRegion(pic->rect()));
  }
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
