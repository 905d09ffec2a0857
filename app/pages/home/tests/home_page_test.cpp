// The home page as a person sees it (offscreen), on the fake connection: the header by phase and
// device count, the card area's width switch, the footer and its links, the sampler following the
// page's visibility and the hub. Screenshots of both themes and both window sizes go to
// TESSARD_SCREENSHOT_DIR.
#include "app/pages/home/home_page.h"

#include "app/core/fake_connection.h"
#include "app/core/page_visibility.h"
#include "app/core/theme.h"
#include "app/core/url_opener.h"
#include "app/pages/home/connection_screen.h"
#include "app/pages/home/home_right_menu.h"
#include "app/pages/home/news_updates.h"
#include "app/pages/home/shifter_gate.h"
#include "app/pages/home/telemetry_chart.h"
#include "app/tests/support/language.h"
#include "app/tests/support/recording_opener.h"
#include "app/tests/support/theme_shots.h"
#include "app/tests/support/wait.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

namespace tessard::app {
namespace {

// The window's sidebar with its divider (79 px) and the title bar with its divider (41 px).

v1::DevicePresence* add(v1::DeviceUpdate& u, const char* id, const char* group,
                        bool connected = true) {
  // The update owns the entry. The pointer is handed back so that the caller can add the group's
  // sample to it; without one the device is merely present.
  auto* p = u.add_devices();
  p->set_model_id(id);
  p->set_group(group);
  p->set_connected(connected);
  return p;
}

// A page on a fake connection, held in a PageVisibility that stands in for the window around it.
// Nothing is attached at first, so a test sees the page without a version and without devices
// until it calls attach(), and pushRig() works only after that.
class HomePageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::useEnglish();
    useAssetsFrom(QStringLiteral(TESSARD_SOURCE_DIR "/app/assets"));
  }
  void SetUp() override {
    test::useTheme(ThemeMode::dark);
    // Set before the page exists, so none of its links can reach the desktop.
    setUrlOpener(&opener);
    marker = std::make_unique<PageVisibility>(true);
    // The marker is the page's parent and deletes it. The callback only counts, which lets a test
    // see that Retry reaches its caller.
    page = new HomePage(&hub, releaseNews(), [this] { ++retries; }, marker.get());
    marker->setPage(page);
    marker->resize(test::pageSizeIn({1380, 780}));
    marker->show();
  }
  void TearDown() override {
    // The page goes first, while the hub it watches is still whole; then the stream ends, and last
    // the global opener lets go of a member about to be destroyed. `page` must not be used after
    // this line.
    marker.reset();
    hub.shutdownStream();
    setUrlOpener(nullptr);
  }
  void attach() {
    hub.attach(&fake, "3.1.4");
    stream = fake.lastCall(TessardMethod::Subscribe);
    // In a helper ASSERT leaves only the helper: the test goes on, with the failure recorded.
    ASSERT_NE(stream, nullptr);
  }
  // Pedals, a handbrake and a shifter in gear 3.
  void pushRig(int gear = 3) {
    // Four devices of which three are connected. The wheel hub is there so that a count of listed
    // devices, 4, would differ from the right one.
    v1::DeviceUpdate u;
    auto* pedals = add(u, "pedals_dac", "pedals");
    pedals->mutable_pedals()->set_throttle(40000);
    pedals->mutable_pedals()->set_brake(10000);
    pedals->mutable_pedals()->set_clutch(0);
    add(u, "handbrake_basic", "handbrake")->mutable_handbrake()->set_value(20000);
    add(u, "shifter_h", "shifter")->mutable_shifter()->set_gear(gear);
    add(u, "wheel_hub_q3", "wheelhub", false);
    stream->push(u);
  }
  // Ten seconds of smooth, made-up pedal work straight into the chart's history.
  void fillHistory() {
    TelemetryHistory* h = page->telemetry()->history();
    // Cleared and then filled to capacity, so the chart spans its whole width and no sample of the
    // running sampler is left among the made-up ones.
    h->clear();
    for (int i = 0; i < TelemetryHistory::kCapacity; ++i) {
      // Twenty slots make a second, so t is the time in seconds.
      const double t = i / 20.0;
      TelemetryValues v{};
      // Swings between 0.05 and 0.95 and so never touches the plot's edges.
      v[0] = static_cast<float>(0.5 + 0.45 * std::sin(t * 1.3));
      // The negative half of the sine is cut to 0, which gives separate presses with rests between
      // them.
      v[1] = static_cast<float>(std::max(0.0, std::sin(t * 0.9 + 2.0)) * 0.85);
      // One half sine over slots 60 to 110 with its peak of 0.7 in the middle, at slot 85.
      // Elsewhere the value is 0 and not empty, because an empty slot would break the line.
      v[2] = i > 60 && i < 110
                 ? std::optional<float>(static_cast<float>(0.7 * std::sin((i - 60) / 50.0 * M_PI)))
                 : std::optional<float>(0.0f);
      v[3] = static_cast<float>(i > 140 && i < 175 ? 0.9 : 0.05);
      h->sample(v);
    }
  }
  // Widgets are found by object name, so renaming one in the page breaks these tests. An unknown
  // name gives null, which both helpers would dereference.
  StatusChip* chip(const char* name) { return page->findChild<StatusChip*>(name); }
  bool visible(const char* name) { return page->findChild<QWidget*>(name)->isVisible(); }
  // Leaves the page in the last shot's size and theme, so it belongs at the end of a test.
  void shoot(const QString& name, bool withData = false) {
    test::forEachShot([&](const test::Shot& shot) {
      marker->resize(test::pageSizeIn(shot.window));
      if (withData) {
        // An item just in (the LIVE pill goes stale after 2 s without one), the view settled, then
        // the history filled and grabbed with no event in between: no sampler tick can move it.
        pushRig();
        test::settle();
        // This returns from the lambda only: the shot is skipped and the next one is still tried.
        ASSERT_TRUE(page->telemetryCard()->pill()->live());
        fillHistory();
      }
      // With data the page is grabbed directly, since that paints at once and leaves no room for a
      // sampler tick.
      test::saveShot(withData ? page->grab() : test::grabShown(page),
                     QStringLiteral("home_%1_%2").arg(name, shot.tag));
    });
  }

  // Destroyed in reverse order, so the hub goes before the connection it uses.
  FakeConnection fake;
  DeviceHub hub;
  // Not owned; null until attach() has run.
  FakeCall* stream = nullptr;
  test::RecordingOpener opener;
  std::unique_ptr<PageVisibility> marker;
  HomePage* page = nullptr;
  int retries = 0;
};

TEST_F(HomePageTest, HeaderByPhaseAndCount) {
  EXPECT_EQ(page->findChild<QLabel*>("homeTitle")->text(), "Your Rig");
  EXPECT_EQ(chip("devicesChip")->text(), "No devices connected");
  EXPECT_EQ(chip("devicesChip")->tone(), StatusChip::Tone::muted);
  // The phase a page has before the first setState().
  EXPECT_EQ(chip("phaseChip")->text(), QStringLiteral("Starting daemon\u2026"));
  EXPECT_TRUE(visible("phaseChip"));
  EXPECT_FALSE(visible("retryButton"));

  page->setState(&hub, DaemonPhase::connecting, {});
  EXPECT_EQ(chip("phaseChip")->text(), QStringLiteral("Connecting\u2026"));
  EXPECT_EQ(chip("phaseChip")->tone(), StatusChip::Tone::muted);

  // Being connected is the normal state and needs no chip; the device count beside it stays.
  page->setState(&hub, DaemonPhase::connected, {});
  EXPECT_FALSE(visible("phaseChip"));
  EXPECT_FALSE(visible("errorChip"));
  EXPECT_FALSE(visible("retryButton"));

  attach();
  struct Case {
    int connected;
    const char* text;
    StatusChip::Tone tone;
  } cases[] = {{1, "1 device connected", StatusChip::Tone::accent},
               {3, "3 devices connected", StatusChip::Tone::accent},
               {0, "No devices connected", StatusChip::Tone::muted}};
  const char* ids[] = {"a", "b", "c"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    v1::DeviceUpdate u;
    // Each update lists all three devices and only the first c.connected of them as connected. The
    // chip has to count those and not the entries, and the last case brings it back from 3 to 0 in
    // its muted tone.
    for (int i = 0; i < 3; ++i) add(u, ids[i], "pedals", i < c.connected);
    stream->push(u);
    // A pushed update may reach the page only through the event loop, so the text is waited for;
    // the tone can then be read directly.
    WAIT_COMPARE(chip("devicesChip")->text(), QString(c.text));
    EXPECT_EQ(chip("devicesChip")->tone(), c.tone);
  }
}

TEST_F(HomePageTest, ErrorPhaseShowsRetryAtTheRightEndAndAnEscapedTooltip) {
  page->setState(&hub, DaemonPhase::error, {});
  EXPECT_TRUE(visible("errorChip"));
  EXPECT_EQ(chip("errorChip")->text(), "Daemon error");
  EXPECT_EQ(chip("errorChip")->tone(), StatusChip::Tone::error);
  EXPECT_EQ(chip("errorChip")->toolTip(), QString()) << "an error without text";
  auto* retry = page->findChild<QPushButton*>("retryButton");
  ASSERT_TRUE(retry->isVisible());
  EXPECT_EQ(retry->text(), "Retry");
  // The button has only just been shown, and its place is not settled until the layout has run.
  QCoreApplication::processEvents();
  // The right edge in page coordinates; 24 is one side of the page's 48 px margins.
  EXPECT_EQ(retry->mapTo(page, QPoint(retry->width(), 0)).x(), page->width() - 24)
      << "at the right end";
  retry->click();
  EXPECT_EQ(retries, 1);

  // Qt renders a tooltip that looks like markup as rich text. An unescaped message would lose its
  // tags and show bold text instead of the path as it is.
  page->setState(&hub, DaemonPhase::error,
                 "Service error: tessardd not found at /x/<b>tessardd</b>");
  const QString tip = chip("errorChip")->toolTip();
  EXPECT_TRUE(tip.contains("&lt;b&gt;tessardd&lt;/b&gt;")) << tip.toStdString();
  shoot("error");
}

// Arranged at the size it is first shown at, not at the size it was made at.
TEST_F(HomePageTest, CardAreaFirstShownNarrowShowsTheColumn) {
  PageVisibility narrow(true);
  // A second page on the same hub, because the fixture's page has already been shown wide. It
  // belongs to `narrow` and gets no retry callback.
  auto* other = new HomePage(&hub, releaseNews(), {}, &narrow);
  narrow.setPage(other);
  narrow.resize(test::pageSizeIn({1100, 680}));
  narrow.show();
  QCoreApplication::processEvents();
  EXPECT_FALSE(other->cards()->isWide());
  EXPECT_TRUE(other->cards()->column()->isVisible());
  for (QWidget* card :
       {static_cast<QWidget*>(other->telemetryCard()), static_cast<QWidget*>(other->shifterCard()),
        static_cast<QWidget*>(other->newsPanel())}) {
    EXPECT_TRUE(card->isVisible()) << card->metaObject()->className();
    // Visible alone is not enough: the cards must have been moved into the scroll area's content,
    // or they would not scroll with it.
    EXPECT_TRUE(other->cards()->column()->widget()->isAncestorOf(card));
  }
  // In the column the heights are fixed and do not follow the window, which is why it scrolls.
  EXPECT_EQ(other->telemetryCard()->height(), 300);
  EXPECT_EQ(other->newsPanel()->height(), 360);
}

TEST_F(HomePageTest, CardAreaSwitchesOnItsOwnWidth) {
  // Page margins 48, gap 16 and menu 120: the card area is the page's width less 184.
  struct Case {
    int areaWidth;
    bool wide;
  } cases[] = {{899, false}, {900, true}, {1200, true}, {600, false}};
  // All cases run on one page, so their order matters: 899 to 900 moves the cards into the rows
  // and 1200 to 600 moves them back.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.areaWidth);
    marker->resize(c.areaWidth + 184, 700);
    QCoreApplication::processEvents();
    // Stops here if the 184 no longer adds up, since every number after it is derived from the
    // area's width.
    ASSERT_EQ(page->cards()->width(), c.areaWidth);
    EXPECT_EQ(page->cards()->isWide(), c.wide);
    EXPECT_EQ(page->cards()->column()->isVisible(), !c.wide);
    // Moved between the rows and the column while shown, every card is shown again.
    for (QWidget* card :
         {static_cast<QWidget*>(page->telemetryCard()), static_cast<QWidget*>(page->shifterCard()),
          static_cast<QWidget*>(page->newsPanel())})
      EXPECT_TRUE(card->isVisible()) << card->metaObject()->className();
    if (c.wide) {
      // Telemetry 9/19 of the height after the gap; shifter 11/21 of the width after the gap.
      const int h = page->cards()->height() - 16;
      EXPECT_NEAR(page->telemetryCard()->height(), h * 9.0 / 19, 1.5);
      EXPECT_NEAR(page->shifterCard()->width(), (c.areaWidth - 16) * 11.0 / 21, 1.5);
      EXPECT_EQ(page->shifterCard()->y(), page->newsPanel()->y());
    } else {
      EXPECT_EQ(page->telemetryCard()->height(), 300);
      EXPECT_EQ(page->shifterCard()->height(), 240);
      EXPECT_EQ(page->newsPanel()->height(), 360);
      // QRect::bottom() is the last row inside the rectangle, one less than y + height, so the
      // extra 1 is taken off to get the gap. A card from 0 with height 300 has bottom 299, and the
      // next at 316 gives 316 - 299 - 1 = 16.
      EXPECT_EQ(page->shifterCard()->y() - page->telemetryCard()->geometry().bottom() - 1, 16);
    }
  }
  // At the 1100 px window the column shows; at 1380 the rows.
  marker->resize(test::pageSizeIn({1100, 680}));
  QCoreApplication::processEvents();
  // 1100 less the 79 px sidebar is 1021, less the page's 184 is 837: below 900, so the column.
  EXPECT_EQ(page->cards()->width(), 837);
  EXPECT_FALSE(page->cards()->isWide());
  EXPECT_EQ(page->rightMenu()->width(), 120);
}

TEST_F(HomePageTest, FooterAndNewsFollowTheVersionAndOpenTheWebsite) {
  EXPECT_EQ(page->footerTexts(), QStringList({"Terms", "  ·  ", "Privacy"}));
  // No badge exists until a version is known; it is made on attaching, not merely shown. That is
  // why the pointer is fetched again below.
  EXPECT_EQ(page->newsPanel()->versionBadge(), nullptr);
  attach();
  WAIT_COMPARE(page->footerTexts(),
               QStringList({"Terms", "  ·  ", "Privacy", "  ·  ", "App version 3.1.4"}));
  ASSERT_NE(page->newsPanel()->versionBadge(), nullptr);
  EXPECT_EQ(page->newsPanel()->versionBadge()->text(), "3.1.4");

  for (const char* name : {"footerTerms", "footerPrivacy"}) {
    auto* link = page->findChild<FooterLink*>(name);
    QTest::mouseClick(link, Qt::LeftButton);
  }
  QTest::mouseClick(page->newsPanel()->checkLink(), Qt::LeftButton);
  // One entry per click, in the order clicked: both footer links lead to the website, the panel's
  // link to the news.
  ASSERT_EQ(opener.opened.size(), 3);
  EXPECT_EQ(opener.opened[0], homeLinkUrl(HomeLinkId::website));
  EXPECT_EQ(opener.opened[1], homeLinkUrl(HomeLinkId::website));
  EXPECT_EQ(opener.opened[2], homeLinkUrl(HomeLinkId::news));
  // Texts from the service stay plain.
  EXPECT_EQ(page->findChild<QLabel*>("footerVersion")->textFormat(), Qt::PlainText);
  EXPECT_EQ(page->newsPanel()->versionBadge()->textFormat(), Qt::PlainText);
}

// A link opens on the release of the left button that pressed it, over the link, and on nothing
// else: not on the release of another button, not on a press made with another button.
TEST_F(HomePageTest, LinksOpenOnlyOnTheReleaseOfTheButtonThatPressedThem) {
  enum class Where { inside, outside };
  const struct {
    const char* name;
    QList<std::pair<QEvent::Type, Qt::MouseButton>> events;
    // Applies to releases only; presses are made inside the link in each case.
    Where releasedAt;
    int opens;
  } cases[] = {
      {"left press and release",
       {{QEvent::MouseButtonPress, Qt::LeftButton}, {QEvent::MouseButtonRelease, Qt::LeftButton}},
       Where::inside,
       1},
      {"left press, right release",
       {{QEvent::MouseButtonPress, Qt::LeftButton}, {QEvent::MouseButtonRelease, Qt::RightButton}},
       Where::inside,
       0},
      {"right press, left release",
       {{QEvent::MouseButtonPress, Qt::RightButton}, {QEvent::MouseButtonRelease, Qt::LeftButton}},
       Where::inside,
       0},
      {"right press and release",
       {{QEvent::MouseButtonPress, Qt::RightButton}, {QEvent::MouseButtonRelease, Qt::RightButton}},
       Where::inside,
       0},
      {"middle release while left is held, then left",
       {{QEvent::MouseButtonPress, Qt::LeftButton},
        {QEvent::MouseButtonRelease, Qt::MiddleButton},
        {QEvent::MouseButtonRelease, Qt::LeftButton}},
       Where::inside,
       1},
      {"left released off the link",
       {{QEvent::MouseButtonPress, Qt::LeftButton}, {QEvent::MouseButtonRelease, Qt::LeftButton}},
       Where::outside,
       0},
  };
  QWidget* links[] = {page->findChild<FooterLink*>("footerTerms"),
                      page->findChild<FooterLink*>("footerPrivacy"),
                      page->newsPanel()->checkLink()};
  for (QWidget* link : links) {
    ASSERT_NE(link, nullptr);
    for (const auto& c : cases) {
      SCOPED_TRACE(link->objectName().toStdString() + ": " + c.name);
      opener.opened.clear();
      // A mouse event carries the buttons still down after it, so a press is added and a release
      // taken away before the event is built. In the middle button case `held` goes left, left,
      // none, and only the last release may open the link.
      Qt::MouseButtons held;
      for (const auto& [type, button] : c.events) {
        const bool press = type == QEvent::MouseButtonPress;
        held = press ? held | button : held & ~button;
        // Outside is 40 px past the link's right edge. The event is still sent to the link, as Qt
        // does for the widget that took the press.
        const QPointF at = press || c.releasedAt == Where::inside
                               ? QPointF(link->rect().center())
                               : QPointF(link->width() + 40, link->height() / 2.0);
        QMouseEvent e(type, at, link->mapToGlobal(at), button, held, Qt::NoModifier);
        QCoreApplication::sendEvent(link, &e);
      }
      EXPECT_EQ(opener.opened.size(), c.opens);
      // Whatever the case left held goes up off the link, so the next case starts afresh.
      const QPointF off(link->width() + 40, link->height() / 2.0);
      QMouseEvent up(QEvent::MouseButtonRelease, off, link->mapToGlobal(off), Qt::LeftButton,
                     Qt::NoButton, Qt::NoModifier);
      QCoreApplication::sendEvent(link, &up);
      // Checked again, because the cleaning release must not open anything either. After "left
      // press, right release" the link still counts as pressed, and this release is the one that
      // ends it.
      EXPECT_EQ(opener.opened.size(), c.opens);
    }
  }
}

TEST_F(HomePageTest, NewsRowsInOrderTheFifthWithoutABody) {
  NewsUpdatesPanel* news = page->newsPanel();
  const QList<NewsItem>& items = releaseNews();
  ASSERT_EQ(items.size(), 6);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(news->rowTitle(i)->text(), items[i].title);
    // Index 4 is the fifth item. It has no body widget at all, so callers of rowBody() have to
    // expect null.
    EXPECT_EQ(news->rowBody(i) != nullptr, i != 4);
  }
  EXPECT_EQ(news->list()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(news->checkLink()->text(), "Check news and updates");
}

TEST_F(HomePageTest, SamplerFollowsThePageAndTheHub) {
  TelemetryController* first = page->telemetry();
  ASSERT_NE(first, nullptr);
  // The sampler runs because the page is visible; nothing is attached yet.
  EXPECT_TRUE(first->running());
  attach();
  pushRig();
  WAIT_VERIFY(first->history()->length() > 2);
  WAIT_VERIFY(page->telemetryCard()->legend(TelemetryAxis::throttle)->present());
  EXPECT_TRUE(page->telemetryCard()->pill()->live());

  marker->setPageVisible(false);
  EXPECT_FALSE(first->running());
  marker->setPageVisible(true);
  EXPECT_TRUE(first->running());
  // Read directly after showing, with no event loop in between, so no new tick can have added a
  // sample.
  EXPECT_EQ(first->history()->length(), 0) << "shown again: an empty chart";

  // The same hub keeps the controller and its history; another hub gets a new one.
  WAIT_VERIFY(first->history()->length() > 0);
  page->setState(&hub, DaemonPhase::connected, {});
  EXPECT_EQ(page->telemetry(), first);
  EXPECT_GT(first->history()->length(), 0);
  DeviceHub other;
  page->setState(&other, DaemonPhase::connected, {});
  // From here on `first` serves only as an address to compare and is no longer read through.
  EXPECT_NE(page->telemetry(), first);
  // Card and chart must both move to the new controller; one left behind would go on showing the
  // old hub's data.
  EXPECT_EQ(page->telemetryCard()->controller(), page->telemetry());
  EXPECT_EQ(page->telemetryCard()->chart()->history(), page->telemetry()->history());
  EXPECT_TRUE(page->telemetry()->running());

  // The closing app switches animations off: the sampler stops.
  Theme::instance().setAnimationsEnabled(false);
  EXPECT_FALSE(page->telemetry()->running());
  // The theme object is shared by all tests, so the switch is put back; the sampler has to resume
  // by itself.
  Theme::instance().setAnimationsEnabled(true);
  EXPECT_TRUE(page->telemetry()->running());
  // `other` ends with this body, before TearDown deletes the page, so the page is returned to the
  // fixture's hub first.
  page->setState(&hub, DaemonPhase::connected, {});
}

TEST_F(HomePageTest, ConnectedWithData) {
  page->setState(&hub, DaemonPhase::connected, {});
  attach();
  pushRig(3);
  // These waits make sure that count, gear and LIVE pill have all arrived before the first
  // picture; shoot() then sends the rig again for each shot.
  WAIT_COMPARE(chip("devicesChip")->text(), QString("3 devices connected"));
  WAIT_COMPARE(page->shifterCard()->state(), (ShifterState{GearPosition::g3, true}));
  WAIT_VERIFY(page->telemetryCard()->pill()->live());
  shoot("connected", true);
}

}  // namespace
}  // namespace tessard::app
