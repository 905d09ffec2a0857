// The language list, the choice of language (system, stored, picked) and the switch of the
// whole app to a language.
#include "app/l10n/locale_controller.h"

#include "app/l10n/app_language.h"
#include "app/l10n/language_switch.h"
#include "app/tests/support/fonts.h"
#include "app/tests/support/language.h"
#include "app/tests/support/qstring_print.h"
#include "l10n/app_localizations.h"
#include "l10n/app_localizations_langs.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontInfo>
#include <QGlyphRun>
#include <QLabel>
#include <QRawFont>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextLayout>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <vector>

namespace tessard::app {

// GoogleTest finds this through the namespace of AppLanguage, so it must stay outside the unnamed
// namespace below. It makes failed comparisons show a tag such as "pt-BR" instead of raw bytes.
void PrintTo(const AppLanguage& language, std::ostream* os) { *os << language.tag().toStdString(); }

namespace {

// An entry of the language list by its tag.
const AppLanguage& entry(const char* tag) { return test::appLanguage(tag); }

// The fallback order for languages that have no CJK font of their own. Japanese has the same
// order, as its font is already first.
const QStringList kJP_SC_TC_KR = {"Noto Sans JP", "Noto Sans SC", "Noto Sans TC", "Noto Sans KR"};

// Korean and the two Chinese entries move their own font to the front and leave the rest in the
// common order: for ko that is KR, then JP, SC, TC. The order matters because many characters
// exist in several of these fonts and are drawn by the first that has them.
TEST(AppLanguages, ListInOrder) {
  const struct {
    const char* tag;
    const char* nativeName;
    const char* fontFamily;
    QStringList fallback;
  } expected[] = {
      {"de", "Deutsch", "", kJP_SC_TC_KR},
      {"en", "English", "", kJP_SC_TC_KR},
      {"es", "Espa\u00f1ol", "", kJP_SC_TC_KR},
      {"fr", "Fran\u00e7ais", "", kJP_SC_TC_KR},
      {"it", "Italiano", "", kJP_SC_TC_KR},
      {"ja", "\u65e5\u672c\u8a9e", "Noto Sans JP", kJP_SC_TC_KR},
      {"ko",
       "\ud55c\uad6d\uc5b4",
       "Noto Sans KR",
       {"Noto Sans KR", "Noto Sans JP", "Noto Sans SC", "Noto Sans TC"}},
      {"pt-BR", "Portugu\u00eas (Brasil)", "", kJP_SC_TC_KR},
      {"ru", "\u0420\u0443\u0441\u0441\u043a\u0438\u0439", "", kJP_SC_TC_KR},
      {"zh-CN",
       "\u7b80\u4f53\u4e2d\u6587",
       "Noto Sans SC",
       {"Noto Sans SC", "Noto Sans JP", "Noto Sans TC", "Noto Sans KR"}},
      {"zh-TW",
       "\u7e41\u9ad4\u4e2d\u6587",
       "Noto Sans TC",
       {"Noto Sans TC", "Noto Sans JP", "Noto Sans SC", "Noto Sans KR"}},
  };
  // Must stop the test on a mismatch: the loop runs over kAppLanguages and would read past the end
  // of expected if the app's list were longer.
  ASSERT_EQ(kAppLanguages.size(), std::size(expected));
  for (size_t i = 0; i < kAppLanguages.size(); ++i) {
    const AppLanguage& language = kAppLanguages[i];
    SCOPED_TRACE(expected[i].tag);
    EXPECT_EQ(language.tag(), QLatin1String(expected[i].tag));
    EXPECT_EQ(language.nativeName(), QString::fromUtf8(expected[i].nativeName));
    EXPECT_EQ(language.fontFamily(), QLatin1String(expected[i].fontFamily));
    EXPECT_EQ(language.fontFamilyFallback(), expected[i].fallback);
    // Noto Sans comes before the CJK fonts in every language, so Latin and Cyrillic letters are
    // taken from it.
    EXPECT_EQ(appFontFamilies(language), QStringList{"Noto Sans"} + expected[i].fallback);
    // Every entry has a catalogue, and the one of its own language.
    const QString id = lookupAppLocalizations(language.locale())->localeId();
    // Compares the language part alone, since the id may carry a territory: "zh_TW" gives "zh". A
    // language that ended up with the English catalogue would fail here.
    EXPECT_EQ(id.left(2), language.languageCode());
  }
  EXPECT_EQ(kFallbackLanguage.tag(), QStringLiteral("en"));
  // Both Chinese entries give "zh" in the loop, so it cannot notice if they were swapped. The full
  // ids are compared here.
  EXPECT_EQ(lookupAppLocalizations(entry("zh-TW").locale())->localeId(), QStringLiteral("zh_TW"));
  EXPECT_EQ(lookupAppLocalizations(entry("zh-CN").locale())->localeId(), QStringLiteral("zh"));
}

TEST(AppLanguages, CjkFamiliesMapToDebiansFonts) {
  installFontSubstitutions();
  installFontSubstitutions();  // once is enough; again adds nothing
  for (const char* script : {"JP", "SC", "TC", "KR"}) {
    const QString family = QStringLiteral("Noto Sans ") + QLatin1String(script);
    // Qt keeps substitute names in lower case, hence toLower(). A list of exactly one name also
    // shows that the second call did not add it again.
    EXPECT_EQ(QFont::substitutes(family),
              QStringList{(QStringLiteral("Noto Sans CJK ") + QLatin1String(script)).toLower()});
    // QFontInfo tells which font is really used, so this needs the fonts on the machine, while the
    // check above looks just at the table of substitutes.
    EXPECT_EQ(QFontInfo(QFont(family)).family(),
              QStringLiteral("Noto Sans CJK ") + QLatin1String(script))
        << "fonts-noto-cjk installed?";
  }
  EXPECT_EQ(QFontInfo(QFont(QStringLiteral("Noto Sans"))).family(), QStringLiteral("Noto Sans"))
      << "fonts-noto-core installed?";
}

// ---------------------------------------------------------------------------------------------

TEST(LocaleControllerResolve, Table) {
  // The language decides first, then the territory for Chinese. Only TW leads to zh-TW, so zh-HK
  // and even zh-Hant without a territory give zh-CN. Both separators, upper or lower case and an
  // ending such as ".UTF-8" are accepted. An unknown language or an empty text gives English.
  const struct {
    const char* locale;
    const char* tag;
  } cases[] = {
      {"pt", "pt-BR"},    {"pt-PT", "pt-BR"}, {"pt_BR", "pt-BR"}, {"zh", "zh-CN"},
      {"zh-HK", "zh-CN"}, {"zh-SG", "zh-CN"}, {"zh-TW", "zh-TW"}, {"zh-Hant-TW", "zh-TW"},
      {"zh-Hant", "zh-CN"}, {"en-US", "en"},  {"de-CH", "de"},    {"fr-CA", "fr"},
      {"ja-JP", "ja"},    {"pl-PL", "en"},    {"pl", "en"},       {"ru_RU.UTF-8", "ru"},
      {"KO-kr", "ko"},    {"", "en"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocaleController::resolve(QString::fromLatin1(c.locale)).tag(), QLatin1String(c.tag))
        << c.locale;
  }
  // The platform's locale type: it always carries a territory.
  for (const auto& c : {std::pair{"pt_PT", "pt-BR"}, {"zh_HK", "zh-CN"}, {"zh_TW", "zh-TW"},
                        {"de_CH", "de"}, {"pl_PL", "en"}, {"ja", "ja"}}) {
    // Uses the overload for QLocale. Plain "ja" becomes ja_JP there, so the territory that Qt
    // fills in must do no harm.
    EXPECT_EQ(LocaleController::resolve(QLocale(QLatin1String(c.first))).tag(),
              QLatin1String(c.second))
        << c.first;
  }
  EXPECT_EQ(LocaleController::resolve(QStringLiteral("ja-JP")).fontFamilyFallback().first(),
            QStringLiteral("Noto Sans JP"));
  // Polish ends at English and so gets the common font order.
  EXPECT_EQ(LocaleController::resolve(QStringLiteral("pl-PL")).fontFamilyFallback(), kJP_SC_TC_KR);
}

TEST(LocaleControllerResolve, SystemLanguagesInOrder) {
  // The first entry the app has a language for wins, so fr-CA beats de. Polish is passed over
  // here, although resolve() alone would turn it into English: taking the first entry through
  // resolve() would give en instead of de in the first case.
  const struct {
    QStringList uiLanguages;
    const char* tag;
  } cases[] = {
      {{"pl-PL", "de-DE", "en-US"}, "de"},
      {{"pl-PL", "pl"}, "en"},  // English, not the list's first entry
      {{}, "en"},
      {{"fr-CA", "de"}, "fr"},
      {{"zh-Hant-TW", "zh-TW", "zh"}, "zh-TW"},
      {{"zh-Hans-CN", "zh-CN", "zh"}, "zh-CN"},
      {{"pt-PT", "pt-BR"}, "pt-BR"},
      {{"ja_JP.UTF-8", "en"}, "ja"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocaleController::resolveSystem(c.uiLanguages).tag(), QLatin1String(c.tag))
        << c.uiLanguages.join(QLatin1Char(',')).toStdString();
  }
}

TEST(LocaleControllerResolve, ActiveFollowsTheSystemUntilChosen) {
  QTemporaryDir dir;
  LocaleController controller(dir.filePath(QStringLiteral("settings.conf")), nullptr);
  // No choice is an empty optional, not the system language. active() fills the gap, and the two
  // agree once a language is set.
  EXPECT_FALSE(controller.locale().has_value());
  EXPECT_EQ(controller.active(), LocaleController::resolveSystem(QLocale::system().uiLanguages()));
  controller.setLanguage(entry("ko"));
  EXPECT_EQ(controller.active(), entry("ko"));
  EXPECT_EQ(controller.locale()->language(), QLocale::Korean);
}

// ---------------------------------------------------------------------------------------------

class LocaleControllerStore : public ::testing::Test {
 protected:
  QString settingsFile() const { return _dir.filePath(QStringLiteral("quendral-tessard.conf")); }
  // The QSettings object is local, so its destructor writes the value to the file before a
  // controller reads it.
  void store(const QString& tag) {
    QSettings settings(settingsFile(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("app_locale"), tag);
  }
  // Reads through a new QSettings object on each call. The result is an invalid QVariant when the
  // key is absent, which the tests use to tell "not stored" from a stored text.
  QVariant stored() const {
    return QSettings(settingsFile(), QSettings::IniFormat).value(QStringLiteral("app_locale"));
  }
  QTemporaryDir _dir;
};

TEST_F(LocaleControllerStore, LoadMatchesTagsExactly) {
  // Stored tags are compared as they are, unlike the system's locales: "pt" is no choice here,
  // while resolve() turns it into pt-BR. Wrong case and an underscore are refused as well.
  const struct {
    const char* stored;  // nullptr: nothing stored
    const char* chosen;  // nullptr: no choice
  } cases[] = {
      {"pt-BR", "pt-BR"}, {"pt", nullptr}, {"zh-TW", "zh-TW"}, {"zh_TW", nullptr},
      {nullptr, nullptr}, {"DE", nullptr}, {"de", "de"},       {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(none)");
    // Clears what the previous case stored. Without it the case with nothing stored would find the
    // tag of the one before.
    QFile::remove(settingsFile());
    if (c.stored) store(QLatin1String(c.stored));
    LocaleController controller(settingsFile(), nullptr);
    QSignalSpy changed(&controller, &LocaleController::changed);
    controller.loadStoredLanguage();
    if (c.chosen) {
      ASSERT_TRUE(controller.language().has_value());
      EXPECT_EQ(controller.language()->tag(), QLatin1String(c.chosen));
      // Loading a valid tag notifies once, as picking a language does. A tag that is not accepted
      // leaves the controller silent.
      EXPECT_EQ(changed.count(), 1);
    } else {
      EXPECT_FALSE(controller.language().has_value());
      EXPECT_EQ(changed.count(), 0);
    }
  }
}

TEST_F(LocaleControllerStore, UnreadableStoreChangesNothing) {
  // A folder with the name of the settings file makes reading fail, whatever rights the user has.
  ASSERT_TRUE(QDir(_dir.path()).mkdir(QStringLiteral("quendral-tessard.conf")));  // a folder
  LocaleController controller(settingsFile(), nullptr);
  QSignalSpy changed(&controller, &LocaleController::changed);
  controller.loadStoredLanguage();
  EXPECT_FALSE(controller.language().has_value());
  EXPECT_EQ(changed.count(), 0);
}

TEST_F(LocaleControllerStore, SameLanguageWritesNothingAndNotifiesNobody) {
  store(QStringLiteral("de"));
  LocaleController controller(settingsFile(), nullptr);
  controller.loadStoredLanguage();
  ASSERT_EQ(controller.language(), entry("de"));
  // Removed after loading, so that a write by setLanguage() would show as a new file. The spy is
  // also created after loading, which has sent a signal of its own.
  QFile::remove(settingsFile());
  QSignalSpy changed(&controller, &LocaleController::changed);
  controller.setLanguage(entry("de"));
  EXPECT_EQ(changed.count(), 0);
  EXPECT_FALSE(QFile::exists(settingsFile())) << "nothing written";
}

// The new language must be compared with the choice made so far, not with active(). Otherwise
// picking German on a German system would count as no change, and the app would follow the system
// again if that were changed later.
TEST_F(LocaleControllerStore, ChoosingTheSystemLanguageStillStoresIt) {
  // With no choice on a German system, German is what the app shows already.
  ASSERT_EQ(LocaleController::resolveSystem({"de-DE", "de"}), entry("de"));
  LocaleController controller(settingsFile(), nullptr);
  controller.loadStoredLanguage();
  QSignalSpy changed(&controller, &LocaleController::changed);
  QVariant storedWhenNotified;
  // This listener runs inside the emit, so it records what the store holds at that moment. The
  // order is: take the language, notify, write.
  QObject::connect(&controller, &LocaleController::changed, [&] { storedWhenNotified = stored(); });
  controller.setLanguage(entry("de"));
  EXPECT_EQ(changed.count(), 1);
  EXPECT_FALSE(storedWhenNotified.isValid()) << "listeners hear of it before the store is written";
  EXPECT_EQ(stored(), QVariant(QStringLiteral("de")));
  controller.setLanguage(entry("zh-TW"));
  EXPECT_EQ(changed.count(), 2);
  EXPECT_EQ(stored(), QVariant(QStringLiteral("zh-TW")));

  // A second controller on the same file stands for the next start of the app.
  LocaleController next(settingsFile(), nullptr);
  next.loadStoredLanguage();
  EXPECT_EQ(next.active(), entry("zh-TW"));
}

// The language may be handed over by reference into what a listener of changed() replaces (a list
// the settings page makes anew): what is stored is still the language handed over.
TEST_F(LocaleControllerStore, StoresTheLanguageGivenWhenAListenerReplacesIt) {
  LocaleController controller(settingsFile(), nullptr);
  std::vector<AppLanguage> offered{entry("fr")};
  // Replacing one element by three overwrites or frees the one that was handed over. setLanguage()
  // therefore needs its own copy before it emits, or it would store "ru" or read freed memory.
  QObject::connect(&controller, &LocaleController::changed,
                   [&] { offered = {entry("ru"), entry("ko"), entry("it")}; });
  controller.setLanguage(offered.front());
  EXPECT_EQ(controller.active(), entry("fr"));
  EXPECT_EQ(stored(), QVariant(QStringLiteral("fr")));
}

// The choice and its signal do not depend on the write. If it fails, the app still shows the new
// language, though the next start will not know of it.
TEST_F(LocaleControllerStore, FailingStoreStillSwitches) {
  QFile blocker(_dir.filePath(QStringLiteral("file")));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  // The store's folder is a plain file: nothing can be written below it.
  LocaleController controller(_dir.filePath(QStringLiteral("file/quendral-tessard.conf")), nullptr);
  QSignalSpy changed(&controller, &LocaleController::changed);
  controller.setLanguage(entry("ja"));
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(controller.active(), entry("ja"));
}

TEST(LocaleControllerAppStore, UsesTheAppsSettingsFile) {
  // The test main points XDG_CONFIG_HOME at a private folder.
  const QString path = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                       QStringLiteral("/quendral/quendral-tessard.conf");
  // Starts without a file, so the line found below was written by this test.
  QFile::remove(path);
  {
    // Without arguments the controller picks the path itself. The scope destroys it before the
    // file is read.
    LocaleController controller;
    controller.setLanguage(entry("pt-BR"));
  }
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
  // Looks at the raw text, which fixes the key and the form of the tag on disk. Changing either
  // would lose the choice users have already stored.
  EXPECT_TRUE(file.readAll().contains("app_locale=pt-BR"));
  LocaleController controller;
  controller.loadStoredLanguage();
  EXPECT_EQ(controller.active(), entry("pt-BR"));
  QFile::remove(path);
}

// ---------------------------------------------------------------------------------------------
// The switch: catalogue, default locale, Qt's own texts, and every widget re-texted.

class RetextingLabel : public QLabel {
 public:
  // Sets the text for a label made after a switch. One made before the first switch stays empty
  // until its first LanguageChange event.
  RetextingLabel() { retranslate(); }
  int languageChanges = 0;

 protected:
  // The event still goes on to QLabel, so that the base class can do its own work on it and on
  // other changes.
  void changeEvent(QEvent* event) override {
    if (event->type() == QEvent::LanguageChange) {
      ++languageChanges;
      retranslate();
    }
    QLabel::changeEvent(event);
  }

 private:
  void retranslate() {
    // of() needs a current catalogue. There is none while the window of the test is built, nor
    // after setCurrent(nullptr) at its end, when the labels still exist.
    if (AppLocalizations::current()) setText(AppLocalizations::of(this).navHome());
  }
};

TEST(LanguageSwitch, RetextsEveryWidgetAtOnce) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* outer = new RetextingLabel;
  // A plain widget between the window and the second label, so the test also shows that the event
  // reaches deeper levels, through widgets that do not handle it.
  auto* inner = new QWidget;
  auto* nested = new RetextingLabel;
  (new QVBoxLayout(inner))->addWidget(nested);
  layout->addWidget(outer);
  layout->addWidget(inner);
  window.show();

  applyAppLanguage(entry("en"));
  EXPECT_EQ(outer->text(), QStringLiteral("Home"));
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));

  // The texts are compared without running the event loop in between, so the labels must have
  // changed by the time the call returns.
  applyAppLanguage(entry("de"));
  EXPECT_EQ(AppLocalizations::current()->localeId(), QStringLiteral("de"));
  EXPECT_EQ(outer->text(), AppLocalizationsDe().navHome());
  EXPECT_EQ(nested->text(), AppLocalizationsDe().navHome());
  EXPECT_EQ(QLocale().language(), QLocale::German);
  // A text of Qt's own, which comes from Qt's translation files and not from the app's catalogue.
  // It fails if those files are not installed.
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Abbrechen"))
      << "Qt's German texts from " << qtTranslationsPath().toStdString();

  applyAppLanguage(entry("ja"));
  EXPECT_EQ(nested->text(), AppLocalizationsJa().navHome());
  EXPECT_EQ(QLocale().language(), QLocale::Japanese);
  // The German translator must be gone after the switch. If it stayed installed, texts missing in
  // Japanese would appear in German.
  EXPECT_NE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Abbrechen"));
  EXPECT_EQ(QFontInfo(QFont(QStringLiteral("Noto Sans JP"))).family(),
            QStringLiteral("Noto Sans CJK JP"));

  applyAppLanguage(entry("zh-TW"));
  EXPECT_EQ(AppLocalizations::current()->localeId(), QStringLiteral("zh_TW"));
  // The language is Chinese for zh-CN too, so the territory is what tells the two apart.
  EXPECT_EQ(QLocale().territory(), QLocale::Taiwan);

  // The posted events of the translator swaps re-text again, to the same texts.
  QCoreApplication::processEvents();
  EXPECT_EQ(nested->text(), AppLocalizationsZhTw().navHome());
  // Four switches so far: en, de, ja and zh-TW. The posted events may add more, so the count is a
  // lower limit.
  EXPECT_GE(nested->languageChanges, 4);
  applyAppLanguage(entry("en"));
  // Catalogue and default locale are shared by the whole process and would leak into later tests.
  // They are reset after the last switch, because the switch sets both.
  AppLocalizations::setCurrent(nullptr);
  QLocale::setDefault(QLocale::c());
}

}  // namespace

namespace {

// Through the switch, in an order where each language's first CJK font differs from the last.
TEST(LanguageSwitch, EachScriptIsDrawnWithItsOwnCjkFont) {
  // The Chinese characters in these texts exist in more than one of the fonts, so the family drawn
  // depends on the order of the list. German checks that plain Latin text stays with Noto Sans.
  const struct {
    const char* tag;
    const char* text;
    const char* family;
  } cases[] = {
      {"ja", "\u8a2d\u5b9a\u3092\u958b\u304f", "Noto Sans CJK JP"},  // 設定を開く
      {"ko", "\ud55c\uad6d\uc5b4", "Noto Sans CJK KR"},                // 한국어
      {"zh-CN", "\u7b80\u4f53\u4e2d\u6587", "Noto Sans CJK SC"},      // 简体中文
      {"zh-TW", "\u7e41\u9ad4\u4e2d\u6587", "Noto Sans CJK TC"},      // 繁體中文
      {"de", "Einstellungen", "Noto Sans"},
  };
  // The second round repeats each change once all fonts have been used, and adds the step from
  // German back to Japanese. A font remembered from an earlier language would show up there.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      applyAppLanguage(entry(c.tag));
      QFont font;
      font.setFamilies(appFontFamilies(entry(c.tag)));
      font.setPixelSize(14);
      // Expects exactly one family, so a single character taken from another font fails the case.
      EXPECT_EQ(tessard::app::test::drawingFamilies(font, QString::fromUtf8(c.text)),
                QStringList{QLatin1String(c.family)})
          << c.tag << " round " << round;
    }
  }
  // Leaves the shared state as the test above does, again with the switch first and the resets
  // after it.
  applyAppLanguage(entry("en"));
  AppLocalizations::setCurrent(nullptr);
  QLocale::setDefault(QLocale::c());
}

}  // namespace
}  // namespace tessard::app
