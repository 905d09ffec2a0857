// The button box: its own read request and reply, the colour reports and the input
// report, on literal bytes.
#include "daemon/src/device/families/button_box.h"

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

// The slot is byte 1 of the reply; brightness and all 29 colours keep the values of make_default.
// A reply holding just the report id has no slot and is refused.
TEST(ParseButtonBoxReply, OnlyTheSlotComesFromTheDevice) {
    auto c = parse_button_box_reply(Bytes{0x02, 7});
    ASSERT_TRUE(c.ok());
    ButtonBoxConfig want = ButtonBoxConfig::make_default();
    want.slot_index = 7;
    EXPECT_EQ(*c, want);
    EXPECT_EQ(c->colors.size(), 29u);
    EXPECT_FALSE(parse_button_box_reply(Bytes{0x02}).ok());
}

// The queued report with id 0x01 arrives ahead of the reply and has to be passed over: taking its
// byte 1 would give slot 5 instead of 3. Skipping it must not send the request again, hence
// exactly one write, and each read waits 50 ms at most.
TEST_F(ReadConfig, ButtonBoxRequestAndSlot) {
    handle.then_data(report(64, {0x01, 0x05})).then_data(Bytes{0x02, 3});
    auto c = read_config(CodecKind::button_box, handle, clock);
    ASSERT_TRUE(c.ok()) << c.error().full();
    ASSERT_EQ(handle.writes().size(), 1u);
    EXPECT_EQ(handle.writes()[0], report(64, {0x03, 0x01, 0x52}));
    EXPECT_EQ(c->get_if<ButtonBoxConfig>()->slot_index, 3);
    for (const auto& r : handle.reads()) EXPECT_EQ(r.timeout_ms, 50);
}

// A reply too short to parse does not end the read with a parse error; reading goes on until the
// 500 ms are used up. The upper bound leaves room for one further 50 ms read that began just
// before the limit.
TEST_F(ReadConfig, ButtonBoxGivesUpAfter500ms) {
    handle.then_data(Bytes{0x02}); // one byte: too short
    auto c = read_config(CodecKind::button_box, handle, clock);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "button box: no config report within 500ms");
    EXPECT_GE(clock.elapsed(), 500ms);
    EXPECT_LE(clock.elapsed(), 550ms);
}

// 29 colours are spread over three reports of 10, 10 and 9. Only 20 are given here, so the third
// report carries none of them. At brightness 30, 148 becomes 44.4 and 211 becomes 63.3, both cut
// to whole numbers. Slot index 4 appears in none of the expected reports.
TEST(EncodeConfig, ButtonBoxScalesColoursInSinglePrecision) {
    ButtonBoxConfig c;
    c.brightness = 30;
    c.colors = std::vector<Rgb>(20, Rgb{148, 0, 211});
    c.colors[1] = Rgb{255, 100, 1};
    c.slot_index = 4;
    auto reports = encode_config(CodecKind::button_box, c);
    ASSERT_TRUE(reports.ok());
    ASSERT_EQ(reports->size(), 3u);
    Bytes first = report(64, {0x03, 0x03});
    // Colour j of a report takes bytes 2 + 3j to 4 + 3j as red, green, blue. The green byte is
    // left at 0 because the colour has no green.
    for (int j = 0; j < 10; ++j) {
        first[2 + 3 * j] = 44;
        first[4 + 3 * j] = 63;
    }
    // Colour 1 differs from its neighbours, so bytes 5 to 7 replace what the loop wrote and would
    // expose swapped components or a wrong stride.
    first[5] = 76; // 255 * 0.3f = 76.5
    first[6] = 30;
    first[7] = 0; // 1 * 0.3f
    Bytes second = report(64, {0x03, 0x04});
    for (int j = 0; j < 10; ++j) {
        second[2 + 3 * j] = 44;
        second[4 + 3 * j] = 63;
    }
    EXPECT_EQ((*reports)[0], first);
    EXPECT_EQ((*reports)[1], second);
    EXPECT_EQ((*reports)[2], report(64, {0x03, 0x05})); // colours 20..28 black
}

// Scaled components are truncated, never rounded: 99 at 1 percent is 0.99 and gives 0, 255 at 50
// percent is 127.5 and gives 127.
TEST(EncodeConfig, ButtonBoxBrightnessEdges) {
    struct Case {
        std::uint32_t brightness;
        std::uint8_t component, want;
    };
    const Case cases[] = {
        {53, 100, 52}, // 100 * 0.53f = 52.999996 truncates to 52
        {100, 255, 255},
        {250, 200, 200}, // above 100 counts as 100
        {0, 255, 0},
        {1, 99, 0},
        {50, 255, 127},
    };
    for (const auto& c : cases) {
        ButtonBoxConfig cfg;
        cfg.brightness = c.brightness;
        cfg.colors = std::vector<Rgb>(29, Rgb{c.component, c.component, c.component});
        auto reports = encode_config(CodecKind::button_box, cfg);
        ASSERT_TRUE(reports.ok());
        EXPECT_EQ((*reports)[0][2], c.want) << c.brightness << " " << int(c.component);
        EXPECT_EQ((*reports)[2][2 + 3 * 8 + 2], c.want); // colour 28, blue: byte 28 of report 3
        // Byte 29 is the first one after the last colour and must stay 0, as the third report
        // holds nine colours, not ten.
        EXPECT_EQ((*reports)[2][29], 0);
    }
}

// Bytes 1 to 4 form one little-endian 32-bit value, so 01 00 00 80 reads as 0x80000001. Four bytes
// in all are one too few and give no sample.
TEST(ParseInput, ButtonBox) {
    EXPECT_EQ(parse(InputLayout::button_box, Bytes{0x01, 0x01, 0x00, 0x00, 0x80}),
              InputSample(ButtonBoxInput{0x80000001u}));
    EXPECT_EQ(parse(InputLayout::button_box, Bytes{0x01, 0, 0, 0, 0}), InputSample(ButtonBoxInput{0}));
    EXPECT_EQ(parse(InputLayout::button_box, Bytes{0x01, 1, 2, 3}), std::nullopt);
}

} // namespace
} // namespace tessard::device
