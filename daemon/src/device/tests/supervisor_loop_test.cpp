// The supervisor loop on a scripted bus and a virtual clock: command order and coalescing,
// generation and any-connected, stopping, rescans, pacing and log lines.
#include "daemon/src/device/tests/supervisor_fixture.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace tessard::device {
namespace {

using namespace testing;

using Cmd = DeviceCommand;

// Only channel 0 differs from the defaults, so two configs built with the same amplitude compare
// equal, and the other channels are free for tests to use as tags.
DeviceConfig haptics_config(std::uint32_t amplitude) {
    HapticsConfig c = HapticsConfig::make_default();
    c.channels[0].amplitude = amplitude;
    return c;
}

// What a haptics box was sent, in order: "cfg<amplitude of channel 1>", "commit", "test".
std::vector<std::string> haptics_traffic(const FakePath& path) {
    std::vector<std::string> out;
    // Writes are told apart by length and by byte 1; anything else, such as traffic from opening
    // the device, is skipped. The length is tested first, so a short write is never indexed past
    // its end. The amplitude is read from the single byte b[3], which is enough for the values
    // used here, 70 at most.
    for (const auto& w : path.writes) {
        const auto& b = w.bytes;
        if (b.size() == 54 && b[1] == 0x02) out.push_back("cfg" + std::to_string(b[3]));
        else if (b.size() == 53 && b[1] == 0x05) out.push_back("commit");
        else if (b.size() == 54 && b[1] == 0x06) out.push_back("test");
    }
    return out;
}

// ---- coalescing ------------------------------------------------------------------------------

struct CoalesceCase {
    const char* name;
    std::vector<Cmd> batch;
    std::vector<std::size_t> kept; // indices into batch
};

Cmd apply(const char* id, std::uint32_t amp, bool save) { return Cmd::ApplyConfig{id, haptics_config(amp), save}; }

// A preview is dropped when a later apply for the same model follows it in the batch, whether that
// one is saved or not; a saved apply always stays. In "interleaved models" the apply at index 0
// gives way to the one at index 2, while model b's preview at index 1 has no successor, which
// leaves 1, 2, 3. A test command in between does not protect the earlier preview.
TEST(CoalescePreviews, KeepsTheLastPreviewPerModelAndEverySavedApplyInOrder) {
    const std::vector<CoalesceCase> cases = {
        {"two previews", {apply("m", 1, false), apply("m", 2, false)}, {1}},
        {"preview then save", {apply("m", 1, false), apply("m", 2, true)}, {1}},
        {"save then preview", {apply("m", 1, true), apply("m", 2, false)}, {0, 1}},
        {"all saved", {apply("m", 1, true), apply("m", 2, true), apply("m", 3, true)}, {0, 1, 2}},
        {"test between previews",
         {apply("m", 1, false), Cmd::TestHaptics{"m", 1, 2, 3, 4}, apply("m", 2, false)},
         {1, 2}},
        {"two models", {apply("a", 1, false), apply("b", 2, false)}, {0, 1}},
        {"interleaved models",
         {apply("a", 1, false), apply("b", 2, false), apply("a", 3, false), Cmd::SaveProfile{"a", "p", {}}},
         {1, 2, 3}},
        {"preview, save, preview", {apply("m", 1, false), apply("m", 2, true), apply("m", 3, false)}, {1, 2}},
        {"no applies", {Cmd::StartCalibration{"m"}, Cmd::StopCalibration{"m"}}, {0, 1}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Tag each command by its index through TestLeds' duration or the apply's amplitude.
        std::vector<Cmd> batch;
        for (std::size_t i = 0; i < c.batch.size(); ++i) {
            Cmd cmd = c.batch[i];
            if (auto* a = std::get_if<Cmd::ApplyConfig>(&cmd.value)) {
                // Channel 5 is untouched by haptics_config, so it can carry the index without
                // disturbing the amplitude in channel 0.
                std::get<HapticsConfig>(a->config.value).channels[5].amplitude = static_cast<std::uint32_t>(i);
            } else {
                // Every command that is not an apply is swapped for a TestLeds of the same model,
                // which has a field for the index. The batch then holds just two kinds of command,
                // and the unchecked get_if when reading the tags back relies on that.
                cmd = Cmd::TestLeds{cmd.model_id(), 0, 0, static_cast<std::uint16_t>(i)};
            }
            batch.push_back(std::move(cmd));
        }
        std::vector<std::size_t> kept;
        for (const auto& cmd : coalesce_previews(std::move(batch))) {
            if (auto* a = cmd.get_if<Cmd::ApplyConfig>()) kept.push_back(std::get<HapticsConfig>(a->config.value).channels[5].amplitude);
            else kept.push_back(cmd.get_if<Cmd::TestLeds>()->duration_ms);
        }
        // Comparing the index lists checks the order of the survivors as well as which ones they
        // are.
        EXPECT_EQ(kept, c.kept);
    }
}

class SupervisorLoop : public SupervisorFixture {};

// Runs the coalescing rules through the whole path from channel to device writes. One box serves
// all the cases, so its recorded writes are cleared before each.
TEST_F(SupervisorLoop, CoalescedBatchesReachTheDeviceAsExpected) {
    struct Case {
        const char* name;
        std::vector<Cmd> batch;
        std::vector<std::string> traffic;
    };
    const std::vector<Case> cases = {
        {"previews A B", {apply("immersion_box_vt4", 10, false), apply("immersion_box_vt4", 20, false)}, {"cfg20"}},
        {"preview A, saved B", {apply("immersion_box_vt4", 10, false), apply("immersion_box_vt4", 20, true)},
         {"cfg20", "commit"}},
        {"saved A, preview B", {apply("immersion_box_vt4", 10, true), apply("immersion_box_vt4", 20, false)},
         {"cfg10", "commit", "cfg20"}},
        {"A, test, B",
         {apply("immersion_box_vt4", 10, false), Cmd::TestHaptics{"immersion_box_vt4", 1, 2, 3, 4},
          apply("immersion_box_vt4", 20, false)},
         {"test", "cfg20"}},
    };
    auto box = plug("immersion_box_vt4");
    passes(1);
    // The box has to be open before the first batch, since commands for a model that is not open
    // are dropped without a trace.
    ASSERT_EQ(supervisor().open_model_ids(), std::vector<std::string>{"immersion_box_vt4"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        box->writes.clear();
        // The whole batch is queued before the single pass, so the supervisor takes it in one go;
        // a pass between sends would leave nothing to coalesce.
        for (const auto& cmd : c.batch) send(cmd);
        passes(1);
        EXPECT_EQ(haptics_traffic(*box), c.traffic);
    }
}

TEST_F(SupervisorLoop, PreviewsOfTwoModelsAreBothWrittenAndOnlySavesTouchTheSnapshot) {
    auto box = plug("immersion_box_vt4");
    auto pedals = plug("pedals_basic");
    passes(1);
    box->writes.clear();
    pedals->writes.clear();
    // Taken after the connecting pass, so the raises caused by the connections are already
    // counted.
    const auto before = generation();
    const auto config_before = snapshot("immersion_box_vt4")->config;

    PedalsConfig p = PedalsConfig::make_default();
    p.throttle.top_dz = 9;
    send(apply("immersion_box_vt4", 33, false));
    send(Cmd::ApplyConfig{"pedals_basic", p, false});
    passes(1);
    EXPECT_EQ(haptics_traffic(*box), std::vector<std::string>{"cfg33"});
    ASSERT_EQ(pedals->writes.size(), 3u); // three axis reports, no commit
    // The first axis report belongs to the throttle and carries its top_dz of 9 in byte 2.
    EXPECT_EQ(pedals->writes[0].bytes[2], 9);
    // The previews reached both devices, yet readers of LiveDevices see neither a new generation
    // nor a new config.
    EXPECT_EQ(generation(), before);
    EXPECT_EQ(snapshot("immersion_box_vt4")->config, config_before);

    // Two identical saving applies raise generation twice.
    send(apply("immersion_box_vt4", 44, true));
    passes(1);
    send(apply("immersion_box_vt4", 44, true));
    passes(1);
    // Each save counts, even one that changes nothing. This differs from input, where an identical
    // report raises nothing.
    EXPECT_EQ(generation(), before + 2);
    EXPECT_EQ(snapshot("immersion_box_vt4")->config, haptics_config(44));
}

TEST_F(SupervisorLoop, FailuresAndCommandsForClosedModelsChangeNothing) {
    plug("pedals_legacy"); // calibration, no firmware update
    auto pedals = hid_->path("pedals_legacy/0");
    passes(1);
    pedals->writes.clear();
    const auto before = generation();
    // The connection has already logged a line, so later checks are made relative to this size.
    const auto log_size = logs_.size();

    // The model is open but the config is of another kind, so the apply fails before anything is
    // written. It is the only one of these five commands that logs; the other four are dropped in
    // silence.
    send(Cmd::ApplyConfig{"pedals_legacy", HandbrakeConfig::make_default(), true});
    send(Cmd::EnterUpdateMode{"pedals_legacy"});     // no DFU: not sent
    send(Cmd::TestHaptics{"pedals_legacy", 1, 1, 1, 1}); // no such test: nothing written
    send(Cmd::ApplyConfig{"handbrake_basic", HandbrakeConfig::make_default(), true}); // not open
    send(Cmd::StartCalibration{"no_such_model"});
    passes(1);
    EXPECT_TRUE(pedals->writes.empty());
    EXPECT_EQ(generation(), before);
    ASSERT_EQ(logs_.size(), log_size + 1);
    EXPECT_EQ(logs_.back(), "[device] pedals_legacy apply failed: expected pedals config, got Handbrake");

    send(Cmd::StartCalibration{"pedals_legacy"});
    send(Cmd::StopCalibration{"pedals_legacy"});
    passes(1);
    ASSERT_EQ(pedals->writes.size(), 2u);
    // Starting calibration shows as 0x07 in bytes 1 and 2, and stopping it as a 64-byte write. The
    // extra parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ((Bytes{pedals->writes[0].bytes[1], pedals->writes[0].bytes[2]}), (Bytes{0x07, 0x07}));
    EXPECT_EQ(pedals->writes[1].bytes.size(), 64u);

    // Write failures of the one-shot commands are dropped silently.
    pedals->write_error = "write broke";
    send(Cmd::StartCalibration{"pedals_legacy"});
    passes(1);
    EXPECT_EQ(logs_.size(), log_size + 1);
}

TEST_F(SupervisorLoop, SaveProfileNeedsNoDeviceAndLogsItsFailure) {
    // Nothing is plugged in, so both saves are handled without an open device. The second name
    // contains a slash and is refused.
    send(Cmd::SaveProfile{"pedals_basic", "Track", PedalsConfig::make_default()});
    send(Cmd::SaveProfile{"pedals_basic", "a/b", PedalsConfig::make_default()});
    passes(1);
    // Loading through a separate store on the same directory shows that the profile was really
    // saved there, not just held by the supervisor.
    auto loaded = store().load("pedals_basic", "Track");
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(*loaded, DeviceConfig(PedalsConfig::make_default()));
    ASSERT_EQ(logs_.size(), 1u);
    // rfind with position 0 matches only at the start of the line, so the test fixes the prefix
    // and leaves the wording of the reason open.
    EXPECT_EQ(logs_[0].rfind("[device] pedals_basic save profile 'a/b' failed: ", 0), 0u) << logs_[0];
    // Saving a profile is not a change to a live device, so the generation stays at zero.
    EXPECT_EQ(generation(), 0u);
}

// ---- generation and any-connected ------------------------------------------------------------

TEST_F(SupervisorLoop, GenerationFollowsPlugInputAndUnplug) {
    // These reads go straight to live_, before any supervisor exists, and show the starting state.
    EXPECT_EQ(generation(), 0u);
    EXPECT_FALSE(any_connected());
    auto pedals = plug("pedals_basic");
    passes(1);
    EXPECT_EQ(generation(), 2u); // connection, then any-connected
    EXPECT_TRUE(any_connected());
    EXPECT_FALSE(snapshot("pedals_basic")->input);

    pedals->queue.push_back(pedals_input(100));
    passes(1);
    EXPECT_EQ(generation(), 3u);
    ASSERT_TRUE(snapshot("pedals_basic")->input);
    EXPECT_EQ(snapshot("pedals_basic")->input->get_if<PedalsInput>()->throttle, 100);

    pedals->queue.push_back(pedals_input(100)); // identical
    // The report is consumed, but the input equals the one already published, so readers are not
    // told of a change.
    passes(1);
    EXPECT_EQ(generation(), 3u);

    // Several queued reports in one pass: one raise, newest wins.
    pedals->queue.push_back(pedals_input(5));
    pedals->queue.push_back(pedals_input(6));
    passes(1);
    EXPECT_EQ(generation(), 4u);
    EXPECT_EQ(snapshot("pedals_basic")->input->get_if<PedalsInput>()->throttle, 6);

    // With the last argument true the open handle's reads fail too, so the very next pass notices
    // the loss without waiting for a rescan.
    hid_->unplug(catalogue_model("pedals_basic").vendor_id, catalogue_model("pedals_basic").product_id, true);
    passes(1);
    EXPECT_EQ(generation(), 6u); // dead handle, then any-connected
    EXPECT_FALSE(any_connected());
    auto snap = snapshot("pedals_basic");
    // The entry stays in the map after the loss: connected and input are cleared, while name,
    // firmware version and config keep their last values.
    EXPECT_FALSE(snap->connected);
    EXPECT_FALSE(snap->input);
    EXPECT_EQ(snap->display_name, "Product"); // kept from the connection
    EXPECT_EQ(snap->firmware_version, 0x0102);
    EXPECT_TRUE(snap->config);
    EXPECT_EQ(log_count("[device] pedals_basic handle went dead \u2014 will reconnect"), 1);
    // A handle that dies on a read has its own log line; "disconnected" is kept for a loss found
    // by a rescan.
    EXPECT_EQ(log_count("[device] disconnected: pedals_basic"), 0);
    EXPECT_EQ(pedals->open_handles, 0);

    // Five seconds cover at least two further rescans. The missing device must not raise the
    // generation or be logged again on each of them.
    run_for(5s);
    EXPECT_EQ(generation(), 6u);
    EXPECT_EQ(log_count("[device] pedals_basic handle went dead \u2014 will reconnect"), 1);
}

TEST_F(SupervisorLoop, AnUnplugNoticedByTheRescanDisconnects) {
    auto pedals = plug("pedals_basic");
    auto box = plug("immersion_box_vt4");
    passes(1);
    EXPECT_EQ(generation(), 3u); // two connections, any-connected
    // Reads keep working and just find nothing, so only the next enumeration can show that the
    // pedals are gone.
    hid_->unplug(catalogue_model("pedals_basic").vendor_id, catalogue_model("pedals_basic").product_id, false);
    // Just over the two-second gap between rescans, so one is sure to fall due within this time.
    run_for(2100ms);
    EXPECT_EQ(generation(), 4u); // the disconnect; another device keeps any-connected true
    EXPECT_TRUE(any_connected());
    EXPECT_EQ(log_count("[device] disconnected: pedals_basic"), 1);
    EXPECT_FALSE(snapshot("pedals_basic")->connected);
    EXPECT_EQ(pedals->open_handles, 0);

    hid_->unplug(catalogue_model("immersion_box_vt4").vendor_id, catalogue_model("immersion_box_vt4").product_id, false);
    run_for(2100ms);
    // Two raises this time, from 4 to 6: the disconnect itself, then any-connected turning false
    // because this was the last device.
    EXPECT_EQ(generation(), 6u);
    EXPECT_FALSE(any_connected());
    EXPECT_EQ(log_count("[device] disconnected: immersion_box_vt4"), 1);

    // Replugged: reconnected with a fresh connection sequence.
    hid_->replug_all();
    run_for(2100ms);
    EXPECT_EQ(log_count("[device] connected: pedals_basic"), 2);
    EXPECT_TRUE(snapshot("pedals_basic")->connected);
    // Opened once at the start and once after the replug; the rescans in between left the open
    // handle alone.
    EXPECT_EQ(box->opens, 2);
}

TEST_F(SupervisorLoop, ARefreshFailureClosesEverythingUntilTheNextGoodRescan) {
    plug("pedals_basic");
    passes(1);
    ASSERT_EQ(generation(), 2u);
    // The handle itself still works; only the enumeration fails. The supervisor nevertheless
    // treats every device as gone.
    hid_->enumerate_error = "bus gone";
    run_for(2100ms);
    // The window holds a single rescan, so the failure is logged once and not on every pass.
    EXPECT_EQ(log_count("[device] refresh failed: bus gone"), 1);
    EXPECT_EQ(log_count("[device] disconnected: pedals_basic"), 1);
    EXPECT_EQ(generation(), 4u);
    EXPECT_FALSE(any_connected());
    hid_->enumerate_error.reset();
    run_for(2100ms);
    EXPECT_EQ(log_count("[device] connected: pedals_basic"), 2);
    // Reconnecting costs the same two raises as the first connection: 4 becomes 6.
    EXPECT_EQ(generation(), 6u);
    EXPECT_TRUE(any_connected());
}

TEST_F(SupervisorLoop, APoisonedLockChangesNothingWhileDevicesAndCommandsStillWork) {
    auto box = plug("immersion_box_vt4");
    passes(1);
    // A copy, not a reference, because it is compared later with the same object. The test
    // accessor is used since an ordinary read yields nothing once the lock is poisoned.
    const LiveDevicesData before = live_->data_for_test();
    live_->poison_for_test();
    box->writes.clear();
    send(apply("immersion_box_vt4", 50, true));
    // Plugged in after the poisoning, so finding, opening and reading it all happen while results
    // cannot be published.
    auto pedals = plug("pedals_basic");
    run_for(2100ms);
    pedals->queue.push_back(pedals_input(1));
    passes(1);
    EXPECT_EQ(haptics_traffic(*box), (std::vector<std::string>{"cfg50", "commit"}));
    EXPECT_EQ(log_count("[device] connected: pedals_basic"), 1);
    auto ids = supervisor().open_model_ids();
    // The supervisor's own list of open models goes on growing, which shows that it does not
    // depend on LiveDevices.
    EXPECT_EQ(ids.size(), 2u);
    hid_->unplug(catalogue_model("pedals_basic").vendor_id, catalogue_model("pedals_basic").product_id, true);
    passes(1);
    EXPECT_EQ(log_count("[device] pedals_basic handle went dead \u2014 will reconnect"), 1);
    // None of the passes clears the poison, so the state stays frozen at what it was before.
    EXPECT_TRUE(live_->is_poisoned());
    const LiveDevicesData& after = live_->data_for_test();
    EXPECT_EQ(after.generation, before.generation);
    EXPECT_EQ(after.devices, before.devices);
    EXPECT_TRUE(after.any_connected);
}

// ---- stopping ------------------------------------------------------------------------------

TEST_F(SupervisorLoop, ShutdownDiscardsTheBatchTakenWithIt) {
    auto box = plug("immersion_box_vt4");
    passes(1);
    box->writes.clear();
    const auto gen = generation();
    // Although queued ahead of Shutdown, this saved apply is lost: both arrive in one batch, and a
    // batch that holds Shutdown is thrown away whole.
    send(apply("immersion_box_vt4", 70, true));
    send(Cmd::Shutdown{});
    send(Cmd::TestHaptics{"immersion_box_vt4", 1, 1, 1, 1}); // after Shutdown: never read
    EXPECT_FALSE(pass());
    EXPECT_TRUE(box->writes.empty());
    EXPECT_EQ(logs_.back(), "[device] supervisor stopped");
    EXPECT_EQ(log_count("[device] supervisor stopped"), 1);
    EXPECT_EQ(box->open_handles, 0);
    // LiveDevices keeps its last values.
    EXPECT_EQ(generation(), gen);
    // The handle is closed, but LiveDevices still says connected. After a stop, its contents
    // describe the last state and not the present one.
    EXPECT_TRUE(snapshot("immersion_box_vt4")->connected);
    EXPECT_TRUE(any_connected());
    // The stop closes the receiving end, so a late sender gets an error at once and its command
    // does not sit in a queue nobody reads.
    auto late = sender_->send(Cmd::StartCalibration{"x"});
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().message(), "sending on a closed channel");
    // Further passes are harmless: they keep returning false and do not log the stop line again.
    EXPECT_FALSE(pass());
    EXPECT_EQ(log_count("[device] supervisor stopped"), 1);
}

TEST_F(SupervisorLoop, TheLastSenderGoneStopsTheLoopAfterTheQueueIsEmpty) {
    plug("immersion_box_vt4");
    passes(1);
    send(apply("immersion_box_vt4", 5, false));
    // Dropping the only sender closes the channel while one preview is still queued.
    sender_.reset();
    // Queued commands count as "not closed" until they are taken; the batch dies with the stop.
    EXPECT_FALSE(pass());
    EXPECT_EQ(log_count("[device] supervisor stopped"), 1);
    EXPECT_TRUE(haptics_traffic(*hid_->path("immersion_box_vt4/0")).empty());
}

TEST_F(SupervisorLoop, HidInitFailureEndsWithoutTheStopLine) {
    // Must be set before the first pass, because that is when the HID layer is initialised.
    hid_->init_error = "no hidraw";
    EXPECT_FALSE(pass());
    EXPECT_EQ(logs_, std::vector<std::string>{"[device] failed to init HID API: no hidraw"});
    // The channel is closed on this path too, so senders learn of the failure the same way as of a
    // normal stop.
    EXPECT_FALSE(sender_->send(Cmd::Shutdown{}).ok());
    EXPECT_TRUE(hid_->enumerations.empty());
}

TEST(SpawnSupervisor, StartsEmptyAndEndsTheThreadOnInitFailureOrAnEscapingException) {
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "exception" : "init failure");
        auto clock = std::make_shared<ManualClock>();
        auto hid = std::make_shared<FakeHid>(clock);
        if (throws) hid->enumerate_throws = true;
        else hid->init_error = "no hidraw";
        std::vector<std::string> lines;
        // The log callback runs on the supervisor's thread while lines belongs to this one, so
        // both sides take the mutex.
        auto lines_mutex = std::make_shared<std::mutex>();
        SupervisorEnv env;
        env.hid = hid;
        env.clock = clock;
        env.profiles = ProfileStore(std::filesystem::temp_directory_path() / "supervisor-spawn-unused");
        env.log = [&lines, lines_mutex](std::string_view l) {
            std::lock_guard g(*lines_mutex);
            lines.emplace_back(l);
        };
        auto handle = spawn_supervisor(std::move(env));
        ASSERT_TRUE(handle.ok());
        {
            // This may run before or after the thread has ended; either way nothing was ever
            // published, so the checks hold. The inner block lets go of the read access before the
            // wait below.
            auto r = handle->devices->read();
            ASSERT_TRUE(r);
            EXPECT_EQ(r->generation, 0u);
            EXPECT_TRUE(r->devices.empty());
        }
        // The wait is in real time and bounded, so a thread that never ends fails the test and
        // does not hang it.
        ASSERT_EQ(handle->thread.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto sent = handle->commands.send(Cmd::Shutdown{});
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error().message(), "sending on a closed channel");
        std::lock_guard g(*lines_mutex);
        // An init failure is reported by the loop itself, whereas an escaping exception ends the
        // thread without a log line.
        if (!throws) EXPECT_EQ(lines, std::vector<std::string>{"[device] failed to init HID API: no hidraw"});
        else EXPECT_TRUE(lines.empty());
    }
}

TEST(SpawnSupervisor, RunsUntilShutdownWithSignalsBlockedInItsThread) {
    auto clock = std::make_shared<ManualClock>();
    auto hid = std::make_shared<FakeHid>(clock);
    std::promise<bool> blocked;
    auto blocked_future = blocked.get_future();
    std::atomic<bool> reported{false};
    SupervisorEnv env;
    env.hid = hid;
    env.clock = clock;
    env.profiles = ProfileStore(std::filesystem::temp_directory_path() / "supervisor-spawn-unused");
    env.log = [](std::string_view) {};
    // Probe the thread's signal mask from inside it, through the log of its stop line.
    env.log = [&](std::string_view) {
        // Setting a promise twice throws, so only the first log line makes the measurement. With
        // nothing plugged in, that is the stop line.
        if (reported.exchange(true)) return;
        sigset_t mask;
        // With a null set the call changes nothing and only reads the current mask; the SIG_BLOCK
        // argument is then ignored.
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        blocked.set_value(sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1);
    };
    auto handle = spawn_supervisor(std::move(env));
    ASSERT_TRUE(handle.ok());
    ASSERT_TRUE(handle->commands.send(Cmd::Shutdown{}).ok());
    // The callback refers to locals of this test, so the thread has to finish before they go out
    // of scope. It also means the promise has been settled by the time get() is called.
    ASSERT_EQ(handle->thread.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(blocked_future.get());
    // The caller's own mask is unchanged.
    sigset_t mine;
    // A new thread inherits the mask of its creator, so signals blocked around the thread's
    // creation have to be restored in the caller. This checks that SIGINT is open here again.
    pthread_sigmask(SIG_BLOCK, nullptr, &mine);
    EXPECT_EQ(sigismember(&mine, SIGINT), 0);
}

// ---- timing --------------------------------------------------------------------------------

TEST_F(SupervisorLoop, RescansComeAtLeastTwoSecondsApartUnlessADeadHandleForcesOne) {
    // Scans at 0, 2, 4, 6 and 8 seconds give the five expected at least.
    run_for(10s);
    ASSERT_GE(hid_->enumerations.size(), 5u);
    // Subtracting all the time elapsed so far gives the clock's starting point, so the first scan
    // came before any waiting.
    EXPECT_EQ(hid_->enumerations.front(), clock_->now() - clock_->elapsed()); // first pass at once
    for (std::size_t i = 1; i < hid_->enumerations.size(); ++i)
        EXPECT_GE(hid_->enumerations[i] - hid_->enumerations[i - 1], 2s);

    auto pedals = plug("pedals_basic");
    run_for(2100ms);
    ASSERT_EQ(supervisor().open_model_ids().size(), 1u);
    pedals->read_error = "gone";
    passes(1);
    // Counted after the pass that found the dead handle, so the next check sees only the scan this
    // loss brings about.
    const auto scans = hid_->enumerations.size();
    pedals->read_error.reset(); // still on the bus: reopened by the immediate rescan
    passes(1);
    // One more scan, although far less than two seconds have passed: a dead handle overrides the
    // usual spacing.
    EXPECT_EQ(hid_->enumerations.size(), scans + 1);
    EXPECT_EQ(log_count("[device] connected: pedals_basic"), 2);
}

TEST_F(SupervisorLoop, PacingDependsOnWhatIsOpen) {
    // Nothing open: 250 ms per pass.
    passes(1);
    auto t = clock_->elapsed();
    passes(3);
    EXPECT_EQ(clock_->elapsed() - t, 750ms);

    // Only devices without input layout: a 10 ms sleep per pass, reads without waiting.
    auto box = plug("immersion_box_vt4");
    run_for(2100ms);
    ASSERT_EQ(supervisor().open_model_ids().size(), 1u);
    box->read_timeouts.clear();
    t = clock_->elapsed();
    passes(3);
    EXPECT_EQ(clock_->elapsed() - t, 30ms);
    // Three passes with two reads each make six, and none of them may wait, since the pause comes
    // from the sleep.
    EXPECT_EQ(box->read_timeouts, std::vector<std::int32_t>(6, 0)); // each read and its drain

    // With input devices: exactly one 10 ms read per pass and no extra sleep.
    auto pedals = plug("pedals_basic");
    auto handbrake = plug("handbrake_basic");
    run_for(2100ms);
    ASSERT_EQ(supervisor().open_model_ids().size(), 3u);
    for (auto* p : {box.get(), pedals.get(), handbrake.get()}) p->read_timeouts.clear();
    t = clock_->elapsed();
    passes(4);
    // Four passes of 10 ms. If pedals and handbrake each waited in every pass, this would be 80
    // ms.
    EXPECT_EQ(clock_->elapsed() - t, 40ms);
    int waits = 0;
    for (auto* p : {box.get(), pedals.get(), handbrake.get()})
        waits += static_cast<int>(std::count(p->read_timeouts.begin(), p->read_timeouts.end(), 10));
    // The waits are counted over all three devices, because the test does not fix which input
    // device gets the waiting read in a given pass.
    EXPECT_EQ(waits, 4);
    EXPECT_EQ(std::count(box->read_timeouts.begin(), box->read_timeouts.end(), 10), 0);
}

TEST_F(SupervisorLoop, EachEventIsLoggedOnce) {
    plug("pedals_basic");
    plug("shifter_h");
    // Long enough for several rescans, which must not report devices that are already open a
    // second time.
    run_for(7s);
    EXPECT_EQ(log_count("[device] connected: pedals_basic"), 1);
    EXPECT_EQ(log_count("[device] connected: shifter_h (read-only)"), 1);
    // The total is checked as well, so an unexpected extra line of any wording fails the test.
    EXPECT_EQ(logs_.size(), 2u);
    send(Cmd::Shutdown{});
    EXPECT_FALSE(pass());
    EXPECT_EQ(logs_.size(), 3u);
}

} // namespace
} // namespace tessard::device
