// The wheel hub: its settings from its input report, the brightness and LED state reports
// and the input report, on literal bytes.
#include "daemon/src/device/families/wheel_hub.h"

#include "daemon/src/device/codec.h"
#include "daemon/src/device/tests/parse_input_bytes.h"
#include "daemon/src/device/tests/read_config_fixture.h"
#include "daemon/tests/support/fake_hid.h"

#include <gtest/gtest.h>

namespace tessard::device {
namespace {

using testing::Bytes;
using testing::report;
using namespace std::chrono_literals;

TEST(ParseWheelHubState, ClampsItsSettings) {
    struct Case {
        std::uint8_t mode, led, brightness;
        WheelHubConfig want;
    };
    // A mode outside 1 to 9 falls back to 1 and not to the nearest bound, so 10 becomes 1.
    // Brightness does go to the nearest bound: 0 becomes 1 and 9 becomes 5. Any non-zero LED byte
    // counts as on, as the 2 in the third row shows.
    const Case cases[] = {
        {0, 0, 0, {1, false, 1}},
        {5, 1, 3, {5, true, 3}},
        {9, 2, 5, {9, true, 5}},
        {10, 0, 9, {1, false, 5}},
        {12, 0, 255, {1, false, 5}},
    };
    for (const auto& c : cases) {
        Bytes r = report(19, {0x01});
        r[13] = c.mode;
        r[17] = c.led;
        r[18] = c.brightness;
        auto got = parse_wheel_hub_state(r);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.want) << int(c.mode) << "/" << int(c.led) << "/" << int(c.brightness);
    }
    // Brightness is in byte 18, so 18 bytes are one too few. The next case is long enough but has
    // the wrong id.
    EXPECT_FALSE(parse_wheel_hub_state(report(18, {0x01})).has_value());
    EXPECT_FALSE(parse_wheel_hub_state(report(64, {0x02})).has_value());
}

TEST_F(ReadConfig, WheelHubWaitsForAnInputReportWithoutWriting) {
    Bytes state = report(19, {0x01});
    state[13] = 4;
    state[17] = 1;
    state[18] = 2;
    // Three reads bring nothing usable, being too short, of the wrong id and empty; the wait goes
    // on past each of them to the fourth.
    handle.then_data(report(18, {0x01})).then_data(report(64, {0x02})).then_timeout().then_data(state);
    auto c = read_config(CodecKind::wheel_hub, handle, clock);
    ASSERT_TRUE(c.ok()) << c.error().full();
    EXPECT_TRUE(handle.writes().empty());
    EXPECT_EQ(*c->get_if<WheelHubConfig>(), (WheelHubConfig{4, true, 2}));
}

TEST_F(ReadConfig, WheelHubGivesUpAfter500ms) {
    auto c = read_config(CodecKind::wheel_hub, handle, clock);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "wheel hub: no input report within 500ms");
    // Ten reads over 500ms of the test clock come to 50ms a read.
    EXPECT_EQ(handle.reads().size(), 10u);
    EXPECT_EQ(clock.elapsed(), 500ms);
}

TEST(EncodeConfig, WheelHubBrightnessThenLedState) {
    struct Case {
        WheelHubConfig cfg;
        std::uint8_t brightness, led;
    };
    // Brightness is limited on the way out too: 0 is sent as 1 and 9 as 5. The mode differs
    // between the rows without showing in either report, because it is not part of these two.
    const Case cases[] = {{{3, true, 0}, 1, 1}, {{3, false, 4}, 4, 0}, {{0, true, 9}, 5, 1}};
    for (const auto& c : cases) {
        auto reports = encode_config(CodecKind::wheel_hub, c.cfg);
        ASSERT_TRUE(reports.ok());
        ASSERT_EQ(reports->size(), 2u);
        EXPECT_EQ((*reports)[0], report(64, {0x02, 0x02, c.brightness}));
        EXPECT_EQ((*reports)[1], report(64, {0x02, 0x03, c.led}));
    }
}

TEST(ParseInput, WheelHub) {
    // Bytes 1 to 8 form the low button word and 9 to 12 the high one, low byte first, so the 0x88
    // in byte 8 ends up as the top byte of the low word.
    Bytes full = report(19, {0x01, 1, 2, 3, 4, 5, 6, 7, 0x88, 0x11, 0x22, 0x33, 0x44});
    full[13] = 12; // not limited in input samples
    full[14] = full[15] = full[16] = 0xEE;
    full[17] = 2;
    full[18] = 9;
    EXPECT_EQ(parse(InputLayout::wheel_hub, full),
              InputSample(WheelHubInput{0x8807060504030201ull, 0x44332211u, 12, true, 9}));

    // 13 to 18 bytes: buttons only.
    for (std::size_t len = 13; len <= 18; ++len) {
        // From 14 bytes on, the mode byte 12 is present, but it still reads as 0: the settings are
        // taken together or not at all.
        Bytes shorter(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len));
        EXPECT_EQ(parse(InputLayout::wheel_hub, shorter),
                  InputSample(WheelHubInput{0x8807060504030201ull, 0x44332211u, 0, false, 0}))
            << len;
    }
    // With 12 bytes the high button word lacks its last byte, so there is no sample.
    EXPECT_EQ(parse(InputLayout::wheel_hub, Bytes(full.begin(), full.begin() + 12)), std::nullopt);
    Bytes reply = full;
    reply[0] = 0x02;
    EXPECT_EQ(parse(InputLayout::wheel_hub, reply), std::nullopt);
}

} // namespace
} // namespace tessard::device
