// The supervisor against the simulated devices: every catalogue model connects and is
// configured through its real reports, in every interface layout, and the spawned thread runs
// end to end until Shutdown.
#include "base/tests/manual_clock.h"
#include "daemon/sim/sim_hid_bus.h"
#include "daemon/src/device/catalogue.h"
#include "daemon/src/device/supervisor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace tessard::device {
namespace {

using namespace std::chrono_literals;
using sim::InterfaceLayout;
using sim::SimHidBus;

// These tests run the supervisor without its thread. A test calls passes() and then looks at
// live_, logs_ and the simulated bus, so nothing changes between passes and logs_ needs no lock.
class SupervisorOnSimBus : public ::testing::Test {
protected:
    SupervisorOnSimBus() {
        // The process id and the test's name keep test processes that run side by side out of each
        // other's profiles. Clearing the directory first means that no saved profile from an
        // earlier run with the same id can change what gets configured.
        profile_root_ = std::filesystem::temp_directory_path() /
                        ("supervisor-sim-" + std::to_string(::getpid()) + "-" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(profile_root_);
        auto [tx, rx] = make_channel<DeviceCommand>();
        sender_.emplace(std::move(tx));
        SupervisorEnv env;
        // The deleters do nothing because the fixture keeps ownership of the bus and the clock.
        // The supervisor must therefore be destroyed before either of them.
        env.hid = std::shared_ptr<HidBackend>(bus_.get(), [](HidBackend*) {});
        env.clock = std::shared_ptr<Clock>(clock_.get(), [](Clock*) {});
        env.profiles = ProfileStore(profile_root_);
        env.log = [this](std::string_view l) { logs_.emplace_back(l); };
        supervisor_ = std::make_unique<Supervisor>(live_, std::move(rx), std::move(env));
    }
    ~SupervisorOnSimBus() override {
        // The supervisor goes first, while the bus, clock and logs_ it refers to still exist and
        // before its profile directory is removed. The error_code overload then keeps a failed
        // cleanup from throwing out of the destructor.
        supervisor_.reset();
        std::error_code ec;
        std::filesystem::remove_all(profile_root_, ec);
    }
    void passes(int n) {
        // ASSERT_TRUE leaves only this helper. A pass that returns false marks the test as failed,
        // but the calling test goes on with its next line.
        for (int i = 0; i < n; ++i) ASSERT_TRUE(supervisor_->pass());
    }
    // Gives a copy, which stays usable after r is gone. An unreadable state and an unknown id both
    // give nullopt; an unplugged device is still found, with connected false.
    std::optional<DeviceSnapshot> snapshot(const std::string& id) {
        auto r = live_->read();
        if (!r) return std::nullopt;
        auto it = r->devices.find(id);
        return it == r->devices.end() ? std::nullopt : std::optional(it->second);
    }
    // Compares whole lines, so "connected: x" does not count "connected: x (read-only)".
    int log_count(const std::string& line) const {
        return static_cast<int>(std::count(logs_.begin(), logs_.end(), line));
    }

    // The order of these members matters: bus_ is built from *clock_, and supervisor_ comes last
    // so that it is also the first to be destroyed.
    std::unique_ptr<tessard::testing::ManualClock> clock_ = std::make_unique<tessard::testing::ManualClock>();
    std::unique_ptr<SimHidBus> bus_ = std::make_unique<SimHidBus>(*clock_);
    std::shared_ptr<LiveDevices> live_ = std::make_shared<LiveDevices>();
    std::optional<CommandSender> sender_;
    std::vector<std::string> logs_;
    std::filesystem::path profile_root_;
    std::unique_ptr<Supervisor> supervisor_;
};

TEST_F(SupervisorOnSimBus, EveryCatalogueModelConnectsWithWhatTheDeviceHolds) {
    std::vector<sim::DeviceId> ids;
    for (const auto& m : device_models()) ids.push_back(bus_->attach(m));
    passes(1);

    std::set<std::string> unique_ids;
    for (const auto& m : device_models()) unique_ids.insert(m.id);
    EXPECT_EQ(supervisor_->open_model_ids().size(), unique_ids.size()); // one per shared id
    // Goes over the models, not the ids. Two entries that share an id look up the same snapshot
    // and the same log line, so a count of 1 holds for both although two devices are attached.
    for (std::size_t i = 0; i < device_models().size(); ++i) {
        const DeviceModel& m = device_models()[i];
        SCOPED_TRACE(m.id);
        auto snap = snapshot(m.id);
        ASSERT_TRUE(snap);
        EXPECT_TRUE(snap->connected);
        EXPECT_EQ(snap->display_name, m.display_name);
        EXPECT_EQ(snap->firmware_version, 0x0100);
        EXPECT_EQ(snap->capabilities, m.capabilities);
        if (m.codec == CodecKind::shifter) {
            EXPECT_EQ(log_count("[device] connected: " + m.id + " (read-only)"), 1);
            EXPECT_FALSE(snap->config);
        } else {
            EXPECT_EQ(log_count("[device] connected: " + m.id), 1);
            // The devices' factory settings read as the catalogue's defaults (the button box's
            // colours pushed: no profile file, slot 255 kept).
            EXPECT_EQ(snap->config, m.default_config);
        }
    }
    // With one line found for each id above, this total rules out any further line, such as a
    // warning or a second connection.
    EXPECT_EQ(logs_.size(), unique_ids.size());
    // The button box's colours reached the device; nothing was committed anywhere.
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(bus_->device(ids[i])->commands().commits, 0u);
}

TEST_F(SupervisorOnSimBus, TheSecondEntryOfASharedIdTakesOverWhenTheFirstIsGone) {
    const auto legacy = device_models()[0]; // pedals_legacy, first USB id
    ASSERT_EQ(device_models()[1].id, legacy.id);
    const auto first = bus_->attach(device_models()[0]);
    const auto second = bus_->attach(device_models()[1]);
    passes(1);
    // Both devices are on the bus, but a shared id is opened once.
    EXPECT_EQ(supervisor_->open_model_ids(), std::vector<std::string>{legacy.id});
    bus_->unplug(first);
    passes(1); // the read fails: dead handle, immediate rescan next pass
    passes(1);
    EXPECT_EQ(log_count("[device] " + legacy.id + " handle went dead \u2014 will reconnect"), 1);
    // One line for each of the two devices. The writes checked next show that the second
    // connection went to the other device and not back to the first.
    EXPECT_EQ(log_count("[device] connected: " + legacy.id), 2);
    EXPECT_FALSE(bus_->writes_to(second).empty());
}

TEST_F(SupervisorOnSimBus, ConfigurationAndInputRoundTripInEveryInterfaceLayout) {
    // One supervisor serves the three layouts in turn, so each round has to end with the device
    // unplugged and the model closed before the next one attaches.
    for (auto layout : {InterfaceLayout::separate, InterfaceLayout::shared_path, InterfaceLayout::vendor_only}) {
        SCOPED_TRACE(static_cast<int>(layout));
        const auto m = find_model("pedals_dac");
        ASSERT_TRUE(m);
        const auto dev = bus_->attach(*m, layout);
        // The rescan may be some passes away after the last round's unplug. The limit of 20 makes
        // a model that does not open fail the check below instead of looping forever.
        for (int i = 0; i < 20 && supervisor_->open_model_ids().empty(); ++i) passes(1); // next rescan
        ASSERT_TRUE(snapshot("pedals_dac") && snapshot("pedals_dac")->connected);

        PedalsConfig c = PedalsConfig::default_with_dac();
        c.throttle.bottom_dz = 11;
        c.brake.max_force = 40;
        // Taken before the command and the input are queued, so the difference checked below
        // counts just what the single pass publishes.
        const auto gen = live_->read()->generation;
        ASSERT_TRUE(sender_->send(DeviceCommand{DeviceCommand::ApplyConfig{"pedals_dac", c, true}}).ok());
        ASSERT_TRUE(bus_->device(dev)->set_input(PedalsInput{100, 200, 300, 1, 2, 3}).ok());
        passes(1);
        const auto saved = bus_->device(dev)->saved_settings().pedals;
        EXPECT_EQ(saved.axes[0].bottom_dz, 11);
        EXPECT_EQ(saved.brake_force, 12000); // 40 x 300
        EXPECT_EQ(saved.dac[2], (sim::SimSettings::Dac{2, true, false, 1474, 3521}));
        auto snap = snapshot("pedals_dac");
        EXPECT_EQ(snap->config, std::optional<DeviceConfig>(c));
        ASSERT_TRUE(snap->input);
        EXPECT_EQ(*snap->input, InputSample(PedalsInput{100, 200, 300, 1, 2, 3}));
        EXPECT_EQ(live_->read()->generation, gen + 2); // the saving apply, the input

        bus_->unplug(dev);
        // The entry stays in the snapshot map after the unplug with connected false, which is why
        // it can be read without a check.
        passes(2);
        EXPECT_FALSE(snapshot("pedals_dac")->connected);
        EXPECT_TRUE(supervisor_->open_model_ids().empty());
    }
    EXPECT_EQ(bus_->open_handles(), 0u);
}

// An older pedal set whose reply stops inside the second analogue-output block: the first
// block as sent, the second's source, and the defaults for everything missing.
TEST_F(SupervisorOnSimBus, AShortPedalReplyGivesTheMissingAnalogueOutputsTheirDefaults) {
    const auto dev = bus_->attach(*find_model("pedals_dac"));
    auto& device = *bus_->device(dev);
    // Enable 0 and invert 1 are the opposite of the defaults expected below (true, false), so a
    // default cannot be mistaken for a value the device sent.
    const std::uint8_t blocks[3][4] = {{0, 2, 0, 1}, {1, 2, 0, 1}, {2, 0, 0, 1}}; // position source enable invert
    for (const auto& block : blocks) {
        std::vector<std::uint8_t> report(53, 0); // 03 06, the block, min, max
        report[0] = 0x03;
        report[1] = 0x06;
        std::copy_n(block, 4, report.begin() + 2);
        // The low bytes of min and max; the zeros after them complete the 16-bit values.
        report[6] = 0x64; // 100
        report[8] = 0xC8; // 200
        device.receive(report);
    }
    // Must be set before the first pass, because connecting is what reads the configuration.
    device.set_reply_length(50);
    passes(1);
    auto snap = snapshot("pedals_dac");
    ASSERT_TRUE(snap && snap->config);
    const auto* p = snap->config->get_if<PedalsConfig>();
    ASSERT_TRUE(p && p->dac);
    // The first row is block 0 as sent: source 2, off, inverted, 100 to 200. The third block was
    // sent with source 0 yet reads as clutch, which shows that the whole row comes from the
    // defaults.
    EXPECT_EQ(*p->dac, (std::vector<DacChannel>{{DacSource::clutch, false, true, 100, 200},
                                                {DacSource::clutch, true, false, 1474, 3521},
                                                {DacSource::clutch, true, false, 1474, 3521}}));
}

TEST(SpawnedSupervisor, ConnectsAppliesAndStopsOnTheRealClock) {
    SimHidBus bus(system_clock());
    const auto dev = bus.attach(*find_model("handbrake_dac"));
    // The log callback holds its own shares of the lines and their mutex, so they live as long as
    // the callback does. The mutex is needed because the supervisor logs from its thread while the
    // test reads.
    auto lines = std::make_shared<std::vector<std::string>>();
    auto lines_mutex = std::make_shared<std::mutex>();
    SupervisorEnv env;
    env.hid = std::shared_ptr<HidBackend>(&bus, [](HidBackend*) {});
    env.profiles = ProfileStore(std::filesystem::temp_directory_path() /
                                ("supervisor-spawned-" + std::to_string(::getpid())));
    env.log = [lines, lines_mutex](std::string_view l) {
        std::lock_guard g(*lines_mutex);
        lines->emplace_back(l);
    };
    auto handle = spawn_supervisor(std::move(env));
    ASSERT_TRUE(handle.ok());

    // Polls the published state every 2 ms and gives up with false after 10 s. A read that yields
    // nothing is tried again, not taken as a failure.
    auto wait_for = [&](auto predicate) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            if (auto r = handle->devices->read(); r && predicate(*r)) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    };
    ASSERT_TRUE(wait_for([](const LiveDevicesData& d) { return d.any_connected; }));

    HandbrakeConfig c = HandbrakeConfig::default_with_dac();
    c.max_force = 9;
    ASSERT_TRUE(handle->commands.send(DeviceCommand{DeviceCommand::ApplyConfig{"handbrake_dac", c, true}}).ok());
    // The published config is the sign that the apply has been carried out, so the device's saved
    // settings are looked at only after it.
    ASSERT_TRUE(wait_for([&](const LiveDevicesData& d) {
        auto it = d.devices.find("handbrake_dac");
        return it != d.devices.end() && it->second.config == std::optional<DeviceConfig>(c);
    }));
    EXPECT_EQ(bus.device(dev)->saved_settings().handbrake.max_force, 9);

    ASSERT_TRUE(handle->commands.send(DeviceCommand{DeviceCommand::Shutdown{}}).ok());
    // The limited wait turns a thread that does not stop into a test failure instead of a hang.
    ASSERT_EQ(handle->thread.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(bus.open_handles(), 0u);
    // Once the thread has ended, a send has to report an error rather than queue a command that
    // nobody will take.
    EXPECT_FALSE(handle->commands.send(DeviceCommand{DeviceCommand::Shutdown{}}).ok());
    std::lock_guard g(*lines_mutex);
    EXPECT_EQ(*lines, (std::vector<std::string>{"[device] connected: handbrake_dac", "[device] supervisor stopped"}));
}

} // namespace
} // namespace tessard::device
