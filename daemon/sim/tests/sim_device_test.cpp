// Device models on their own: reports in, state and replies out, without any transport.
#include <gtest/gtest.h>

#include "daemon/sim/sim_device.h"
#include "daemon/src/device/codec.h"

namespace tessard::sim {
namespace {

using namespace std::chrono_literals;
using device::CodecKind;
using device::DeviceConfig;

const device::DeviceModel& model(std::string_view id) {
    for (const auto& m : device::device_models()) {
        if (m.id == id) return m;
    }
    throw std::runtime_error("no model " + std::string(id));
}

TEST(SimDevice, StartsWithTheModelsDefaultConfiguration) {
    for (const auto& m : device::device_models()) {
        SimDevice dev(m);
        EXPECT_EQ(dev.config(), m.default_config) << m.id << " " << device::to_string(m.codec);
        EXPECT_EQ(dev.saved_config(), m.default_config) << m.id;
        EXPECT_EQ(dev.commands().commits, 0u) << m.id;
    }
}

TEST(SimDevice, ConfigRequestIsAnsweredWithAReply) {
    SimDevice dev(model("pedals_dac"));
    Bytes request(64, 0);
    request[0] = 0x03;
    request[1] = 0x04;
    auto replies = dev.receive(request);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].size(), 64u);
    EXPECT_EQ(replies[0][0], 0x02);
    auto parsed = device::parse_pedals_reply(replies[0], true);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(DeviceConfig(*parsed), *model("pedals_dac").default_config);
}

TEST(SimDevice, WritesChangeTheLiveStateCommitsTheSavedOne) {
    SimDevice dev(model("pedals_basic"));
    device::PedalsConfig c = device::PedalsConfig::make_default();
    c.throttle.top_dz = 9;
    c.brake.max_force = 300; // 90000 wraps to 24464 on the device: reads back as 81
    auto reports = device::encode_config(CodecKind::pedals, c);
    ASSERT_TRUE(reports.ok());
    for (const auto& r : *reports) EXPECT_TRUE(dev.receive(r).empty());

    auto live = dev.config();
    ASSERT_TRUE(live.has_value());
    const auto* p = live->get_if<device::PedalsConfig>();
    EXPECT_EQ(p->throttle.top_dz, 9u);
    EXPECT_EQ(p->brake.max_force, std::optional<std::uint32_t>(81));
    EXPECT_EQ(dev.saved_config(), model("pedals_basic").default_config);

    dev.power_cycle(); // unsaved: lost
    EXPECT_EQ(dev.config(), model("pedals_basic").default_config);

    for (const auto& r : *reports) dev.receive(r);
    dev.receive(*device::encode_commit(CodecKind::pedals, c));
    dev.power_cycle();
    EXPECT_EQ(dev.config()->get_if<device::PedalsConfig>()->throttle.top_dz, 9u);
    EXPECT_EQ(dev.commands().commits, 1u);
}

TEST(SimDevice, ButtonBoxKeepsScaledColoursAndCommitsTheSlot) {
    SimDevice dev(model("button_box_legacy"));
    EXPECT_EQ(dev.button_colors()[0], (device::Rgb{44, 0, 63})); // default at brightness 30
    device::ButtonBoxConfig c;
    c.brightness = 100;
    c.colors = {{1, 2, 3}};
    c.slot_index = 5;
    ASSERT_TRUE(dev.set_config(c).ok());
    EXPECT_EQ(dev.button_colors()[0], (device::Rgb{1, 2, 3}));
    EXPECT_EQ(dev.button_colors()[28], (device::Rgb{0, 0, 0}));
    // Only the slot is read back; colours and brightness never are.
    device::ButtonBoxConfig want = device::ButtonBoxConfig::make_default();
    want.slot_index = 5;
    EXPECT_EQ(dev.config(), DeviceConfig(want));
}

TEST(SimDevice, CommandsAreRecorded) {
    SimDevice pedals(model("pedals_basic"));
    pedals.receive(device::start_calibration_report());
    EXPECT_TRUE(pedals.calibrating());
    pedals.receive(device::stop_calibration_report());
    EXPECT_FALSE(pedals.calibrating());
    EXPECT_EQ(pedals.commands().calibration_starts, 1u);
    EXPECT_EQ(pedals.commands().calibration_stops, 1u);
    EXPECT_EQ(pedals.commands().commits, 0u); // the 64-byte 03 05 is not a commit

    SimDevice box(model("button_box_legacy")); // no calibration
    box.receive(device::start_calibration_report());
    EXPECT_FALSE(box.calibrating());
    EXPECT_EQ(box.commands().ignored.size(), 1u);

    SimDevice haptics(model("immersion_box_vt4"));
    haptics.receive(*device::encode_test_haptics(CodecKind::haptics, 1, 2, 3, 4));
    ASSERT_EQ(haptics.commands().tests.size(), 1u);
    EXPECT_EQ(haptics.commands().tests[0][1], 0x06);
}

TEST(SimDevice, UpdateModeOnlyForModelsWithABootloader) {
    SimDevice hub(model("wheel_hub_q3"));
    hub.receive(device::enter_update_mode_report());
    EXPECT_TRUE(hub.in_update_mode());
    std::vector<Bytes> out;
    hub.collect_input(TimePoint{} + 1h, out);
    EXPECT_TRUE(out.empty()); // gone from the bus: no input
    hub.leave_update_mode(0x0207);
    EXPECT_FALSE(hub.in_update_mode());
    EXPECT_EQ(hub.release_number(), 0x0207);

    SimDevice legacy(model("pedals_legacy")); // no DFU descriptor
    legacy.receive(device::enter_update_mode_report());
    EXPECT_FALSE(legacy.in_update_mode());
}

TEST(SimDevice, WheelHubCommandsDoNotLookLikeUpdateMode) {
    SimDevice hub(model("wheel_hub_q3"));
    hub.receive(*device::encode_commit(CodecKind::wheel_hub, device::WheelHubConfig{7, true, 5}));
    EXPECT_FALSE(hub.in_update_mode());
    EXPECT_EQ(hub.config()->get_if<device::WheelHubConfig>()->mode, 7u);
}

TEST(SimDevice, InputReportsPerLayout) {
    struct Case {
        const char* model;
        device::InputSample sample;
    };
    const Case cases[] = {
        {"pedals_basic", device::PedalsInput{1, 2, 3, 4, 5, 0xFFFF}},
        {"handbrake_dac", device::HandbrakeInput{true, 0x5678, 0x1234}},
        {"button_box_legacy", device::ButtonBoxInput{0x80000001u}},
        {"shifter_h", device::ShifterInput{8, true, false}},
        {"shifter_h", device::ShifterInput{0, false, true}},
        {"wheel_hub_q3", device::WheelHubInput{~0ull, 0x12345678u, 3, true, 2}},
    };
    for (const auto& c : cases) {
        SimDevice dev(model(c.model));
        dev.set_stream_period(std::nullopt);
        ASSERT_TRUE(dev.set_input(c.sample).ok()) << c.model;
        std::vector<Bytes> out;
        dev.collect_input(TimePoint{}, out);
        ASSERT_EQ(out.size(), 1u) << c.model;
        EXPECT_EQ(device::parse_input(dev.model().input_layout, out[0]), c.sample) << c.model;
    }
}

TEST(SimDevice, InputThatDoesNotFitIsRefused) {
    SimDevice pedals(model("pedals_basic"));
    EXPECT_FALSE(pedals.set_input(device::ShifterInput{}).ok());
    SimDevice shifter(model("shifter_h"));
    EXPECT_FALSE(shifter.set_input(device::ShifterInput{9, false, false}).ok());
    SimDevice leds(model("led_controller_mrp5"));
    EXPECT_FALSE(leds.set_input(device::PedalsInput{}).ok());
    EXPECT_TRUE(leds.input_report().empty());
}

TEST(SimDevice, ScriptPlaysOnTheClock) {
    SimDevice dev(model("button_box_legacy"));
    const TimePoint t0 = TimePoint{} + 1h;
    InputScript script;
    script.steps = {{0ms, {0x01, 1, 0, 0, 0}}, {10ms, {0x01, 2, 0, 0, 0}}, {25ms, {0x01, 3, 0, 0, 0}}};
    script.repeat_every = 100ms;
    dev.set_script(script, t0);
    std::vector<Bytes> out;
    dev.collect_input(t0 + 9ms, out);
    ASSERT_EQ(out.size(), 1u);
    dev.collect_input(t0 + 30ms, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2][1], 3);
    dev.collect_input(t0 + 99ms, out);
    EXPECT_EQ(out.size(), 3u);
    dev.collect_input(t0 + 100ms, out); // second round
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[3][1], 1);
    out.clear();
    dev.collect_input(t0 + 10s, out); // far behind: whole rounds are skipped, no flood
    EXPECT_LE(out.size(), 3u);
}

TEST(SimDevice, WheelHubStreamsItsState) {
    SimDevice hub(model("wheel_hub_q3"));
    const TimePoint t0 = TimePoint{} + 1h;
    std::vector<Bytes> out;
    hub.collect_input(t0, out);
    hub.collect_input(t0 + 5ms, out);
    hub.collect_input(t0 + 20ms, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].size(), 64u);
    auto state = device::parse_wheel_hub_state(out[0]);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(*state, device::WheelHubConfig::make_default());
}

TEST(SimDevice, InputQueueIsBounded) {
    SimDevice dev(model("button_box_legacy"));
    for (int i = 0; i < 100; ++i) dev.queue_input({0x01, static_cast<std::uint8_t>(i), 0, 0, 0});
    std::vector<Bytes> out;
    dev.collect_input(TimePoint{}, out);
    ASSERT_EQ(out.size(), INPUT_QUEUE_MAX);
    EXPECT_EQ(out.back()[1], 99); // the newest are kept
}

} // namespace
} // namespace tessard::sim
