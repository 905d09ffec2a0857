// The page frame controls: profile names and the profile bar's name rule, the device bar's
// states, the gate's covering layer and its blur.
#include "app/widgets/device_controls.h"
#include "app/widgets/tests/control_test_support.h"

#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cmath>

namespace tessard::app {
namespace {

class DeviceControls : public ::testing::Test {
 protected:
  void SetUp() override { test::useEnglish(); }
  void TearDown() override { test::useEnglish(); }
};

TEST(ProfileNames, DisplayAndWireForms) {
  const QString de = QStringLiteral("Standardprofil");
  struct Case { const char* wire; const char* display; };
  const Case cases[] = {{"Default Profile", "Standardprofil"}, {"Race", "Race"}, {"", ""},
                        {"default profile", "default profile"}};
  for (const Case& c : cases) {
    EXPECT_EQ(profileDisplayName(QString::fromUtf8(c.wire), de), QString::fromUtf8(c.display));
    EXPECT_EQ(profileWireName(QString::fromUtf8(c.display), de), QString::fromUtf8(c.wire));
  }
  // A typed name equal to the localised default goes out as the reserved wire name.
  EXPECT_EQ(profileWireName(de, de), QStringLiteral("Default Profile"));
}

TEST_F(DeviceControls, ProfileBarOnTheDefaultProfile) {
  test::useLanguage(QLocale::German);
  const QString localDefault = AppLocalizations::current()->profileDefault();
  ProfileToolbar bar;
  bar.setProfiles({kDefaultProfile, QStringLiteral("Race")});
  EXPECT_EQ(bar.dropdown()->itemText(0), localDefault);
  EXPECT_EQ(bar.dropdown()->itemText(1), QStringLiteral("Race"));
  EXPECT_EQ(bar.dropdown()->currentIndex(), 0);
  EXPECT_EQ(bar.nameField()->text(), localDefault);
  EXPECT_FALSE(bar.deleteButton()->isEnabled());
  EXPECT_FALSE(bar.revertButton()->isEnabled());
  QSignalSpy save(&bar, &ProfileToolbar::saveRequested);
  bar.saveButton()->click();
  ASSERT_EQ(save.size(), 1);
  EXPECT_EQ(save[0][0].toString(), QStringLiteral("Default Profile"));

  // A language switch re-texts the field while it still shows the synchronised name.
  test::useEnglish();
  QEvent change(QEvent::LanguageChange);
  QCoreApplication::sendEvent(&bar, &change);
  EXPECT_EQ(bar.nameField()->text(), QStringLiteral("Default Profile"));
  EXPECT_EQ(bar.dropdown()->itemText(0), QStringLiteral("Default Profile"));
}

TEST_F(DeviceControls, ProfileBarKeepsATypedNameAcrossProfileChanges) {
  ProfileToolbar bar;
  bar.setProfiles({kDefaultProfile, QStringLiteral("Race"), QStringLiteral("Rain")});
  QSignalSpy selected(&bar, &ProfileToolbar::selected);
  QSignalSpy save(&bar, &ProfileToolbar::saveRequested);
  QSignalSpy del(&bar, &ProfileToolbar::deleteRequested);

  QTest::keyClicks(bar.nameField(), QStringLiteral(" Mine"));  // appended to the shown name
  bar.nameField()->setText(QStringLiteral("  Endurance  "));
  EXPECT_TRUE(bar.revertButton()->isEnabled());
  emit bar.dropdown()->activated(1);  // the user picks Race
  ASSERT_EQ(selected.size(), 1);
  EXPECT_EQ(selected[0][0].toString(), QStringLiteral("Race"));
  bar.setActive(QStringLiteral("Race"));  // the page passes it back
  EXPECT_EQ(bar.nameField()->text(), QStringLiteral("  Endurance  "));
  EXPECT_TRUE(bar.deleteButton()->isEnabled());
  bar.saveButton()->click();
  ASSERT_EQ(save.size(), 1);
  EXPECT_EQ(save[0][0].toString(), QStringLiteral("Endurance"));  // trimmed
  bar.revertButton()->click();
  EXPECT_EQ(bar.nameField()->text(), QStringLiteral("Race"));
  EXPECT_FALSE(bar.revertButton()->isEnabled());
  // Following again: the next profile replaces the synchronised name.
  bar.setActive(QStringLiteral("Rain"));
  EXPECT_EQ(bar.nameField()->text(), QStringLiteral("Rain"));
  bar.deleteButton()->click();
  EXPECT_EQ(del.size(), 1);

  // A blank name cannot be saved; an emptied field follows the next profile.
  bar.nameField()->setText(QStringLiteral("   "));
  EXPECT_FALSE(bar.saveButton()->isEnabled());
  bar.nameField()->clear();
  bar.setActive(kDefaultProfile);
  EXPECT_EQ(bar.nameField()->text(), QStringLiteral("Default Profile"));
  EXPECT_FALSE(bar.deleteButton()->isEnabled());
  // Setters never report.
  bar.setProfiles({kDefaultProfile});
  EXPECT_EQ(selected.size(), 1);
  EXPECT_EQ(save.size(), 1);
}

TEST_F(DeviceControls, DeviceBarStates) {
  DeviceToolbar bar;
  bar.setDeviceName(QStringLiteral("No Device Connected"));
  bar.setCalibrateAvailable(true);
  bar.setDirty(true);
  EXPECT_EQ(bar.statusText(), QStringLiteral("Disconnected"));
  EXPECT_EQ(bar.statusColor().rgba(), 0xFFE74C3Cu);
  for (QPushButton* b : {bar.calibrateButton(), bar.resetButton(), bar.applyButton()})
    EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
  EXPECT_FALSE(bar.analogSettingsButton()->isVisibleTo(&bar));
  EXPECT_TRUE(bar.calibrateButton()->isVisibleTo(&bar));

  bar.setConnected(true);
  bar.setAnalogSettingsAvailable(true);
  EXPECT_EQ(bar.statusText(), QStringLiteral("Connected"));
  EXPECT_EQ(bar.statusColor().rgba(), 0xFF2ECC40u);
  EXPECT_TRUE(bar.analogSettingsButton()->isVisibleTo(&bar));
  EXPECT_TRUE(bar.applyButton()->isEnabled());
  bar.setDirty(false);
  EXPECT_FALSE(bar.applyButton()->isEnabled());
  EXPECT_TRUE(bar.resetButton()->isEnabled());
  QSignalSpy reset(&bar, &DeviceToolbar::resetClicked);
  bar.resetButton()->click();
  EXPECT_EQ(reset.size(), 1);

  test::useLanguage(QLocale::German);
  QEvent change(QEvent::LanguageChange);
  QCoreApplication::sendEvent(&bar, &change);
  EXPECT_EQ(bar.statusText(), AppLocalizations::current()->deviceConnected());
  EXPECT_EQ(bar.buttonText(bar.applyButton()), AppLocalizations::current()->deviceApplyConfig());
}

TEST_F(DeviceControls, GateTakesPointerAndFocusFromItsChild) {
  QWidget window;
  auto* v = new QVBoxLayout(&window);
  auto* page = new QWidget;
  auto* pv = new QVBoxLayout(page);
  auto* button = new QPushButton(QStringLiteral("Apply"));
  pv->addWidget(button);
  auto* gate = new DeviceGate(page);
  gate->setDeviceName(QStringLiteral("Pedals"));
  v->addWidget(gate);
  window.resize(600, 400);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QSignalSpy clicks(button, &QPushButton::clicked);

  gate->setConnected(false);
  ASSERT_NE(gate->layer(), nullptr);
  EXPECT_TRUE(gate->layer()->isVisible());
  EXPECT_EQ(gate->titleText(), QStringLiteral("Pedals Not Connected"));
  EXPECT_EQ(gate->bodyText(),
            QStringLiteral("No Pedals device was found. Connect it over USB \u2014 this page unlocks "
                           "automatically once the device is detected."));
  const QPoint onButton = button->mapTo(gate, button->rect().center());
  QWidget* hit = gate->childAt(onButton);
  EXPECT_NE(hit, button);
  EXPECT_TRUE(hit == gate->layer() || gate->layer()->isAncestorOf(hit));
  QTest::mouseClick(hit, Qt::LeftButton, {}, hit->mapFrom(gate, onButton));
  button->setFocus();
  EXPECT_FALSE(button->hasFocus());
  EXPECT_EQ(clicks.size(), 0);
  // The child keeps its layout beneath.
  EXPECT_EQ(page->geometry(), gate->rect());

  gate->setConnected(true);
  EXPECT_EQ(gate->layer(), nullptr);
  EXPECT_EQ(gate->childAt(onButton), button);
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(clicks.size(), 1);
  EXPECT_TRUE(button->isEnabled());

  QEvent change(QEvent::LanguageChange);
  test::useLanguage(QLocale::German);
  QCoreApplication::sendEvent(gate, &change);
  EXPECT_EQ(gate->titleText(), AppLocalizations::current()->deviceGateTitle(QStringLiteral("Pedals")));
}

TEST(GateBlur, GaussianOfSigmaTwoAndAHalf) {
  const QVector<float> k = gaussianKernel(2.5);
  ASSERT_EQ(k.size(), 17);  // 3 sigma each side
  double sum = 0;
  for (float f : k) sum += f;
  EXPECT_NEAR(sum, 1.0, 1e-6);
  for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(k[i], k[16 - i]);
  // Neighbouring taps fall off as exp(-(2i + 1) / (2 sigma²)).
  EXPECT_NEAR(k[9] / k[8], std::exp(-1 / 12.5), 1e-6);
  EXPECT_NEAR(k[10] / k[9], std::exp(-3 / 12.5), 1e-6);

  // A flat picture stays flat; a hard edge turns into a ramp about sigma wide.
  QImage flat(40, 20, QImage::Format_ARGB32_Premultiplied);
  flat.fill(qRgba(40, 80, 120, 255));
  const QImage flatBlur = gaussianBlur(flat, 2.5);
  EXPECT_EQ(flatBlur.pixel(0, 0), flat.pixel(0, 0));
  EXPECT_EQ(flatBlur.pixel(20, 10), flat.pixel(20, 10));
  QImage edge(40, 20, QImage::Format_ARGB32_Premultiplied);
  edge.fill(qRgba(0, 0, 0, 255));
  for (int y = 0; y < 20; ++y)
    for (int x = 20; x < 40; ++x) edge.setPixel(x, y, qRgba(255, 255, 255, 255));
  const QImage blurred = gaussianBlur(edge, 2.5);
  EXPECT_EQ(qRed(blurred.pixel(5, 10)), 0);
  EXPECT_EQ(qRed(blurred.pixel(35, 10)), 255);
  // One pixel left of the edge: the share of the kernel beyond 0.5 px (about 42 %).
  EXPECT_NEAR(qRed(blurred.pixel(19, 10)), 255 * 0.42, 4);
  EXPECT_NEAR(qRed(blurred.pixel(20, 10)), 255 * 0.58, 4);
  EXPECT_NEAR(qRed(blurred.pixel(16, 10)), 255 * 0.081, 3);  // 1.4 sigma out
}

TEST_F(DeviceControls, CardColoursOfBothThemes) {
  EXPECT_EQ(deviceBorder(ThemeMode::dark).rgba(), 0xFF3C3C3Cu);
  EXPECT_EQ(deviceBorder(ThemeMode::light).rgba(), 0xFFDCDCDCu);
  EXPECT_EQ(cardLabel(ThemeMode::dark).rgba(), 0xFFF0F0F0u);
  EXPECT_EQ(cardLabel(ThemeMode::light).rgba(), 0xFF11110Fu);
  EXPECT_NEAR(deviceCardFill(ThemeMode::dark).alphaF(), 0.045, 0.004);
  EXPECT_EQ(deviceCardFill(ThemeMode::dark).rgb(), QColor(Qt::white).rgb());
  EXPECT_NEAR(deviceCardFill(ThemeMode::light).alphaF(), 0.025, 0.004);
  EXPECT_NEAR(cardLabelMuted(ThemeMode::light).alphaF(), 0.55, 0.004);
  EXPECT_EQ(gateTint(ThemeMode::dark).rgba(), 0xCC101114u);
  EXPECT_EQ(gateTint(ThemeMode::light).rgba(), 0xCCF4F4F4u);
}

}  // namespace
}  // namespace tessard::app
