// The haptics page as a person sees it: the grid's columns, the rows each channel shows, taken
// fan positions greyed out, the Test button's text, and screenshots in both themes.
#include "app/pages/haptics/haptics_page.h"

#include "app/core/theme.h"
#include "app/pages/haptics/tests/haptics_rig.h"
#include "app/tests/support/theme_shots.h"
#include "app/widgets/device_controls.h"
#include "l10n/app_localizations.h"

#include <QComboBox>
#include <QLocale>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

void pump() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

TEST(HapticsGrid, ColumnsAndCardWidths) {
  struct Case { double w; int cols; double card; };
  const Case cases[] = {{1112, 3, 360}, {1111, 2, 420}, {736, 2, 360}, {735, 1, 420}, {300, 1, 300}};
  for (const Case& c : cases) {
    EXPECT_EQ(hapticsColumns(c.w), c.cols) << c.w;
    EXPECT_DOUBLE_EQ(hapticsCardWidth(c.w, c.cols), c.card) << c.w;
  }
}

class HapticsPageTest : public test::HapticsRig {
 protected:
  static void SetUpTestSuite() {
    AppLocalizations::setCurrent(std::shared_ptr<const AppLocalizations>(lookupAppLocalizations(QLocale("en"))));
  }
  void SetUp() override {
    v1::HapticsConfig c = defaultHapticsConfig();
    c.mutable_channels(1)->set_actuator(v1::ACTUATOR_TYPE_FAN);
    c.mutable_channels(1)->set_fan(v1::FAN_POSITION_LEFT);
    c.mutable_channels(2)->set_actuator(v1::ACTUATOR_TYPE_FAN);
    start(c);
    pump();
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
  pump();
  EXPECT_EQ(page->card(0)->testButton()->text(), "Testing\u2026");
  EXPECT_FALSE(page->card(0)->testButton()->isEnabled());
  test::shootThemes(&host, QStringLiteral("haptics"));
  clock.advance(std::chrono::milliseconds(2000));
  pump();
  EXPECT_EQ(page->card(0)->testButton()->text(), "Test");
  EXPECT_TRUE(page->card(0)->testButton()->isEnabled());
}

}  // namespace
}  // namespace tessard::app
