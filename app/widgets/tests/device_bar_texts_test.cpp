// The device pages' bars read in full in every language at the window's smallest size: the
// toolbar with each page's set of buttons, connected with a long device name and not connected,
// and the profile bar.
#include "app/core/theme.h"
#include "app/tests/support/text_fit.h"
#include "app/tests/support/theme_shots.h"
#include "app/widgets/device_toolbar.h"
#include "app/widgets/profile_toolbar.h"

#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

TEST(TwoLineText, BreaksWhereTheWiderLineIsNarrowest) {
  const QFontMetrics metrics(QFont(QStringLiteral("Noto Sans"), 14));
  struct Case { const char* text; const char* broken; };
  const Case cases[] = {
      {"Konfiguration zur\u00fccksetzen", "Konfiguration\nzur\u00fccksetzen"},
      {"Analog-Einstellungen", "Analog-\nEinstellungen"},  // the hyphen stays
      {"Reset the whole config", "Reset the\nwhole config"},
      {"Kalibrieren", "Kalibrieren"},                        // nowhere to break
      {" a-", " a-"},                                       // nothing on one side
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(twoLineText(QString::fromUtf8(c.text), metrics).toStdString(), c.broken) << c.text;
}

class DeviceBarTexts : public ::testing::Test {
 protected:
  void TearDown() override { test::showLanguage(kFallbackLanguage); }
};

TEST_F(DeviceBarTexts, EveryLanguageFitsTheSmallestWindow) {
  // The buttons each page gives its toolbar.
  struct Buttons { const char* pages; bool calibrate; bool analog; };
  const Buttons sets[] = {{"pedals, handbrake with analogue outputs", true, true},
                          {"pedals, handbrake", true, false},
                          {"wheel hub, button box, haptics, LED controller", false, false}};
  for (const AppLanguage& language : kAppLanguages) {
    test::showLanguage(language);
    for (const Buttons& set : sets) {
      for (bool connected : {true, false}) {
        // Laid out as on a page: 20 px side margins in the page area of a 1100 x 680 window.
        QWidget page;
        auto* v = new QVBoxLayout(&page);
        v->setContentsMargins(20, 16, 20, 16);
        auto* toolbar = new DeviceToolbar;
        toolbar->setCalibrateAvailable(set.calibrate);
        toolbar->setAnalogSettingsAvailable(set.analog);
        toolbar->setConnected(connected);
        toolbar->setDeviceName(connected ? QStringLiteral("Quendral Handbrake (Legacy)")
                                         : AppLocalizations::current()->deviceNone());
        v->addWidget(toolbar);
        auto* profiles = new ProfileToolbar;
        profiles->setProfiles({kDefaultProfile, QStringLiteral("Endurance night race")});
        v->addWidget(profiles);
        v->addStretch(1);
        page.setFixedSize(test::pageSizeIn(test::kShotWindowSizes[1]));
        page.show();
        const QStringList clipped = test::clippedOnceSettled(&page);
        if (connected && set.calibrate && set.analog)
          test::saveShot(page.grab(),
                         QStringLiteral("device_bars_%1_1100x680").arg(language.tag()));
        EXPECT_TRUE(clipped.isEmpty()) << language.tag().toStdString() << ", " << set.pages
                                       << (connected ? ", connected:\n" : ", no device:\n")
                                       << clipped.join(QLatin1Char('\n')).toStdString();
      }
    }
  }
}

}  // namespace
}  // namespace tessard::app
