// The pedals page reads in full in every language at the window's smallest size: the toolbar with
// Calibrate and Analog Settings, the cards and the profile bar.
#include "app/core/fake_connection.h"
#include "app/core/theme.h"
#include "app/pages/pedals/pedals_page.h"
#include "app/tests/support/text_fit.h"
#include "app/tests/support/theme_shots.h"
#include "app/tests/support/wait.h"
#include "app/widgets/device_toolbar.h"

#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

// The page is filled with data once; after that only the language changes, and each round collects
// the texts that are still cut off once the layout has settled.
TEST(PedalsTexts, EveryLanguageFitsTheSmallestWindow) {
  test::showLanguage(kFallbackLanguage);
  useAssetsFrom(TESSARD_SOURCE_DIR "/app/assets");
  ManualClock clock;
  FakeConnection fake;
  v1::ConfigReply reply;
  reply.set_present(true);
  auto* pedals = reply.mutable_config()->mutable_pedals();
  for (auto* c : {pedals->mutable_throttle(), pedals->mutable_brake(), pedals->mutable_clutch()})
    for (int v : {0, 20, 40, 60, 80, 100}) c->add_output_curve(v);
  for (const auto& c : defaultDac()) *pedals->add_dac() = c;
  fake.setReply(TessardMethod::GetConfig, reply);
  v1::ProfileList list;
  list.add_names("Default Profile");
  fake.setReply(TessardMethod::ListProfiles, list);
  DeviceHub hub;
  hub.attach(&fake, "test");
  // The hub's subscription to device updates; the test pushes the pedals through it further down,
  // once the page exists to receive them.
  auto sub = fake.heldCall(TessardMethod::Subscribe);
  QWidget host;  // the shell's window around the page
  auto* v = new QVBoxLayout(&host);
  v->setContentsMargins(0, 0, 0, 0);
  auto* page = new PedalsPage(&hub, &host, clock.factory());
  v->addWidget(page);
  v1::DeviceUpdate u;
  auto* p = u.add_devices();
  p->set_model_id("pedals-dac");
  p->set_group("pedals");
  p->set_display_name("Quendral Pedals (Legacy)");
  p->set_connected(true);
  p->mutable_capabilities()->set_dac(true);
  sub->push(u);
  // The pushed update is waited for, since measuring before the device is shown would check an
  // emptier page.
  WAIT_VERIFY(page->state()->controller()->isShown());
  // The host is not shown yet, so isVisible() would be false here; isVisibleTo(page) leaves the
  // hidden host out of account. Without this button the fit check would pass while skipping one of
  // its texts.
  ASSERT_TRUE(page->toolbar()->analogSettingsButton()->isVisibleTo(page));

  host.setFixedSize(test::pageSizeIn(test::kShotWindowSizes[1]));
  host.show();
  test::forEachLanguage(&host, [&](const AppLanguage& language) {
    const QStringList clipped = test::clippedOnceSettled(&host);
    EXPECT_TRUE(clipped.isEmpty()) << language.tag().toStdString() << ":\n"
                                   << clipped.join(QLatin1Char('\n')).toStdString();
    // The texts are checked in all languages, but pictures are saved for this one only, one per
    // theme.
    if (language.languageView() != "ru") return;
    test::forEachTheme([&](ThemeMode mode) {
      test::saveShot(test::grabShown(&host),
                     QStringLiteral("pedals_ru_%1_1100x680").arg(test::themeTag(mode)));
    });
  });
  test::showLanguage(kFallbackLanguage);
}

}  // namespace
}  // namespace tessard::app
