// Device models on their own: reports in, settings and replies out, without any transport. The
// expectations are bytes from the devices' report tables, not the service's codec.
#include "daemon/sim/sim_device.h"

#include "daemon/sim/sim_host_view.h"
#include "daemon/tests/support/catalogue_model.h"

#include <gtest/gtest.h>

namespace tessard::sim {
namespace {

using tessard::testing::catalogue_model;
using namespace std::chrono_literals;

// "03 01 05" zero-padded to `length`.
Bytes bytes(std::string_view hex, std::size_t length) {
    // A pair of digits and its separator take three characters, hence the step of 3. The test on i
    // + 1 lets the last pair end the string without a separator, and an empty string yields
    // padding only.
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 3)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    // The length wins in both directions: "03 04" at 64 gets 62 zeros behind it, while "03 01 52"
    // at 2 is cut to 03 01. The wrong-length cases further down depend on both.
    out.resize(length, 0);
    return out;
}

// The length is part of the request: the same 03 04 in two bytes counts as malformed for the
// pedals.
const Bytes kConfigRequest = bytes("03 04", 64);

// The reply to a configuration request, and the device's own view of it.
Bytes ask(SimDevice& dev) {
    // The expectations here do not end the test, so an unanswered request falls back to empty
    // bytes instead of indexing an empty vector. The caller's own comparison then fails with the
    // model's name beside it.
    auto replies = dev.receive(kConfigRequest);
    EXPECT_EQ(replies.size(), 1u) << dev.model().id;
    EXPECT_EQ(replies.empty() ? Bytes{} : replies[0], dev.config_reply()) << dev.model().id;
    return replies.empty() ? Bytes{} : replies[0];
}

TEST(SimDevice, FactorySettingsAnswerWithTheFamilysReplyAndLength) {
    // The default curve in hex: 0, 20, 40, 60, 80, 100.
    const std::string curve = "00 14 28 3c 50 64";
    struct Case {
        const char* model;
        Bytes reply;
    };
    // In a pedal reply the throttle takes bytes 1-9: two dead zones, the filter and six curve
    // points. The brake follows from byte 10 with a single dead zone, its force after the curve,
    // and the clutch fills bytes 20-28. Zeros pad the rest up to 39, which is where the
    // analogue-output blocks begin on the model that has them: 39 + 3 * 7 = 60.
    const Case cases[] = {
        // Dead zones 5, filter 20 (0x14), the curve; the brake's force 18000 in bytes 18-19.
        {"pedals_basic", bytes("02 05 05 14 " + curve + " 05 14 " + curve + " 50 46 05 05 14 " + curve, 39)},
        {"pedals_legacy", bytes("02 05 05 14 " + curve + " 05 14 " + curve + " 50 46 05 05 14 " + curve, 39)},
        // Three analogue-output blocks from byte 39: source, on, not inverted, 1474, 3521.
        {"pedals_dac", bytes("02 05 05 14 " + curve + " 05 14 " + curve + " 50 46 05 05 14 " + curve +
                                 " 00 00 00 00 00 00 00 00 00 00"
                                 " 00 01 00 c2 05 c1 0d 01 01 00 c2 05 c1 0d 02 01 00 c2 05 c1 0d",
                             60)},
        {"handbrake_basic", bytes("02 05 05 14 " + curve + " 05", 15)},
        // Its analogue output from byte 15: on, not inverted, 1370, 3273.
        {"handbrake_dac", bytes("02 05 05 14 " + curve + " 05 00 00 00 00 01 00 5a 05 c9 0c", 21)},
        {"led_controller_mrp5", bytes("02 01 28 00 ff 01 28 00 ff 01 28 00 ff 01 28 00 ff", 17)},
        // Amplitudes 100 in bytes 2, 4 ..; actuators from byte 13: four ERM, a linear motor, a transducer.
        {"immersion_box_vt4", bytes("02 00 64 00 64 00 64 00 64 00 64 00 64 00 00 00 00 01 02", 53)},
    };
    // Live and saved replies have to agree on a fresh device with no commit counted, so factory
    // settings are already the saved ones.
    for (const auto& c : cases) {
        SimDevice dev(catalogue_model(c.model));
        EXPECT_EQ(ask(dev), c.reply) << c.model;
        EXPECT_EQ(dev.saved_config_reply(), c.reply) << c.model;
        EXPECT_EQ(dev.commands().commits, 0u) << c.model;
    }

    // The button box answers a slot query with two bytes instead of a full configuration. Its
    // colours therefore never show in a reply and are checked in the settings directly.
    SimDevice box(catalogue_model("button_box_legacy"));
    auto slot = box.receive(bytes("03 01 52", 64));
    EXPECT_EQ(slot, std::vector<Bytes>{bytes("02 ff", 2)}); // the default profile
    EXPECT_EQ(box.settings().button_box.colors[28], (SimSettings::Rgb{0x2c, 0x00, 0x3f}));

    // The hub has no configuration request. Its configuration is read from the 64-byte state
    // report that it also streams as input, so the offsets here are those of the input report.
    SimDevice hub(catalogue_model("wheel_hub_q3"));
    const Bytes state = hub.config_reply();
    ASSERT_EQ(state.size(), 64u);
    EXPECT_EQ(state[0], 0x01);
    EXPECT_EQ(state[13], 1); // mode
    EXPECT_EQ(state[17], 1); // LEDs on
    EXPECT_EQ(state[18], 5); // brightness
    EXPECT_TRUE(SimDevice(catalogue_model("shifter_h")).config_reply().empty());
}

TEST(SimDevice, WritesLandInTheSettingsWhereTheReportTablesPutThem) {
    struct Case {
        const char* model;
        Bytes report;
        // The whole settings are compared, not just the changed field, so a byte that lands in a
        // neighbouring field fails the case as well.
        SimSettings want; // on top of the factory settings
    };
    auto factory = [](const char* id) { return SimDevice(catalogue_model(id)).settings(); };
    std::vector<Case> cases;
    {
        SimSettings s = factory("pedals_basic");
        // The pedal number in byte 1 counts from 1 while axes counts from 0, so report 03 03
        // changes axes[2].
        s.pedals.axes[2] = {9, 8, 7, {1, 2, 3, 4, 5, 6}};
        cases.push_back({"pedals_basic", bytes("03 03 09 08 07 01 02 03 04 05 06", 53), s});
        s = factory("pedals_basic");
        // The brake report has one dead zone, not two. The 08 goes to the bottom dead zone and the
        // top one stays 0, which moves filter and curve one byte forward compared with the other
        // pedals. The force is little-endian: 90 5f is 0x5f90, or 24464.
        s.pedals.axes[1] = {0, 8, 7, {1, 2, 3, 4, 5, 6}};
        s.pedals.brake_force = 24464;
        cases.push_back({"pedals_basic", bytes("03 02 08 07 01 02 03 04 05 06 90 5f", 53), s});
        s = factory("pedals_dac");
        // Byte 2 picks the output and counts from 0, unlike the pedal numbers. Source, on,
        // inverted and two little-endian limits follow.
        s.pedals.dac[2] = {1, false, true, 0x0123, 0x0fff};
        cases.push_back({"pedals_dac", bytes("03 06 02 01 00 01 23 01 ff 0f", 53), s});
        s = factory("handbrake_dac");
        // The handbrake's output block carries no source, so that field stays 0. Byte 16 is on, 17
        // is inverted, and the limits follow as 64 00 = 100 and c7 09 = 2503.
        s.handbrake = {62, 4, 3, {10, 20, 30, 40, 50, 60}, 9, {0, false, true, 100, 2503}};
        cases.push_back({"handbrake_dac", bytes("03 02 3e 04 03 0a 14 1e 28 32 3c 09 00 00 00 00 00 01 64 00 c7 09", 53), s});
        s = factory("handbrake_basic"); // no analogue output: bytes 16-21 mean nothing to it
        // All the other leading bytes repeat the factory values, so the force is the one expected
        // difference even though bytes 16-21 are filled in.
        s.handbrake.max_force = 9;
        cases.push_back({"handbrake_basic", bytes("03 02 05 05 14 00 14 28 3c 50 64 09 00 00 00 00 01 01 64 00 c7 09", 53), s});
        s = factory("button_box_legacy");
        Bytes colors = bytes("03 05 01 02 03", 64); // lights 20-28 from byte 2, three bytes each
        // Light 28 starts at byte 2 + 8 * 3 = 26, so bytes 26-28 become 4, 5, 6. Byte 29 gets 7
        // and lies behind the last light: it must leave no trace in the settings.
        for (std::size_t at = 26; at < 30; ++at) colors[at] = static_cast<std::uint8_t>(at - 22); // light 28, then byte 29
        s.button_box.colors[20] = {1, 2, 3};
        // The zero padding between the two lights is real colour data, so lights 21-27 turn black
        // instead of keeping their factory colours.
        for (std::size_t i = 21; i < 28; ++i) s.button_box.colors[i] = {};
        s.button_box.colors[28] = {4, 5, 6};
        cases.push_back({"button_box_legacy", colors, s});
        s = factory("led_controller_mrp5");
        // Byte 2 is the port, counted from 0, and the four bytes after it are that port's settings
        // in the order of the struct.
        s.led_ports[3] = {false, 100, true, 7};
        cases.push_back({"led_controller_mrp5", bytes("03 01 03 00 64 01 07", 64), s});
        s = factory("immersion_box_vt4");
        // Amplitudes sit at bytes 3, 5 .. 13, one byte later than in the reply. Actuators follow
        // at 14-19 and intensities at 20-25, one per channel. Channel 0 thus collects 10 from byte
        // 3, 3 from byte 14, 1 from byte 20 and its last 1 from byte 26.
        s.haptics = {{{10, 3, 1, 1}, {20, 0, 0, 0}, {30, 0, 0, 0}, {40, 0, 0, 0}, {50, 1, 0, 0}, {60, 2, 1, 0}}};
        cases.push_back({"immersion_box_vt4",
                         bytes("03 02 00 0a 00 14 00 1e 00 28 00 32 00 3c 03 00 00 00 01 02 01 00 00 00 00 01 01", 54), s});
        s = factory("wheel_hub_q3");
        s.wheel_hub.brightness = 2;
        cases.push_back({"wheel_hub_q3", bytes("02 02 02", 64), s});
    }
    for (const auto& c : cases) {
        SimDevice dev(catalogue_model(c.model));
        // Taken before the write, so the later comparison shows that a plain write changes the
        // live settings and leaves the saved ones as they were.
        const SimSettings before = dev.saved_settings();
        EXPECT_TRUE(dev.receive(c.report).empty()) << c.model;
        EXPECT_EQ(dev.settings(), c.want) << c.model << " " << c.report.size();
        EXPECT_EQ(dev.saved_settings(), before) << c.model; // not committed
        EXPECT_TRUE(dev.commands().malformed.empty()) << c.model;
        EXPECT_TRUE(dev.commands().ignored.empty()) << c.model;
    }
}

TEST(SimDevice, CommitsSaveWhatPowerCyclesLose) {
    SimDevice dev(catalogue_model("pedals_basic"));
    const Bytes axis = bytes("03 01 09 05 14 00 14 28 3c 50 64", 53);
    dev.receive(axis);
    EXPECT_EQ(dev.settings().pedals.axes[0].top_dz, 9);
    // A power cycle brings back the saved settings, so the uncommitted 9 falls back to the factory
    // 5.
    dev.power_cycle();
    EXPECT_EQ(dev.settings().pedals.axes[0].top_dz, 5);

    dev.receive(axis);
    // The axis has to be written again first, since the power cycle dropped it. The commit is the
    // 53-byte form of 03 05; at 64 bytes the same two bytes stop a calibration.
    dev.receive(bytes("03 05", 53));
    dev.power_cycle();
    EXPECT_EQ(dev.settings().pedals.axes[0].top_dz, 9);
    EXPECT_EQ(dev.saved_config_reply()[1], 9);
    EXPECT_EQ(dev.commands().commits, 1u);

    SimDevice box(catalogue_model("button_box_legacy")); // the slot report is the box's commit
    // No separate commit follows: the slot has to be in the saved settings as soon as the report
    // is taken, and the query then returns 03 in place of ff.
    box.receive(bytes("03 02 53 03", 64));
    EXPECT_EQ(box.saved_settings().button_box.slot, 3);
    EXPECT_EQ(box.receive(bytes("03 01 52", 64)), std::vector<Bytes>{bytes("02 03", 2)});

    SimDevice hub(catalogue_model("wheel_hub_q3")); // so is the hub's mode report
    // Mode and update-mode reports share the id 02 and the length, so the second byte has to keep
    // them apart.
    hub.receive(bytes("02 01 07", 64));
    EXPECT_FALSE(hub.in_update_mode());
    EXPECT_EQ(hub.saved_settings().wheel_hub.mode, 7);
    EXPECT_EQ(hub.commands().commits, 1u);
}

TEST(SimDevice, ReportsOfTheWrongLengthAreMalformedAndChangeNothing) {
    struct Case {
        const char* model;
        Bytes report;
    };
    // Every report here starts like one the model knows and differs in length alone. The length
    // differs by model and report: pedals take axis reports at 53 bytes, the immersion box takes
    // its own at 54, and the button box and the LED controller take theirs at 64.
    const Case cases[] = {
        {"pedals_basic", bytes("03 01 09 05 14", 52)}, // an axis report one byte short
        {"pedals_basic", bytes("03 01 09 05 14", 64)},
        {"pedals_basic", bytes("03 02 09", 11)},
        {"pedals_dac", bytes("03 06 00 01 01 00 10 00 20 00", 10)},
        {"pedals_basic", bytes("03 04", 2)},   // a configuration request of two bytes
        {"pedals_basic", bytes("03 05", 54)},  // neither the commit (53) nor the stop (64)
        {"pedals_basic", bytes("03 07 07", 53)},
        {"handbrake_dac", bytes("03 02 3e", 64)},
        {"led_controller_mrp5", bytes("03 05", 64)}, // no calibration: 64 bytes is no commit
        {"led_controller_mrp5", bytes("03 01 00 00 10", 53)},
        {"immersion_box_vt4", bytes("03 02 00 0a", 53)},
        {"immersion_box_vt4", bytes("03 06 01 02 03 04 00", 7)},
        {"button_box_legacy", bytes("03 01 52", 2)},
        {"button_box_legacy", bytes("03 02 53 07", 4)},
        {"button_box_legacy", bytes("03 03 01 02 03", 53)},
        {"wheel_hub_q3", bytes("02 01 07", 3)},
        {"wheel_hub_q3", bytes("02 5a a5", 3)}, // the update-mode report, short
    };
    for (const auto& c : cases) {
        SimDevice dev(catalogue_model(c.model));
        const SimSettings before = dev.settings();
        // Asked before the report is delivered: malformed() judges a report by itself, while
        // receive() is what puts it in the log.
        EXPECT_TRUE(dev.malformed(c.report)) << c.model << " " << c.report.size();
        EXPECT_TRUE(dev.receive(c.report).empty()) << c.model;
        const auto log = dev.commands();
        EXPECT_EQ(log.malformed, std::vector<Bytes>{c.report}) << c.model;
        EXPECT_TRUE(log.ignored.empty() && log.tests.empty()) << c.model;
        // The counters are unsigned, so a sum of 0 means that none of the three moved.
        EXPECT_EQ(log.commits + log.calibration_starts + log.calibration_stops, 0u) << c.model;
        EXPECT_EQ(dev.settings(), before) << c.model;
        EXPECT_FALSE(dev.in_update_mode() || dev.calibrating()) << c.model;
    }
}

TEST(SimDevice, ReportsTheDeviceDoesNotKnowAreIgnored) {
    struct Case {
        const char* model;
        Bytes report;
    };
    // The lengths are acceptable here, but the command or the index is not one the model has.
    // Outputs count 0-2 and LED ports 0-3, so 03 and 04 are one past the end. A lone 03 names no
    // command and is ignored too, not malformed.
    const Case cases[] = {
        {"button_box_legacy", bytes("03 07 07", 64)}, // no calibration
        {"button_box_legacy", bytes("03 01 00", 64)}, // 03 01 without the R
        {"pedals_basic", bytes("03 06 00", 53)},      // no analogue outputs
        {"pedals_dac", bytes("03 06 03", 53)},        // no fourth output
        {"led_controller_mrp5", bytes("03 01 04", 64)},
        {"pedals_legacy", bytes("02 5a a5", 64)}, // no bootloader
        {"shifter_h", bytes("03 04", 64)},
        {"wheel_hub_q3", bytes("03 04", 64)},
        {"pedals_basic", bytes("03", 1)},
    };
    for (const auto& c : cases) {
        SimDevice dev(catalogue_model(c.model));
        EXPECT_FALSE(dev.malformed(c.report)) << c.model;
        EXPECT_TRUE(dev.receive(c.report).empty()) << c.model;
        EXPECT_EQ(dev.commands().ignored, std::vector<Bytes>{c.report}) << c.model;
        EXPECT_TRUE(dev.commands().malformed.empty()) << c.model;
        EXPECT_FALSE(dev.in_update_mode()) << c.model;
    }
}

TEST(SimDevice, CalibrationAndTestsAreRecorded) {
    SimDevice pedals(catalogue_model("pedals_basic"));
    pedals.receive(bytes("03 07 07", 64));
    EXPECT_TRUE(pedals.calibrating());
    // Only the length tells this stop from a commit, so both counters are checked afterwards.
    pedals.receive(bytes("03 05", 64));
    EXPECT_FALSE(pedals.calibrating());
    EXPECT_EQ(pedals.commands().calibration_starts, 1u);
    EXPECT_EQ(pedals.commands().calibration_stops, 1u);
    EXPECT_EQ(pedals.commands().commits, 0u); // the 64-byte 03 05 is not a commit

    SimDevice haptics(catalogue_model("immersion_box_vt4"));
    // Test reports are logged whole, padding included, and the accepted length is again the
    // model's own: 54 here, 64 for the LED controller.
    const Bytes test = bytes("03 06 01 02 03 04 00", 54);
    haptics.receive(test);
    EXPECT_EQ(haptics.commands().tests, std::vector<Bytes>{test});
    SimDevice leds(catalogue_model("led_controller_mrp5"));
    leds.receive(bytes("03 06 01 02 03 00", 64));
    EXPECT_EQ(leds.commands().tests.size(), 1u);
}

TEST(SimDevice, ShortRepliesAsAnOlderFirmwareSendsThem) {
    SimDevice dev(catalogue_model("pedals_dac"));
    // The first output block fills bytes 39-45 and the second starts at 46, so a cut at 50 leaves
    // four of its seven bytes. ask() also checks that config_reply() is shortened in the same way.
    dev.set_reply_length(50);
    const Bytes reply = ask(dev);
    ASSERT_EQ(reply.size(), 50u);
    EXPECT_EQ(reply[46], 0x01); // the second block's source, then it is cut off
    dev.set_reply_length(std::nullopt);
    EXPECT_EQ(ask(dev).size(), 60u);
}

TEST(SimDevice, UpdateModeOnlyForModelsWithABootloader) {
    SimDevice hub(catalogue_model("wheel_hub_q3"));
    hub.receive(bytes("02 5a a5", 64));
    EXPECT_TRUE(hub.in_update_mode());
    std::vector<Bytes> out;
    // The clock is moved on by an hour so that a stream report would be due if the hub were still
    // running.
    hub.collect_input(TimePoint{} + 1h, out);
    EXPECT_TRUE(out.empty()); // gone from the bus: no input
    // A valid brightness report in normal mode. Here it is logged as ignored, and brightness is
    // still the factory 5 after the return.
    EXPECT_TRUE(hub.receive(bytes("02 02 01", 64)).empty());
    EXPECT_EQ(hub.commands().ignored.size(), 1u); // nothing reaches the settings meanwhile
    hub.leave_update_mode(0x0207);
    EXPECT_FALSE(hub.in_update_mode());
    EXPECT_EQ(hub.release_number(), 0x0207);
    EXPECT_EQ(hub.settings().wheel_hub.brightness, 5);
}

// The service reads the factory replies as the catalogue's defaults, and what it writes comes
// back: the models and the codec meet in the middle, each written from the tables on its own.
TEST(SimDevice, TheServiceReadsTheFactoryRepliesAsTheCataloguesDefaults) {
    // Models without a default configuration are not skipped, so the host's view of them has to be
    // empty too.
    for (const auto& m : device::device_models()) {
        SimDevice dev(m);
        EXPECT_EQ(host_config(dev), m.default_config) << m.id;
        EXPECT_EQ(host_saved_config(dev), m.default_config) << m.id;
    }
    SimDevice dev(catalogue_model("pedals_basic"));
    device::PedalsConfig c = device::PedalsConfig::make_default();
    c.clutch.top_dz = 9;
    // The device holds the force in 16 bits at 300 per unit: 300 * 300 = 90000, less 65536, is
    // 24464, and 24464 / 300 is 81 with the remainder dropped.
    c.brake.max_force = 300; // 90000 wraps to 24464 on the device: reads back as 81
    ASSERT_TRUE(host_write_config(dev, c).ok());
    EXPECT_EQ(dev.saved_settings().pedals.axes[2].top_dz, 9);
    EXPECT_EQ(dev.saved_settings().pedals.brake_force, 24464);
    c.brake.max_force = 81;
    EXPECT_EQ(host_saved_config(dev), device::DeviceConfig(c));

    SimDevice box(catalogue_model("button_box_legacy")); // slot 255: no commit, yet kept
    device::ButtonBoxConfig b;
    b.brightness = 100;
    b.colors = {{1, 2, 3}};
    ASSERT_TRUE(host_write_config(box, b).ok());
    box.power_cycle();
    EXPECT_EQ(box.settings().button_box.colors[0], (SimSettings::Rgb{1, 2, 3}));
    EXPECT_EQ(box.commands().commits, 0u);
}

TEST(SimDevice, InputReportsPerLayout) {
    struct Case {
        const char* model;
        device::InputSample sample;
        Bytes report;
    };
    // Values wider than a byte are little-endian. The handbrake sends its last field first, so
    // 0x1234 comes before 0x5678. The shifter has no report id: gear 8 is bit 7 of the first byte,
    // gear 0 sets no bit, and the two flags are bits 0 and 1 of the second.
    const Case cases[] = {
        {"pedals_basic", device::PedalsInput{1, 2, 3, 4, 5, 0xFFFF}, bytes("01 01 00 02 00 03 00 04 00 05 00 ff ff", 15)},
        {"handbrake_dac", device::HandbrakeInput{true, 0x5678, 0x1234}, bytes("01 01 34 12 78 56", 6)},
        {"button_box_legacy", device::ButtonBoxInput{0x80000001u}, bytes("01 01 00 00 80", 5)},
        {"shifter_h", device::ShifterInput{8, true, false}, bytes("80 01", 2)},
        {"shifter_h", device::ShifterInput{0, false, true}, bytes("00 02", 2)},
        {"wheel_hub_q3", device::WheelHubInput{~0ull, 0x12345678u, 3, true, 2},
         bytes("01 ff ff ff ff ff ff ff ff 78 56 34 12 03 00 00 00 01 02", 64)},
    };
    for (const auto& c : cases) {
        SimDevice dev(catalogue_model(c.model));
        // With the stream off, a hub yields just the report that set_input() queued, and one exact
        // comparison serves all the models.
        dev.set_stream_period(std::nullopt);
        ASSERT_TRUE(dev.set_input(c.sample).ok()) << c.model;
        std::vector<Bytes> out;
        dev.collect_input(TimePoint{}, out);
        EXPECT_EQ(out, std::vector<Bytes>{c.report}) << c.model;
    }
}

TEST(SimDevice, InputThatDoesNotFitIsRefused) {
    SimDevice pedals(catalogue_model("pedals_basic"));
    EXPECT_FALSE(pedals.set_input(device::ShifterInput{}).ok());
    SimDevice shifter(catalogue_model("shifter_h"));
    // Eight gears fill the eight bits of the report's first byte, so a ninth has no place in it.
    EXPECT_FALSE(shifter.set_input(device::ShifterInput{9, false, false}).ok());
    SimDevice leds(catalogue_model("led_controller_mrp5"));
    EXPECT_FALSE(leds.set_input(device::PedalsInput{}).ok());
    EXPECT_TRUE(leds.input_report().empty());
}

TEST(SimDevice, ScriptPlaysOnTheClock) {
    SimDevice dev(catalogue_model("button_box_legacy"));
    const TimePoint t0 = TimePoint{} + 1h;
    InputScript script;
    script.steps = {{0ms, {0x01, 1, 0, 0, 0}}, {10ms, {0x01, 2, 0, 0, 0}}, {25ms, {0x01, 3, 0, 0, 0}}};
    script.repeat_every = 100ms;
    dev.set_script(script, t0);
    std::vector<Bytes> out;
    // collect_input() appends to the vector, so the sizes below are running totals. At 9ms only
    // the step at 0ms is due; by 30ms those at 10 and 25 have joined it.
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
    // Ten seconds are a hundred rounds of 100ms. At most one round's three steps may come out, or
    // a reader that was away would be buried in old input.
    dev.collect_input(t0 + 10s, out); // far behind: whole rounds are skipped, no flood
    EXPECT_LE(out.size(), 3u);
}

TEST(SimDevice, WheelHubStreamsItsState) {
    SimDevice hub(catalogue_model("wheel_hub_q3"));
    const TimePoint t0 = TimePoint{} + 1h;
    std::vector<Bytes> out;
    hub.collect_input(t0, out);
    hub.collect_input(t0 + 5ms, out);
    hub.collect_input(t0 + 20ms, out);
    // Three collections within 20ms give two reports: the stream follows its period and not the
    // number of calls.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], hub.config_reply());
}

TEST(SimDevice, InputQueueIsBounded) {
    SimDevice dev(catalogue_model("button_box_legacy"));
    // The second byte numbers the reports, so the last one collected tells which end of the queue
    // was dropped.
    for (int i = 0; i < 100; ++i) dev.queue_input({0x01, static_cast<std::uint8_t>(i), 0, 0, 0});
    std::vector<Bytes> out;
    dev.collect_input(TimePoint{}, out);
    ASSERT_EQ(out.size(), kInputQueueMax);
    EXPECT_EQ(out.back()[1], 99); // the newest are kept
}

} // namespace
} // namespace tessard::sim
