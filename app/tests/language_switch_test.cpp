// The whole app switching language live, offscreen: English, German, Japanese. Every sidebar
// label and tooltip follows at once, the window title stays, Japanese is drawn with the Japanese
// CJK font; screenshots in German and Japanese.
#include "app/core/theme.h"
#include "app/l10n/app_language.h"
#include "app/l10n/locale_controller.h"
#include "app/pages/home/connection_screen.h"
#include "app/shell/app_shell.h"
#include "app/shell/sidebar.h"
#include "app/shell/tessard_app.h"
#include "app/tests/support/fonts.h"
#include "app/tests/support/language.h"
#include "app/tests/support/qstring_print.h"
#include "app/tests/support/theme_shots.h"
#include "l10n/app_localizations.h"
#include "l10n/app_localizations_langs.h"

#include <QFontInfo>
#include <QGlyphRun>
#include <QRawFont>
#include <QTest>
#include <QTextLayout>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

TEST(LanguageSwitchApp, EnglishGermanJapanese) {
  useAssetsFrom(QStringLiteral(TESSARD_SOURCE_DIR "/app/assets"));
  // No service to start: the start screen rests in its error, so the pictures repeat.
  qputenv("TESSARDD_PATH", "/nonexistent/tessardd");
  struct Unset {
    ~Unset() { qunsetenv("TESSARDD_PATH"); }
  } unset;
  TessardApp app(nullptr);
  app.resize(1380, 780);
  app.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
  Sidebar* sidebar = app.shell()->sidebar();
  ASSERT_NE(sidebar, nullptr);
  auto* start = app.findChild<ConnectionScreen*>();
  ASSERT_NE(start, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return start->phase() == DaemonPhase::error; }));

  const struct {
    const char* tag;
    std::shared_ptr<AppLocalizations> texts;
  } steps[] = {
      {"en", std::make_shared<AppLocalizationsEn>()},
      {"de", std::make_shared<AppLocalizationsDe>()},
      {"ja", std::make_shared<AppLocalizationsJa>()},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.tag);
    app.localeController()->setLanguage(test::appLanguage(step.tag));
    // No event loop turn in between: the views re-texted while the switch ran.
    const AppLocalizations& l = *step.texts;
    const QStringList labels = {l.navHome(),          l.navPedals(),   l.navHandbrake(),
                                l.navButtonBox(),     l.navWheelHub(), l.navHaptics(),
                                l.navLedController(), l.navSettings()};
    for (int i = 0; i < kPageCount; ++i) {
      RailButton* entry = sidebar->entry(i);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->item().label, labels[i]) << i;
      EXPECT_EQ(entry->accessibleName(), labels[i]) << i;
      EXPECT_EQ(entry->toolTipText(), labels[i]) << i;
    }
    sidebar->entry(4)->setConnected(true);
    EXPECT_EQ(sidebar->entry(4)->toolTipText(), l.navConnectedTooltip(labels[4]));
    sidebar->entry(4)->setConnected(false);
    EXPECT_EQ(app.windowTitle(), QStringLiteral("Quendral Tessard"));
    EXPECT_EQ(AppLocalizations::of(&app).localeId(), l.localeId());

    if (QLatin1String(step.tag) != QLatin1String("en"))
      test::saveShot(test::grabShown(&app), QStringLiteral("language_") + QLatin1String(step.tag));
  }

  // Japanese texts in the theme's fonts: Noto Sans first, the Japanese glyphs from the CJK font.
  EXPECT_EQ(Theme::instance().fontFamilies(), appFontFamilies(test::appLanguage("ja")));
  const QFont font = Theme::instance().font(TextStyle::labelMedium);
  EXPECT_EQ(QFontInfo(font).family(), QStringLiteral("Noto Sans"));
  EXPECT_EQ(QFontInfo(QFont(QStringLiteral("Noto Sans JP"))).family(),
            QStringLiteral("Noto Sans CJK JP"));
  EXPECT_EQ(test::drawingFamilies(font, AppLocalizationsJa().navSettings()),
            QStringList{"Noto Sans CJK JP"});
  EXPECT_EQ(test::drawingFamilies(font, sidebar->entry(kSettingsPage)->item().label),
            QStringList{"Noto Sans CJK JP"});

  app.localeController()->setLanguage(test::appLanguage("en"));
  qunsetenv("TESSARDD_PATH");
}

}  // namespace
}  // namespace tessard::app
