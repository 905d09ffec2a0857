// Configuration writes and commits: literal report bytes per codec kind.
#include <gtest/gtest.h>

#include "daemon/src/device/codec.h"
#include "daemon/tests/support/fake_hid.h"

namespace tessard::device {
namespace {

using testing::Bytes;
using testing::report;

PedalChannel channel(std::uint32_t top, std::uint32_t bottom, std::uint32_t filter,
                     std::optional<std::uint32_t> force, std::vector<std::uint32_t> curve) {
    return PedalChannel{top, bottom, filter, force, 4 /* preset: never sent */, std::move(curve)};
}

TEST(EncodePedalChannel, ThrottleAndClutchCarryTheTopDeadZone) {
    const auto ch = channel(5, 6, 20, 77 /* ignored off the brake */, {0, 20, 40, 60, 80, 100});
    EXPECT_EQ(encode_pedal_channel(1, ch), report(53, {0x03, 0x01, 5, 6, 20, 0, 20, 40, 60, 80, 100}));
    EXPECT_EQ(encode_pedal_channel(3, ch), report(53, {0x03, 0x03, 5, 6, 20, 0, 20, 40, 60, 80, 100}));
}

TEST(EncodePedalChannel, BrakeForceFollowsTheCurve) {
    struct Case {
        std::optional<std::uint32_t> force;
        std::vector<std::uint32_t> curve;
        Bytes want;
    };
    const Case cases[] = {
        {60, {0, 20, 40, 60, 80, 100}, report(53, {0x03, 0x02, 5, 20, 0, 20, 40, 60, 80, 100, 0x50, 0x46})},
        {300, {0, 20, 40, 60, 80, 100}, report(53, {0x03, 0x02, 5, 20, 0, 20, 40, 60, 80, 100, 0x90, 0x5F})},
        {std::nullopt, {0, 20, 40, 60, 80, 100}, report(53, {0x03, 0x02, 5, 20, 0, 20, 40, 60, 80, 100, 0, 0})},
        // A three-point curve: the force comes right after the third point.
        {60, {10, 50, 90}, report(53, {0x03, 0x02, 5, 20, 10, 50, 90, 0x50, 0x46})},
        // Extra points are dropped; point values keep their low byte.
        {1, {1, 2, 3, 4, 5, 6, 7, 8}, report(53, {0x03, 0x02, 5, 20, 1, 2, 3, 4, 5, 6, 0x2C, 0x01})},
        {0, {0x1FF}, report(53, {0x03, 0x02, 5, 20, 0xFF, 0, 0})},
    };
    for (const auto& c : cases) {
        const auto ch = channel(9 /* the brake has no top dead zone */, 5, 20, c.force, c.curve);
        EXPECT_EQ(encode_pedal_channel(2, ch), c.want) << c.force.value_or(0);
    }
}

TEST(EncodeConfig, PedalsWritesThreeAxesInOrder) {
    auto reports = encode_config(CodecKind::pedals, PedalsConfig::default_with_dac());
    ASSERT_TRUE(reports.ok());
    ASSERT_EQ(reports->size(), 3u); // DAC channels only for the DAC codec
    EXPECT_EQ((*reports)[0][1], 1);
    EXPECT_EQ((*reports)[1][1], 2);
    EXPECT_EQ((*reports)[2][1], 3);
}

TEST(EncodeConfig, PedalsDacAppendsAtMostThreeAnalogueOutputs) {
    PedalsConfig c = PedalsConfig::make_default();
    c.dac = std::vector<DacChannel>{{DacSource::clutch, true, false, 100, 5000},
                                    {DacSource::brake, false, true, 4095, 4096},
                                    {DacSource::throttle, true, true, 0, 0},
                                    {DacSource::brake, true, true, 1, 1}};
    auto reports = encode_config(CodecKind::pedals_dac, c);
    ASSERT_TRUE(reports.ok());
    ASSERT_EQ(reports->size(), 6u);
    EXPECT_EQ((*reports)[3], report(53, {0x03, 0x06, 0, 2, 1, 0, 0x64, 0x00, 0xFF, 0x0F}));
    EXPECT_EQ((*reports)[4], report(53, {0x03, 0x06, 1, 1, 0, 1, 0xFF, 0x0F, 0xFF, 0x0F}));
    EXPECT_EQ((*reports)[5], report(53, {0x03, 0x06, 2, 0, 1, 1, 0, 0, 0, 0}));

    c.dac = std::vector<DacChannel>{};
    EXPECT_EQ(encode_config(CodecKind::pedals_dac, c)->size(), 3u);
    c.dac.reset();
    EXPECT_EQ(encode_config(CodecKind::pedals_dac, c)->size(), 3u);
}

TEST(EncodeConfig, Handbrake) {
    HandbrakeConfig c = HandbrakeConfig::default_with_dac();
    c.dac->val_max = 5000;
    c.output_curve = {1, 2, 3};
    const Bytes plain = report(53, {0x03, 0x02, 5, 5, 20, 1, 2, 3, 0, 0, 0, 5});
    Bytes with_dac = plain;
    const Bytes dac = {1, 0, 0x5A, 0x05, 0xFF, 0x0F}; // 1370, 5000 limited to 4095
    std::copy(dac.begin(), dac.end(), with_dac.begin() + 16);

    EXPECT_EQ(encode_handbrake(c, false), plain);
    EXPECT_EQ(encode_handbrake(c, true), with_dac);
    EXPECT_EQ(*encode_config(CodecKind::handbrake, c), std::vector<Bytes>{plain});
    EXPECT_EQ(*encode_config(CodecKind::handbrake_dac, c), std::vector<Bytes>{with_dac});
    c.dac.reset();
    EXPECT_EQ(encode_handbrake(c, true), plain);
}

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
    for (int j = 0; j < 10; ++j) {
        first[2 + 3 * j] = 44;
        first[4 + 3 * j] = 63;
    }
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
        EXPECT_EQ((*reports)[2][29], 0);
    }
}

TEST(EncodeConfig, LedControllerAlwaysWritesFourPorts) {
    LedControllerConfig c;
    c.ports = {{true, 150, true, 300}, {false, 12, false, 9}};
    auto reports = encode_config(CodecKind::led_controller, c);
    ASSERT_TRUE(reports.ok());
    ASSERT_EQ(reports->size(), 4u);
    EXPECT_EQ((*reports)[0], report(64, {0x03, 0x01, 0, 1, 100, 1, 255}));
    EXPECT_EQ((*reports)[1], report(64, {0x03, 0x01, 1, 0, 12, 0, 9}));
    EXPECT_EQ((*reports)[2], report(64, {0x03, 0x01, 2, 1, 40, 0, 255}));
    EXPECT_EQ((*reports)[3], report(64, {0x03, 0x01, 3, 1, 40, 0, 255}));
}

TEST(EncodeConfig, WheelHubBrightnessThenLedState) {
    struct Case {
        WheelHubConfig cfg;
        std::uint8_t brightness, led;
    };
    const Case cases[] = {{{3, true, 0}, 1, 1}, {{3, false, 4}, 4, 0}, {{0, true, 9}, 5, 1}};
    for (const auto& c : cases) {
        auto reports = encode_config(CodecKind::wheel_hub, c.cfg);
        ASSERT_TRUE(reports.ok());
        ASSERT_EQ(reports->size(), 2u);
        EXPECT_EQ((*reports)[0], report(64, {0x02, 0x02, c.brightness}));
        EXPECT_EQ((*reports)[1], report(64, {0x02, 0x03, c.led}));
    }
}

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
    for (int i = 0; i < 6; ++i) {
        want[3 + 2 * i] = amplitude[i];
        want[14 + i] = actuator[i];
        want[20 + i] = intensity[i];
        want[26 + i] = fan[i];
    }
    EXPECT_EQ((*reports)[0], want);
}

TEST(EncodeConfig, FamilyMismatchAndShifter) {
    struct Case {
        CodecKind kind;
        DeviceConfig config;
        std::string message;
    };
    const Case cases[] = {
        {CodecKind::pedals, HandbrakeConfig::make_default(), "expected pedals config, got Handbrake"},
        {CodecKind::pedals_dac, WheelHubConfig::make_default(), "expected pedals config, got WheelHub"},
        {CodecKind::handbrake, PedalsConfig::make_default(), "expected handbrake config, got Pedals"},
        {CodecKind::handbrake_dac, ButtonBoxConfig::make_default(), "expected handbrake config, got ButtonBox"},
        {CodecKind::button_box, HapticsConfig::make_default(), "expected button box config, got Haptics"},
        {CodecKind::led_controller, PedalsConfig::make_default(), "expected LED controller config, got Pedals"},
        {CodecKind::wheel_hub, LedControllerConfig::make_default(), "expected wheel hub config, got LedController"},
        {CodecKind::haptics, WheelHubConfig::make_default(), "expected haptics config, got WheelHub"},
        {CodecKind::shifter, PedalsConfig::make_default(), "this device has no config to write"},
    };
    for (const auto& c : cases) {
        auto r = encode_config(c.kind, c.config);
        ASSERT_FALSE(r.ok()) << to_string(c.kind);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(EncodeCommit, PerKind) {
    const Bytes save = report(53, {0x03, 0x05});
    for (CodecKind k : {CodecKind::pedals, CodecKind::pedals_dac, CodecKind::handbrake, CodecKind::handbrake_dac,
                        CodecKind::led_controller, CodecKind::haptics}) {
        // Whatever the configuration, even of another family.
        EXPECT_EQ(encode_commit(k, WheelHubConfig::make_default()), save) << to_string(k);
    }

    ButtonBoxConfig box = ButtonBoxConfig::make_default();
    EXPECT_EQ(encode_commit(CodecKind::button_box, box), std::nullopt); // slot 255
    box.slot_index = 3;
    EXPECT_EQ(encode_commit(CodecKind::button_box, box), report(64, {0x03, 0x02, 0x53, 0x03}));
    box.slot_index = 0;
    EXPECT_EQ(encode_commit(CodecKind::button_box, box), report(64, {0x03, 0x02, 0x53, 0x00}));
    EXPECT_EQ(encode_commit(CodecKind::button_box, PedalsConfig::make_default()), std::nullopt);

    struct HubCase {
        std::uint32_t mode;
        std::uint8_t sent;
    };
    for (auto [mode, sent] : {HubCase{0, 1}, HubCase{1, 1}, HubCase{9, 9}, HubCase{10, 1}, HubCase{12, 1}, HubCase{0x105, 1}}) {
        EXPECT_EQ(encode_commit(CodecKind::wheel_hub, WheelHubConfig{mode, true, 5}), report(64, {0x02, 0x01, sent}))
            << mode;
    }
    EXPECT_EQ(encode_commit(CodecKind::wheel_hub, HapticsConfig::make_default()), std::nullopt);
    EXPECT_EQ(encode_commit(CodecKind::shifter, PedalsConfig::make_default()), std::nullopt);
}

} // namespace
} // namespace tessard::device
