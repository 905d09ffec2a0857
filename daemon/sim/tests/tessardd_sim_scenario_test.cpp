// The tessardd-sim scenario reader, the write log and the control commands.
#include <fstream>
#include <random>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/sim/sim_host_view.h"
#include "daemon/sim/tessardd_sim_scenario.h"

#include <nlohmann/json.hpp>

namespace tessard::sim {
namespace {

using ::testing::HasSubstr;

// The random number in the name keeps test runs apart. create_directories accepts a directory that
// already exists, so a repeated number would share one. Each test deletes its directory in its
// last statement, so a failed ASSERT, which returns early, leaves it on disk.
std::filesystem::path temp_dir() {
    std::random_device rd;
    auto d = std::filesystem::temp_directory_path() / ("tessardd-sim-test-" + std::to_string(rd()));
    std::filesystem::create_directories(d);
    return d;
}

// Gives the whole file as one string. A file that cannot be opened gives an empty string, so a
// missing log or state file shows up as a failed comparison or parse in the caller.
std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(TessarddSimScenario, ReadsDevicesProfilesEventsAndSettings) {
    auto s = parse_scenario(R"({
      "write_log": "/tmp/w.log", "control": "/tmp/c", "fail_init": "nope", "profiles_dir": "/tmp/p",
      "protocol_version": 9,
      "devices": [
        {"model": "pedals_basic", "release": "0x0105", "layout": "shared_path", "plugged": false,
         "product": null, "stream_period_ms": 20,
         "config": {"pedals": {"throttle": {"top_dz": 9}, "brake": {}, "clutch": {}}},
         "input": {"pedals": {"throttle": 5}},
         "script": {"steps": [{"at_ms": 10, "input": {"pedals": {"brake": 7}}}, {"at_ms": 20, "report": "01 02"}],
                    "repeat_ms": 100}},
        {"vendor_id": 21639, "product_id": 21505}
      ],
      "profiles": [{"model": "pedals_basic", "name": "race", "config": {"pedals": {"throttle": {}, "brake": {}, "clutch": {}}}}],
      "events": [{"at_ms": 500, "device": 1, "action": "unplug"}, {"at_ms": 100, "device": 0, "action": "plug"}]
    })");
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_EQ(s->devices.size(), 2u);
    const auto& d = s->devices[0];
    EXPECT_EQ(d.device->model().id, "pedals_basic");
    // The release is written as hex text in the JSON and compared here as a number.
    EXPECT_EQ(d.device->release_number(), 0x0105);
    EXPECT_EQ(d.layout, InterfaceLayout::shared_path);
    EXPECT_FALSE(d.plugged);
    // The two product checks belong together: a product written as null counts as given but has no
    // value, so the null is recorded and not lost.
    EXPECT_TRUE(d.product_given);
    EXPECT_FALSE(d.product.has_value());
    EXPECT_EQ(d.stream_period, std::chrono::milliseconds(20));
    // axes[0] is the throttle, the one axis with a value in the config; brake and clutch are
    // accepted as empty objects.
    EXPECT_EQ(d.device->settings().pedals.axes[0].top_dz, 9);
    ASSERT_TRUE(d.script);
    ASSERT_EQ(d.script->steps.size(), 2u);
    EXPECT_EQ(d.script->steps[1].report, (Bytes{0x01, 0x02}));
    EXPECT_EQ(d.script->repeat_every, std::chrono::milliseconds(100));
    // This entry names no model and is found by its USB ids: 21639 is 0x5487 and 21505 is 0x5401,
    // which the catalogue lists as the second pedals_legacy row.
    EXPECT_EQ(s->devices[1].device->model().id, "pedals_legacy");
    ASSERT_EQ(s->events.size(), 2u);
    EXPECT_EQ(s->events[0].at, std::chrono::milliseconds(100)); // sorted by time
    // The plug stands second in the JSON, so finding it first shows that the action moved together
    // with its time.
    EXPECT_TRUE(s->events[0].plug);
    EXPECT_EQ(s->profiles.size(), 1u);
    EXPECT_EQ(s->fail_init, "nope");
    EXPECT_EQ(s->control, "/tmp/c");
    EXPECT_EQ(s->profiles_dir, "/tmp/p");
    EXPECT_EQ(s->protocol_version, 9u);
    // An empty object is a valid scenario, and a protocol version left out stays empty instead of
    // taking some number.
    EXPECT_FALSE(parse_scenario("{}")->protocol_version);
}

// Each case pairs a broken scenario with a fragment the error must contain. Most fragments are the
// path to the bad value, with list positions counted from 0, as in
// devices[0].script.steps[0].report.
TEST(TessarddSimScenario, BadScenariosSayWhere) {
    struct Case {
        const char* json;
        const char* where;
    };
    // Several values sit just past a limit: 70000 is above 65535, the largest 16-bit number, and
    // 4294967296 is 2^32, one more than 32 bits hold. The report "0" is a single hex digit, half a
    // byte. The event names device 0 while the scenario has no devices at all.
    const Case cases[] = {
        {"not json", "not valid JSON"},
        {"[]", "not a JSON object"},
        {R"({"devices": {}})", "devices: not a list"},
        {R"({"devices": [{"model": "nope"}]})", "devices[0].model: unknown model 'nope'"},
        {R"({"devices": [{}]})", "devices[0].model: missing"},
        {R"({"devices": [{"model": "pedals_basic", "release": 70000}]})", "devices[0].release: out of range"},
        {R"({"devices": [{"model": "pedals_basic", "layout": "x"}]})", "devices[0].layout"},
        {R"({"devices": [{"model": "pedals_basic", "config": {}}]})", "devices[0].config: missing or invalid config"},
        {R"({"devices": [{"model": "pedals_basic", "input": {"shifter": {"gear": 1}}}]})", "devices[0].input"},
        {R"({"devices": [{"model": "pedals_basic", "script": {"steps": [{"at_ms": 0, "report": "0"}]}}]})",
         "devices[0].script.steps[0].report"},
        {R"({"devices": [{"model": "pedals_basic", "script": {"steps": [], "repeat_ms": 0}}]})", "repeat_ms"},
        {R"({"events": [{"at_ms": 0, "device": 0, "action": "plug"}]})", "events[0].device: no such device"},
        {R"({"write_log": 5})", "write_log: not a text"},
        {R"({"protocol_version": -1})", "protocol_version: not a non-negative number"},
        {R"({"protocol_version": 4294967296})", "protocol_version: out of range"},
    };
    for (const auto& c : cases) {
        auto s = parse_scenario(c.json);
        // Must be an ASSERT, since the next line reads the error, which exists only if parsing
        // failed. The JSON is printed to tell which case broke.
        ASSERT_FALSE(s) << c.json;
        EXPECT_THAT(s.error().message(), HasSubstr(c.where)) << c.json;
    }
    // A file that cannot be read has no position inside it to report, so the error has to carry
    // the file's path.
    auto missing = load_scenario("/nonexistent/scenario.json");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().message(), HasSubstr("/nonexistent/scenario.json"));
}

TEST(TessarddSimScenario, WriteLogControlCommandsAndState) {
    auto dir = temp_dir();
    // The JSON is glued together around the log path. The path goes in unescaped, so it must hold
    // no quotes or backslashes.
    auto s = parse_scenario(R"({"write_log": ")" + (dir / "w.log").string() +
                            R"(", "devices": [{"model": "pedals_basic"}, {"model": "immersion_box_vt4"}]})");
    ASSERT_TRUE(s) << s.error().message();
    // Declared before the world, so it is destroyed after it. The world reads this same object:
    // the advance below shows up in the log.
    device::ManualClock clock;
    device::ProfileStore store(dir / "profiles");
    // The scenario is moved into the world, so s must not be read for its contents after this
    // line.
    auto world = SimWorld::create(std::move(*s), clock, store);
    ASSERT_TRUE(world) << world.error().message();
    auto backend = (*world)->backend();
    ASSERT_TRUE(backend->init());
    auto list = backend->enumerate();
    ASSERT_TRUE(list);
    ASSERT_FALSE(list->empty());
    // Index 1 is the second device in the scenario, the immersion box.
    auto handle = backend->open((*world)->bus().control_path(1));
    ASSERT_TRUE(handle);
    clock.advance(std::chrono::milliseconds(1500));
    const std::uint8_t head[] = {0x03, 0x06, 0x01, 0x02, 0x03, 0x04};
    // The report is 54 bytes: the six of head, then 48 zeros. The loop below starts at 6 to add
    // the same 48 zeros to the expected text.
    std::vector<std::uint8_t> report(54, 0); // a haptics test
    std::copy(std::begin(head), std::end(head), report.begin());
    ASSERT_TRUE((*handle)->write(report));
    std::string bytes = "03 06 01 02 03 04";
    for (int i = 6; i < 54; ++i) bytes += " 00";
    auto log = read(dir / "w.log");
    // A log line holds the clock in seconds with six decimals (1500 ms gives 1.500000), the model
    // id, the path and the bytes in hex. Comparing the whole file also shows that opening the
    // device logged nothing.
    EXPECT_EQ(log, "1.500000 immersion_box_vt4 " + (*world)->bus().control_path(1) + " " + bytes + "\n");

    // A command names its device by model id or, as in the plug below, by # and its index in the
    // scenario.
    EXPECT_TRUE((*world)->command("unplug pedals_basic"));
    EXPECT_FALSE((*world)->bus().plugged(0));
    EXPECT_TRUE((*world)->command("plug #0"));
    EXPECT_TRUE((*world)->bus().plugged(0));
    EXPECT_TRUE((*world)->command("release pedals_basic 0x0203"));
    EXPECT_TRUE((*world)->command("input pedals_basic {\"pedals\": {\"throttle\": 9}}"));
    // In order: an unknown device, an index past the two devices, an unknown verb, JSON that
    // breaks off, and state without a file to write to.
    for (const char* bad : {"unplug nothing", "plug #7", "jump pedals_basic", "input pedals_basic {", "state"})
        EXPECT_FALSE((*world)->command(bad)) << bad;

    auto state_file = dir / "state.json";
    ASSERT_TRUE((*world)->command("state " + state_file.string()));
    auto state = read(state_file);
    // The release command set 0x0203, which is 2 * 256 + 3 = 515; the state file prints it in
    // decimal.
    EXPECT_THAT(state, HasSubstr("\"release\": 515"));
    EXPECT_THAT(state, HasSubstr("\"model\": \"immersion_box_vt4\""));
    // The line break and six spaces tie this check to the indentation of the state file. The match
    // ends after the sixth byte, so the zeros that follow are not compared.
    EXPECT_THAT(state, HasSubstr("\"tests\": [\n      \"03 06 01 02 03 04"));
    std::filesystem::remove_all(dir);
}

TEST(TessarddSimScenario, ProfilesAreStoredAtStart) {
    auto dir = temp_dir();
    auto s = parse_scenario(R"({"profiles": [{"model": "pedals_basic", "name": "race",
        "config": {"pedals": {"throttle": {"top_dz": 4}, "brake": {}, "clutch": {}}}}]})");
    ASSERT_TRUE(s);
    device::ProfileStore store(dir / "profiles");
    // The world is a temporary that is gone when this statement ends. The load below therefore
    // finds only what create itself put into the store.
    ASSERT_TRUE(SimWorld::create(std::move(*s), device::system_clock(), store));
    auto loaded = store.load("pedals_basic", "race");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(std::get<device::PedalsConfig>(loaded->value).throttle.top_dz, 4u);
    std::filesystem::remove_all(dir);
}

TEST(TessarddSimScenario, StateListsTheButtonBoxColoursAsWritten) {
    auto dir = temp_dir();
    auto s = parse_scenario(R"({"devices": [{"model": "button_box_legacy"}, {"model": "pedals_basic"}]})");
    ASSERT_TRUE(s) << s.error().message();
    // Copied out before the scenario is moved away. The handle still refers to the device the
    // world uses, which is why a write through it appears in the state below.
    auto box = s->devices[0].device;
    device::ProfileStore store(dir / "profiles");
    auto world = SimWorld::create(std::move(*s), device::system_clock(), store);
    ASSERT_TRUE(world) << world.error().message();
    device::ButtonBoxConfig c;
    c.brightness = 100;
    c.colors = {{1, 2, 0xAB}};
    c.slot_index = 3;
    ASSERT_TRUE(host_write_config(*box, c).ok());
    auto state_file = dir / "state.json";
    ASSERT_TRUE((*world)->command("state " + state_file.string()));
    auto state = nlohmann::json::parse(read(state_file));
    // One colour was written but 29 are listed, and the last one reads as black. Each part is two
    // uppercase hex digits, so 1, 2 and 0xAB become #0102AB.
    ASSERT_EQ(state[0]["colors"].size(), 29u);
    EXPECT_EQ(state[0]["colors"][0], "#0102AB");
    EXPECT_EQ(state[0]["colors"][28], "#000000");
    EXPECT_FALSE(state[1].contains("colors"));
    std::filesystem::remove_all(dir);
}

// Input for a wheel hub can carry both live values and settings. Settings missing from the JSON
// must keep their current value and not fall back to a default.
TEST(TessarddSimScenario, WheelHubInputWithoutSettingsKeepsTheHubs) {
    auto dir = temp_dir();
    auto s = parse_scenario(R"({"devices": [{"model": "wheel_hub_q3"}]})");
    ASSERT_TRUE(s) << s.error().message();
    auto dev = s->devices[0].device;
    device::ManualClock clock;
    device::ProfileStore store(dir / "profiles");
    auto world = SimWorld::create(std::move(*s), clock, store);
    ASSERT_TRUE(world) << world.error().message();
    // Reads the configuration afresh on each call, so it can be compared with the earlier copy in
    // before. It does not check for failure itself; the ASSERT below does that once, ahead of the
    // first call.
    auto hub = [&] { return std::get<device::WheelHubConfig>(host_config(*dev)->value); };
    ASSERT_TRUE(host_config(*dev));
    const auto before = hub();
    EXPECT_TRUE((*world)->command(R"(input wheel_hub_q3 {"wheel_hub": {"buttons_low": 4}})"));
    EXPECT_EQ(hub(), before);
    // Sets two settings and leaves out the brightness, which must still equal the value saved
    // before the first command.
    EXPECT_TRUE((*world)->command(R"(input wheel_hub_q3 {"wheel_hub": {"mode": 6, "led_state": false}})"));
    EXPECT_EQ(hub().mode, 6u);
    EXPECT_FALSE(hub().led_state);
    EXPECT_EQ(hub().led_brightness, before.led_brightness);
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace tessard::sim
