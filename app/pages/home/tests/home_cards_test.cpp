// The home page's cards without a screen: chart geometry and series paths, the shifter's gear
// mapping, scale and gate geometry, the link table and icon paths.
#include "app/core/fake_connection.h"
#include "app/core/preferences.h"
#include "app/core/theme.h"
#include "app/core/url_opener.h"
#include "app/l10n/app_language.h"
#include "app/pages/home/home_right_menu.h"
#include "app/pages/home/shifter_gate.h"
#include "app/pages/home/telemetry_chart.h"
#include "app/tests/support/language.h"
#include "app/tests/support/recording_opener.h"
#include "app/tests/support/wait.h"
#include "app/widgets/device_card.h"
#include "l10n/app_localizations.h"

#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QLocale>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace tessard::app {
namespace {

// Language and asset root are set once for the suite and only the theme is put back before each
// test, so a test that changes the language has to return to English itself.
class HomeCards : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::useEnglish();
    useAssetsFrom(QStringLiteral(TESSARD_SOURCE_DIR "/app/assets"));
  }
  void SetUp() override { Theme::instance().setMode(ThemeMode::dark); }
};

// A history of `n` samples; values[axis](i) gives slot i's value (NaN: none).
void fill(TelemetryHistory& h, int n, const std::function<float(int)>& throttle) {
  h.clear();
  for (int i = 0; i < n; ++i) {
    // The axes start without a value and only index 0, the throttle, is ever filled in. A NaN
    // leaves even that one empty, which is how a test puts a gap into the series.
    TelemetryValues v{};
    const float x = throttle(i);
    if (!std::isnan(x)) v[0] = x;
    // Slots are taken in order, so the sample of the highest i is the newest and lies at the
    // chart's right edge.
    h.sample(v);
  }
}

// ---- chart ----

TEST_F(HomeCards, PlotRectNeedsRoomAboveTheMargins) {
  struct Case {
    QSizeF size;
    // The margins take 44 px of width and 28 px of height. At exactly that size no plot is left
    // and the result is empty; half a pixel more is enough to draw.
    bool drawn;
  } cases[] = {
      {{44, 100}, false},  {{44.5, 100}, true}, {{300, 28}, false},
      {{300, 28.5}, true}, {{0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(QStringLiteral("%1x%2").arg(c.size.width()).arg(c.size.height()).toStdString());
    EXPECT_EQ(chartPlotRect(c.size).has_value(), c.drawn);
  }
  // 444 x 228 less the margins leaves 400 x 200, so the five levels stand 50 px apart and the
  // eleven time marks 40 px apart: level 2 is at 6 + 2 * 50 = 106, mark 5 at 44 + 5 * 40 = 244.
  // Level 0 is the top line, time 0 the oldest.
  const QRectF plot = *chartPlotRect({444, 228});
  EXPECT_EQ(plot, QRectF(QPointF(44, 6), QPointF(444, 206)));
  EXPECT_DOUBLE_EQ(chartLevelY(plot, 0), 6);
  EXPECT_DOUBLE_EQ(chartLevelY(plot, 2), 106);
  EXPECT_DOUBLE_EQ(chartLevelY(plot, 4), 206);
  EXPECT_DOUBLE_EQ(chartTimeX(plot, 0), 44);
  EXPECT_DOUBLE_EQ(chartTimeX(plot, 5), 244);
  EXPECT_DOUBLE_EQ(chartTimeX(plot, 10), 444);
  // First label left-aligned, last right-aligned, others centred.
  EXPECT_DOUBLE_EQ(chartTimeLabelX(plot, 0, 11, 30), 44);
  // Centred on its mark: 244 - 30 / 2 = 229. The last label ends at the plot's edge instead: 444 -
  // 30 = 414.
  EXPECT_DOUBLE_EQ(chartTimeLabelX(plot, 5, 11, 30), 229);
  EXPECT_DOUBLE_EQ(chartTimeLabelX(plot, 10, 11, 30), 414);
}

TEST_F(HomeCards, TimeLabelsThinOutRatherThanOverlap) {
  // A 400 px plot puts the labels 40 px apart.
  const QRectF plot = *chartPlotRect({444, 228});
  // At width 24 the first label ends at 44 + 24 = 68 and the second starts at 84 - 12 = 72; those
  // 4 px are enough. At 25 the gap is 69 to 71.5, which is not. With every second label, width 50
  // leaves 94 to 99, while 51 leaves only 95 to 98.5. The steps 1, 2, 5 and 10 divide the ten
  // intervals, so the first and the last label are kept at each of them.
  struct Case {
    const char* what;
    double width;  // of every label
    int step;
  } cases[] = {
      // The left-aligned first label and the centred second are the first pair to meet.
      {"short labels all fit", 24, 1},
      {"one pixel more runs into the second", 25, 2},
      {"every second still fits", 50, 2},
      {"too wide for every second", 51, 5},
      {"too wide for every fifth", 131, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(chartTimeLabelStep(plot, QList<double>(11, c.width)), c.step);
  }
}

TEST_F(HomeCards, ChartLabels) {
  // Both lists follow the order of the geometry functions: time from left to right, levels from
  // top to bottom. Index i here belongs to chartTimeX(plot, i) and chartLevelY(plot, i).
  const QStringList time = chartTimeLabels();
  ASSERT_EQ(time.size(), 11);
  EXPECT_EQ(time.first(), "10s ago");
  EXPECT_EQ(time[9], "1s ago");
  EXPECT_EQ(time.last(), "Now");
  EXPECT_EQ(chartLevelLabels(), QStringList({"100%", "75%", "50%", "25%", "0%"}));
}

TEST_F(HomeCards, SeriesRunsAndPaths) {
  const QRectF plot(QPointF(44, 6), QPointF(444, 206));  // 400 wide: 2 px per slot
  TelemetryHistory h;
  const float nan = TelemetryHistory::nan();

  // A line needs two points, so a single valued slot gives no series at all, not an empty path.
  fill(h, 1, [](int) { return 0.5f; });
  EXPECT_TRUE(chartSeries(plot, h, TelemetryAxis::throttle).empty()) << "one slot: nothing";

  // The newest slot sits on the right edge and each older one 2 px further left, so two slots
  // cover 442 to 444 however empty the rest of the history is. Value 0 is the bottom, y 206, and 1
  // the top, y 6.
  fill(h, 2, [](int i) { return i ? 1.0f : 0.0f; });
  auto two = chartSeries(plot, h, TelemetryAxis::throttle);
  ASSERT_EQ(two.size(), 1u);
  ASSERT_EQ(two[0].stroke.elementCount(), 2) << "a straight segment";
  EXPECT_EQ(QPointF(two[0].stroke.elementAt(0)), QPointF(442, 206));
  EXPECT_EQ(QPointF(two[0].stroke.elementAt(1)), QPointF(444, 6)) << "ends at the right edge";

  // The values 0, 0.25 and 0.5 lie at x 440, 442 and 444. The last one ends the stroke at y 206 -
  // 0.5 * 200 = 106.
  fill(h, 3, [](int i) { return 0.25f * i; });
  auto three = chartSeries(plot, h, TelemetryAxis::throttle);
  ASSERT_EQ(three.size(), 1u);
  EXPECT_EQ(three[0].stroke.elementAt(0).x, 440);
  EXPECT_EQ(three[0].stroke.currentPosition(), QPointF(444, 106));
  EXPECT_GT(three[0].stroke.elementCount(), 2) << "a curve through the midpoint";
  // The fill closes down to the bottom.
  EXPECT_DOUBLE_EQ(three[0].fill.boundingRect().bottom(), 206);

  // A lone valued slot between gaps is not drawn; the run after it is.
  const float values[] = {0.5f, nan, 0.5f, nan, 0.2f, 0.3f, 0.4f};
  // A run names its first and last slot, both included. Slots 0 and 2 stand alone between gaps and
  // are dropped, so only 4 to 6 remains.
  fill(h, 7, [&](int i) { return values[i]; });
  EXPECT_EQ(chartRuns(h, TelemetryAxis::throttle), (std::vector<ChartRun>{{4, 6}}));
  EXPECT_TRUE(chartRuns(h, TelemetryAxis::brake).empty()) << "an axis without values";

  // Out-of-range values are clamped to the plot's edges.
  fill(h, 2, [](int i) { return i ? 1.3f : -0.4f; });
  // Without the clamp 1.3 would be drawn at y -54, above the plot, and -0.4 at y 286, below it.
  auto clamped = chartSeries(plot, h, TelemetryAxis::throttle);
  ASSERT_EQ(clamped.size(), 1u);
  EXPECT_DOUBLE_EQ(clamped[0].stroke.elementAt(0).y, 206);
  EXPECT_DOUBLE_EQ(clamped[0].stroke.elementAt(1).y, 6);

  // 101 slots reach from the middle to the right edge.
  fill(h, 101, [](int) { return 0.5f; });
  // 101 slots have 100 steps between them: 444 - 100 * 2 = 244, the middle of the plot.
  auto half = chartSeries(plot, h, TelemetryAxis::throttle);
  ASSERT_EQ(half.size(), 1u);
  EXPECT_DOUBLE_EQ(half[0].stroke.boundingRect().left(), 244);
  EXPECT_DOUBLE_EQ(half[0].stroke.boundingRect().right(), 444);

  // A full ring spans the plot.
  fill(h, 260, [](int) { return 0.5f; });
  // 260 samples are more than the ring holds, so the oldest ones are gone. The stroke must start
  // exactly at the plot's left edge and not run out past it into the level labels.
  EXPECT_DOUBLE_EQ(chartSeries(plot, h, TelemetryAxis::throttle)[0].stroke.boundingRect().left(),
                   44);
}

TEST_F(HomeCards, AxisColoursByTheme) {
  // rgba() packs alpha, red, green and blue in that order, so the leading FF also checks that the
  // axis colours are opaque.
  EXPECT_EQ(telemetryAxisColor(TelemetryAxis::throttle, ThemeMode::dark).rgba(), 0xFF25A995u);
  EXPECT_EQ(telemetryAxisColor(TelemetryAxis::brake, ThemeMode::dark).rgba(), 0xFFDA566Au);
  EXPECT_EQ(telemetryAxisColor(TelemetryAxis::clutch, ThemeMode::light).rgba(), 0xFF2F5FE0u);
  EXPECT_EQ(telemetryAxisColor(TelemetryAxis::handbrake, ThemeMode::light).rgba(), 0xFF7E3FD1u);
}

TEST_F(HomeCards, ChartRepaintsOnHistoryThemeAndLanguageOnly) {
  TelemetryHistory h;
  TelemetryChart chart(&h);
  chart.resize(400, 200);
  chart.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&chart));
  WAIT_VERIFY(chart.paintCount() > 0);
  // Paints still pending from the first show are let through before the count is taken. One
  // arriving later would pass for the repaint that the sample is meant to cause.
  QCoreApplication::processEvents();
  int before = chart.paintCount();
  TelemetryValues v{};
  v[0] = 0.5f;
  h.sample(v);
  // A repaint is only requested by the change and happens in the event loop, hence a wait and not
  // a direct comparison.
  WAIT_VERIFY_WITH_TIMEOUT(chart.paintCount() > before, 5000);
  before = chart.paintCount();
  // The light mode outlives this test; the next SetUp puts the dark one back.
  Theme::instance().setMode(ThemeMode::light);
  WAIT_VERIFY_WITH_TIMEOUT(chart.paintCount() > before, 5000);
  // The grab draws the light colours.
  const QImage image = chart.grab().toImage();
  EXPECT_FALSE(image.isNull());
  // Only the throttle was sampled, so it is the only axis in the text; axes without a value are
  // left out.
  EXPECT_EQ(chart.accessibleValueText(), "Throttle 50%");
}

TEST_F(HomeCards, ChartRepaintsWithTheLanguagesTimeLabels) {
  TelemetryHistory h;
  TelemetryChart chart(&h);
  chart.resize(400, 200);
  chart.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&chart));
  WAIT_VERIFY(chart.paintCount() > 0);
  QCoreApplication::processEvents();
  // Taken before the language changes, so a repaint caused by the switch itself counts as well as
  // one caused by the event below.
  const int before = chart.paintCount();
  const QStringList english = chartTimeLabels();
  test::useLanguage(QLocale::German);
  // The event goes straight to the chart and is handled before sendEvent returns.
  QEvent change(QEvent::LanguageChange);
  QCoreApplication::sendEvent(&chart, &change);
  EXPECT_NE(chartTimeLabels(), english);
  WAIT_VERIFY_WITH_TIMEOUT(chart.paintCount() > before, 5000);
  // SetUp restores only the theme, so without this the tests that follow would compare English
  // texts with German ones.
  test::useEnglish();
}

// At the smallest window the card column is 1100 - 263 px wide, less its 8 px scroll bar; a long
// header text must not widen the card past it (the scroll area would cut its right side off).
TEST_F(HomeCards, TelemetryCardFitsTheNarrowColumnInEveryLanguage) {
  // 263 is made up of the 79 px sidebar with its divider and the page's own 184 px: margins 48,
  // gap 16 and menu 120. That leaves 837 for the card area and 829 beside the scroll bar.
  constexpr int kNarrowColumn = 1100 - 263 - 8;
  DeviceHub hub;
  TelemetryController controller(&hub);
  for (const AppLanguage& language : kAppLanguages) {
    SCOPED_TRACE(language.tag().toStdString());
    test::useLanguage(language.locale());
    // A new card is built for each language after the switch, so its texts and size hints come
    // from that language from the start.
    TelemetryCard card(&controller);
    // The minimum width has to be checked apart from the resize below: a card whose layout needs
    // more than the column would be given more by its scroll area.
    EXPECT_LE(card.minimumSizeHint().width(), kNarrowColumn);
    card.resize(kNarrowColumn, 300);
    card.show();
    QCoreApplication::processEvents();
    for (const QLabel* label : card.findChildren<QLabel*>()) {
      SCOPED_TRACE(label->text().toStdString());
      // Labels may sit in nested widgets, so the right edge is mapped into the card's coordinates
      // before it is compared. The label's text in the trace tells which translation is too long.
      EXPECT_LE(label->mapTo(&card, QPoint(label->width(), 0)).x(), kNarrowColumn);
    }
  }
  test::useEnglish();
}

TEST_F(HomeCards, LegendDimsAndPill) {
  LegendChip chip(TelemetryAxis::clutch);
  EXPECT_EQ(chip.label(), "Clutch");
  // Both widgets start in their quiet state: a chip counts as absent until setPresent(true), the
  // pill as not live until setLive(true).
  EXPECT_FALSE(chip.present());
  LivePill pill;
  EXPECT_EQ(pill.color(), Theme::current().cardLabelMuted);
  pill.setLive(true);
  EXPECT_EQ(pill.color().rgba(), kAccentColor);
}

// The fill of a curve is the band between it and the plot's bottom, never above it: in the path
// and on the screen.
TEST_F(HomeCards, TheFillLiesUnderItsCurve) {
  const QRectF plot(QPointF(44, 6), QPointF(444, 206));  // 400 wide: 2 px per slot
  TelemetryHistory h;
  fill(h, 101, [](int i) {
    return 0.2f + 0.6f * i / 100.0f;
  }); // rising from 20 % to 80 % over the right half
  const auto series = chartSeries(plot, h, TelemetryAxis::throttle);
  ASSERT_EQ(series.size(), 1u);
  // Slot 50 as an example: x is 244 + 50 * 2 = 344, the value 0.5 and so y 106. The probes are
  // then at 110, inside the band, and at 102, outside it. The 4 px keep them clear of the curve's
  // own edge.
  for (int i : {10, 50, 90}) {
    SCOPED_TRACE(i);
    const double x = chartSlotX(plot, h.capacity(), h.length(), i);
    const double y = chartValueY(plot, 0.2f + 0.6f * i / 100.0f);
    EXPECT_TRUE(series[0].fill.contains(QPointF(x, y + 4))) << "just under the curve";
    EXPECT_TRUE(series[0].fill.contains(QPointF(x, plot.bottom() - 1))) << "down to the bottom";
    EXPECT_FALSE(series[0].fill.contains(QPointF(x, y - 4))) << "above the curve";
  }
  // The first of the 101 slots is at x 244. The fill has to close straight down from there and
  // must not reach back to the plot's left edge.
  EXPECT_FALSE(series[0].fill.contains(QPointF(200, 180))) << "left of the first slot";

  // Drawn: under the curve the plot takes the axis colour's tint, above it stays as without data.
  TelemetryHistory flat;
  fill(flat, TelemetryHistory::kCapacity, [](int) { return 0.5f; });
  TelemetryHistory none;
  const QSize size(488, 234);  // plot 44..488 x 6..212: the curve at y 109
  // Both pictures come from the same size and theme and differ only in the history, so a differing
  // pixel can only be due to the data. grab() renders a widget that was never shown.
  auto draw = [&](const TelemetryHistory* history) {
    TelemetryChart chart(history);
    chart.resize(size);
    return chart.grab().toImage();
  };
  const QImage withCurve = draw(&flat);
  // This picture stands for the plain plot with its grid; its pixels serve as the ground colour
  // for the blend below.
  const QImage without = draw(&none);
  // Between the grid lines (every 51.5 px down, every 44.4 px across).
  const QPoint above(288, 80), below(288, 135);
  EXPECT_EQ(withCurve.pixel(above), without.pixel(above));
  EXPECT_NE(withCurve.pixel(below), without.pixel(below));
  const QColor tint = QColor(withCurve.pixel(below));
  const QColor axis = telemetryAxisColor(TelemetryAxis::throttle, ThemeMode::dark);
  const QColor ground = QColor(without.pixel(below));
  // A tint of alpha 0.12 moves the ground 12 % of the way to the axis colour. The throttle's green
  // is 169 in the dark theme, so a ground of 19 would become 19 + 0.12 * 150 = 37. The tolerance
  // of 2 takes up rounding.
  EXPECT_NEAR(tint.green(), ground.green() + 0.12 * (axis.green() - ground.green()), 2);
}

// An axis without a source: its dot and label drawn at alpha 0.35 over the card.
TEST_F(HomeCards, TheLegendDimsAnAxisWithoutASource) {
  auto draw = [](bool present) {
    LegendChip chip(TelemetryAxis::brake);
    chip.setPresent(present);
    // Both chips get the size they ask for, so that the dot and the label fall on the same pixels
    // in the two pictures.
    chip.resize(chip.sizeHint());
    return chip.grab().toImage();
  };
  const QImage shown = draw(true);
  const QImage dimmed = draw(false);
  ASSERT_EQ(shown.size(), dimmed.size());
  const QColor ground(shown.pixel(12, 0));  // between the dot and the label
  // The blends below are computed from one ground colour, which holds only if dimming leaves the
  // background itself alone.
  ASSERT_EQ(ground, QColor(dimmed.pixel(12, 0)));
  const QPoint dot(5, shown.height() / 2);
  const QColor axis = telemetryAxisColor(TelemetryAxis::brake, ThemeMode::dark);
  // Present means the plain axis colour, with nothing blended in.
  EXPECT_EQ(QColor(shown.pixel(dot)).rgb(), axis.rgb());
  const QColor faint(dimmed.pixel(dot));
  // The same blend as for the chart's tint, with 0.35: the brake's red is 218, so over a ground of
  // 18 the dimmed dot would show 18 + 0.35 * 200 = 88.
  EXPECT_NEAR(faint.red(), ground.red() + 0.35 * (axis.red() - ground.red()), 2);
  EXPECT_NEAR(faint.green(), ground.green() + 0.35 * (axis.green() - ground.green()), 2);
  EXPECT_NEAR(faint.blue(), ground.blue() + 0.35 * (axis.blue() - ground.blue()), 2);
  // The label's strongest pixel: about a third as far from the ground.
  auto strongest = [&](const QImage& img) {
    int best = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 16; x < img.width(); ++x) {
        const QColor c(img.pixel(x, y));
        best =
            std::max(best, std::abs(c.red() - ground.red()) + std::abs(c.green() - ground.green()) +
                               std::abs(c.blue() - ground.blue()));
      }
    return best;
  };
  const int full = strongest(shown);
  // Without a visible label both maxima would be near zero and the ratio below would hold for an
  // empty picture.
  ASSERT_GT(full, 100);
  EXPECT_NEAR(strongest(dimmed), 0.35 * full, 0.06 * full);
}

// ---- shifter ----

v1::DevicePresence* shifter(v1::DeviceUpdate& u, const char* id, bool connected,
                            std::optional<int> gear) {
  // The returned entry belongs to the update and lives only as long as it does.
  auto* p = u.add_devices();
  p->set_model_id(id);
  p->set_group("shifter");
  p->set_connected(connected);
  // Calling mutable_shifter() already creates the sample, so it is reached only with a gear.
  // Without one the device is connected but has sent nothing, which is not the same message as
  // gear 0.
  if (gear) p->mutable_shifter()->set_gear(*gear);
  return p;
}

TEST_F(HomeCards, ShifterStateFromTheStream) {
  // The expected state pairs the gear with whether a connected shifter exists. The two are
  // independent: a connected shifter without a usable gear is live and neutral, while a gear from
  // one that is not connected counts for neither.
  struct Case {
    const char* name;
    std::function<void(v1::DeviceUpdate&)> build;
    ShifterState expected;
  } cases[] = {
      {"none",
       [](v1::DeviceUpdate& u) {
         auto* p = u.add_devices();
         p->set_group("pedals");
         p->set_connected(true);
       },
       {GearPosition::neutral, false}},
      {"connected without a sample",
       [](v1::DeviceUpdate& u) { shifter(u, "s1", true, std::nullopt); },
       {GearPosition::neutral, true}},
      {"gear 3", [](v1::DeviceUpdate& u) { shifter(u, "s1", true, 3); }, {GearPosition::g3, true}},
      {"gear 8 is reverse",
       [](v1::DeviceUpdate& u) { shifter(u, "s1", true, 8); },
       {GearPosition::reverse, true}},
      {"gear 9 is neutral",
       [](v1::DeviceUpdate& u) { shifter(u, "s1", true, 9); },
       {GearPosition::neutral, true}},
      {"first connected of two",
       [](v1::DeviceUpdate& u) {
         // The order in the message decides, not the higher gear or the id.
         shifter(u, "s1", true, 2);
         shifter(u, "s2", true, 5);
       },
       {GearPosition::g2, true}},
      {"not connected one ignored",
       [](v1::DeviceUpdate& u) {
         // The skipped one comes first on purpose, so that taking simply the first shifter in the
         // list would give gear 2 and fail.
         shifter(u, "s1", false, 2);
         shifter(u, "s2", true, 7);
       },
       {GearPosition::g7, true}},
      {"only a not connected one",
       [](v1::DeviceUpdate& u) { shifter(u, "s1", false, 4); },
       {GearPosition::neutral, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::DeviceUpdate u;
    c.build(u);
    EXPECT_EQ(shifterStateOf(u), c.expected);
  }
}

TEST_F(HomeCards, GearTable) {
  // Row -1 is the upper end of a lane, 1 the lower and 0 the middle; lane -1 means none. For 1 to
  // 8 the lane is (number - 1) / 2 in whole numbers and odd numbers are on top: 6 gives lane 5 / 2
  // = 2, lower row. Reverse is number 8, below gear 7. Numbers outside that range fall back to
  // neutral.
  struct Case {
    int number;
    const char* label;
    int row, lane;
  } cases[] = {{0, "N", 0, -1}, {1, "1", -1, 0}, {2, "2", 1, 0}, {3, "3", -1, 1}, {6, "6", 1, 2},
               {7, "7", -1, 3}, {8, "R", 1, 3},  {9, "N", 0, -1}, {-1, "N", 0, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    const GearPosition g = gearFromNumber(c.number);
    EXPECT_EQ(gearLabel(g), c.label);
    EXPECT_EQ(gearRow(g), c.row);
    EXPECT_EQ(gearLane(g), c.lane);
  }
}

TEST_F(HomeCards, ShifterScale) {
  // The unscaled view is 366 x 116. The smaller of w / 366 and h / 116 is taken and then held
  // between 0.6 and 1.5. 549 x 116 gives 1.5 and 1.0, so 1.0. 1000 x 58 gives 0.5 by its height
  // and is raised to 0.6, where the view is 69.6 high and thus taller than the area it was given.
  struct Case {
    double w, h, scale, width;
  } cases[] = {
      {2000, 1000, 1.5, 549}, {366, 500, 1.0, 366}, {1000, 58, 0.6, 219.6}, {100, 30, 0.6, 219.6},
      {732, 174, 1.5, 549},   {549, 116, 1.0, 366},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(QStringLiteral("%1x%2").arg(c.w).arg(c.h).toStdString());
    const double s = shifterScale(c.w, c.h);
    EXPECT_NEAR(s, c.scale, 1e-9);
    EXPECT_NEAR(shifterViewWidth(s), c.width, 1e-9);
  }
}

TEST_F(HomeCards, GateGeometry) {
  for (double s : {0.6, 1.0, 1.5}) {
    SCOPED_TRACE(s);
    // Unscaled, the canvas is 274 wide with 7 px kept free on both sides. The remaining 260 are
    // split into three equal steps of 86 2/3, which puts lane 1 at 93 2/3 and lane 2 at 180 1/3.
    // Everything grows with s, so each expectation is the unscaled number times s.
    const GateGeometry g = gateGeometry({274 * s, 116 * s}, s);
    EXPECT_NEAR(g.laneTop(0).x(), 7 * s, 1e-9);
    EXPECT_NEAR(g.laneTop(1).x(), (93 + 2.0 / 3) * s, 1e-9);
    EXPECT_NEAR(g.laneTop(2).x(), (180 + 1.0 / 3) * s, 1e-9);
    EXPECT_NEAR(g.laneTop(3).x(), 267 * s, 1e-9);
    EXPECT_NEAR(g.top, 23 * s, 1e-9);
    EXPECT_NEAR(g.bottom, 93 * s, 1e-9);
    EXPECT_NEAR(g.middle, 58 * s, 1e-9);
    // Neutral belongs to no lane; its marker stands midway between the outer ones, (7 + 267) / 2 =
    // 137.
    EXPECT_NEAR(g.marker(GearPosition::neutral).x(), 137 * s, 1e-9);
    EXPECT_EQ(g.marker(GearPosition::reverse), g.laneBottom(3));
    EXPECT_EQ(g.marker(GearPosition::g1), g.laneTop(0));
    EXPECT_EQ(g.marker(GearPosition::g4), g.laneBottom(1));
  }
  // A narrow canvas keeps the lanes inside it.
  const GateGeometry narrow = gateGeometry({10, 116}, 1);
  EXPECT_DOUBLE_EQ(narrow.lane, 0);
}

TEST_F(HomeCards, GateColoursByLiveAndGear) {
  ShifterGateView view;
  // A new view has no shifter yet and must not look like one that reports neutral, which is why
  // the two states differ in colour though both show neutral.
  EXPECT_EQ(view.shownGear(), GearPosition::neutral);
  EXPECT_NEAR(view.markerColor().alphaF(), 0.18, 0.01) << "no shifter: faint";
  EXPECT_NEAR(view.readoutColor().alphaF(), 0.18, 0.01);
  view.setState({GearPosition::neutral, true});
  EXPECT_EQ(view.markerColor().rgba(), kAccentColor);
  // The marker takes the accent as soon as a shifter is live, the readout only once a gear is
  // engaged; in live neutral it stays at a middle strength.
  EXPECT_NEAR(view.readoutColor().alphaF(), 0.45, 0.01) << "live neutral";
  view.setState({GearPosition::reverse, true});
  EXPECT_EQ(view.readoutColor().rgba(), kAccentColor);
  EXPECT_EQ(view.accessibleValueText(), "R");
  // The state still carries gear 3, but a gear from a shifter that is no longer live must not stay
  // on display.
  view.setState({GearPosition::g3, false});
  EXPECT_EQ(view.shownGear(), GearPosition::neutral) << "not live shows neutral";
}

TEST_F(HomeCards, ShifterCardFollowsTheStreamAndRedrawsOnChangeOnly) {
  FakeConnection fake;
  DeviceHub hub;
  // The card keeps a pointer to the hub and the hub works on the connection. Declared in this
  // order, they are destroyed card first and connection last.
  ShifterCard card(&hub);
  card.resize(500, 260);
  card.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
  // Attaching makes the hub subscribe, so the call can be fetched only after this line.
  hub.attach(&fake, "3.1.4");
  FakeCall* stream = fake.lastCall(TessardMethod::Subscribe);
  ASSERT_NE(stream, nullptr);
  v1::DeviceUpdate u;
  shifter(u, "s1", true, 4);
  stream->push(u);
  WAIT_COMPARE(card.state(), (ShifterState{GearPosition::g4, true}));
  WAIT_VERIFY(card.gate()->paintCount() > 0);
  QCoreApplication::processEvents();
  // The baseline needs a first paint and an empty event queue; otherwise a paint owed to gear 4
  // would be charged to the repeated update.
  const int paints = card.gate()->paintCount();
  stream->push(u);  // the same gear again
  QCoreApplication::processEvents();
  // A second round, since work done in the first one may itself have posted a paint.
  QCoreApplication::processEvents();
  EXPECT_EQ(card.gate()->paintCount(), paints);
  // The view is centred and scaled to the area.
  EXPECT_GE(card.gate()->scale(), 0.6);
  EXPECT_LE(card.gate()->scale(), 1.5);
  // The stream is ended while the hub and the fake connection it runs on both still exist.
  hub.shutdownStream();
}

// The gate takes the free area under the subtitle: on a low, wide card its height decides the
// scale, on a narrow one its width, and a large card keeps the cap of 1.5; always centred.
TEST_F(HomeCards, TheShifterCardScalesTheGateToItsFreeArea) {
  DeviceHub hub;
  enum class Limit { height, width, cap };
  const struct {
    // The card sizes are chosen so that the limit named is the one that acts. For the height cases
    // the area has to come out between 69.6 and 174 px high, as beyond those the bounds of 0.6 and
    // 1.5 take over.
    QSize card;
    Limit limit;
  } cases[] = {{{1200, 180}, Limit::height},
               {{1200, 220}, Limit::height},
               {{320, 600}, Limit::width},
               {{1400, 800}, Limit::cap}};
  for (const auto& c : cases) {
    SCOPED_TRACE(QStringLiteral("%1x%2").arg(c.card.width()).arg(c.card.height()).toStdString());
    ShifterCard card(&hub);
    card.resize(c.card);
    card.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
    QCoreApplication::processEvents();
    const QWidget* area = card.findChild<QWidget*>(QStringLiteral("shifterArea"));
    ASSERT_NE(area, nullptr);
    // Guards the cases below: if the area covered the whole card, the gate could match it and
    // still lie over the texts.
    ASSERT_LT(area->height(), c.card.height() - 40)
        << "the title and subtitle stand above the area";
    const ShifterGateView* gate = card.gate();
    switch (c.limit) {
      case Limit::height:
        // 116 and 366 are the unscaled height and width of the view, the same numbers ShifterScale
        // works with.
        EXPECT_NEAR(gate->scale(), area->height() / 116.0, 1e-9);
        EXPECT_LE(gate->height(), area->height());
        // Widgets have whole pixels, so the scaled height may lose up to one of them.
        EXPECT_GE(gate->height(), area->height() - 1);
        break;
      case Limit::width:
        EXPECT_NEAR(gate->scale(), area->width() / 366.0, 1e-9);
        EXPECT_LE(gate->width(), area->width());
        break;
      case Limit::cap:
        EXPECT_EQ(gate->scale(), 1.5);
        break;
    }
    // The gate's geometry is in its parent's coordinates, hence the area's rect() and not its
    // geometry(). An odd remainder cannot be split evenly, so the centres may be 1 px apart.
    EXPECT_NEAR(gate->geometry().center().x(), area->rect().center().x(), 1);
    EXPECT_NEAR(gate->geometry().center().y(), area->rect().center().y(), 1);
  }
}

// ---- links ----

TEST_F(HomeCards, IconPathsAndLinks) {
  // Only X has a second picture for the light theme; youtube gives the same file in both. Social
  // icons and the others live in separate folders.
  EXPECT_EQ(homeIconAsset("X", true), "home_page/social_icons/X_light.png");
  EXPECT_EQ(homeIconAsset("X", false), "home_page/social_icons/X.png");
  EXPECT_EQ(homeIconAsset("youtube", true), "home_page/social_icons/youtube.png");
  // The link's icon name is used as the file name as it stands, so the two have to be changed
  // together.
  EXPECT_EQ(homeIconAsset("knowlegde", false), "home_page/icons/knowlegde.png");
  EXPECT_EQ(homeIconAsset("website", true), "home_page/icons/website.png");
  // Every icon the menu names is delivered.
  QStringList icons;
  for (const HomeLink& l : homeActionLinks(*AppLocalizations::current())) icons << l.icon;
  for (const HomeLink& l : homeSocialLinks()) icons << l.icon;
  // The count keeps the loop below honest, as an empty list would pass it. Each icon is loaded for
  // both themes, and a QImage is null when the file is absent or cannot be read.
  EXPECT_EQ(icons.size(), 12);
  for (bool light : {false, true})
    for (const QString& icon : icons)
      EXPECT_FALSE(QImage(assetPath(homeIconAsset(icon, light))).isNull()) << icon.toStdString();
}

TEST_F(HomeCards, LinksOpenOnlyHttpsAddresses) {
  test::RecordingOpener opener;
  // The opener is global and points at a local object, so it has to be reset before this test
  // returns. While it is set, no address reaches the desktop.
  setUrlOpener(&opener);
  struct Case {
    const char* url;
    bool opened;
  } cases[] = {
      {"https://www.example.com/", true},     {"http://www.example.com/", false},
      {"file:///etc/passwd", false},          {"/home/user/x", false},
      {"javascript:alert(1)", false},         {"https://", false},
      {"mailto:someone@example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    opener.opened.clear();
    EXPECT_EQ(openLink(QUrl(QString::fromLatin1(c.url))), c.opened);
    EXPECT_EQ(opener.opened.size(), c.opened ? 1 : 0);
  }
  // Addresses are settings: an edited one is used, a bad one is dropped.
  writePreference(homeLinkKey(HomeLinkId::shop), "https://shop.example.org/all");
  EXPECT_EQ(homeLinkUrl(HomeLinkId::shop), QUrl("https://shop.example.org/all"));
  writePreference(homeLinkKey(HomeLinkId::shop), "file:///tmp/x");
  opener.opened.clear();
  EXPECT_FALSE(openLink(homeLinkUrl(HomeLinkId::shop)));
  // Removing the key brings the default back and also keeps the edited address away from later
  // tests.
  removePreference(homeLinkKey(HomeLinkId::shop));
  EXPECT_EQ(homeLinkUrl(HomeLinkId::shop).toString(), homeLinkDefault(HomeLinkId::shop));
  EXPECT_EQ(homeLinkUrl(HomeLinkId::website).host(), "www.example.com");
  setUrlOpener(nullptr);
}

TEST_F(HomeCards, MenuButtonsOpenTheirLinks) {
  test::RecordingOpener opener;
  setUrlOpener(&opener);
  HomeRightMenu menu;
  menu.resize(120, 700);
  menu.show();
  // The list is in the menu's order, and the numbers 0, 3 and 7 below rely on it: Website,
  // Knowledge Base and X.
  const QList<HomeIconButton*> buttons = menu.buttons();
  ASSERT_EQ(buttons.size(), 12);
  QStringList tips;
  for (HomeIconButton* b : buttons) {
    tips << b->link().label;
    // click() runs the handler before it returns, so the recorder is complete when the loop ends.
    b->click();
  }
  EXPECT_EQ(tips, QStringList({"Website", "Shop", "Downloads", "Knowledge Base", "Support",
                               "Announcements", "Instagram", "X", "YouTube", "TikTok", "Reddit",
                               "Discord"}));
  ASSERT_EQ(opener.opened.size(), 12);
  EXPECT_EQ(opener.opened[0], homeLinkUrl(HomeLinkId::website));
  EXPECT_EQ(opener.opened[7], homeLinkUrl(HomeLinkId::x));
  // X follows the theme.
  HomeIconButton* x = buttons[7];
  EXPECT_EQ(x->assetName(), "home_page/social_icons/X.png");
  // The buttons are the ones fetched earlier, so the icon has to change on the existing button and
  // not by building the menu anew.
  Theme::instance().setMode(ThemeMode::light);
  EXPECT_EQ(x->assetName(), "home_page/social_icons/X_light.png");
  EXPECT_EQ(buttons[3]->assetName(), "home_page/icons/knowlegde.png");
  setUrlOpener(nullptr);
}

}  // namespace
}  // namespace tessard::app
