// The scenario language and the command grammar, on a bench that is only the device models.
#include "daemon/sim/scenario/scenario.h"

#include "daemon/sim/scenario/command.h"
#include "daemon/sim/scenario/hex.h"
#include "daemon/sim/sim_host_view.h"
#include "daemon/src/device/families/pedals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <random>
#include <set>
#include <sstream>

namespace tessard::sim::scenario {
namespace {

using ::testing::HasSubstr;

// The models and a plugged flag each: what the grammar needs of a front end.
class ModelBench final : public Bench {
public:
    // Each loop round appends one device and one flag, so entry i, devices_[i] and plugged_[i]
    // belong together. The accessors below rely on that shared index.
    explicit ModelBench(Scenario s) : scenario_(std::move(s)) {
        for (const auto& entry : scenario_.devices) {
            auto dev = make_device(entry, TimePoint{});
            EXPECT_TRUE(dev) << entry.name;
            devices_.push_back(*dev);
            plugged_.push_back(entry.plugged);
        }
    }
    const std::vector<ScenarioDevice>& entries() const override { return scenario_.devices; }
    // The lookups by index use at(), so an index past the end throws and fails the test instead of
    // reading beyond the vector.
    SimDevice& device(std::size_t i) override { return *devices_.at(i); }
    bool plugged(std::size_t i) const override { return plugged_.at(i); }
    // Only the flag changes: the model is not told, so its settings and queued input survive being
    // unplugged. Neither call can fail here, so the refusal of a second unplug in the command test
    // has to come from run_command.
    Status plug(std::size_t i) override {
        plugged_.at(i) = true;
        return {};
    }
    Status unplug(std::size_t i) override {
        plugged_.at(i) = false;
        return {};
    }

private:
    // The bench owns the scenario. entries() hands out a reference into it, valid as long as the
    // bench lives.
    Scenario scenario_;
    std::vector<std::shared_ptr<SimDevice>> devices_;
    std::vector<bool> plugged_;
};

// A failed parse marks the test as failed but still returns, with an empty Scenario. Callers that
// index into its lists therefore check the size first. The error text is built only on failure, so
// error() is not called on a good result.
Scenario parsed(const std::string& json) {
    auto s = parse_scenario(json);
    EXPECT_TRUE(s) << s.error().full();
    return s ? std::move(*s) : Scenario{};
}

// Each call makes a directory with a random number in its name, so test runs side by side do not
// share files. Only the directory is created, not the file, and the caller removes the directory.
std::filesystem::path temp_file(const char* name) {
    std::random_device rd;
    auto d = std::filesystem::temp_directory_path() / ("sim-scenario-test-" + std::to_string(rd()));
    std::filesystem::create_directories(d);
    return d / name;
}

// A missing file reads as empty text, which nlohmann's parse rejects by throwing, as it does for
// broken JSON; either way the test fails.
nlohmann::json read_json(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return nlohmann::json::parse(s.str());
}

TEST(Scenario, ReadsDevicesProfilesTimelineAndSettings) {
    // Numbers appear both as JSON numbers and as hex text, and both must work: 21639 is 0x5487,
    // and "0x200000" is 2097152. The timeline names devices in both ways too, "#1" by position
    // from zero and "pedals_basic" by name.
    auto s = parsed(R"({
      "log": "/tmp/w.log", "control": "/tmp/c", "fail_init": "nope", "profiles_dir": "/tmp/p",
      "protocol_version": 9, "profile_sync_hold": "/tmp/hold",
      "server": {"handshake_timeout_ms": 300, "auth_timeout_ms": 700, "connection_request_budget": 1048576,
                 "request_budget": "0x200000"},
      "devices": [
        {"model": "pedals_basic", "release": "0x0105", "layout": "shared_path", "plugged": false,
         "product": null, "stream_period_ms": 20, "serial": "S1",
         "config": {"pedals": {"throttle": {"top_dz": 9}, "brake": {}, "clutch": {}}},
         "input": {"pedals": {"throttle": 5}},
         "script": {"steps": [{"at_ms": 10, "input": {"pedals": {"brake": 7}}}, {"at_ms": 20, "report": "01 02"}],
                    "repeat_ms": 100}},
        {"vendor_id": 21639, "product_id": 21505},
        {"name": "old", "model": "pedals_legacy", "vendor_id": "0x5487", "product_id": 21505},
        {"name": "hb", "model": "handbrake_basic"},
        {"model": "immersion_box_vt4"}
      ],
      "profiles": [{"model": "pedals_basic", "name": "race", "config": {"pedals": {"throttle": {}, "brake": {}, "clutch": {}}}}],
      "timeline": [{"at_ms": 900, "do": "unplug #1"}, {"at_ms": 100, "do": "plug pedals_basic"}]
    })");
    // Fatal on purpose: the lines below index up to devices[4].
    ASSERT_EQ(s.devices.size(), 5u);
    const auto& d = s.devices[0];
    // The entry has no name of its own and goes by its model id, which is also how the timeline
    // finds it.
    EXPECT_EQ(d.name, "pedals_basic");
    EXPECT_EQ(d.release, 0x0105);
    EXPECT_EQ(d.layout, InterfaceLayout::shared_path);
    EXPECT_FALSE(d.plugged);
    // An explicit null counts as given but holds no value, so two fields are needed to record it.
    EXPECT_TRUE(d.product_given);
    EXPECT_FALSE(d.product.has_value());
    EXPECT_EQ(d.serial, "S1");
    EXPECT_EQ(d.stream_period, std::chrono::milliseconds(20));
    ASSERT_TRUE(d.config);
    EXPECT_EQ(std::get<device::PedalsConfig>(d.config->value).throttle.top_dz, 9u);
    ASSERT_TRUE(d.script);
    ASSERT_EQ(d.script->steps.size(), 2u);
    // The extra parentheses keep the commas inside the braces from being read as macro argument
    // separators.
    EXPECT_EQ(d.script->steps[1].report, (Bytes{0x01, 0x02}));
    EXPECT_EQ(d.script->repeat_every, std::chrono::milliseconds(100));
    // The settings are read back from the built device, not from the entry, which shows that
    // release and config really reached the model.
    auto dev = make_device(d, TimePoint{});
    ASSERT_TRUE(dev);
    EXPECT_EQ((*dev)->release_number(), 0x0105);
    EXPECT_EQ(std::get<device::PedalsConfig>(host_config(**dev)->value).throttle.top_dz, 9u);

    EXPECT_EQ(s.devices[1].model.id, "pedals_legacy"); // the row of the USB pair
    // No serial was given for this entry, so it has a generated one.
    EXPECT_EQ(s.devices[1].serial, "LAB2");
    EXPECT_EQ(s.devices[2].model.vendor_id, 0x5487);   // the second row of the id
    // Without a layout in the entry, the default depends on the model: this one gets separate
    // interfaces, the next one a single vendor interface.
    EXPECT_EQ(s.devices[3].layout, InterfaceLayout::separate);
    EXPECT_EQ(s.devices[4].layout, InterfaceLayout::vendor_only); // no input reports, one interface
    ASSERT_EQ(s.timeline.size(), 2u);
    EXPECT_EQ(s.timeline[0].at, std::chrono::milliseconds(100)); // sorted by time
    EXPECT_EQ(s.timeline[0].command, "plug pedals_basic");
    EXPECT_EQ(s.profiles.size(), 1u);
    EXPECT_EQ(s.fail_init, "nope");
    EXPECT_EQ(s.control, "/tmp/c");
    EXPECT_EQ(s.log, "/tmp/w.log");
    EXPECT_EQ(s.profiles_dir, "/tmp/p");
    EXPECT_EQ(s.profile_sync_hold, "/tmp/hold");
    // An empty object is a valid scenario. Settings it leaves out stay empty optionals, so an
    // absent value can be told from a given one.
    EXPECT_FALSE(parsed("{}").profile_sync_hold);
    EXPECT_EQ(s.protocol_version, 9u);
    EXPECT_FALSE(parsed("{}").protocol_version);
    EXPECT_EQ(s.server.handshake_timeout, std::chrono::milliseconds(300));
    EXPECT_EQ(s.server.auth_timeout, std::chrono::milliseconds(700));
    EXPECT_EQ(s.server.connection_request_budget, 1048576u);
    EXPECT_EQ(s.server.request_budget, 2097152u);
    const auto none = parsed("{}").server;
    EXPECT_FALSE(none.handshake_timeout || none.auth_timeout || none.connection_request_budget || none.request_budget);
}

TEST(Scenario, BadScenariosSayWhere) {
    // Each pair is a document and a part of the message it must cause, mostly the path to the bad
    // value. The range cases sit at or above the first value that does not fit: 65536 (0x10000)
    // for 16 bits and 4294967296 for 32 bits.
    const std::pair<const char*, const char*> cases[] = {
        {"not json", "not valid JSON"},
        {"[]", "not a JSON object"},
        {R"({"devices": {}})", "devices: not a list"},
        {R"({"devices": [{"model": "nope"}]})", "devices[0].model: no catalogue model \"nope\""},
        {R"({"devices": [{}]})", "devices[0].model: missing"},
        {R"({"devices": [{"model": "pedals_legacy", "vendor_id": 3}]})", "with those USB ids"},
        {R"({"devices": [{"model": "shifter_h"}, {"model": "shifter_h"}]})", "devices[1].name: \"shifter_h\" used twice"},
        {R"({"devices": [{"model": "shifter_h", "name": "two words"}]})", "devices[0].name: the name must be one word"},
        {R"({"devices": [{"model": "pedals_basic", "release": 70000}]})", "devices[0].release: out of range"},
        {R"({"devices": [{"model": "pedals_basic", "release": "0x10000"}]})", "devices[0].release: out of range"},
        {R"({"devices": [{"model": "pedals_basic", "layout": "x"}]})", "devices[0].layout: unknown layout \"x\""},
        {R"({"devices": [{"model": "pedals_basic", "config": {}}]})", "devices[0].config: missing or invalid config"},
        {R"({"devices": [{"model": "pedals_basic", "config": {"button_box": {"brightness": 50}}}]})", "devices[0]: config"},
        {R"({"devices": [{"model": "pedals_basic", "input": {"shifter": {"gear": 1}}}]})",
         "devices[0]: input: this device sends another kind of input"},
        {R"({"devices": [{"model": "pedals_basic", "input": {"pedals": {"wings": 1}}}]})",
         "devices[0].input.pedals: unknown input field \"wings\""},
        {R"({"devices": [{"model": "pedals_basic", "input": {"pedals": {"brake": 65536}}}]})",
         "devices[0].input.pedals.brake: out of range"},
        {R"({"devices": [{"model": "pedals_basic", "script": {"steps": [{"at_ms": 0, "report": "0"}]}}]})",
         "devices[0].script.steps[0].report"},
        {R"({"devices": [{"model": "pedals_basic", "script": {"steps": [], "repeat_ms": 0}}]})", "repeat_ms"},
        {R"({"timeline": [{"at_ms": 0, "do": "plug x"}]})", "timeline[0].do: no device named \"x\""},
        {R"({"timeline": [{"do": "plug x"}]})", "timeline[0]: needs at_ms"},
        {R"({"devices": [{"model": "shifter_h"}], "timeline": [{"at_ms": 0, "do": "jump shifter_h"}]})",
         "timeline[0].do: unknown command \"jump\""},
        {R"({"log": 5})", "log: not a text"},
        {R"({"control": ""})", "control: not a path"},
        {R"({"protocol_version": -1})", "protocol_version: not a non-negative number"},
        {R"({"protocol_version": 4294967296})", "protocol_version: out of range"},
        {R"({"server": []})", "server: not an object"},
        {R"({"server": {"idle_ms": 5}})", "server: unknown setting \"idle_ms\""},
        {R"({"server": {"auth_timeout_ms": -1}})", "server.auth_timeout_ms: not a non-negative number"},
        {R"({"server": {"request_budget": 0}})", "server.request_budget: not a budget"},
    };
    // Failures are not fatal here, so one bad case does not hide the others. The continue keeps
    // error() from being called on a scenario that parsed after all.
    for (const auto& [json, where] : cases) {
        auto s = parse_scenario(json);
        EXPECT_FALSE(s) << json;
        if (s) continue;
        EXPECT_THAT(s.error().full(), HasSubstr(where)) << json;
    }
    // A file that cannot be read must be reported with its path.
    auto missing = load_scenario("/nonexistent/scenario.json");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().full(), HasSubstr("/nonexistent/scenario.json"));
}

TEST(Scenario, DefaultScenarioHoldsEveryFamilyOnce) {
    const Scenario s = default_scenario();
    std::set<device::DeviceGroup> groups;
    // insert().second is false for a group already in the set, so a second device of one family
    // fails here by name. The count below then catches a family that is missing.
    for (const auto& d : s.devices) EXPECT_TRUE(groups.insert(d.model.group).second) << d.name;
    EXPECT_EQ(groups.size(), 7u);
}

TEST(Hex, ParsesWithOrWithoutSeparatorsAndPrints) {
    EXPECT_EQ(parse_hex("01 0a FF"), (Bytes{0x01, 0x0A, 0xFF}));
    EXPECT_EQ(parse_hex("010aff"), (Bytes{0x01, 0x0A, 0xFF}));
    EXPECT_EQ(parse_hex("01:0a"), (Bytes{0x01, 0x0A}));
    EXPECT_EQ(parse_hex(""), Bytes{});
    // Separators may stand only between whole bytes: a lone digit, a byte split by a space, a
    // non-hex letter and a dash are all refused. Empty text is no error and gives no bytes.
    for (const char* bad : {"0", "0 1", "0g", "01-02"}) EXPECT_FALSE(parse_hex(bad)) << bad;
    const Bytes b{0x03, 0xAB};
    EXPECT_EQ(hex_text(b), "03 ab");
    // A NUL separator means none is printed at all.
    EXPECT_EQ(hex_text(b, '\0'), "03ab");
    // Four lower-case digits, with leading zeros kept.
    EXPECT_EQ(hex4(0x04d8), "04d8");
    EXPECT_EQ(hex4(0x0001), "0001");
    EXPECT_EQ(hex4(0xffff), "ffff");
}

TEST(Command, EveryVerbOnTheModels) {
    // The commands below build on each other: p starts plugged in, is unplugged, is refused a
    // second time and comes back by its position.
    ModelBench bench(parsed(R"({"devices": [{"name": "p", "model": "pedals_basic"},
        {"model": "wheel_hub_q3"}, {"model": "led_controller_mrp5"}]})"));
    EXPECT_EQ(answer(run_command(bench, "unplug p")), "ok");
    EXPECT_FALSE(bench.plugged(0));
    EXPECT_EQ(answer(run_command(bench, "unplug p")), "error: p is not plugged in");
    EXPECT_EQ(answer(run_command(bench, "plug #0")), "ok");
    EXPECT_TRUE(bench.plugged(0));
    EXPECT_EQ(answer(run_command(bench, "release p 0x0203")), "ok");
    EXPECT_EQ(bench.device(0).release_number(), 0x0203);
    EXPECT_EQ(answer(run_command(bench, R"(input p {"pedals": {"throttle": 9, "brake": "0x10"}})")), "ok");
    // Reading the report with the daemon's own parser checks the whole way round. Throttle 9 and
    // brake "0x10" are encoded as 09 00 10 00 from byte 1, and come back as 9 and 16.
    const auto in = device::parse_pedals_input(bench.device(0).input_report());
    ASSERT_TRUE(in);
    EXPECT_EQ(in->throttle, 9);
    EXPECT_EQ(in->brake, 16);
    EXPECT_EQ(answer(run_command(bench, "report p 01 02 03")), "ok");
    EXPECT_EQ(answer(run_command(bench, "power_cycle p")), "ok");

    // Answers are compared whole, so their exact wording is fixed here. Of the dfu_poll lines, 200
    // gets as far as the missing bootloader, while -1 and 16777216 (2^24) are refused for their
    // value first, though p has no bootloader either.
    const std::pair<const char*, const char*> refused[] = {
        {"", "error: empty command"},
        {"fly p", "error: unknown command \"fly\""},
        {"unplug nobody", "error: no device named \"nobody\""},
        {"plug #7", "error: no device #7"},
        {"plug", "error: plug needs a device name"},
        {"input led_controller_mrp5 {\"pedals\": {}}", "error: this device sends no input"},
        {"input p {\"pedals\": {\"wings\": 2}}", "error: input.pedals: unknown input field \"wings\""},
        {"input p {", "error: input: not valid JSON"},
        {"release wheel_hub_q3 0x10000", "error: bad release number \"0x10000\""},
        {"report p 0", "error: bad report \"0\""},
        {"state", "error: state: needs a file"},
        {"fail_write 1", "error: fail_write: not available here"},
        {"after_flash p 0x0200", "error: p has no bootloader"},
        {"flash p 0x08000000 16", "error: p has no bootloader"},
        {"dfu_poll p 200", "error: p has no bootloader"},
        {"dfu_poll p", "error: dfu_poll DEV MS"},
        {"dfu_poll p 16777216", "error: bad poll time \"16777216\""},
        {"dfu_poll p -1", "error: bad poll time \"-1\""},
    };
    for (const auto& [line, expected] : refused) EXPECT_EQ(answer(run_command(bench, line)), expected) << line;
}

TEST(Command, WheelHubInputWithoutSettingsKeepsTheHubs) {
    ModelBench bench(parsed(R"({"devices": [{"model": "wheel_hub_q3"}]})"));
    // Asks the device again on every call, so later uses see changes made by the commands in
    // between.
    auto hub = [&] { return std::get<device::WheelHubConfig>(host_config(bench.device(0))->value); };
    ASSERT_TRUE(host_config(bench.device(0)));
    const auto before = hub();
    // SimDevice::set_input replaces all the hub's settings with those in the sample. The command
    // therefore has to fill in the current ones where the JSON is silent, or pressing a button
    // would also reset mode and lights.
    EXPECT_EQ(answer(run_command(bench, R"(input wheel_hub_q3 {"wheel_hub": {"buttons_low": 4}})")), "ok");
    EXPECT_EQ(hub(), before);
    EXPECT_EQ(answer(run_command(bench, R"(input wheel_hub_q3 {"wheel_hub": {"mode": 6, "led_state": false}})")), "ok");
    EXPECT_EQ(hub().mode, 6u);
    EXPECT_FALSE(hub().led_state);
    // Brightness was not named in the input, so it stays although mode and LED state changed.
    EXPECT_EQ(hub().led_brightness, before.led_brightness);
}

TEST(Command, StateListsEveryDeviceAndTheButtonBoxColours) {
    ModelBench bench(parsed(R"({"devices": [{"model": "button_box_legacy"}, {"name": "p", "model": "pedals_basic",
        "release": 515, "plugged": false}]})"));
    device::ButtonBoxConfig c;
    c.brightness = 100;
    // One colour for 29 lights: the write must set the remaining lights to black and not leave the
    // factory colour on them, which the check of light 28 shows.
    c.colors = {{1, 2, 0xAB}};
    c.slot_index = 3;
    ASSERT_TRUE(host_write_config(bench.device(0), c).ok());
    const auto file = temp_file("state.json");
    ASSERT_EQ(answer(run_command(bench, "state " + file.string())), "ok");
    const auto state = read_json(file);
    ASSERT_EQ(state.size(), 2u);
    ASSERT_EQ(state[0]["colors"].size(), 29u);
    EXPECT_EQ(state[0]["colors"][0], "#0102AB");
    EXPECT_EQ(state[0]["colors"][28], "#000000");
    EXPECT_FALSE(state[1].contains("colors"));
    // An unplugged device is still listed with its settings. Its release is a plain number, 515 or
    // 0x0203.
    EXPECT_EQ(state[1]["name"], "p");
    EXPECT_EQ(state[1]["model"], "pedals_basic");
    EXPECT_EQ(state[1]["release"], 515);
    EXPECT_EQ(state[1]["plugged"], false);
    // The model's constructor replays a commit of its own, and this count does not include it.
    EXPECT_EQ(state[1]["commits"], 0);
    EXPECT_EQ(state[1]["bootloader"], false);
    EXPECT_TRUE(state[1]["config"].contains("pedals"));
    // Reached only when no ASSERT above has failed; otherwise the directory stays behind.
    std::filesystem::remove_all(file.parent_path());
}

} // namespace
} // namespace tessard::sim::scenario
