// read_input: one waiting read, then a drain to the newest report that parses.
#include "daemon/src/device/codec.h"
#include "daemon/tests/support/fake_hid.h"

#include <gtest/gtest.h>

namespace tessard::device {
namespace {

using testing::Bytes;
using testing::FakeHandle;
using testing::report;
using namespace std::chrono_literals;

// Builds a 15-byte report with the value in the low byte and zero in the high byte, so pedals(3)
// parses to a sample whose first field is 3. One byte less is too short for this layout.
Bytes pedals(std::uint8_t throttle) { return report(15, {0x01, throttle, 0}); }

TEST(ReadInput, NothingPendingWaitsOnceThenDrainsNothing) {
    tessard::testing::ManualClock clock;
    FakeHandle h{&clock};
    auto r = read_input(h, InputLayout::pedals, 10);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, std::nullopt);
    // The first read may wait up to 10 ms; the second is the drain's zero-timeout read, which
    // finds nothing and ends the drain.
    ASSERT_EQ(h.reads().size(), 2u);
    EXPECT_EQ(h.reads()[0].timeout_ms, 10);
    EXPECT_EQ(h.reads()[1].timeout_ms, 0);
    EXPECT_EQ(clock.elapsed(), 10ms);
}

TEST(ReadInput, NewestValidReportWins) {
    FakeHandle h;
    h.then_data(pedals(1)).then_data(pedals(2)).then_data(pedals(3));
    auto r = read_input(h, InputLayout::pedals, 10);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, InputSample(PedalsInput{3, 0, 0, 0, 0, 0}));
    // Three reads return data and the fourth finds the queue empty. Only read 0 may wait.
    ASSERT_EQ(h.reads().size(), 4u);
    for (std::size_t i = 1; i < h.reads().size(); ++i) EXPECT_EQ(h.reads()[i].timeout_ms, 0);
}

TEST(ReadInput, ShortReportAfterAValidOneIsIgnored) {
    // The 10-byte report lands in the buffer over the valid one: only its own bytes may count.
    FakeHandle h;
    h.then_data(report(15, {0x01, 0xAA, 0xBB, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0})).then_data(report(10, {0x01, 9, 9}));
    auto r = read_input(h, InputLayout::pedals, 0);
    ASSERT_TRUE(r.ok());
    // Values are read low byte first, so 0xAA, 0xBB gives 0xBBAA. Had the short report's bytes
    // counted, the first field would be 0x0909.
    EXPECT_EQ(*r, InputSample(PedalsInput{0xBBAA, 1, 2, 3, 4, 5}));
}

TEST(ReadInput, ShortFirstReportDoesNotBorrowOldBytes) {
    FakeHandle h;
    h.then_data(report(64, {0x01, 1})); // fills the buffer...
    ASSERT_TRUE(read_input(h, InputLayout::pedals, 0).ok());
    h.then_data(report(14, {0x01, 2})); // ...a second call's short report is still too short
    auto r = read_input(h, InputLayout::pedals, 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, std::nullopt);
}

TEST(ReadInput, ForeignWheelHubReportsAreSkipped) {
    FakeHandle h;
    Bytes state = report(19, {0x01, 0x01});
    // Byte 13 ends up as the third field of the sample, so the 12 in the result proves which
    // report it came from.
    state[13] = 12;
    // The later report starts with 0x02 and does not parse, so the drain must pass over it and
    // keep the earlier sample.
    h.then_data(state).then_data(report(64, {0x02, 0xFF}));
    auto r = read_input(h, InputLayout::wheel_hub, 10);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, InputSample(WheelHubInput{1, 0, 12, false, 0}));
}

TEST(ReadInput, ErrorsEndTheCallAndLoseTheCandidate) {
    FakeHandle first;
    first.then_error("first broke");
    auto a = read_input(first, InputLayout::pedals, 10);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().full(), "first broke");

    FakeHandle drain;
    drain.then_data(pedals(5)).then_error("drain broke").then_data(pedals(6));
    auto b = read_input(drain, InputLayout::pedals, 10);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().full(), "drain broke");
    // pedals(6) is still queued, so the error ended the drain at once, and the valid pedals(5)
    // read before it was not returned.
    EXPECT_EQ(drain.pending(), 1u);
}

TEST(ReadInput, LayoutNoneStillDrains) {
    FakeHandle h;
    h.then_data(report(64, {0x01})).then_data(report(64, {0x02}));
    auto r = read_input(h, InputLayout::none, 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, std::nullopt);
    EXPECT_EQ(h.pending(), 0u);
    // Two reads take the reports and a third finds nothing. Reports that yield no sample still
    // leave the queue.
    EXPECT_EQ(h.reads().size(), 3u);
}

} // namespace
} // namespace tessard::device
