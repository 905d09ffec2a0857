// The haptics page reads in full in every language at the window's smallest size: the channel
// cards' labels, hints and buttons, and the bars (row labels may be cut with an ellipsis, and then
// carry the whole text as their tooltip).
#include "app/pages/haptics/haptics_page.h"

#include "app/core/fake_connection.h"
#include "app/core/theme.h"
#include "app/tests/support/theme_shots.h"
#include "app/tests/support/wait.h"
#include "app/widgets/device_controls.h"
#include "app/widgets/tests/text_fit.h"

#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

// A row label cut with an ellipsis tells its whole text as its tooltip.
bool elidedWithTooltip(const QWidget* w) {
  auto* label = qobject_cast<const QLabel*>(w);
  return label && label->property("elides").toBool() && label->toolTip() == label->text();
}

class HapticsTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    test::showLanguage(kFallbackLanguage);
    v1::CommandReply ok;
    ok.set_ok(true);
    fake.setReply(TessardMethod::ApplyConfig, ok);
    v1::ConfigReply r;
    r.set_present(true);
    v1::HapticsConfig c = defaultHapticsConfig();
    // A fan without a position shows the longest hint.
    c.mutable_channels(1)->set_actuator(v1::ACTUATOR_TYPE_FAN);
    c.mutable_channels(2)->set_actuator(v1::ACTUATOR_TYPE_FAN);
    c.mutable_channels(2)->set_fan(v1::FAN_POSITION_LEFT);
    *r.mutable_config()->mutable_haptics() = c;
    fake.setReply(TessardMethod::GetConfig, r);
    fake.setReply(TessardMethod::ListProfiles, v1::ProfileList());
    hub.attach(&fake, "test");
    for (const auto& call : fake.calls())
      if (call->method() == TessardMethod::Subscribe) sub = call;
    auto* v = new QVBoxLayout(&host);
    v->setContentsMargins(0, 0, 0, 0);
    page = new HapticsPage(&hub, &host, clock.factory());
    v->addWidget(page);
    v1::DeviceUpdate u;
    auto* p = u.add_devices();
    p->set_model_id("hx");
    p->set_group("haptics");
    p->set_display_name("Immersion Box");
    p->set_connected(true);
    p->mutable_capabilities()->set_bridge_channel_mask(0x30);
    sub->push(u);
  }
  void TearDown() override {
    test::showLanguage(kFallbackLanguage);
    test::useTheme(ThemeMode::dark);
  }
  ManualClock clock;
  FakeConnection fake;
  DeviceHub hub;
  std::shared_ptr<FakeCall> sub;
  QWidget host;  // the shell's window around the page
  HapticsPage* page;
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
      test::saveShot(test::grabShown(&host), QStringLiteral("haptics_ru_%1_1100x680").arg(test::themeTag(mode)));
    });
  });
}

}  // namespace
}  // namespace tessard::app
