// The lab's own logic that needs no testbed: framing the host's byte stream into reports and
// reading scenarios.
#include <gtest/gtest.h>

#include <set>

#include "daemon/sim/devlab/lab.h"
#include "daemon/sim/devlab/scenario.h"

namespace tessard::devlab {
namespace {

using device::CodecKind;
using Bytes = std::vector<std::uint8_t>;

Bytes report(std::size_t len, std::uint8_t id, std::uint8_t cmd, std::uint8_t b2 = 0) {
    Bytes r(len, 0);
    r[0] = id;
    r[1] = cmd;
    if (len > 2) r[2] = b2;
    return r;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(DevlabFrame, ReportLengthsFromIdCommandAndFamily) {
    struct Case {
        const char* what;
        CodecKind codec;
        Bytes pending;
        std::size_t expected;
    };
    const Bytes next_axis = report(53, 0x03, 0x02, 5);
    const Bytes axis = report(53, 0x03, 0x01, 9);
    const Case cases[] = {
        {"pedal throttle axis", CodecKind::pedals, cat(report(53, 3, 1, 9), next_axis), 53},
        {"pedal brake axis", CodecKind::pedals_dac, cat(report(53, 3, 2, 9), report(53, 3, 3)), 53},
        {"pedal clutch axis", CodecKind::pedals, cat(report(53, 3, 3, 9), report(53, 3, 5)), 53},
        {"analogue output", CodecKind::pedals_dac, cat(report(53, 3, 6, 1), report(53, 3, 6, 2)), 53},
        {"handbrake", CodecKind::handbrake, cat(report(53, 3, 2, 9), report(53, 3, 5)), 53},
        {"haptics configuration", CodecKind::haptics, cat(report(54, 3, 2, 9), report(53, 3, 5)), 54},
        {"haptics test", CodecKind::haptics, cat(report(54, 3, 6, 1), report(54, 3, 6, 2)), 54},
        {"LED port", CodecKind::led_controller, cat(report(64, 3, 1, 0), report(64, 3, 1, 1)), 64},
        {"LED test", CodecKind::led_controller, cat(report(64, 3, 6, 1), report(64, 3, 1)), 64},
        {"button box colours", CodecKind::button_box, cat(report(64, 3, 5, 9), report(64, 3, 2, 0x53)), 64},
        {"button box slot commit", CodecKind::button_box, cat(report(64, 3, 2, 0x53), report(64, 3, 3)), 64},
        {"commit before the next write", CodecKind::pedals, cat(report(53, 3, 5), report(53, 3, 1, 7)), 53},
        {"calibration stop", CodecKind::pedals, cat(report(64, 3, 5), report(64, 3, 7, 7)), 64},
        {"commit alone", CodecKind::led_controller, report(53, 3, 5), 53},
        {"configuration request", CodecKind::handbrake, cat(report(64, 3, 4), report(53, 3, 2)), 64},
        {"wheel hub", CodecKind::wheel_hub, cat(report(64, 2, 2, 3), report(64, 2, 3, 1)), 64},
        {"update mode", CodecKind::pedals, cat(report(64, 2, 0x5A, 0xA5), report(53, 3, 1)), 64},
        {"cut short", CodecKind::pedals, Bytes(axis.begin(), axis.begin() + 20), 20},
        {"one byte", CodecKind::pedals, Bytes{3}, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(frame_length(c.codec, c.pending), c.expected) << c.what;
}

TEST(DevlabScenario, DevicesWithDefaultsAndChoices) {
    auto s = parse_scenario(R"({"devices": [
        {"model": "pedals_legacy", "vid": "0x5487", "pid": 21505, "release": "0x0203", "product": "P"},
        {"name": "hb", "model": "handbrake_basic", "layout": "shared_path", "plugged": false},
        {"model": "immersion_box_vt4"}],
      "timeline": [{"at_ms": 900, "do": "plug hb"}, {"at_ms": 100, "do": "unplug pedals_legacy"}],
      "control": "/tmp/x.sock"})");
    ASSERT_TRUE(s) << s.error().full();
    ASSERT_EQ(s->devices.size(), 3u);
    EXPECT_EQ(s->devices[0].name, "pedals_legacy");
    EXPECT_EQ(s->devices[0].model.vendor_id, 0x5487); // the second catalogue row of the id
    EXPECT_EQ(s->devices[0].release, 0x0203);
    EXPECT_EQ(s->devices[0].product, "P");
    EXPECT_EQ(s->devices[0].layout, Layout::separate);
    EXPECT_EQ(s->devices[1].layout, Layout::shared_path);
    EXPECT_FALSE(s->devices[1].plugged);
    EXPECT_EQ(s->devices[2].layout, Layout::vendor_only); // no input reports, one interface
    EXPECT_EQ(s->devices[0].serial, "LAB1");
    ASSERT_EQ(s->timeline.size(), 2u);
    EXPECT_EQ(s->timeline[0].command, "unplug pedals_legacy");
    EXPECT_EQ(s->control, "/tmp/x.sock");
    EXPECT_FALSE(s->log);
}

TEST(DevlabScenario, ErrorsNameWhatIsWrong) {
    const std::pair<const char*, const char*> cases[] = {
        {"[]", "scenario must be a JSON object"},
        {"{", "scenario is not valid JSON"},
        {R"({"devices": [{"name": "x"}]})", "device 1: \"model\" missing"},
        {R"({"devices": [{"model": "warp_drive"}]})", "device 1: no catalogue model \"warp_drive\""},
        {R"({"devices": [{"model": "pedals_legacy", "vid": 1, "pid": 1}]})", "device 1: no catalogue model"},
        {R"({"devices": [{"model": "shifter_h"}, {"model": "shifter_h"}]})", "used twice"},
        {R"({"devices": [{"model": "shifter_h", "layout": "sideways"}]})", "unknown layout \"sideways\""},
        {R"({"devices": [{"model": "shifter_h", "release": "0x10000"}]})", "device 1 release"},
        {R"({"devices": [{"model": "shifter_h", "name": "two words"}]})", "one word"},
        {R"({"devices": [], "timeline": [{"do": "plug x"}]})", "each timeline step needs"},
        {R"({"devices": [], "control": ""})", "\"control\" must be a path"},
    };
    for (const auto& [text, message] : cases) {
        auto s = parse_scenario(text);
        ASSERT_FALSE(s) << text;
        EXPECT_NE(s.error().full().find(message), std::string::npos) << text << " -> " << s.error().full();
    }
}

TEST(DevlabScenario, DefaultScenarioHoldsEveryFamilyOnce) {
    const Scenario s = default_scenario();
    std::set<device::DeviceGroup> groups;
    for (const auto& d : s.devices) EXPECT_TRUE(groups.insert(d.model.group).second) << d.name;
    EXPECT_EQ(groups.size(), 7u);
}

} // namespace
} // namespace tessard::devlab
