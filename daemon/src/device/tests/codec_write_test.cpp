// Configuration writes and commits over every codec kind: the family mismatch errors and the
// commit reports. Each family's own reports are tested with its family.
#include "daemon/src/device/codec.h"
#include "daemon/tests/support/fake_hid.h"

#include <gtest/gtest.h>

namespace tessard::device {
namespace {

using testing::Bytes;
using testing::report;

// Each row passes a configuration that the codec kind cannot encode. The message names the
// expected family and the one found, and a _dac kind expects the same family as its plain kind.
// The shifter row differs: its text is the same whatever configuration is given.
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
        // Stops here on an unexpected success, since the next line reads the error.
        ASSERT_FALSE(r.ok()) << to_string(c.kind);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(EncodeCommit, PerKind) {
    // One 53-byte report serves these six kinds, because their commit takes nothing from the
    // configuration.
    const Bytes save = report(53, {0x03, 0x05});
    for (CodecKind k : {CodecKind::pedals, CodecKind::pedals_dac, CodecKind::handbrake, CodecKind::handbrake_dac,
                        CodecKind::led_controller, CodecKind::haptics}) {
        // Whatever the configuration, even of another family.
        EXPECT_EQ(encode_commit(k, WheelHubConfig::make_default()), save) << to_string(k);
    }

    // The button box commit carries the slot in its fourth byte. The default slot 255 gives no
    // commit at all, while slot 0 is a real slot and still gives one.
    ButtonBoxConfig box = ButtonBoxConfig::make_default();
    EXPECT_EQ(encode_commit(CodecKind::button_box, box), std::nullopt); // slot 255
    box.slot_index = 3;
    EXPECT_EQ(encode_commit(CodecKind::button_box, box), report(64, {0x03, 0x02, 0x53, 0x03}));
    box.slot_index = 0;
    EXPECT_EQ(encode_commit(CodecKind::button_box, box), report(64, {0x03, 0x02, 0x53, 0x00}));
    // A configuration of the wrong family gives no report here, whereas encode_config answers the
    // same mismatch with an error.
    EXPECT_EQ(encode_commit(CodecKind::button_box, PedalsConfig::make_default()), std::nullopt);

    struct HubCase {
        std::uint32_t mode;
        std::uint8_t sent;
    };
    // Modes 1 to 9 are sent as they are and the others become 1. Mode 0x105 checks that the range
    // test sees the whole 32-bit value: cut to a byte first, it would pass as mode 5.
    for (auto [mode, sent] : {HubCase{0, 1}, HubCase{1, 1}, HubCase{9, 9}, HubCase{10, 1}, HubCase{12, 1}, HubCase{0x105, 1}}) {
        EXPECT_EQ(encode_commit(CodecKind::wheel_hub, WheelHubConfig{mode, true, 5}), report(64, {0x02, 0x01, sent}))
            << mode;
    }
    EXPECT_EQ(encode_commit(CodecKind::wheel_hub, HapticsConfig::make_default()), std::nullopt);
    // The shifter has nothing to commit, so the result is empty for it too.
    EXPECT_EQ(encode_commit(CodecKind::shifter, PedalsConfig::make_default()), std::nullopt);
}

} // namespace
} // namespace tessard::device
