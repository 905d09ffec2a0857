// The configuration read procedure on a virtual clock: time limits, skipped reports, the copy of
// a reply, each requesting kind's minimum. Each family's own exchange is tested with its family.
#include "daemon/src/device/codec.h"
#include "daemon/src/device/tests/read_config_fixture.h"
#include "daemon/tests/support/fake_hid.h"

#include <gtest/gtest.h>

namespace tessard::device {
namespace {

using testing::Bytes;
using testing::FakeHandle;
using testing::report;
using namespace std::chrono_literals;

// Neither the foreign report nor the empty read ends the procedure. Each one uses up a read, so
// the reply arrives on the third, and button_trigger 1 matches the byte right after 0x02.
TEST_F(ReadConfig, ForeignReportsAreSkipped) {
    handle.then_data(report(64, {0x01, 0xFF})) // an input report on a shared interface
        .then_timeout()
        .then_data(report(11, {0x02, 1, 2, 3}));
    auto c = read_config(CodecKind::handbrake, handle, clock);
    ASSERT_TRUE(c.ok()) << c.error().full();
    EXPECT_EQ(c->get_if<HandbrakeConfig>()->button_trigger, 1u);
    EXPECT_EQ(handle.reads().size(), 3u);
}

TEST_F(ReadConfig, ReplyCopiesOnlyTheBytesRead) {
    // The shorter reply comes second on purpose: a result sized by the buffer instead of by the
    // count read would again be 64 bytes long.
    handle.then_data(report(64, {0x02, 0xAA})).then_data(report(40, {0x02, 0xBB}));
    auto r = request_config_report(handle, 30, clock);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), 64u);
    auto again = request_config_report(handle, 30, clock);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->size(), 40u);
    EXPECT_EQ((*again)[1], 0xBB);
}

// Nothing is scripted, so each read runs out its time-out and moves the virtual clock: 15 reads of
// 20 ms make exactly 300 ms, and no read starts at the limit itself.
TEST_F(ReadConfig, NoReplyWithin300ms) {
    auto c = read_config(CodecKind::haptics, handle, clock);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "device: no config report within 300ms");
    EXPECT_EQ(clock.elapsed(), 300ms);
    ASSERT_EQ(handle.reads().size(), 15u); // at 0, 20, ..., 280 ms
    EXPECT_EQ(handle.reads().back().at, 280ms);
}

TEST_F(ReadConfig, ReplyJustBeforeTheLimitCounts) {
    // Fourteen empty reads of 20 ms put the clock at 280 ms, so the reply meets the fifteenth
    // read, the last one that fits.
    for (int i = 0; i < 14; ++i) handle.then_timeout();
    // After 0x02, the four bytes become enabled, led_count, reversed and brightness of the first
    // port.
    handle.then_data(report(17, {0x02, 1, 40, 0, 255}));
    auto c = read_config(CodecKind::led_controller, handle, clock);
    ASSERT_TRUE(c.ok()) << c.error().full();
    EXPECT_EQ(c->get_if<LedControllerConfig>()->ports[0], (LedPortConfig{true, 40, false, 255}));
}

TEST_F(ReadConfig, EveryRequestingKindUsesItsMinimum) {
    struct Case {
        CodecKind kind;
        std::size_t accepted_len; // the shortest reply accepted; one byte less is skipped
    };
    const Case cases[] = {{CodecKind::pedals, 31}, {CodecKind::pedals_dac, 31}, {CodecKind::handbrake, 11},
                          {CodecKind::handbrake_dac, 21}, {CodecKind::led_controller, 17},
                          {CodecKind::haptics, 53}};
    for (const auto& c : cases) {
        // Each case needs its own clock and handle, because elapsed time and the list of reads
        // would otherwise carry over.
        tessard::testing::ManualClock clk;
        FakeHandle h{&clk};
        h.then_data(report(c.accepted_len - 1, {0x02})).then_data(report(c.accepted_len, {0x02}));
        auto got = read_config(c.kind, h, clk);
        EXPECT_TRUE(got.ok()) << to_string(c.kind);
        // Two reads prove that the short reply was skipped. A single read would mean it had been
        // accepted, which got.ok() alone would not show.
        EXPECT_EQ(h.reads().size(), 2u) << to_string(c.kind);
    }
}

} // namespace
} // namespace tessard::device
