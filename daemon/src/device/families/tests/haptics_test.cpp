// The haptics box: the reply, the configuration report and the test report, on literal
// bytes.
#include "daemon/src/device/families/haptics.h"

#include "daemon/src/device/codec.h"
#include "daemon/tests/support/fake_hid.h"

#include <gtest/gtest.h>

namespace tessard::device {
namespace {

using testing::Bytes;
using testing::report;

// The reply groups its values by kind, not by channel: six amplitude pairs, then six actuators,
// six intensities and six fan positions. The inputs mix valid values with ones that normalising
// must change.
TEST(ParseHapticsReply, ChannelsAreMappedAndNormalised) {
    Bytes r(53, 0);
    r[0] = 0x02;
    const std::uint8_t amplitude[6] = {10, 150, 0, 100, 50, 60};
    const std::uint8_t actuator[6] = {3, 3, 1, 9, 2, 3};
    const std::uint8_t intensity[6] = {1, 2, 0, 1, 0, 1};
    const std::uint8_t fan[6] = {1, 1, 2, 3, 4, 2};
    for (int i = 0; i < 6; ++i) {
        r[1 + 2 * i] = 0xEE; // first byte of each amplitude pair is not read
        r[2 + 2 * i] = amplitude[i];
        r[13 + i] = actuator[i];
        r[19 + i] = intensity[i];
        r[25 + i] = fan[i];
    }
    auto c = parse_haptics_reply(r);
    ASSERT_TRUE(c.ok());
    // Fan positions are granted in channel order, so the first channel keeps left and the second,
    // asking for the same, ends up with none.
    const std::vector<HapticsChannel> want = {
        {10, ActuatorType::fan, Intensity::strong, FanPosition::left},
        {100, ActuatorType::fan, Intensity::quiet, FanPosition::none},  // left already taken; 150 limited
        {0, ActuatorType::linear_motor, Intensity::quiet, FanPosition::none}, // not a fan
        {100, ActuatorType::erm, Intensity::strong, FanPosition::none}, // actuator 9 reads as erm
        {50, ActuatorType::transducer, Intensity::quiet, FanPosition::none}, // fan byte 4 reads as none
        {60, ActuatorType::fan, Intensity::strong, FanPosition::none},  // fans only on channels 1..4
    };
    EXPECT_EQ(c->channels, want);
    EXPECT_FALSE(parse_haptics_reply(Bytes(r.begin(), r.begin() + 52)).ok());
}

// Two channels go in and six come out: the missing four are filled with defaults, amplitude 100
// and actuators 0, 0, 1, 2. Of the two fans asking for right, the first keeps it.
TEST(EncodeConfig, HapticsOneNormalisedReport) {
    HapticsConfig c;
    c.channels = {{150, ActuatorType::fan, Intensity::strong, FanPosition::right},
                  {20, ActuatorType::fan, Intensity::quiet, FanPosition::right}};
    auto reports = encode_config(CodecKind::haptics, c);
    ASSERT_TRUE(reports.ok());
    ASSERT_EQ(reports->size(), 1u);
    Bytes want(54, 0);
    want[0] = 0x03;
    want[1] = 0x02;
    const std::uint8_t amplitude[6] = {100, 20, 100, 100, 100, 100};
    const std::uint8_t actuator[6] = {3, 3, 0, 0, 1, 2};
    const std::uint8_t intensity[6] = {1, 0, 0, 0, 0, 0};
    const std::uint8_t fan[6] = {3, 0, 0, 0, 0, 0}; // the second "right" is dropped
    // Every offset is one higher than in the reply, for instance actuators from byte 14 instead of
    // 13, so the two layouts can't share a table. The first byte of each amplitude pair stays 0.
    for (int i = 0; i < 6; ++i) {
        want[3 + 2 * i] = amplitude[i];
        want[14 + i] = actuator[i];
        want[20 + i] = intensity[i];
        want[26 + i] = fan[i];
    }
    EXPECT_EQ((*reports)[0], want);
}

// The fifth argument is limited to 100, so 150 is sent as 100, while 99 passes unchanged. The
// duration goes low byte first: 1000 is 0x03E8, sent as E8 03. Channel 255 is sent as given.
TEST(CommandReports, HapticsTest) {
    auto r = encode_test_haptics(CodecKind::haptics, 2, 80, 150, 1000);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, report(54, {0x03, 0x06, 2, 80, 100, 0xE8, 0x03}));
    EXPECT_EQ(*encode_test_haptics(CodecKind::haptics, 255, 0, 99, 0xFFFF),
              report(54, {0x03, 0x06, 255, 0, 99, 0xFF, 0xFF}));
    // The LED controller's own test report also starts 03 06 but lays out its fields differently,
    // so another codec kind must yield no report at all.
    EXPECT_EQ(encode_test_haptics(CodecKind::led_controller, 2, 80, 50, 1000), std::nullopt);
    EXPECT_EQ(encode_test_haptics(CodecKind::pedals, 2, 80, 50, 1000), std::nullopt);
}

} // namespace
} // namespace tessard::device
