// The haptics page as a person sees it: the grid's columns, the rows each channel shows, taken
// fan positions greyed out, the Test button's text, a test whose call fails, and screenshots in
// both themes.
#include "app/pages/haptics/haptics_page.h"

#include "app/core/theme.h"
#include "app/pages/haptics/tests/haptics_rig.h"
#include "app/tests/support/theme_shots.h"
#include "app/tests/support/wait.h"
#include "app/widgets/device_gate.h"
#include "app/widgets/device_toolbar.h"
#include "app/widgets/message_bar.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

TEST(HapticsGrid, ColumnsAndCardWidths) {
  struct Case { double w; int cols; double card; };
  const Case cases[] = {
      {1112, 3, 360}, {1111, 2, 420}, {736, 2, 360}, {735, 1, 420}, {300, 1, 300}};
  for (const Case& c : cases) {
    EXPECT_EQ(hapticsColumns(c.w), c.cols) << c.w;
    EXPECT_DOUBLE_EQ(hapticsCardWidth(c.w, c.cols), c.card) << c.w;
  }
}

class HapticsPageTest : public test::HapticsRig {
 protected:
  void SetUp() override {
    v1::HapticsConfig c = defaultHapticsConfig();
    c.mutable_channels(1)->set_actuator(v1::ACTUATOR_TYPE_FAN);
    c.mutable_channels(1)->set_fan(v1::FAN_POSITION_LEFT);
    c.mutable_channels(2)->set_actuator(v1::ACTUATOR_TYPE_FAN);
    start(c);
    test::pump();
  }
};

TEST_F(HapticsPageTest, RowsTakenPositionsAndTest) {
  ASSERT_TRUE(page->gate()->connected());
  host.resize(test::pageSizeIn(test::kShotWindowSizes[0]));
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  HapticsChannelCard* third = page->card(2);
  EXPECT_FALSE(third->fanRow()->isHidden());
  EXPECT_TRUE(third->intensityRow()->isHidden());
  EXPECT_FALSE(page->card(4)->intensityRow()->isHidden());
  EXPECT_FALSE(page->card(4)->frequencyRow()->isHidden());
  EXPECT_EQ(page->card(4)->frequency()->text(), "30");
  // Channel 2 holds Left: channel 3 shows it greyed with the holder.
  QComboBox* fan = third->fan();
  const int left = fan->findData(int(v1::FAN_POSITION_LEFT));
  EXPECT_EQ(fan->itemText(left), "Left \u2014 channel 2");
  EXPECT_FALSE(qobject_cast<QStandardItemModel*>(fan->model())->item(left)->isEnabled());
  // Test: "Testing…" and disabled until its 2 s are over.
  page->card(0)->testButton()->click();
  test::pump();
  EXPECT_EQ(page->card(0)->testButton()->text(), "Testing\u2026");
  EXPECT_FALSE(page->card(0)->testButton()->isEnabled());
  test::shootThemes(&host, QStringLiteral("haptics"));
  clock.advance(std::chrono::milliseconds(2000));
  test::pump();
  EXPECT_EQ(page->card(0)->testButton()->text(), "Test");
  EXPECT_TRUE(page->card(0)->testButton()->isEnabled());
}

// The service gone under a test: the message bar shows the catalogue's text with the call's error,
// and the button is free again at once.
TEST_F(HapticsPageTest, AFailedTestShowsItsErrorAndFreesItsButton) {
  host.resize(test::pageSizeIn(test::kShotWindowSizes[0]));
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  fake.setFailure(TessardMethod::TestHaptics, {kStatusUnavailable, "Socket closed"});
  QPushButton* button = page->card(0)->testButton();
  QTest::mouseClick(button, Qt::LeftButton);
  test::pump();
  ASSERT_EQ(fake.callCount(TessardMethod::TestHaptics), 1);
  MessageBar* bar = MessageBar::find(page);
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isShowing());
  EXPECT_EQ(bar->text(), "Apply failed: UNAVAILABLE: Socket closed");
  EXPECT_EQ(button->text(), "Test");
  EXPECT_TRUE(button->isEnabled());
}

// The hint beside "Haptic Type" names the band of the channel's actuator ("5-55 Hz"), follows a
// new choice, and is not shown for an actuator without a band.
TEST_F(HapticsPageTest, TheTypeHintShowsTheActuatorsBand) {
  host.resize(test::pageSizeIn(test::kShotWindowSizes[0]));
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  auto hint = [this](int channel) {
    QLabel* l = page->card(channel)->typeHint();
    return l->isVisibleTo(page) ? l->text().replace(QLatin1Char('\n'), QLatin1Char(' '))
                                : QString();
  };
  EXPECT_EQ(hint(4), "5-55 Hz");
  EXPECT_EQ(hint(5), "50-150 Hz");
  for (int channel : {0, 1, 2, 3}) EXPECT_EQ(hint(channel), QString()) << channel;
  // Channel 5 turned into a transducer by the keyboard on its dropdown.
  QComboBox* actuator = page->card(4)->actuator();
  ASSERT_EQ(actuator->currentData().toInt(), int(v1::ACTUATOR_TYPE_LINEAR_MOTOR));
  QTest::keyClick(actuator, Qt::Key_Down);
  test::pump();
  EXPECT_EQ(page->state()->model().config.channels(4).actuator(), v1::ACTUATOR_TYPE_TRANSDUCER);
  EXPECT_EQ(hint(4), "50-150 Hz");
}

// A refresh of the cards (an edit, a reload) polishes again only the widgets whose sheet changed:
// Qt restyles a widget on every setStyleSheet, and six cards of rows paid that on each reply. A
// theme change still restyles them, into the new colours.
TEST_F(HapticsPageTest, ARefreshRestylesOnlyWidgetsWhoseSheetChanged) {
  host.resize(test::pageSizeIn(test::kShotWindowSizes[0]));
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  struct Restyles : QObject {
    QWidget* within = nullptr;
    int count = 0;
    bool eventFilter(QObject* o, QEvent* e) override {
      auto* w = qobject_cast<QWidget*>(o);
      if (e->type() == QEvent::StyleChange && w && within->isAncestorOf(w)) ++count;
      return false;
    }
  } restyles;
  restyles.within = page;
  qApp->installEventFilter(&restyles);
  // Channel 5 turned into a transducer by the keyboard: every card is refreshed.
  QComboBox* actuator = page->card(4)->actuator();
  QTest::keyClick(actuator, Qt::Key_Down);
  test::pump();
  ASSERT_EQ(page->state()->model().config.channels(4).actuator(), v1::ACTUATOR_TYPE_TRANSDUCER);
  EXPECT_EQ(restyles.count, 0);
  Theme::instance().setMode(ThemeMode::light);
  test::pump();
  qApp->removeEventFilter(&restyles);
  EXPECT_GT(restyles.count, 0);
  EXPECT_TRUE(page->card(4)->typeHint()->styleSheet().contains(
      Theme::colorsOf(ThemeMode::light).mutedText.name()));
  Theme::instance().setMode(ThemeMode::dark);
}

// A picker whose row is hidden at a theme change shows the new theme's colours when its row
// comes: channel 1 turned into a fan after the change shows its fan picker as the others, and its
// fan hint in the new theme's muted colour.
TEST_F(HapticsPageTest, APickerShownAfterAThemeChangeHasTheNewColours) {
  host.resize(test::pageSizeIn(test::kShotWindowSizes[0]));
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  HapticsChannelCard* first = page->card(0);
  ASSERT_TRUE(first->fanRow()->isHidden());
  Theme::instance().setMode(ThemeMode::light);
  test::pump();
  const QString light = Theme::colorsOf(ThemeMode::light).deviceSurface.name();
  EXPECT_TRUE(first->actuator()->styleSheet().contains(light));

  QComboBox* actuator = first->actuator();
  const int fan = actuator->findData(int(v1::ACTUATOR_TYPE_FAN));
  ASSERT_GE(fan, 0);
  actuator->setCurrentIndex(fan);
  emit actuator->activated(fan);
  test::pump();
  ASSERT_FALSE(first->fanRow()->isHidden());
  EXPECT_EQ(first->fan()->styleSheet(), actuator->styleSheet());
  EXPECT_EQ(first->fan()->styleSheet(), page->card(1)->fan()->styleSheet());
  ASSERT_FALSE(first->fanHint()->isHidden());
  EXPECT_TRUE(
      first->fanHint()->styleSheet().contains(Theme::colorsOf(ThemeMode::light).mutedText.name()));
  Theme::instance().setMode(ThemeMode::dark);
}

class HapticsShortConfigTest : public test::HapticsRig {};

// A configuration of three channels fills the first three; the page keeps its six cards, the
// others keep their values, and every write carries six channels.
TEST_F(HapticsShortConfigTest, FewerChannelsKeepSixCards) {
  v1::HapticsConfig three;
  for (int i = 0; i < 3; ++i) {
    auto* c = three.add_channels();
    c->set_actuator(v1::ACTUATOR_TYPE_FAN);
    c->set_amplitude(40 + 5 * i);
  }
  start(three);
  test::pump();
  ASSERT_TRUE(page->gate()->connected());
  ASSERT_EQ(page->state()->model().config.channels_size(), kHapticsChannels);
  const char* actuators[] = {"Fan",          "Fan",          "Fan",
                             "Rumble Motor", "Linear Motor", "Tactile Transducer"};
  const char* amplitudes[] = {"40%", "45%", "50%", "100%", "100%", "100%"};
  for (int i = 0; i < kHapticsChannels; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(page->card(i), nullptr);
    EXPECT_EQ(page->card(i)->actuator()->currentText(), actuators[i]);
    EXPECT_EQ(page->card(i)->amplitude()->text(), amplitudes[i]);
  }
  EXPECT_FALSE(page->state()->controller()->dirty());
  page->card(3)->amplitude()->minusButton()->click();
  clock.advance(std::chrono::milliseconds(40));
  test::pump();
  ASSERT_EQ(fake.callCount(TessardMethod::ApplyConfig), 1);
  const v1::HapticsConfig& sent =
      fake.lastRequest<v1::ApplyConfigRequest>(TessardMethod::ApplyConfig).config().haptics();
  ASSERT_EQ(sent.channels_size(), kHapticsChannels);
  EXPECT_EQ(sent.channels(0).amplitude(), 40u);
  EXPECT_EQ(sent.channels(3).amplitude(), 95u);
  EXPECT_EQ(sent.channels(5).actuator(), v1::ACTUATOR_TYPE_TRANSDUCER);
}

}  // namespace
}  // namespace tessard::app
