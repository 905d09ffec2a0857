// The generated catalogue against its sources: the English key table, the language files, the
// plural rules, format filling and the choice of catalogue by locale.
#include "app/l10n/plural_rules.h"
#include "app/tests/support/qstring_print.h"
#include "l10n/app_localizations.h"
#include "l10n/app_localizations_index.h"
#include "l10n/app_localizations_langs.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace tessard::app {
namespace {

using l10n_detail::PluralForm;

// The directory comes from a compile definition, so the tests that read the JSON files need the
// source tree at run time.
QString l10nDir() { return QStringLiteral(TESSARD_SOURCE_DIR "/app/l10n"); }

// A file that cannot be opened and one that does not parse both give an empty object. A caller has
// to check for that itself, or its lookups just yield empty values.
QJsonObject readJson(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

// Pairs an id with a factory for the concrete class, so a test can build a catalogue without
// lookupAppLocalizations() or the current catalogue.
struct Language {
  const char* localeId;
  std::function<std::unique_ptr<AppLocalizations>()> make;
};

// Built on the first call and shared afterwards. The AllCatalogues loops see just what is listed
// here, so a new language needs its entry or they pass without testing it.
const QList<Language>& languages() {
  static const QList<Language> list = {
      {"de", [] { return std::make_unique<AppLocalizationsDe>(); }},
      {"en", [] { return std::make_unique<AppLocalizationsEn>(); }},
      {"es", [] { return std::make_unique<AppLocalizationsEs>(); }},
      {"fr", [] { return std::make_unique<AppLocalizationsFr>(); }},
      {"it", [] { return std::make_unique<AppLocalizationsIt>(); }},
      {"ja", [] { return std::make_unique<AppLocalizationsJa>(); }},
      {"ko", [] { return std::make_unique<AppLocalizationsKo>(); }},
      {"pt", [] { return std::make_unique<AppLocalizationsPt>(); }},
      {"ru", [] { return std::make_unique<AppLocalizationsRu>(); }},
      {"zh", [] { return std::make_unique<AppLocalizationsZh>(); }},
      {"zh_TW", [] { return std::make_unique<AppLocalizationsZhTw>(); }},
  };
  return list;
}

// Lets the tests that read language files skip a language that has none. LanguageFilesPresent is
// the test that fails in that case.
bool hasFile(const QString& localeId) {
  return !appLocalizationsMissingLanguages().contains(localeId);
}

// Sentinel arguments: a text placeholder gets a marked name, an integer a distinct number.
QVariantList sentinels(const AppLocalizationsKey& key, QStringList* expected) {
  // Arguments and expected texts grow in step, in the key's placeholder order. With an integer as
  // second placeholder, i is 1 and the argument 9101 is expected as "9101". The values differ from
  // each other, so a test can count each one by itself in the filled text.
  QVariantList args;
  for (int i = 0; i < key.placeholders.size(); ++i) {
    if (key.placeholderTypes[i] == QLatin1String("integer")) {
      args << 9100 + i;
      *expected << QString::number(9100 + i);
    } else {
      const QString marker =
          QStringLiteral("\u27e6") + key.placeholders[i] + QStringLiteral("\u27e7");
      args << marker;
      *expected << marker;
    }
  }
  return args;
}

// ---------------------------------------------------------------------------------------------
// English against the key table.

struct TableRow {
  // The cells in column order. The placeholders cell stays as written, such as "name (type)"
  // joined by commas, and the text cell still has its quotes.
  QString key, kind, placeholders, text;
};

// A malformed row is reported and left out, so the row count checked by the caller fails as well.
QList<TableRow> keyTable() {
  QFile file(QStringLiteral(TESSARD_APP_TEST_DATA_DIR "/key_table.md"));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
  QList<TableRow> rows;
  const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
  for (const QString& line : lines) {
    // Rows are known by the backquote that opens the key cell; headings, the separator line and
    // prose do not have it.
    if (!line.startsWith(QLatin1String("| `"))) continue;
    // Cuts the leading "| " and the closing " |", two characters each: "| `a` | b | c | d |"
    // becomes "`a` | b | c | d" and splits into four cells. A text that itself holds " | " gives
    // more than four and is reported as a bad row.
    const QStringList cells = line.mid(2, line.size() - 4).split(QStringLiteral(" | "));
    if (cells.size() != 4) {
      ADD_FAILURE() << "bad table row: " << line.toStdString();
      continue;
    }
    QString key = cells[0];
    key.remove(QLatin1Char('`'));
    rows.append({key, cells[1].trimmed(), cells[2].trimmed(), cells[3].trimmed()});
  }
  return rows;
}

// Drops the first and last character and turns a written backslash and n into a real line break.
// The quote check does not stop the function, so an unquoted text is reported and still loses its
// two outer characters.
QString unquote(QString text) {
  EXPECT_TRUE(text.startsWith(QLatin1Char('"')) && text.endsWith(QLatin1Char('"')))
      << text.toStdString();
  return text.mid(1, text.size() - 2).replace(QStringLiteral("\\n"), QStringLiteral("\n"));
}

TEST(EnglishCatalogue, EqualsTheKeyTable) {
  const QList<TableRow> rows = keyTable();
  // The two sizes belong together: 218 rows plus the eleven keys that have their own expectations
  // after the loop make 229. Adding a key means changing the second number, and the first too if
  // the key goes into the table.
  ASSERT_EQ(rows.size(), 218);
  const QList<AppLocalizationsKey>& keys = appLocalizationsKeys();
  // The table, buttonBoxNoFreeSlot and the names that assistive tools read (below).
  ASSERT_EQ(keys.size(), 229);
  AppLocalizationsEn en;

  QStringList tableKeys;
  for (const TableRow& row : rows) {
    SCOPED_TRACE(row.key.toStdString());
    tableKeys << row.key;
    const auto it = std::find_if(keys.begin(), keys.end(),
                                 [&](const AppLocalizationsKey& k) { return k.name == row.key; });
    // Has to be an ASSERT, because the iterator is dereferenced right after it.
    ASSERT_NE(it, keys.end());
    EXPECT_EQ(it->kind, row.kind);
    QStringList placeholders;
    // Rebuilds the table's spelling from the key description, so names, types and their order are
    // all compared in one string.
    for (int i = 0; i < it->placeholders.size(); ++i)
      placeholders << it->placeholders[i] + QStringLiteral(" (") + it->placeholderTypes[i] +
                          QLatin1Char(')');
    EXPECT_EQ(placeholders.join(QStringLiteral(", ")), row.placeholders);

    if (row.kind == QLatin1String("plural")) {
      // zero "…"; one "…"; other "…{count}…"
      for (const QString& part : row.text.split(QStringLiteral("; "))) {
        // The first word names the form and the rest is the quoted text. Since parts are split at
        // "; ", a plural text in the table cannot contain that sequence.
        const QString form = part.section(QLatin1Char(' '), 0, 0);
        const QString text = unquote(part.section(QLatin1Char(' '), 1));
        // Each form is reached through a count that selects it: 0, 1, or 7 for other.
        const int count = form == QLatin1String("zero") ? 0 : form == QLatin1String("one") ? 1 : 7;
        // The 7 fits the other form alone. A zero or one text in the table must therefore spell
        // its number out: with {count} in it the expected text would show 7 while the call shows 0
        // or 1.
        EXPECT_EQ(appLocalizationsCall(en, row.key, {count}).value_or(QString()),
                  QString(text).replace(QStringLiteral("{count}"), QStringLiteral("7")))
            << "form " << form.toStdString();
      }
      continue;
    }
    // A text placeholder given its own braces reproduces the template, since values are not
    // read again; integers show as their digits.
    QString expected = unquote(row.text);
    QVariantList args;
    for (int i = 0; i < it->placeholders.size(); ++i) {
      const QString brace = QLatin1Char('{') + it->placeholders[i] + QLatin1Char('}');
      if (it->placeholderTypes[i] == QLatin1String("integer")) {
        // Distinct numbers per position, 4711 then 4712, so two swapped integers are noticed.
        args << 4711 + i;
        expected.replace(brace, QString::number(4711 + i));
      } else {
        args << brace;
      }
    }
    // A call without a result shows up as "<no call>" in the failure output instead of as an empty
    // text.
    EXPECT_EQ(appLocalizationsCall(en, row.key, args).value_or(QStringLiteral("<no call>")),
              expected);
  }
  // From here to profileName() come the eleven keys that are not in the table; this is the place
  // where their English wording is fixed.
  EXPECT_EQ(en.buttonBoxNoFreeSlot(),
            QStringLiteral("No free profile slot \u2014 delete a profile first."));
  EXPECT_EQ(en.buttonBoxColorWheel(), QStringLiteral("Colour"));
  EXPECT_EQ(en.buttonBoxLeds(), QStringLiteral("LEDs"));
  EXPECT_EQ(en.buttonBoxPalette(), QStringLiteral("Palette"));
  EXPECT_EQ(en.analogRangeMin(), QStringLiteral("Output Range Minimum"));
  EXPECT_EQ(en.analogRangeMax(), QStringLiteral("Output Range Maximum"));
  EXPECT_EQ(en.controlCurve(), QStringLiteral("Output Curve"));
  EXPECT_EQ(en.controlOf(QStringLiteral("Top Deadzone"), QStringLiteral("Clutch")),
            QStringLiteral("Top Deadzone \u2014 Clutch"));
  EXPECT_EQ(en.controlTopDeadzone(), QStringLiteral("Top Deadzone"));
  EXPECT_EQ(en.homeLinks(), QStringLiteral("Links"));
  EXPECT_EQ(en.profileName(), QStringLiteral("Profile Name"));
  // QString compares code units, so key order means capitals before small letters: "aZ" comes
  // before "ab".
  QStringList sorted = tableKeys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, tableKeys) << "the table is in key order";
}

// Reads en.json itself, not the compiled catalogue. Outside ASCII it accepts just four characters:
// em dash, bullet, middle dot and ellipsis, the first three with fixed spacing.
TEST(EnglishCatalogue, Typography) {
  AppLocalizationsEn en;
  const QJsonObject file = readJson(l10nDir() + QStringLiteral("/en.json"));
  for (const AppLocalizationsKey& key : appLocalizationsKeys()) {
    SCOPED_TRACE(key.name.toStdString());
    const QJsonValue value = file.value(key.name);
    QStringList texts;
    // A key with plural forms is an object from form to text, any other key a plain string. A key
    // absent from the file gives one empty text and stops at the assertion below.
    if (value.isObject()) {
      for (const QJsonValue& form : value.toObject()) texts << form.toString();
    } else {
      texts << value.toString();
    }
    for (const QString& text : texts) {
      ASSERT_FALSE(text.isEmpty());
      for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QChar(0x2014)) {
          // The index checks stand before the neighbour accesses, so a dash at either end of a
          // text fails the expectation without reading outside the string.
          EXPECT_TRUE(i > 0 && text[i - 1] == QLatin1Char(' ') && i + 1 < text.size() &&
                      text[i + 1] == QLatin1Char(' '))
              << "em dash with a space on each side: " << text.toStdString();
        } else if (c == QChar(0x2022)) {
          // Exactly two spaces on each side: the five characters around the bullet must match, and
          // the two checks after it rule out a third space.
          EXPECT_EQ(text.mid(i - 2, 5), QStringLiteral("  \u2022  ")) << text.toStdString();
          EXPECT_NE(text.mid(i - 3, 1), QStringLiteral(" "));
          EXPECT_NE(text.mid(i + 3, 1), QStringLiteral(" "));
        } else if (c == QChar(0x00B7)) {
          EXPECT_EQ(text.mid(i - 1, 3), QStringLiteral(" \u00b7 ")) << text.toStdString();
        } else if (c == QChar(0x2026) || c == QLatin1Char('\n')) {
          // ellipsis and line breaks: as the table has them
        } else {
          EXPECT_LT(c.unicode(), 0x80) << "unexpected character in " << text.toStdString();
        }
        // The ASCII check above already rejects this character; this line adds a message that says
        // what is wrong.
        EXPECT_NE(c, QChar(0x2019)) << "apostrophes are ASCII";
      }
    }
  }
  // Checks that the double spaces around the bullet also survive in the compiled text.
  EXPECT_EQ(en.firmwareVersionNewer(QStringLiteral("1.0"), QStringLiteral("1.1")),
            QStringLiteral("1.0  \u2022  New 1.1 available"));
}

// ---------------------------------------------------------------------------------------------
// Every language: all keys, their placeholders, their plural forms.

TEST(AllCatalogues, LanguageFilesPresent) {
  // The file-based tests skip a language listed here, so without this test a lost file would go
  // unnoticed by them.
  const QStringList missing = appLocalizationsMissingLanguages();
  EXPECT_TRUE(missing.isEmpty()) << "no language file for: "
                                 << missing.join(QStringLiteral(", ")).toStdString();
}

// Works on the compiled catalogues: fills each text with recognisable values and looks for them in
// the result.
TEST(AllCatalogues, EveryKeyKeepsItsPlaceholders) {
  for (const Language& language : languages()) {
    SCOPED_TRACE(language.localeId);
    const auto catalogue = language.make();
    EXPECT_EQ(catalogue->localeId(), QLatin1String(language.localeId));
    for (const AppLocalizationsKey& key : appLocalizationsKeys()) {
      SCOPED_TRACE(key.name.toStdString());
      if (key.kind == QLatin1String("plural")) {
        // 0 and 1 are left out because their forms may omit the number. The others reach several
        // Russian categories: 2, 3 and 22 are few, 21 and 101 are one, and 5, 11 and 25 are many.
        // As 21 selects the Russian one form, that form must contain the number and not a
        // written-out 1.
        for (int n : {2, 3, 5, 7, 11, 21, 22, 25, 100, 101}) {
          const QString text = appLocalizationsCall(*catalogue, key.name, {n}).value_or(QString());
          EXPECT_FALSE(text.isEmpty());
          // Exactly one occurrence, so the text may not carry the same digits elsewhere: for n = 2
          // a second "2" fails.
          EXPECT_EQ(text.count(QString::number(n)), 1) << n << ": " << text.toStdString();
        }
        continue;
      }
      QStringList expected;
      const QVariantList args = sentinels(key, &expected);
      const QString text = appLocalizationsCall(*catalogue, key.name, args).value_or(QString());
      EXPECT_FALSE(text.trimmed().isEmpty());
      // Catches a placeholder that a translation dropped as well as one it uses twice.
      for (const QString& value : expected)
        EXPECT_EQ(text.count(value), 1) << value.toStdString() << " in " << text.toStdString();
      // The sentinel values hold no braces, so a brace in the result comes from the template, for
      // instance from a misspelt placeholder that was not filled.
      EXPECT_FALSE(text.contains(QRegularExpression(QStringLiteral("[{}]"))))
          << "no brace left: " << text.toStdString();
    }
  }
}

// The files themselves: keys, placeholder sets and plural forms as en.json describes them.
TEST(AllCatalogues, FilesMatchTheEnglishDescriptions) {
  const QJsonObject en = readJson(l10nDir() + QStringLiteral("/en.json"));
  const QRegularExpression brace(QStringLiteral("\\{([A-Za-z0-9_]+)\\}"));
  // Returns a sorted list, which makes word order irrelevant. Repeats are kept: a text that uses
  // {a} twice gives two names and does not equal a key that has it once.
  auto placeholderSet = [&](const QString& text) {
    QStringList names;
    for (auto it = brace.globalMatch(text); it.hasNext();) names << it.next().captured(1);
    names.sort();
    return names;
  };
  for (const Language& language : languages()) {
    const QString id = QLatin1String(language.localeId);
    if (!hasFile(id)) continue;
    SCOPED_TRACE(language.localeId);
    const QJsonObject file = readJson(l10nDir() + QLatin1Char('/') + id + QStringLiteral(".json"));
    ASSERT_FALSE(file.isEmpty());
    // English is left out by the loop condition, since its file also holds the "@" descriptions.
    // In the other files a key that starts with "@" fails just like an unknown one.
    for (auto it = file.begin(); it != file.end() && id != QLatin1String("en"); ++it)
      EXPECT_TRUE(en.contains(it.key()) && !it.key().startsWith(QLatin1Char('@')))
          << "unknown key " << it.key().toStdString();
    for (const AppLocalizationsKey& key : appLocalizationsKeys()) {
      SCOPED_TRACE(key.name.toStdString());
      // zh_TW is the one language whose file may leave keys out; for the others a gap is a
      // failure.
      if (!file.contains(key.name)) {
        EXPECT_EQ(id, QStringLiteral("zh_TW")) << "missing";
        continue;
      }
      QStringList all = key.placeholders;
      all.sort();
      const QJsonValue value = file.value(key.name);
      // The entry "@" plus key name in en.json may list the plural forms each language has to
      // give. A missing step anywhere on this path yields an empty array, which means the text is
      // a plain string in this language.
      const QJsonArray forms = en.value(QLatin1Char('@') + key.name)
                                   .toObject()
                                   .value(QStringLiteral("forms"))
                                   .toObject()
                                   .value(id)
                                   .toArray();
      if (forms.isEmpty()) {
        ASSERT_TRUE(value.isString());
        EXPECT_EQ(placeholderSet(value.toString()), all) << value.toString().toStdString();
        continue;
      }
      ASSERT_TRUE(value.isObject());
      // Both lists are sorted and compared whole, so a form too many fails just as a missing one
      // does.
      QStringList want, have = value.toObject().keys();
      for (const QJsonValue& f : forms) want << f.toString();
      want.sort();
      have.sort();
      EXPECT_EQ(have, want);
      for (const QString& form : have) {
        const QStringList used = placeholderSet(value.toObject().value(form).toString());
        // These two forms may write the number out, but a form that uses placeholders has to use
        // the full set. The remaining forms serve many counts and cannot do without it.
        if (form == QLatin1String("zero") || form == QLatin1String("one"))
          EXPECT_TRUE(used.isEmpty() || used == all) << form.toStdString();
        else
          EXPECT_EQ(used, all) << form.toStdString();
      }
    }
  }
}

// These two texts must stay untranslated in each catalogue.
TEST(AllCatalogues, FixedTextsAreTheSameEverywhere) {
  for (const Language& language : languages()) {
    SCOPED_TRACE(language.localeId);
    const auto catalogue = language.make();
    EXPECT_EQ(catalogue->appTitle(), QStringLiteral("Quendral Tessard"));
    EXPECT_EQ(catalogue->buttonBoxHex(), QStringLiteral("Hex"));
  }
}

// Word order and units that the languages share in form.
TEST(AllCatalogues, OrderAndUnits) {
  for (const Language& language : languages()) {
    const QString id = QLatin1String(language.localeId);
    SCOPED_TRACE(language.localeId);
    const auto l = language.make();
    // The brackets mark where the device name ends up, so the check on word order does not depend
    // on the translated words.
    const QString device = QStringLiteral("\u27e6Pedals\u27e7");
    if (id == QLatin1String("ja") || id == QLatin1String("ko")) {
      // In Japanese and Korean the sentence has to open with the device name.
      EXPECT_TRUE(l->deviceGateBody(device).startsWith(device))
          << l->deviceGateBody(device).toStdString();
    }
    if (id == QLatin1String("ru")) {
      // The Russian text puts the new version last, while the English one continues with
      // "available" after it.
      EXPECT_TRUE(l->firmwareVersionNewer(QStringLiteral("1.0"), QStringLiteral("2.0"))
                      .endsWith(QStringLiteral("2.0")));
    }
    // The spacing before the unit differs: none in English and Korean, a plain space elsewhere.
    // Russian needs the Cyrillic letter U+0412, so a Latin B that looks the same fails.
    const QString range = l->analogRangeValue(QStringLiteral("0"), QStringLiteral("5"));
    if (id == QLatin1String("en") || id == QLatin1String("ko"))
      EXPECT_EQ(range, QStringLiteral("0V ~ 5V"));
    else if (id == QLatin1String("ru"))
      EXPECT_EQ(range, QStringLiteral("0 \u0412 ~ 5 \u0412"));
    else
      EXPECT_EQ(range, QStringLiteral("0 V ~ 5 V"));
    const QString band = l->hapticsBand(20, 80);
    // Pins an ASCII hyphen between the numbers and a plain space after them; an en dash or a
    // no-break space would fail in any language.
    EXPECT_TRUE(band.startsWith(QStringLiteral("20-80 ")));
    EXPECT_TRUE(band.endsWith(id == QLatin1String("ru") ? QStringLiteral("\u0413\u0446")
                                                        : QStringLiteral("Hz")))
        << band.toStdString();
  }
}

// ---------------------------------------------------------------------------------------------
// Plural choice.

struct PluralCase {
  const char* localeId;
  // The forms the key has. The same language and count can give different results with another
  // set, so each case tests the rule and the fallback together.
  l10n_detail::PluralForms available;
  long long n;
  PluralForm expected;
};

// The sets are bit masks: zero is 1, one is 2 and other is 32, which makes 35 here.
constexpr l10n_detail::PluralForms kZeroOneOther = l10n_detail::form(PluralForm::zero) |
                                                   l10n_detail::form(PluralForm::one) |
                                                   l10n_detail::form(PluralForm::other);
// Without many, the Russian counts 5, 11 and 25 have to fall back to other.
constexpr l10n_detail::PluralForms kRuDevices =
    kZeroOneOther | l10n_detail::form(PluralForm::few);  // no many form
constexpr l10n_detail::PluralForms kRuFull =
    l10n_detail::form(PluralForm::one) | l10n_detail::form(PluralForm::few) |
    l10n_detail::form(PluralForm::many) | l10n_detail::form(PluralForm::other);
constexpr l10n_detail::PluralForms kOneOther =
    l10n_detail::form(PluralForm::one) | l10n_detail::form(PluralForm::other);
constexpr l10n_detail::PluralForms kZeroOther =
    l10n_detail::form(PluralForm::zero) | l10n_detail::form(PluralForm::other);
constexpr l10n_detail::PluralForms kOther = l10n_detail::form(PluralForm::other);

TEST(PluralChoice, Table) {
  // Some cases traced: for 21 the last digit is 1 and the last two are not 11, so Russian gives
  // one; 111 ends in 11 and gives many. With kRuDevices 5 is also many, but the set lacks it and
  // the result is other. With kRuFull 0 has no zero form and gives many. The Italian -1 misses the
  // exact test for 1 and reaches one through its absolute value.
  const PluralCase cases[] = {
      {"en", kZeroOneOther, 0, PluralForm::zero},
      {"en", kZeroOneOther, 1, PluralForm::one},
      {"en", kZeroOneOther, 2, PluralForm::other},
      {"en", kOneOther, 0, PluralForm::other},
      {"ja", kZeroOther, 1, PluralForm::other},
      {"ja", kZeroOther, 0, PluralForm::zero},
      {"zh_TW", kOther, 1, PluralForm::other},
      // Russian homeDevicesConnected: zero, one, few, other (no many).
      {"ru", kRuDevices, 0, PluralForm::zero},
      {"ru", kRuDevices, 1, PluralForm::one},
      {"ru", kRuDevices, 21, PluralForm::one},
      {"ru", kRuDevices, 2, PluralForm::few},
      {"ru", kRuDevices, 3, PluralForm::few},
      {"ru", kRuDevices, 4, PluralForm::few},
      {"ru", kRuDevices, 22, PluralForm::few},
      {"ru", kRuDevices, 5, PluralForm::other},
      {"ru", kRuDevices, 11, PluralForm::other},
      {"ru", kRuDevices, 12, PluralForm::other},
      {"ru", kRuDevices, 25, PluralForm::other},
      // Russian firmwareUpdatesAvailable and settingsAutoApplySeconds: one, few, many, other.
      {"ru", kRuFull, 5, PluralForm::many},
      {"ru", kRuFull, 10, PluralForm::many},
      {"ru", kRuFull, 15, PluralForm::many},
      {"ru", kRuFull, 0, PluralForm::many},
      {"ru", kRuFull, 111, PluralForm::many},
      {"ru", kRuFull, 101, PluralForm::one},
      {"ru", kRuFull, 14, PluralForm::many},
      {"ru", kRuFull, 1, PluralForm::one},
      // fr and pt: one covers 0 when the key has no zero form.
      {"fr", kOneOther, 0, PluralForm::one},
      {"pt", kOneOther, 0, PluralForm::one},
      {"fr", kZeroOneOther, 0, PluralForm::zero},
      {"fr", kOneOther, 2, PluralForm::other},
      {"de", kOneOther, 0, PluralForm::other},
      {"es", kOneOther, 1, PluralForm::one},
      {"it", kOneOther, -1, PluralForm::one},
      {"en", kOneOther, 1000000, PluralForm::other},
  };
  for (const PluralCase& c : cases) {
    EXPECT_EQ(l10n_detail::choosePluralForm(QLatin1String(c.localeId), c.n, c.available),
              c.expected)
        << c.localeId << " " << c.n;
  }
}

// Runs the same choice through the generated methods, with exact wording: homeDevicesConnected(0)
// uses a text of its own rather than "0 devices".
TEST(PluralChoice, EnglishTexts) {
  AppLocalizationsEn en;
  EXPECT_EQ(en.homeDevicesConnected(0), QStringLiteral("No devices connected"));
  EXPECT_EQ(en.homeDevicesConnected(1), QStringLiteral("1 device connected"));
  EXPECT_EQ(en.homeDevicesConnected(2), QStringLiteral("2 devices connected"));
  EXPECT_EQ(en.firmwareUpdatesAvailable(1), QStringLiteral("1 update available"));
  EXPECT_EQ(en.firmwareUpdatesAvailable(3), QStringLiteral("3 updates available"));
  EXPECT_EQ(en.settingsAutoApplySeconds(10), QStringLiteral("10 Seconds"));
}

// The compiled plural texts of a language equal the forms its file gives for each count.
struct FileCase {
  const char* localeId;
  const char* key;
  int n;
  // The form in the language file that the count must select, written by hand here so that it does
  // not come from the rule under test.
  const char* form;
};

TEST(PluralChoice, LanguageTextsFollowTheirFiles) {
  const FileCase cases[] = {
      {"ja", "homeDevicesConnected", 1, "other"},
      {"ja", "homeDevicesConnected", 0, "zero"},
      {"ru", "homeDevicesConnected", 0, "zero"},
      {"ru", "homeDevicesConnected", 1, "one"},
      {"ru", "homeDevicesConnected", 21, "one"},
      {"ru", "homeDevicesConnected", 2, "few"},
      {"ru", "homeDevicesConnected", 22, "few"},
      {"ru", "homeDevicesConnected", 5, "other"},
      {"ru", "homeDevicesConnected", 11, "other"},
      {"ru", "homeDevicesConnected", 12, "other"},
      {"ru", "homeDevicesConnected", 25, "other"},
      {"ru", "firmwareUpdatesAvailable", 5, "many"},
      {"ru", "firmwareUpdatesAvailable", 3, "few"},
      {"ru", "settingsAutoApplySeconds", 5, "many"},
      {"ru", "settingsAutoApplySeconds", 10, "many"},
      {"ru", "settingsAutoApplySeconds", 15, "many"},
      {"ru", "settingsAutoApplySeconds", 1, "one"},
      {"fr", "firmwareUpdatesAvailable", 0, "one"},
      {"de", "homeDevicesConnected", 1, "one"},
      {"de", "firmwareUpdatesAvailable", 0, "other"},
  };
  for (const FileCase& c : cases) {
    const QString id = QLatin1String(c.localeId);
    SCOPED_TRACE(std::string(c.localeId) + " " + c.key + " " + std::to_string(c.n));
    if (!hasFile(id)) continue;
    const QJsonObject file = readJson(l10nDir() + QLatin1Char('/') + id + QStringLiteral(".json"));
    // Each missing step in the chain gives an empty value, which the assertion below catches. The
    // number's placeholder is called count in some keys and seconds in others; replacing the name
    // a text does not have changes nothing.
    const QString expected = file.value(QLatin1String(c.key))
                                 .toObject()
                                 .value(QLatin1String(c.form))
                                 .toString()
                                 .replace(QStringLiteral("{count}"), QString::number(c.n))
                                 .replace(QStringLiteral("{seconds}"), QString::number(c.n));
    ASSERT_FALSE(expected.isEmpty());
    // Goes through the lookup by locale, not the factories in languages(), so the choice of
    // catalogue is covered too.
    const auto catalogue = lookupAppLocalizations(QLocale(id));
    EXPECT_EQ(appLocalizationsCall(*catalogue, QLatin1String(c.key), {c.n}).value_or(QString()),
              expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Format texts.

TEST(FormatTexts, Table) {
  AppLocalizationsEn en;
  EXPECT_EQ(en.errorProtocolMismatch(10, 9),
            QStringLiteral("Protocol mismatch: app expects 10, daemon speaks 9"));
  // One pass: a value holding another placeholder's braces stays as it is.
  EXPECT_EQ(en.firmwareVersionNewer(QStringLiteral("v{latest}"), QStringLiteral("2.0")),
            QStringLiteral("v{latest}  \u2022  New 2.0 available"));
  // Values are inserted untrimmed: the trailing space of " 1.0 " plus the two of the template make
  // three before the bullet.
  EXPECT_EQ(en.firmwareVersionNewer(QStringLiteral(" 1.0 "), QStringLiteral("{current}")),
            QStringLiteral(" 1.0   \u2022  New {current} available"));
  // The first argument fills {latest} and the second {current}. Each value is the other's
  // placeholder, so replacing one after the other would expand an inserted value again in at least
  // one order.
  EXPECT_EQ(en.updateAvailableBody(QStringLiteral("{current}"), QStringLiteral("{latest}")),
            QStringLiteral("New Tessard version {current} is available (current {latest})."));
  EXPECT_EQ(en.analogRangeValue(QStringLiteral("0"), QStringLiteral("5")),
            QStringLiteral("0V ~ 5V"));
  // The split proves that the text holds one real line break and not the two characters backslash
  // and n.
  const QStringList lines = en.calibratePedalsStart().split(QLatin1Char('\n'));
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[0].endsWith(QLatin1Char(',')));
  EXPECT_EQ(lines[1], QStringLiteral("and then click the start calibration button."));
  // Value placeholders take numbers or texts in their own form.
  EXPECT_EQ(en.hapticsBand(20, 80.5), QStringLiteral("20-80.5 Hz"));
  EXPECT_EQ(en.hapticsFanTakenBy(QStringLiteral("Left"), 3),
            QStringLiteral("Left \u2014 channel 3"));
  EXPECT_EQ(en.footerVersion(QStringLiteral("1.4.0")), QStringLiteral("App version 1.4.0"));
}

TEST(FormatTexts, IntegersArePlainDigitsInEveryLocale) {
  // A default-constructed QLocale is the current default, which is process-wide and must be put
  // back for later tests. The checks in between are EXPECTs, so a failing one still lets the last
  // line run.
  const QLocale saved;
  QLocale::setDefault(QLocale(QStringLiteral("de")));
  AppLocalizationsEn en;
  // German grouping would turn 12345 into "12.345"; the catalogue must not pick that up from the
  // default locale.
  EXPECT_EQ(en.buttonBoxSettingLed(12345), QStringLiteral("Setting LED #12345"));
  EXPECT_EQ(en.homeDevicesConnected(1234), QStringLiteral("1234 devices connected"));
  EXPECT_EQ(en.homeTelemetrySecondsAgo(-3), QStringLiteral("-3s ago"));
  QLocale::setDefault(saved);
}

TEST(FormatTexts, NoLanguageExpandsAValueAgain) {
  for (const Language& language : languages()) {
    SCOPED_TRACE(language.localeId);
    const auto catalogue = language.make();
    // The current version is given as "{latest}". If a catalogue read its values again, that text
    // would turn into 9.9, so {latest} would be gone and 9.9 would appear twice.
    const QString text =
        catalogue->firmwareVersionNewer(QStringLiteral("{latest}"), QStringLiteral("9.9"));
    EXPECT_EQ(text.count(QStringLiteral("{latest}")), 1) << text.toStdString();
    EXPECT_EQ(text.count(QStringLiteral("9.9")), 1) << text.toStdString();
    // The separator with two spaces on each side is the same in the translations.
    EXPECT_TRUE(text.contains(QStringLiteral("  \u2022  "))) << text.toStdString();
  }
}

// ---------------------------------------------------------------------------------------------
// Choosing the catalogue.

TEST(Lookup, Table) {
  // Hyphen and underscore spellings are both covered. Of the Chinese locales just Taiwan gets
  // zh_TW; Hong Kong falls to zh, as does a bare "zh". Other regions, such as pt-BR or de-AT, end
  // at the catalogue of their language.
  const struct {
    const char* locale;
    const char* localeId;
  } cases[] = {
      {"zh-TW", "zh_TW"}, {"zh_TW", "zh_TW"}, {"zh-HK", "zh"}, {"zh-CN", "zh"}, {"zh", "zh"},
      {"pt-PT", "pt"},    {"pt-BR", "pt"},    {"en-GB", "en"}, {"de-AT", "de"}, {"ru-RU", "ru"},
      {"ja", "ja"},       {"ko-KR", "ko"},    {"es-MX", "es"}, {"fr-CA", "fr"}, {"it-CH", "it"},
  };
  for (const auto& c : cases) {
    const QLocale locale(QLatin1String(c.locale));
    const auto catalogue = lookupAppLocalizations(locale);
    // Stops before a null catalogue is dereferenced below.
    ASSERT_TRUE(catalogue);
    EXPECT_EQ(catalogue->localeId(), QLatin1String(c.localeId)) << c.locale;
    // isSupported() and the lookup have to agree; UnsupportedLanguageFails checks the opposite
    // case.
    EXPECT_TRUE(isSupported(locale)) << c.locale;
  }
  // Checks the class as well as the id. The temporary returned by the lookup lives until the end
  // of the full expression, so the raw pointer is still valid for the cast.
  EXPECT_TRUE(dynamic_cast<AppLocalizationsZhTw*>(
      lookupAppLocalizations(QLocale(QStringLiteral("zh-TW"))).get()));
  EXPECT_FALSE(dynamic_cast<AppLocalizationsZhTw*>(
      lookupAppLocalizations(QLocale(QStringLiteral("zh-HK"))).get()));
}

TEST(Lookup, UnsupportedLanguageFails) {
  const QLocale polish(QStringLiteral("pl"));
  EXPECT_FALSE(isSupported(polish));
  // Written as try and catch because the message is examined too. ADD_FAILURE covers the case
  // where the lookup returns normally.
  try {
    lookupAppLocalizations(polish);
    ADD_FAILURE() << "no error for pl";
  } catch (const UnsupportedLocaleError& error) {
    const QString message = QString::fromStdString(error.what());
    EXPECT_TRUE(message.startsWith(
        QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"pl\". ")))
        << error.what();
    // The prefix checked above is 66 characters long, so a longer message than 70 means that some
    // explanation follows it.
    EXPECT_GT(message.size(), 70);
  }
}

TEST(CurrentCatalogue, OfReturnsWhatTheRootSet) {
  // A QWidget can be made only once a QApplication exists, so the test program has to create one
  // before the tests run.
  QWidget widget;
  AppLocalizations::setCurrent(lookupAppLocalizations(QLocale(QStringLiteral("en"))));
  EXPECT_EQ(AppLocalizations::of(&widget).localeId(), QStringLiteral("en"));
  // Setting a second catalogue replaces the first, and of() with the same widget follows it.
  AppLocalizations::setCurrent(lookupAppLocalizations(QLocale(QStringLiteral("ja"))));
  EXPECT_EQ(AppLocalizations::of(&widget).localeId(), QStringLiteral("ja"));
  // Null clears the current catalogue, so none is left over for the tests that run after this one.
  AppLocalizations::setCurrent(nullptr);
  EXPECT_EQ(AppLocalizations::current(), nullptr);
}

TEST(CurrentCatalogueDeathTest, OfWithoutCatalogueFailsAtOnce) {
  // In this style the child process starts the test program anew and runs this test from its
  // beginning, so threads already running in the parent do no harm.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Makes the outcome independent of the tests that ran before.
  AppLocalizations::setCurrent(nullptr);
  // Passes when the process ends with an error and its stderr output contains this text; returning
  // from of() would fail the test.
  EXPECT_DEATH(AppLocalizations::of(nullptr), "no catalogue set");
}

}  // namespace
}  // namespace tessard::app
