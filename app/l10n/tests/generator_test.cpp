// The catalogue generator refuses language files that would show a wrong text: it is run here on
// small folders made from en.json, one fault each.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace {

// The macro has to be a string literal, since it is joined to the path by writing the two side by
// side. The tests therefore read the real en.json and run the real script from the source tree.
const QString kL10nDir = QStringLiteral(TESSARD_SOURCE_DIR "/app/l10n");

// Returns a value, so it can use EXPECT but not ASSERT. If en.json cannot be opened the test is
// marked failed and the result is an empty object, which makes englishAs() empty too.
QJsonObject english() {
  QFile file(kL10nDir + QStringLiteral("/en.json"));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly));
  return QJsonDocument::fromJson(file.readAll()).object();
}

// A valid file for the language made of the English texts, with the forms the language needs.
QJsonObject englishAs(const QString& language) {
  const QJsonObject en = english();
  QJsonObject out;
  for (auto it = en.begin(); it != en.end(); ++it) {
    // Keys that begin with @ hold the descriptions. The generator refuses them outside en.json, so
    // a copied one would make each file built here invalid.
    if (it.key().startsWith(QLatin1Char('@'))) continue;
    const QJsonObject meta = en.value(QLatin1Char('@') + it.key()).toObject();
    // The description lists plural forms per language, so one key can be a plain text in German
    // and an object of forms in Russian, as settingsAutoApplySeconds is. A missing level gives an
    // empty array, which means plain text.
    const QJsonArray forms =
        meta.value(QStringLiteral("forms")).toObject().value(language).toArray();
    if (forms.isEmpty()) {
      out.insert(it.key(), it.value());
      continue;
    }
    // The first placeholder listed is taken as the count and put in braces, so
    // homeDevicesConnected gives {count}.
    const QString count = QLatin1Char('{') +
                          meta.value(QStringLiteral("placeholders"))
                              .toArray()
                              .first()
                              .toObject()
                              .value(QStringLiteral("name"))
                              .toString() +
                          QLatin1Char('}');
    QJsonObject value;
    for (const QJsonValue& form : forms) {
      const QString name = form.toString();
      // The zero form gets a text without a number, the others the count and their own name: "one"
      // becomes "{count} one". Showing the count in each of these satisfies the rule that Russian
      // and French have for their "one" form.
      value.insert(name, name == QLatin1String("zero") ? QStringLiteral("none")
                                                       : count + QLatin1Char(' ') + name);
    }
    out.insert(it.key(), value);
  }
  return out;
}

// The tests expect exit code 0 when the catalogue is written and 1 when a file is refused.
struct GeneratorRun {
  int exitCode = -1;
  QString output;
};

// Gives each test its own temporary folder with a copy of en.json. A test adds language files with
// write() or writeRaw(), calls generate(), then looks at the exit code, the messages and the files
// below out/.
class Generator : public ::testing::Test {
 protected:
  void SetUp() override {
    // Python in /usr/bin is preferred, and the search path is used when there is none.
    _python =
        QStandardPaths::findExecutable(QStringLiteral("python3"), {QStringLiteral("/usr/bin")});
    if (_python.isEmpty()) _python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    // Skipping in SetUp() keeps the test body from running, so a machine without Python reports
    // skipped tests, not failed ones.
    if (_python.isEmpty()) GTEST_SKIP() << "no python3";
    QFile::copy(kL10nDir + QStringLiteral("/en.json"), _dir.filePath(QStringLiteral("en.json")));
  }
  void write(const QString& language, const QJsonObject& object) {
    writeRaw(language, QJsonDocument(object).toJson());
  }
  // Takes bytes, because some faults cannot be held by a QJsonObject, such as a trailing comma or
  // a key given twice. Truncating lets a test write the same language again.
  void writeRaw(const QString& language, const QByteArray& data) {
    QFile file(_dir.filePath(language + QStringLiteral(".json")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
  }
  GeneratorRun generate() {
    QProcess process;
    // Both streams end up in one text, so the checks need not know which of them a message was
    // printed to.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(_python, {kL10nDir + QStringLiteral("/generate_catalogue.py"), _dir.path(),
                            _dir.filePath(QStringLiteral("out"))});
    // Also fails when the process could not be started, not just when it takes longer than 60
    // seconds.
    EXPECT_TRUE(process.waitForFinished(60000));
    return {process.exitCode(), QString::fromUtf8(process.readAll())};
  }
  // A file that cannot be opened gives an empty text. A check that something is contained then
  // fails, but a check that something is absent would pass, so such a check needs another one
  // before it.
  QString generated(const char* name) {
    QFile file(_dir.filePath(QStringLiteral("out/")) + QLatin1String(name));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }

  QString _python;
  QTemporaryDir _dir;
};

// With just en.json and de.json present the run still succeeds: an absent language is a warning,
// while a faulty file is an error.
TEST_F(Generator, MissingFilesWarnAndShowEnglish) {
  write(QStringLiteral("de"), englishAs(QStringLiteral("de")));
  const GeneratorRun run = generate();
  ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
  EXPECT_TRUE(run.output.contains(
      QStringLiteral("warning: message catalogue: ja.json does not exist yet")));
  EXPECT_FALSE(run.output.contains(QStringLiteral("de.json")));
  // The three signatures cover the parameter types: int for the plural count and for the two
  // versions, const QVariant& for min and max.
  EXPECT_TRUE(
      generated("app_localizations.h")
          .contains(QStringLiteral("virtual QString homeDevicesConnected(int count) const = 0;")));
  EXPECT_TRUE(
      generated("app_localizations.h")
          .contains(QStringLiteral(
              "virtual QString errorProtocolMismatch(int expected, int actual) const = 0;")));
  EXPECT_TRUE(
      generated("app_localizations.h")
          .contains(QStringLiteral(
              "virtual QString hapticsBand(const QVariant& min, const QVariant& max) const = 0;")));
  // The generated list opens with es and fr, which have no file in this folder. German, which has
  // one, does not come before them.
  EXPECT_TRUE(generated("app_localizations_generated.cpp").contains(
      QStringLiteral("return {QStringLiteral(\"es\"), QStringLiteral(\"fr\")")));
}

TEST_F(Generator, FaultsFailTheBuild) {
  using Edit = std::function<void(QJsonObject&)>;
  // The language names the file that is written and decides the plural forms it starts with. The
  // message is a fragment to be found in the output, and some leave out the file name.
  const struct {
    const char* name;
    const char* language;
    Edit edit;
    const char* message;
  } cases[] = {
      {"missing key", "de", [](QJsonObject& o) { o.remove(QStringLiteral("actionCancel")); },
       "de.json: key \"actionCancel\": missing"},
      {"unknown key", "de",
       [](QJsonObject& o) { o.insert(QStringLiteral("actionCancle"), QStringLiteral("x")); },
       "de.json: key \"actionCancle\": unknown key"},
      {"description outside en", "de",
       [](QJsonObject& o) { o.insert(QStringLiteral("@actionCancel"), QJsonObject()); },
       "descriptions belong in en.json only"},
      {"lost placeholder", "de",
       [](QJsonObject& o) {
         o.insert(QStringLiteral("errorApplyFailed"), QStringLiteral("Fehler"));
       },
       "key \"errorApplyFailed\": text lost placeholder {error}"},
      {"one of two lost", "de",
       [](QJsonObject& o) {
         // Keeps one right placeholder and misspells the other, so a check that merely counted
         // placeholders would find the expected two.
         o.insert(QStringLiteral("errorProtocolMismatch"),
                  QStringLiteral("{expected} und {expectd}"));
       },
       "placeholder {expectd} that the key does not have"},
      {"added placeholder", "de",
       [](QJsonObject& o) { o.insert(QStringLiteral("actionSave"), QStringLiteral("{error}")); },
       "key \"actionSave\": text has placeholder {error} that the key does not have"},
      {"placeholder twice", "de",
       [](QJsonObject& o) {
         o.insert(QStringLiteral("errorApplyFailed"), QStringLiteral("{error} {error}"));
       },
       "uses {error} more than once"},
      {"stray brace", "de",
       [](QJsonObject& o) { o.insert(QStringLiteral("actionSave"), QStringLiteral("Save {")); },
       "stray brace"},
      {"empty text", "de",
       [](QJsonObject& o) { o.insert(QStringLiteral("actionSave"), QStringLiteral(" ")); },
       "empty text"},
      {"fixed text translated", "de",
       [](QJsonObject& o) { o.insert(QStringLiteral("buttonBoxHex"), QStringLiteral("Hexa")); },
       "key \"buttonBoxHex\": is the same in every language"},
      {"plural form missing", "de",
       [](QJsonObject& o) {
         o.insert(QStringLiteral("homeDevicesConnected"),
                  QJsonObject{{"one", "1 Gerät"}, {"other", "{count} Geräte"}});
       },
       "key \"homeDevicesConnected\": plural form \"zero\" missing"},
      {"plural form not allowed", "ja",
       [](QJsonObject& o) {
         o.insert(QStringLiteral("homeDevicesConnected"),
                  QJsonObject{{"zero", "0"}, {"one", "1"}, {"other", "{count}"}});
       },
       "plural form \"one\" is not allowed in ja"},
      {"plural as text", "ru",
       [](QJsonObject& o) {
         // Russian needs plural forms for this key where German has one text. The next case makes
         // the opposite mistake in German.
         o.insert(QStringLiteral("settingsAutoApplySeconds"), QStringLiteral("{seconds} с"));
       },
       "key \"settingsAutoApplySeconds\": must be an object of the plural forms"},
      {"text as plural", "de",
       [](QJsonObject& o) {
         o.insert(QStringLiteral("settingsAutoApplySeconds"), QJsonObject{{"other", "{seconds}"}});
       },
       "key \"settingsAutoApplySeconds\": must be a text"},
      {"other form without count", "de",
       [](QJsonObject& o) {
         o.insert(QStringLiteral("firmwareUpdatesAvailable"),
                  QJsonObject{{"one", "1"}, {"other", "viele"}});
       },
       "form \"other\" lost placeholder {count}"},
      {"Russian one form with a fixed 1", "ru",
       [](QJsonObject& o) {
         // Starts from the valid Russian forms and changes one of them, so no missing form can be
         // the cause of the failure. The Russian "one" form also serves 21 and 31, so a fixed 1
         // would show the wrong number there.
         QJsonObject forms = o.value(QStringLiteral("firmwareUpdatesAvailable")).toObject();
         forms.insert(QStringLiteral("one"), QStringLiteral("1 обновление"));
         o.insert(QStringLiteral("firmwareUpdatesAvailable"), forms);
       },
       "form \"one\" must show the count"},
      {"French one form that also serves 0", "fr",
       [](QJsonObject& o) {
         // French uses "one" for 0 as well, so with no updates this text would claim that there is
         // 1.
         o.insert(QStringLiteral("firmwareUpdatesAvailable"),
                  QJsonObject{{"one", "1 mise à jour"}, {"other", "{count} mises à jour"}});
       },
       "form \"one\" must show the count: in fr it also serves 0"},
      {"zh omits a key", "zh", [](QJsonObject& o) { o.remove(QStringLiteral("navHome")); },
       "zh.json: key \"navHome\": missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share the folder of one test. Without emptying it, the faulty ja.json of one case
    // would still be there in the next, and an old out/ would spoil the check for the header. The
    // folder is made again under the same path, so the fixture can still delete it.
    QDir(_dir.path()).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(_dir.path()));
    QFile::copy(kL10nDir + QStringLiteral("/en.json"), _dir.filePath(QStringLiteral("en.json")));
    QJsonObject file = englishAs(QLatin1String(c.language));
    c.edit(file);
    write(QLatin1String(c.language), file);
    const GeneratorRun run = generate();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.output.contains(QString::fromUtf8(c.message))) << run.output.toStdString();
    // A refused run must leave no header behind that a build could go on to use.
    EXPECT_FALSE(QFile::exists(_dir.filePath(QStringLiteral("out/app_localizations.h"))));
  }
}

TEST_F(Generator, BrokenFilesFailTheBuild) {
  writeRaw(QStringLiteral("es"), "{\"actionCancel\": \"Cancelar\",}");
  GeneratorRun run = generate();
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(run.output.contains(QStringLiteral("es.json: not valid JSON")))
      << run.output.toStdString();

  // Many JSON readers silently keep the last of two equal keys, here "Anular". The file also lacks
  // nearly all other keys, so the check looks for this one message.
  writeRaw(QStringLiteral("es"), "{\"actionCancel\": \"Cancelar\", \"actionCancel\": \"Anular\"}");
  run = generate();
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(run.output.contains(QStringLiteral("es.json: key \"actionCancel\": given twice")))
      << run.output.toStdString();
}

// A zh_TW file may leave out keys, which zh may not: its class derives from the zh class and
// inherits the missing texts. The full zh file is written first for that reason.
TEST_F(Generator, TraditionalChineseInheritsOmittedKeys) {
  write(QStringLiteral("zh"), englishAs(QStringLiteral("zh")));
  QJsonObject tw;
  tw.insert(QStringLiteral("navHome"), QStringLiteral("\u9996\u9801"));
  tw.insert(QStringLiteral("homeDevicesConnected"),
            QJsonObject{{"zero", "\u7121"}, {"other", "{count} \u53f0"}});
  write(QStringLiteral("zh_TW"), tw);
  const GeneratorRun run = generate();
  ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
  const QString langs = generated("app_localizations_langs.h");
  const int twClass =
      langs.indexOf(QStringLiteral("class AppLocalizationsZhTw : public AppLocalizationsZh"));
  ASSERT_GE(twClass, 0);
  // Cuts out the zh_TW class alone, from its first line to the next "};". The second argument of
  // mid() is a length, hence the subtraction: a class at 1000 that ends at 1400 gives 400
  // characters. In the whole header, actionCancel could be found in another class.
  const QString twBody = langs.mid(twClass, langs.indexOf(QStringLiteral("};"), twClass) - twClass);
  EXPECT_TRUE(twBody.contains(QStringLiteral("QString navHome() const override;")));
  EXPECT_TRUE(
      twBody.contains(QStringLiteral("QString homeDevicesConnected(int count) const override;")));
  EXPECT_FALSE(twBody.contains(QStringLiteral("actionCancel")));

  // A form the language does not have is refused in zh_TW too.
  tw.insert(QStringLiteral("homeDevicesConnected"),
            QJsonObject{{"one", "1"}, {"other", "{count}"}, {"zero", "0"}});
  // The zh file is still the valid one from above, so the refusal comes from the new zh_TW file.
  write(QStringLiteral("zh_TW"), tw);
  const GeneratorRun refused = generate();
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(refused.output.contains(QStringLiteral(
      "zh_TW.json: key \"homeDevicesConnected\": plural form \"one\" is not allowed")))
      << refused.output.toStdString();
}

}  // namespace
