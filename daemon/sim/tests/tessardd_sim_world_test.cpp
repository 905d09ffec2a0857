// tessardd-sim's world: the scenario's devices on the in-process bus, the write log, the
// commands reaching the bus, the timeline and the stored profiles.
#include "daemon/sim/tessardd_sim_world.h"

#include "base/tests/manual_clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace tessard::sim {
namespace {

using ::testing::HasSubstr;

// The scenario tests use the same name prefix, so only the random number separates the directories
// of the two.
std::filesystem::path temp_dir() {
    std::random_device rd;
    auto d = std::filesystem::temp_directory_path() / ("tessardd-sim-test-" + std::to_string(rd()));
    std::filesystem::create_directories(d);
    return d;
}

std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Uses EXPECT because a gtest ASSERT returns without a value and cannot stand in a function that
// returns one. A bad scenario marks the test as failed, and the test goes on with an empty
// scenario.
scenario::Scenario parsed(const std::string& json) {
    auto s = scenario::parse_scenario(json);
    EXPECT_TRUE(s) << s.error().full();
    return s ? std::move(*s) : scenario::Scenario{};
}

TEST(TessarddSimWorld, WriteLogAndCommandsOnTheBus) {
    auto dir = temp_dir();
    // The second device has a name of its own, and the log lines below show that name, box, in
    // place of its model id.
    auto s = parsed(R"({"log": ")" + (dir / "w.log").string() +
                    R"(", "devices": [{"model": "pedals_basic"}, {"name": "box", "model": "immersion_box_vt4"}]})");
    tessard::testing::ManualClock clock;
    device::ProfileStore store(dir / "profiles");
    auto world = SimWorld::create(std::move(s), clock, store);
    ASSERT_TRUE(world) << world.error().message();
    auto backend = (*world)->backend();
    ASSERT_TRUE(backend->init());
    auto list = backend->enumerate();
    ASSERT_TRUE(list);
    ASSERT_FALSE(list->empty());
    // The bus is asked by device id, so a position in the scenario goes through device_id() first.
    const std::string path = (*world)->bus().control_path((*world)->device_id(1));
    auto handle = backend->open(path);
    ASSERT_TRUE(handle);
    clock.advance(std::chrono::milliseconds(1500));
    std::vector<std::uint8_t> report(54, 0); // a haptics test report
    const std::uint8_t head[] = {0x03, 0x06, 0x01, 0x02, 0x03, 0x04};
    std::copy(std::begin(head), std::end(head), report.begin());
    ASSERT_TRUE((*handle)->write(report));
    // The 1 covers one write: the next write fails, and the one after it gets through again.
    ASSERT_TRUE((*world)->command("fail_write 1"));
    EXPECT_FALSE((*handle)->write(report));
    // Cut to seven bytes, the report is still accepted by write(), so the host sees success; only
    // the log and the device's malformed list tell that it was wrong.
    ASSERT_TRUE((*handle)->write(std::span(report).first(7))); // the box takes 54 bytes only
    std::string bytes = "03 06 01 02 03 04";
    for (int i = 6; i < 54; ++i) bytes += " 00";
    // The three lines share one time because the clock does not move between the writes. A good
    // write has no suffix, while a failed one is still logged with all its bytes.
    EXPECT_EQ(read(dir / "w.log"), "1.500000 box " + path + " " + bytes + "\n" + //
                                       "1.500000 box " + path + " " + bytes + " FAILED\n" + //
                                       "1.500000 box " + path + " 03 06 01 02 03 04 00 MALFORMED\n");
    // Only the short report counts as malformed; the write that was made to fail does not.
    EXPECT_EQ((*world)->bus().device((*world)->device_id(1))->commands().malformed.size(), 1u);

    auto& bus = (*world)->bus();
    EXPECT_TRUE((*world)->command("unplug pedals_basic"));
    EXPECT_FALSE(bus.plugged((*world)->device_id(0)));
    EXPECT_TRUE((*world)->command("plug #0"));
    EXPECT_TRUE(bus.plugged((*world)->device_id(0)));
    EXPECT_TRUE((*world)->command("release pedals_basic 0x0203"));
    EXPECT_EQ(bus.device((*world)->device_id(0))->release_number(), 0x0203);
    auto bad = (*world)->command("unplug nothing");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "no device named \"nothing\"");

    const auto state_file = dir / "state.json";
    ASSERT_TRUE((*world)->command("state " + state_file.string()));
    const auto state = read(state_file);
    EXPECT_THAT(state, HasSubstr("\"release\": 515"));
    EXPECT_THAT(state, HasSubstr("\"name\": \"box\""));
    EXPECT_THAT(state, HasSubstr("\"tests\": [\n      \"03 06 01 02 03 04"));
    std::filesystem::remove_all(dir);
}

TEST(TessarddSimWorld, TimelineRunsItsCommandsInTime) {
    auto dir = temp_dir();
    // The entries are listed out of order, 800 ms before 500 ms, so the run has to follow the
    // times and not the list.
    auto s = parsed(R"({"devices": [{"model": "pedals_basic"}, {"model": "shifter_h", "plugged": false}],
        "timeline": [{"at_ms": 800, "do": "plug shifter_h"}, {"at_ms": 500, "do": "unplug #0"}]})");
    tessard::testing::ManualClock clock; // sleeping moves it, so the timeline runs at once
    device::ProfileStore store(dir / "profiles");
    auto world = SimWorld::create(std::move(s), clock, store);
    ASSERT_TRUE(world) << world.error().message();
    ASSERT_TRUE((*world)->start_background());
    auto& bus = (*world)->bus();
    // The limit is measured on the real clock, because the manual one jumps ahead as soon as the
    // timeline sleeps. If the plug does not come within ten seconds, the loop ends and the first
    // check below fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!bus.plugged((*world)->device_id(1)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(bus.plugged((*world)->device_id(1)));
    // Needs no wait of its own: the unplug is due at 500 ms, so it has run by the time the plug of
    // 800 ms is seen.
    EXPECT_FALSE(bus.plugged((*world)->device_id(0)));
    EXPECT_GE(clock.elapsed(), std::chrono::milliseconds(800));
    std::filesystem::remove_all(dir);
}

TEST(TessarddSimWorld, ProfilesAreStoredAtStart) {
    auto dir = temp_dir();
    auto s = parsed(R"({"profiles": [{"model": "pedals_basic", "name": "race",
        "config": {"pedals": {"throttle": {"top_dz": 4}, "brake": {}, "clutch": {}}}}]})");
    device::ProfileStore store(dir / "profiles");
    // Only create is called, without start_background, so storing the profiles does not depend on
    // the timeline.
    ASSERT_TRUE(SimWorld::create(std::move(s), system_clock(), store));
    auto loaded = store.load("pedals_basic", "race");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(std::get<device::PedalsConfig>(loaded->value).throttle.top_dz, 4u);
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace tessard::sim
