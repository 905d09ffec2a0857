// The page frame controls: the profile bar's name rule, the device bar's states, the gate's
// covering layer and its blur.
#include "app/tests/support/language.h"
#include "app/tests/support/mouse.h"
#include "app/tests/support/wait.h"
#include "app/widgets/blur.h"
#include "app/widgets/device_card.h"
#include "app/widgets/device_gate.h"
#include "app/widgets/device_toolbar.h"
#include "app/widgets/line_icons.h"
#include "app/widgets/profile_toolbar.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace tessard::app {
namespace {

class DeviceControls : public ::testing::Test {
 protected:
  void SetUp() override { test::useEnglish(); }
  void TearDown() override { test::useEnglish(); }
};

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

// A page of one button under a gate for "Pedals", in a window on screen.
struct GatedPage {
  GatedPage() {
    auto* v = new QVBoxLayout(&window);
    page = new QWidget;
    auto* pv = new QVBoxLayout(page);
    button = new QPushButton(QStringLiteral("Apply"));
    pv->addWidget(button);
    gate = new DeviceGate(page);
    gate->setDeviceName(QStringLiteral("Pedals"));
    v->addWidget(gate);
    window.resize(600, 400);
    window.show();
  }
  // Shown, its device absent, and the gate's picture made.
  [[nodiscard]] bool showCovered() {
    if (!QTest::qWaitForWindowExposed(&window)) return false;
    gate->setConnected(false);
    QCoreApplication::processEvents();
    return true;
  }
  QImage picture() const { return gate->layer()->grab().toImage(); }
  QWidget window;
  QWidget* page;
  QPushButton* button;
  DeviceGate* gate;
};

TEST_F(DeviceControls, GateTakesPointerAndFocusFromItsChild) {
  GatedPage rig;
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&rig.window));
  QWidget* page = rig.page;
  QPushButton* button = rig.button;
  DeviceGate* gate = rig.gate;
  QSignalSpy clicks(button, &QPushButton::clicked);

  gate->setConnected(false);
  ASSERT_NE(gate->layer(), nullptr);
  EXPECT_TRUE(gate->layer()->isVisible());
  EXPECT_EQ(gate->titleText(), QStringLiteral("Pedals Not Connected"));
  EXPECT_EQ(
      gate->bodyText(),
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
  EXPECT_EQ(gate->titleText(),
            AppLocalizations::current()->deviceGateTitle(QStringLiteral("Pedals")));
}

// The gate draws each new picture over the pixels of the last: after the window shrinks, grows a
// little and grows a lot, the layer shows what a gate first shown at that size shows.
TEST_F(DeviceControls, GatePictureFollowsTheWindowsSize) {
  GatedPage rig;
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&rig.window));
  rig.gate->setConnected(false);
  for (QSize size : {QSize(420, 300), QSize(431, 306), QSize(800, 520), QSize(600, 400)}) {
    SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
    GatedPage fresh;
    fresh.window.resize(size);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&fresh.window));
    fresh.gate->setConnected(false);
    rig.window.resize(size);
    WAIT_COMPARE(rig.gate->size(), fresh.gate->size());
    QCoreApplication::processEvents();
    EXPECT_TRUE(rig.picture() == fresh.picture());
  }
}

// A gate shown again shows, from its first frame, the picture of the page as it is: the last one
// when nothing changed meanwhile, a new one after a change of theme while it was hidden.
TEST_F(DeviceControls, GateShownAgainShowsThePageAsItIsFromItsFirstFrame) {
  GatedPage rig;
  ASSERT_TRUE(rig.showCovered());
  const QImage dark = rig.picture();
  rig.gate->hide();
  rig.gate->show();  // no turn of the event loop: what its first frame paints
  EXPECT_TRUE(rig.picture() == dark);

  rig.gate->hide();
  Theme::instance().setMode(ThemeMode::light);
  rig.gate->show();
  const QImage light = rig.picture();
  QCoreApplication::processEvents();  // the picture made again once the page has settled
  const QImage settled = rig.picture();
  // A corner, far from the page's button and the card: the theme's background under its tint.
  const QPoint corner(2, 2);
  EXPECT_NE(light.pixel(corner), dark.pixel(corner));
  EXPECT_EQ(light.pixel(corner), settled.pixel(corner));
  Theme::instance().setMode(ThemeMode::dark);
}

// The bars' icons, kept once drawn, are for each kind, colour and size what drawing them gives,
// in whatever order they are asked for.
TEST(DeviceIcons, EachKindColourAndSizeAsDrawn) {
  auto drawn = [](DeviceIcon kind, const QColor& colour, int size, qreal dpr) {
    QImage image(QSize(size, size) * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.scale(size / 24.0, size / 24.0);
    paintDeviceIcon(p, kind, colour);
    return image;
  };
  const QColor red(200, 40, 40), blue(40, 40, 200);
  const struct {
    DeviceIcon kind;
    QColor colour;
    int size;
  } asked[] = {{DeviceIcon::save, red, 16},  {DeviceIcon::save, blue, 16},
               {DeviceIcon::trash, red, 16}, {DeviceIcon::save, red, 20},
               {DeviceIcon::save, red, 16},  {DeviceIcon::trash, red, 16}};
  for (const auto& a : asked) {
    const QIcon icon = deviceIcon(a.kind, a.colour, a.size);
    for (qreal dpr : {1.0, 2.0}) {
      const QImage expected = drawn(a.kind, a.colour, a.size, dpr);
      const QImage got = icon.pixmap(QSize(a.size, a.size), dpr)
                             .toImage()
                             .convertToFormat(QImage::Format_ARGB32_Premultiplied);
      EXPECT_TRUE(got == expected) << static_cast<int>(a.kind) << " " << a.size << " at " << dpr;
    }
  }
}

// A gate that covered nothing at a change of theme covers the page in the new theme's look: its
// card, texts and picture as a gate that was made in that theme show them.
TEST_F(DeviceControls, GateCoveringAfterAThemeChangeShowsTheNewLook) {
  GatedPage rig;
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&rig.window));
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    SCOPED_TRACE(mode == ThemeMode::light ? "light" : "dark");
    Theme::instance().setMode(mode);
    QCoreApplication::processEvents();
    ASSERT_TRUE(rig.showCovered());
    GatedPage fresh;
    ASSERT_TRUE(fresh.showCovered());
    EXPECT_TRUE(rig.picture() == fresh.picture());
    rig.gate->setConnected(true);
  }
}

// The picture made again a turn after a showing follows a change the page took in between, such
// as a text that a view sets once it is shown.
TEST_F(DeviceControls, GatePictureFollowsAChangeRightAfterItsShowing) {
  GatedPage rig;
  ASSERT_TRUE(rig.showCovered());
  const QImage before = rig.picture();
  rig.gate->hide();
  rig.gate->show();
  // Wide enough to reach past the gate's card, which covers the middle of the page.
  rig.button->setText(QStringLiteral("Apply this profile to every device of the rig at once, from the "
                                     "pedals to the wheel hub and every light, now"));
  QCoreApplication::processEvents();
  EXPECT_FALSE(rig.picture() == before);
}

// While the service is down the gate covers the page, connected or not, and its card names the
// service's state in place of the device's; in phase error it gives the failure's text and a
// Retry that a click, the keyboard and an assistive tool's Press all use.
TEST_F(DeviceControls, GateShowsTheServicesStateAndItsRetry) {
  GatedPage rig;
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&rig.window));
  DeviceGate* gate = rig.gate;
  QSignalSpy retries(gate, &DeviceGate::retryClicked);
  const AppLocalizations& l = *AppLocalizations::current();
  const QString exited = QStringLiteral("Service error: daemon exited (code -9)");

  gate->setOutage(ServiceOutage{DaemonPhase::error, exited});
  ASSERT_NE(gate->layer(), nullptr) << "covered, although connected";
  EXPECT_EQ(gate->titleText(), l.homeDaemonError());
  EXPECT_EQ(gate->bodyText(), exited);
  QPushButton* retry = gate->retryButton();
  WAIT_VERIFY(retry->isVisible() && !retry->size().isEmpty());
  EXPECT_EQ(retry->text(), l.actionRetry());
  EXPECT_EQ(gate->childAt(retry->mapTo(gate, retry->rect().center())), retry);
  QTest::mouseClick(retry, Qt::LeftButton);
  EXPECT_EQ(retries.size(), 1);
  retry->setFocus(Qt::TabFocusReason);
  EXPECT_TRUE(retry->hasFocus());
  QTest::keyClick(retry, Qt::Key_Space);
  EXPECT_EQ(retries.size(), 2);
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(retry);
  ASSERT_NE(iface, nullptr);
  EXPECT_EQ(iface->text(QAccessible::Name), l.actionRetry());
  ASSERT_NE(iface->actionInterface(), nullptr);
  iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  WAIT_COMPARE(retries.size(), 3);

  // The retry's steps: their state, no Retry, no failure text.
  gate->setOutage(ServiceOutage{DaemonPhase::starting, {}});
  EXPECT_EQ(gate->titleText(), l.homeDaemonStarting());
  EXPECT_FALSE(retry->isVisibleTo(gate));
  EXPECT_TRUE(gate->bodyText().isEmpty());
  for (DaemonPhase phase : {DaemonPhase::connecting, DaemonPhase::connected}) {
    gate->setOutage(ServiceOutage{phase, {}});
    EXPECT_EQ(gate->titleText(), l.homeDaemonConnecting());
  }
  // In the language chosen meanwhile.
  gate->setOutage(ServiceOutage{DaemonPhase::error, exited});
  test::useLanguage(QLocale::German);
  QEvent change(QEvent::LanguageChange);
  QCoreApplication::sendEvent(gate, &change);
  EXPECT_EQ(gate->titleText(), AppLocalizations::current()->homeDaemonError());
  EXPECT_EQ(retry->text(), AppLocalizations::current()->actionRetry());

  // Served again: the page's own state (here connected) shows.
  gate->setOutage(std::nullopt);
  EXPECT_EQ(gate->layer(), nullptr);
  gate->setConnected(false);
  EXPECT_EQ(gate->titleText(),
            AppLocalizations::current()->deviceGateTitle(QStringLiteral("Pedals")));
  EXPECT_FALSE(retry->isVisibleTo(gate));
}

TEST_F(DeviceControls, DeviceBarShowsTheServicesStateInPlaceOfTheDevices) {
  DeviceToolbar bar;
  bar.setConnected(true);
  bar.setServiceStatus(QStringLiteral("Daemon error"));
  EXPECT_EQ(bar.statusText(), QStringLiteral("Daemon error"));
  bar.setConnected(false);
  EXPECT_EQ(bar.statusText(), QStringLiteral("Daemon error"));
  bar.setServiceStatus(QString());
  EXPECT_EQ(bar.statusText(), QStringLiteral("Disconnected"));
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

// The blur as a plain sum per pixel and channel: two passes through floats, taps in kernel order.
QImage directBlur(const QImage& source, double sigma) {
  const QImage src = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const QVector<float> k = gaussianKernel(sigma);
  const int r = (k.size() - 1) / 2, w = src.width(), h = src.height();
  std::vector<std::array<float, 4>> tmp(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::array<float, 4> s{};
      for (int i = -r; i <= r; ++i) {
        const QRgb p = src.pixel(std::clamp(x + i, 0, w - 1), y);
        const int c[4] = {qAlpha(p), qRed(p), qGreen(p), qBlue(p)};
        for (int j = 0; j < 4; ++j) s[j] += k[i + r] * c[j];
      }
      tmp[static_cast<size_t>(y) * w + x] = s;
    }
  QImage dst(w, h, QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::array<float, 4> s{};
      for (int i = -r; i <= r; ++i)
        for (int j = 0; j < 4; ++j)
          s[j] += k[i + r] * tmp[static_cast<size_t>(std::clamp(y + i, 0, h - 1)) * w + x][j];
      int c[4];
      for (int j = 0; j < 4; ++j) c[j] = std::clamp(static_cast<int>(std::lround(s[j])), 0, 255);
      dst.setPixel(x, y,
                   qRgba(std::min(c[1], c[0]), std::min(c[2], c[0]), std::min(c[3], c[0]), c[0]));
    }
  return dst;
}

// Pictures of every kind the blur meets: noise, a photo-like gradient, a few lit spots on
// transparency (whole rows and columns left empty), one lit pixel in a corner, a page (flat
// colour with cards, borders one pixel wide, stray dots), the same page half transparent with
// holes, and images narrower than the kernel.
QImage blurCase(int kind, QSize size, quint32 seed) {
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QRandomGenerator random(seed);
  auto premultiplied = [&](int a) {
    return qRgba(random.bounded(a + 1), random.bounded(a + 1), random.bounded(a + 1), a);
  };
  for (int y = 0; y < size.height(); ++y)
    for (int x = 0; x < size.width(); ++x) {
      switch (kind) {
        case 0: image.setPixel(x, y, premultiplied(random.bounded(256))); break;
        case 1:
          image.setPixel(x, y, qRgba(x * 255 / size.width(), y * 255 / size.height(), 90, 255));
          break;
        case 2:
          if (random.bounded(97) == 0) image.setPixel(x, y, premultiplied(random.bounded(1, 256)));
          break;
        default: break;
      }
    }
  if (kind == 3) image.setPixel(size.width() - 1, 0, qRgba(200, 10, 0, 200));
  if (kind == 4 || kind == 5) {
    const int w = size.width(), h = size.height();
    const QRgb back = kind == 4 ? qRgba(240, 240, 240, 255) : qRgba(60, 60, 60, 128);
    image.fill(back);
    for (int i = 0; i < 6; ++i) {
      const QRect card(random.bounded(-5, w), random.bounded(-5, h), random.bounded(1, w / 2 + 2),
                       random.bounded(1, h / 2 + 2));
      const QRgb fill = kind == 4 ? qRgba(random.bounded(256), 90, 30, 255) : premultiplied(200);
      for (int y = std::max(card.top(), 0); y <= std::min(card.bottom(), h - 1); ++y)
        for (int x = std::max(card.left(), 0); x <= std::min(card.right(), w - 1); ++x) {
          const bool border = x == card.left() || x == card.right() || y == card.top();
          image.setPixel(x, y, border ? qRgba(20, 20, 20, 255) : fill);
        }
    }
    for (int i = 0; i < 5; ++i)
      image.setPixel(random.bounded(w), random.bounded(h), kind == 4 ? qRgba(0, 0, 0, 255) : 0);
    if (kind == 5)
      for (int y = h / 3; y < h / 2; ++y)
        for (int x = 0; x < w; ++x) image.setPixel(x, y, 0);
  }
  return image;
}

// Flat runs take their sums once and rows are kept in a ring: still the plain sum to the bit, in
// place too.
TEST(GateBlur, EqualsThePlainSumAndARegionEqualsThatPartOfTheWhole) {
  struct Case { int kind; QSize size; double sigma; };
  const Case cases[] = {{0, {37, 23}, 2.5}, {1, {64, 48}, 4},   {2, {120, 90}, 4},
                        {2, {90, 160}, 8},  {3, {50, 40}, 3},   {0, {5, 70}, 4},
                        {2, {70, 4}, 3},    {0, {1, 1}, 2.5},   {2, {200, 150}, 6},
                        {0, {33, 31}, 0.7}, {4, {160, 120}, 5}, {4, {90, 200}, 2.5},
                        {5, {150, 110}, 5}, {4, {12, 90}, 4},   {5, {80, 9}, 3}};
  quint32 seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " size " << c.size.width() << "x"
                                    << c.size.height() << " sigma " << c.sigma);
    const QImage image = blurCase(c.kind, c.size, seed++);
    const QImage whole = gaussianBlur(image, c.sigma);
    ASSERT_EQ(whole, directBlur(image, c.sigma));
    QImage inPlace = image;
    blurInPlace(inPlace, c.sigma);
    EXPECT_EQ(inPlace, whole) << "in place";
    EXPECT_EQ(image, blurCase(c.kind, c.size, seed - 1)) << "the source is left as it was";
    // Regions inside, across the borders and beyond them, thinner than the kernel and one pixel.
    QRandomGenerator random(seed++);
    const int w = c.size.width(), h = c.size.height();
    std::vector<QRect> regions = {QRect(QPoint(0, 0), c.size), QRect(-5, -5, 8, 8),
                                  QRect(w - 3, h - 3, 10, 10), QRect(w / 2, h / 2, 1, 1)};
    for (int i = 0; i < 12; ++i) {
      const int x = random.bounded(-4, w), y = random.bounded(-4, h);
      regions.emplace_back(x, y, random.bounded(1, w + 5), random.bounded(1, h + 5));
    }
    for (const QRect& region : regions) {
      const QRect inside = region & image.rect();
      const QImage part = gaussianBlur(image, c.sigma, region);
      if (inside.isEmpty())
        EXPECT_TRUE(part.isNull());
      else
        EXPECT_EQ(part, whole.copy(inside))
            << region.x() << "," << region.y() << " " << region.width() << "x" << region.height();
    }
  }
  // The result keeps the picture's device pixel ratio; nothing to blur gives nothing.
  QImage hi = blurCase(1, {40, 30}, 7);
  hi.setDevicePixelRatio(2);
  EXPECT_EQ(gaussianBlur(hi, 5).devicePixelRatio(), 2);
  EXPECT_TRUE(gaussianBlur(hi, 5, QRect(50, 50, 4, 4)).isNull());
}

TEST_F(DeviceControls, CardColoursOfBothThemes) {
  EXPECT_EQ(Theme::colorsOf(ThemeMode::dark).deviceBorder.rgba(), 0xFF3C3C3Cu);
  EXPECT_EQ(Theme::colorsOf(ThemeMode::light).deviceBorder.rgba(), 0xFFDCDCDCu);
  EXPECT_EQ(Theme::colorsOf(ThemeMode::dark).cardLabel.rgba(), 0xFFF0F0F0u);
  EXPECT_EQ(Theme::colorsOf(ThemeMode::light).cardLabel.rgba(), 0xFF11110Fu);
  EXPECT_NEAR(Theme::colorsOf(ThemeMode::dark).deviceCardFill.alphaF(), 0.045, 0.004);
  EXPECT_EQ(Theme::colorsOf(ThemeMode::dark).deviceCardFill.rgb(), QColor(Qt::white).rgb());
  EXPECT_NEAR(Theme::colorsOf(ThemeMode::light).deviceCardFill.alphaF(), 0.025, 0.004);
  EXPECT_NEAR(Theme::colorsOf(ThemeMode::light).cardLabelMuted.alphaF(), 0.55, 0.004);
  EXPECT_EQ(Theme::colorsOf(ThemeMode::dark).gateTint.rgba(), 0xCC101114u);
  EXPECT_EQ(Theme::colorsOf(ThemeMode::light).gateTint.rgba(), 0xCCF4F4F4u);
}

}  // namespace
}  // namespace tessard::app
