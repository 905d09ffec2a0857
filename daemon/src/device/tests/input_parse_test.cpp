// Input report parsers per layout, on literal bytes.
#include <gtest/gtest.h>

#include "daemon/src/device/input.h"
#include "daemon/tests/support/fake_hid.h"

namespace tessard::device {
namespace {

using testing::Bytes;
using testing::report;

std::optional<InputSample> parse(InputLayout layout, const Bytes& b) { return parse_input(layout, b); }

TEST(ParseInput, Pedals) {
    const Bytes r = {0x01, 0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x80, 0xEE, 0xEE};
    EXPECT_EQ(parse(InputLayout::pedals, r), InputSample(PedalsInput{0x1234, 0x5678, 0x9ABC, 1, 0xFFFF, 0x8000}));
    Bytes other_id = r;
    other_id[0] = 0x07; // byte 0 is not checked
    EXPECT_TRUE(parse(InputLayout::pedals, other_id).has_value());
    EXPECT_EQ(parse(InputLayout::pedals, Bytes(r.begin(), r.begin() + 14)), std::nullopt);
}

TEST(ParseInput, HandbrakeRawValueComesFirst) {
    EXPECT_EQ(parse(InputLayout::handbrake, Bytes{0x01, 0x01, 0x34, 0x12, 0x78, 0x56}),
              InputSample(HandbrakeInput{true, 0x5678, 0x1234}));
    EXPECT_EQ(parse(InputLayout::handbrake, Bytes{0x01, 0x80, 0, 0, 0, 0, 0xAA}),
              InputSample(HandbrakeInput{true, 0, 0}));
    EXPECT_EQ(parse(InputLayout::handbrake, Bytes{0x01, 0x00, 1, 0, 2, 0}), InputSample(HandbrakeInput{false, 2, 1}));
    EXPECT_EQ(parse(InputLayout::handbrake, Bytes{0x01, 0x01, 0x34, 0x12, 0x78}), std::nullopt);
}

TEST(ParseInput, ButtonBox) {
    EXPECT_EQ(parse(InputLayout::button_box, Bytes{0x01, 0x01, 0x00, 0x00, 0x80}),
              InputSample(ButtonBoxInput{0x80000001u}));
    EXPECT_EQ(parse(InputLayout::button_box, Bytes{0x01, 0, 0, 0, 0}), InputSample(ButtonBoxInput{0}));
    EXPECT_EQ(parse(InputLayout::button_box, Bytes{0x01, 1, 2, 3}), std::nullopt);
}

TEST(ParseInput, WheelHub) {
    Bytes full = report(19, {0x01, 1, 2, 3, 4, 5, 6, 7, 0x88, 0x11, 0x22, 0x33, 0x44});
    full[13] = 12; // not limited in input samples
    full[14] = full[15] = full[16] = 0xEE;
    full[17] = 2;
    full[18] = 9;
    EXPECT_EQ(parse(InputLayout::wheel_hub, full),
              InputSample(WheelHubInput{0x8807060504030201ull, 0x44332211u, 12, true, 9}));

    // 13 to 18 bytes: buttons only.
    for (std::size_t len = 13; len <= 18; ++len) {
        Bytes shorter(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len));
        EXPECT_EQ(parse(InputLayout::wheel_hub, shorter),
                  InputSample(WheelHubInput{0x8807060504030201ull, 0x44332211u, 0, false, 0}))
            << len;
    }
    EXPECT_EQ(parse(InputLayout::wheel_hub, Bytes(full.begin(), full.begin() + 12)), std::nullopt);
    Bytes reply = full;
    reply[0] = 0x02;
    EXPECT_EQ(parse(InputLayout::wheel_hub, reply), std::nullopt);
}

TEST(ParseInput, ShifterGearFromTheLowestSetBit) {
    struct Case {
        std::uint8_t bits, buttons;
        ShifterInput want;
    };
    const Case cases[] = {
        {0x00, 0x00, {0, false, false}}, {0x01, 0x01, {1, true, false}}, {0x04, 0x02, {3, false, true}},
        {0x06, 0x03, {2, true, true}},   {0x80, 0x04, {8, false, false}}, {0xFF, 0xFC, {1, false, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse(InputLayout::shifter, Bytes{c.bits, c.buttons}), InputSample(c.want)) << int(c.bits);
    }
    EXPECT_EQ(parse(InputLayout::shifter, Bytes{0x04}), std::nullopt);
}

TEST(ParseInput, NoneNeverYieldsASample) {
    EXPECT_EQ(parse(InputLayout::none, report(64, {0x01, 1, 2, 3})), std::nullopt);
    EXPECT_EQ(parse(InputLayout::none, Bytes{}), std::nullopt);
}

TEST(ParseInput, EmptyReportsGiveNothing) {
    for (auto layout : {InputLayout::pedals, InputLayout::handbrake, InputLayout::button_box, InputLayout::wheel_hub,
                        InputLayout::shifter}) {
        EXPECT_EQ(parse(layout, Bytes{}), std::nullopt) << to_string(layout);
    }
}

TEST(InputSampleEquality, KindAndFieldsCount) {
    EXPECT_EQ(InputSample(ButtonBoxInput{0}), InputSample(ButtonBoxInput{0}));
    EXPECT_NE(InputSample(ButtonBoxInput{0}), InputSample(ButtonBoxInput{1}));
    EXPECT_NE(InputSample(HandbrakeInput{}), InputSample(ShifterInput{}));
    EXPECT_NE(InputSample(WheelHubInput{1, 0, 0, false, 0}), InputSample(WheelHubInput{1, 0, 0, false, 1}));
}

} // namespace
} // namespace tessard::device
