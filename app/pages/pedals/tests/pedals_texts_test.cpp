// The pedals page reads in full in every language at the window's smallest size: the toolbar with
// Calibrate and Analog Settings, the cards and the profile bar.
#include "app/pages/pedals/pedals_page.h"

#include "app/core/fake_connection.h"
#include "app/core/theme.h"
#include "app/widgets/device_controls.h"
#include "app/widgets/tests/text_fit.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

void pump() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

class Backdrop : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Theme::current().background);
  }
};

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
  std::shared_ptr<FakeCall> sub;
  for (const auto& c : fake.calls())
    if (c->method() == TessardMethod::Subscribe) sub = c;
  Backdrop host;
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
  pump();
  ASSERT_TRUE(page->state()->pattern()->isShown());
  ASSERT_TRUE(page->toolbar()->analogSettingsButton()->isVisibleTo(page));

  host.setFixedSize(test::pageAreaOf(QSize(1100, 680)));
  host.show();
  for (const AppLanguage& language : kAppLanguages) {
    test::showLanguage(language);
    QEvent change(QEvent::LanguageChange);
    for (QWidget* w : host.findChildren<QWidget*>()) QCoreApplication::sendEvent(w, &change);
    pump();
    EXPECT_LE(host.minimumSizeHint().width(), host.width()) << language.tag().toStdString();
    const QStringList clipped = test::clippedTexts(&host);
    EXPECT_TRUE(clipped.isEmpty()) << language.tag().toStdString() << ":\n"
                                   << clipped.join(QLatin1Char('\n')).toStdString();
    if (language.languageView() != "ru") continue;
    QDir().mkpath(QStringLiteral(TESSARD_SCREENSHOT_DIR));
    for (ThemeMode mode : {ThemeMode::dark, ThemeMode::light}) {
      Theme::instance().setMode(mode);
      Theme::instance().applyToApplication();
      pump();
      EXPECT_TRUE(host.grab().save(QStringLiteral("%1/pedals_ru_%2_1100x680.png")
                                       .arg(TESSARD_SCREENSHOT_DIR, mode == ThemeMode::dark ? "dark" : "light")));
    }
    Theme::instance().setMode(ThemeMode::dark);
  }
  test::showLanguage(kFallbackLanguage);
}

}  // namespace
}  // namespace tessard::app
