// The haptics page reads in full in every language at the window's smallest size: the channel
// cards' labels, hints and buttons, and the bars (row labels may be cut with an ellipsis, and then
// carry the whole text as their tooltip).
#include "app/core/theme.h"
#include "app/pages/haptics/haptics_page.h"
#include "app/pages/haptics/tests/haptics_rig.h"
#include "app/tests/support/text_fit.h"
#include "app/tests/support/theme_shots.h"
#include "app/tests/support/wait.h"
#include "app/widgets/device_gate.h"

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

// A row label cut with an ellipsis tells its whole text as its tooltip.
bool elidedWithTooltip(const QWidget* w) {
  auto* label = qobject_cast<const QLabel*>(w);
  return label && label->property("elides").toBool() && label->toolTip() == label->text();
}

class HapticsTexts : public test::HapticsRig {
 protected:
  void SetUp() override {
    test::showLanguage(kFallbackLanguage);
    v1::HapticsConfig c = defaultHapticsConfig();
    // A fan without a position shows the longest hint.
    c.mutable_channels(1)->set_actuator(v1::ACTUATOR_TYPE_FAN);
    c.mutable_channels(2)->set_actuator(v1::ACTUATOR_TYPE_FAN);
    c.mutable_channels(2)->set_fan(v1::FAN_POSITION_LEFT);
    start(c);
  }
  void TearDown() override {
    test::showLanguage(kFallbackLanguage);
    test::useTheme(ThemeMode::dark);
  }
};

TEST_F(HapticsTexts, EveryLanguageFitsTheSmallestWindow) {
  WAIT_VERIFY(page->gate()->connected());
  host.setFixedSize(test::pageSizeIn(test::kShotWindowSizes[1]));
  host.show();
  test::forEachLanguage(&host, [&](const AppLanguage& language) {
    const QStringList clipped = test::clippedOnceSettled(&host, elidedWithTooltip);
    EXPECT_TRUE(clipped.isEmpty()) << language.tag().toStdString() << ":\n"
                                   << clipped.join(QLatin1Char('\n')).toStdString();
    if (language.languageView() != "ru") return;
    test::forEachTheme([&](ThemeMode mode) {
      test::saveShot(test::grabShown(&host),
                     QStringLiteral("haptics_ru_%1_1100x680").arg(test::themeTag(mode)));
    });
  });
}

}  // namespace
}  // namespace tessard::app
