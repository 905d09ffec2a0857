// The Subscribe stream on a virtual clock, and the presence mapping.
#include "base/tests/manual_clock.h"
#include "daemon/src/service/tests/ops_test_support.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <gmock/gmock.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace tessard::service {
namespace {

namespace pb = tessard::v1;

using namespace std::chrono_literals;
using testing::run_await;

// The service side's fake clock behind the stream's awaitable waits: a wait moves it to the
// deadline at once. An entry of `actions` runs once time reaches its offset from the start (before
// the tick at that time samples the table); `late_by` makes one wait wake late.
class VirtualClock final : public TickClock {
public:
    // The hook runs from inside clock_.sleep(), so a due action has changed the table by the time
    // wait_until() returns and the stream samples it.
    VirtualClock() {
        clock_.on_sleep = [this](Clock::duration) { run_due_actions(); };
    }
    time_point now() override { return clock_.now(); }
    asio::awaitable<void> wait_until(time_point deadline) override {
        // The deadline is recorded as asked for, before any lateness is added, so the tests can
        // check the stream's grid apart from when it really woke.
        deadlines.push_back(deadline - start);
        // The wait number counts from zero and goes up on every call: late_by[4] delays the fifth
        // wait.
        auto late = late_by.find(waits_++);
        // A deadline already behind the clock is clamped to zero, so a late stream never asks for
        // a negative sleep. With the deadline at 64 ms, the clock at 48 ms and a lateness of 40
        // ms, the sleep is 16 + 40 = 56 ms and ends at 104 ms.
        clock_.sleep(std::max(deadline - clock_.now(), Clock::duration::zero()) +
                     (late != late_by.end() ? late->second : Clock::duration::zero()));
        // Nothing here suspends on a real timer; the co_return makes the function a coroutine that
        // completes as soon as it is awaited, so a test can pass through hundreds of ticks without
        // real waiting.
        co_return;
    }

    // Must stay declared before clock_, which is initialised from it. Deadlines and action offsets
    // are all measured from this point.
    const time_point start = time_point{} + 1000h;
    std::vector<std::chrono::nanoseconds> deadlines; // every deadline waited for, from the start
    // A multimap keeps the entries sorted by offset and lets several actions share one; those with
    // equal offsets run in the order they were added.
    std::multimap<std::chrono::nanoseconds, std::function<void()>> actions;
    std::map<std::size_t, std::chrono::nanoseconds> late_by; // wait number -> lateness

private:
    void run_due_actions() {
        // The entries are sorted, so the loop can stop at the first one still in the future. An
        // offset between two ticks runs at the next wake-up: one at 63 ms runs when the clock
        // reaches 64 ms.
        for (auto it = actions.begin(); it != actions.end() && start + it->first <= clock_.now();) {
            it->second();
            // Erasing after the call makes each action run once; erase() hands back the next
            // entry, as the old iterator is no longer valid.
            it = actions.erase(it);
        }
    }

    tessard::testing::ManualClock clock_{start};
    std::size_t waits_ = 0;
};

// The time of tick n (1-based) on the grid.
std::chrono::nanoseconds tick_time(std::uint64_t n) { return kSubscribePeriod * (n - 1); }

class OpsSubscribe : public ::testing::Test {
protected:
    // Runs the stream until it yields its next item, however many quiet ticks that takes on the
    // virtual clock. If the result is not an update, the test is marked failed and gets an empty
    // update instead of a null dereference.
    pb::DeviceUpdate next() {
        auto item = run_await(stream_.next());
        auto* u = std::get_if<pb::DeviceUpdate>(&item);
        EXPECT_NE(u, nullptr) << "the stream must only ever yield items";
        return u ? *u : pb::DeviceUpdate{};
    }
    std::vector<std::uint64_t> ticks(std::size_t n) {
        std::vector<std::uint64_t> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(next().tick());
        return out;
    }
    // Changes the generation alone and leaves the devices as they are, which is enough for the
    // stream to count it as a change.
    void bump_generation() { ++devices_->write()->generation; }
    void put_pedals() {
        auto s = device::DeviceSnapshot::from_model(*device::find_model("pedals_basic"));
        s.connected = true;
        s.input = device::PedalsInput{};
        // One write handle covers both the new entry and the generation step, so the entry and the
        // number that announces it go in together.
        auto w = devices_->write();
        w->devices["pedals_basic"] = s;
        ++w->generation;
    }

    std::shared_ptr<device::LiveDevices> devices_ = std::make_shared<device::LiveDevices>();
    std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
    // Declared last because it is built from the two pointers above. The stream and the tests work
    // on the same table and clock, which is how a test steers it.
    SubscribeStream stream_{devices_, clock_};
};

TEST_F(OpsSubscribe, FirstItemAtOnceThenEvery62TicksWhenQuiet) {
    auto first = next();
    EXPECT_EQ(first.tick(), 1u);
    EXPECT_EQ(first.devices_size(), 0); // no device ever seen
    EXPECT_EQ(clock_->deadlines.front(), 0ns);
    EXPECT_THAT(ticks(3), ::testing::ElementsAre(63u, 125u, 187u));
    // Every tick fell on the 16 ms grid, one wait per tick.
    ASSERT_EQ(clock_->deadlines.size(), 187u);
    // Index i holds the wait of tick i + 1: index 0 is 0 ms, and the last, index 186, is 186 * 16
    // = 2976 ms.
    for (std::size_t i = 0; i < clock_->deadlines.size(); ++i) EXPECT_EQ(clock_->deadlines[i], tick_time(i + 1));
}

TEST_F(OpsSubscribe, ChangeSeenAtTick10SendsTick10ThenTick72) {
    clock_->actions.emplace(tick_time(10), [this] { bump_generation(); });
    // The item at tick 10 restarts the quiet count, so the next one comes at 10 + 62 = 72 and not
    // at 63.
    EXPECT_THAT(ticks(3), ::testing::ElementsAre(1u, 10u, 72u));
}

TEST_F(OpsSubscribe, SeveralChangesBetweenTwoTicksGiveOneItem) {
    // 63 ms lies between tick 4 (48 ms) and tick 5 (64 ms). All three steps are in place when tick
    // 5 samples the table, so it sees one difference from the last generation it sent.
    clock_->actions.emplace(tick_time(5) - 1ms, [this] {
        bump_generation();
        bump_generation();
        bump_generation();
    });
    clock_->actions.emplace(tick_time(7), [this] { bump_generation(); });
    EXPECT_THAT(ticks(4), ::testing::ElementsAre(1u, 5u, 7u, 69u));
}

TEST_F(OpsSubscribe, PoisonedTableGivesAnEmptyItemEveryTick) {
    put_pedals();
    // Taken before the table is poisoned, so that the empty items below can't be put down to a
    // table that never held a device.
    EXPECT_EQ(next().devices_size(), 1);
    devices_->poison_for_test();
    // No 62-tick gap applies here: ticks 2 to 69 each yield an item, although the generation never
    // moves.
    for (std::uint64_t t = 2; t < 70; ++t) {
        auto u = next();
        EXPECT_EQ(u.tick(), t);
        EXPECT_EQ(u.devices_size(), 0);
    }
    EXPECT_EQ(clock_->deadlines.back(), tick_time(69));
}

TEST_F(OpsSubscribe, LateWakeUpSkipsMissedTicks) {
    // The 5th wait (tick 5, due at 64 ms) wakes 40 ms late, at 104 ms: the next tick falls on
    // the grid at 112 ms rather than at 120 ms, and no missed tick is taken in a burst.
    clock_->late_by[4] = 40ms;
    clock_->actions.emplace(tick_time(5), [this] { bump_generation(); });
    EXPECT_EQ(next().tick(), 1u);
    EXPECT_EQ(next().tick(), 5u);
    // Without this change tick 6 would be quiet and next() would run on to a later tick. 112 ms is
    // the eighth grid point, yet the tick is numbered 6: ticks are counted as they are taken, and
    // the missed points at 80 and 96 ms get no number.
    clock_->actions.emplace(112ms, [this] { bump_generation(); });
    EXPECT_EQ(next().tick(), 6u);
    ASSERT_EQ(clock_->deadlines.size(), 6u);
    EXPECT_EQ(clock_->deadlines[4], 64ms);
    EXPECT_EQ(clock_->deadlines[5], 112ms);
    // The grid is kept from the start after a late wake-up: 62 ticks after tick 6.
    EXPECT_EQ(next().tick(), 68u);
    // 112 ms + 62 * 16 ms = 1104 ms.
    EXPECT_EQ(clock_->deadlines.back(), 112ms + kSubscribePeriod * 62);
}

TEST_F(OpsSubscribe, ItemsCarryTheWholeTableInPresenceForm) {
    put_pedals();
    {
        // The inner block ends the write handle before next() reads the table.
        auto w = devices_->write();
        auto s = device::DeviceSnapshot::from_model(*device::find_model("shifter_h"));
        s.connected = false;
        w->devices["shifter_h"] = s;
        ++w->generation;
    }
    auto u = next();
    ASSERT_EQ(u.devices_size(), 2);
    std::map<std::string, pb::DevicePresence> by_id;
    // The items are looked up by id because the table is unordered and the list may come in either
    // order.
    for (const auto& p : u.devices()) by_id[p.model_id()] = p;
    EXPECT_TRUE(by_id.at("pedals_basic").connected());
    EXPECT_TRUE(by_id.at("pedals_basic").has_pedals());
    EXPECT_FALSE(by_id.at("shifter_h").connected());
    EXPECT_EQ(by_id.at("shifter_h").input_case(), pb::DevicePresence::INPUT_NOT_SET);
}

TEST_F(OpsSubscribe, CancelledCallStopsTheWaitingStream) {
    // The call layer cancels the call's coroutine when the client goes away; the stream's wait
    // on the real clock must end at once rather than keep a timer running.
    asio::io_context io;
    // Held by pointer so that the test can destroy the stream by itself, before the io_context,
    // and then count the owners of the table.
    auto stream = std::make_unique<SubscribeStream>(devices_, steady_tick_clock());
    asio::cancellation_signal cancel;
    int items = 0;
    bool ended = false;
    std::exception_ptr error;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        // The loop has no exit of its own; only an exception out of next() can end the coroutine,
        // and it reaches the completion handler as the error.
        for (;;) {
            auto item = co_await stream->next();
            if (std::holds_alternative<pb::DeviceUpdate>(item)) ++items;
        }
    }, asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
        ended = true;
        error = e;
    }));
    while (items == 0) io.run_one();
    cancel.emit(asio::cancellation_type::terminal);
    // poll() runs only what is ready and doesn't wait for the timer, so the coroutine has to end
    // through the cancellation and not because its next tick came due.
    io.poll();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    stream.reset();
    EXPECT_EQ(devices_.use_count(), 2); // the fixture's and its own stream's
    EXPECT_TRUE(io.poll() == 0);
}

// ---- One encoding per generation, shared by the streams over one table -----------------------

rpc::WireItem next_wire(SubscribeStream& stream) {
    auto item = run_await(stream.next_wire());
    auto* w = std::get_if<rpc::WireItem>(&item);
    EXPECT_NE(w, nullptr) << "the stream must only ever yield items";
    return w ? *w : rpc::WireItem{};
}

// The order matters: the stream's own bytes come first and the shared list follows. An item
// without a shared part is just its own bytes.
std::string bytes_of(const rpc::WireItem& item) { return item.own + (item.shared ? *item.shared : std::string()); }

pb::DeviceUpdate decoded(const rpc::WireItem& item) {
    pb::DeviceUpdate u;
    EXPECT_TRUE(u.ParseFromString(bytes_of(item)));
    return u;
}

void set_throttle(device::LiveDevices& devices, std::uint16_t value) {
    auto w = devices.write();
    // Every device gets the same value under one write handle. The torn-list test relies on this:
    // two different throttles in one item would mean it mixes two generations.
    for (auto& [id, s] : w->devices) s.input = device::PedalsInput{value};
    ++w->generation;
}

TEST_F(OpsSubscribe, StreamsOnOneGenerationShareTheListBytesBehindTheirOwnTicks) {
    put_pedals();
    clock_->actions.emplace(tick_time(3), [this] { set_throttle(*devices_, 700); });
    // Sent at tick 1, before the action at 32 ms, so it carries throttle 0; the second item comes
    // at tick 3 with 700.
    const auto first = next_wire(stream_);
    const auto changed = next_wire(stream_);
    auto other_clock = std::make_shared<VirtualClock>();
    SubscribeStream other(devices_, other_clock);
    const auto joined = next_wire(other);

    // Same generation: one encoding, each stream with its own tick in front of it.
    ASSERT_TRUE(changed.shared && joined.shared);
    // The pointers are compared, not the contents: equal bytes in two buffers would mean that the
    // list was encoded twice.
    EXPECT_EQ(changed.shared.get(), joined.shared.get());
    EXPECT_EQ(decoded(changed).tick(), 3u);
    EXPECT_EQ(decoded(joined).tick(), 1u);
    ASSERT_EQ(decoded(joined).devices_size(), 1);
    EXPECT_EQ(decoded(joined).devices(0).pedals().throttle(), 700u);

    // A new generation is encoded anew.
    ASSERT_TRUE(first.shared);
    // first still owns its buffer here, so the new encoding can't have reused that address and the
    // comparison is sound.
    EXPECT_NE(first.shared.get(), changed.shared.get());
    EXPECT_EQ(decoded(first).devices(0).pedals().throttle(), 0u);

    // The two parts are exactly the writer's bytes of the whole item, as next() gives it.
    SubscribeStream plain(devices_, std::make_shared<VirtualClock>());
    auto expected = std::get<pb::DeviceUpdate>(run_await(plain.next()));
    // A fresh stream starts at tick 1, so its tick is set to that of the changed item; the rest
    // must then match byte for byte.
    expected.set_tick(3);
    EXPECT_EQ(bytes_of(changed), rpc::codec::encode(expected));
}

TEST_F(OpsSubscribe, PoisonedTableSendsOnlyTheTick) {
    put_pedals();
    devices_->poison_for_test();
    const auto item = next_wire(stream_);
    EXPECT_FALSE(item.shared);
    EXPECT_EQ(decoded(item).tick(), 1u);
    EXPECT_EQ(decoded(item).devices_size(), 0);
}

TEST_F(OpsSubscribe, StreamsOnManyThreadsNeverSeeAListTornByTheWriter) {
    for (const char* id : {"pedals_basic", "pedals_dac"}) {
        auto s = device::DeviceSnapshot::from_model(*device::find_model(id));
        s.connected = true;
        devices_->write()->devices[id] = s;
    }
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // The counter wraps from 65535 to 0, which does no harm: the readers only compare the two
        // throttles with each other.
        for (std::uint16_t v = 1; !stop.load(); ++v) set_throttle(*devices_, v);
    });
    std::vector<std::thread> readers;
    std::atomic<int> torn{0};
    for (int r = 0; r < 8; ++r)
        readers.emplace_back([&] {
            // Each reader has its own stream and virtual clock, so the table and what the streams
            // share over it are the only things contended for.
            SubscribeStream stream(devices_, std::make_shared<VirtualClock>());
            for (int i = 0; i < 300; ++i) {
                auto u = decoded(next_wire(stream));
                // Until the writer's first pass neither device has an input, and both throttles
                // read as 0, which still counts as equal.
                if (u.devices_size() != 2 || u.devices(0).pedals().throttle() != u.devices(1).pedals().throttle())
                    ++torn;
            }
        });
    // The readers are joined before stop is set, so the writer keeps changing the table for as
    // long as any of them reads.
    for (auto& t : readers) t.join();
    stop = true;
    writer.join();
    EXPECT_EQ(torn.load(), 0);
}

// ---- Presence mapping ------------------------------------------------------------------------

device::DeviceSnapshot snapshot_of(const std::string& id) {
    auto model = device::find_model(id);
    EXPECT_TRUE(model.has_value()) << id;
    auto s = device::DeviceSnapshot::from_model(*model);
    s.connected = true;
    return s;
}

TEST(OpsPresence, InputMembersCopyEveryField) {
    auto hb = snapshot_of("handbrake_basic");
    device::HandbrakeInput hi;
    hi.value = 0x5678;
    hi.value_raw = 0x1234;
    hi.button = true;
    hb.input = hi;
    auto p = device_presence(hb);
    ASSERT_TRUE(p.has_handbrake());
    EXPECT_EQ(p.handbrake().value(), 0x5678u);
    EXPECT_EQ(p.handbrake().value_raw(), 0x1234u);
    EXPECT_TRUE(p.handbrake().button());

    auto hub = snapshot_of("wheel_hub_q3");
    device::WheelHubInput w;
    // Every hex digit differs, so a cut to 32 bits (0x76543210) or swapped halves would show.
    w.buttons_low = 0xFEDCBA9876543210ull;
    w.buttons_high = 0x80000001u;
    w.mode = 3;
    w.led_state = true;
    w.led_brightness = 9;
    hub.input = w;
    p = device_presence(hub);
    ASSERT_TRUE(p.has_wheel_hub());
    EXPECT_EQ(p.wheel_hub().buttons_low(), 0xFEDCBA9876543210ull);
    EXPECT_EQ(p.wheel_hub().buttons_high(), 0x80000001u);
    EXPECT_EQ(p.wheel_hub().mode(), 3u);
    EXPECT_TRUE(p.wheel_hub().led_state());
    EXPECT_EQ(p.wheel_hub().led_brightness(), 9u);

    auto ped = snapshot_of("pedals_dac");
    device::PedalsInput pi;
    pi.throttle = 1;
    // The members get distinct values, so a mix-up between two of them fails. The largest 16-bit
    // values must arrive as 65535 and 65534, without sign extension.
    pi.brake = 0xFFFF;
    pi.clutch = 3;
    pi.throttle_raw = 4;
    pi.brake_raw = 5;
    pi.clutch_raw = 0xFFFE;
    ped.input = pi;
    p = device_presence(ped);
    ASSERT_TRUE(p.has_pedals());
    EXPECT_EQ(p.pedals().throttle(), 1u);
    EXPECT_EQ(p.pedals().brake(), 0xFFFFu);
    EXPECT_EQ(p.pedals().clutch(), 3u);
    EXPECT_EQ(p.pedals().throttle_raw(), 4u);
    EXPECT_EQ(p.pedals().brake_raw(), 5u);
    EXPECT_EQ(p.pedals().clutch_raw(), 0xFFFEu);

    auto box = snapshot_of("button_box_legacy");
    device::ButtonBoxInput bi;
    bi.buttons = 0x80000001u;
    box.input = bi;
    p = device_presence(box);
    ASSERT_TRUE(p.has_button_box());
    EXPECT_EQ(p.button_box().buttons(), 0x80000001u);

    auto sh = snapshot_of("shifter_h");
    device::ShifterInput si;
    si.gear = 7;
    si.button_a = true;
    si.button_b = false;
    sh.input = si;
    p = device_presence(sh);
    ASSERT_TRUE(p.has_shifter());
    EXPECT_EQ(p.shifter().gear(), 7u);
    EXPECT_TRUE(p.shifter().button_a());
    EXPECT_FALSE(p.shifter().button_b());

    // The same snapshot is reused without its input: the mapping must leave the input unset and
    // not send a shifter with zero values.
    sh.input.reset();
    sh.connected = false;
    p = device_presence(sh);
    EXPECT_EQ(p.input_case(), pb::DevicePresence::INPUT_NOT_SET);
    EXPECT_FALSE(p.connected());
}

TEST(OpsPresence, IdentityCapabilitiesAndFirmwareFlagForEveryModel) {
    for (const auto& model : device::device_models()) {
        auto s = device::DeviceSnapshot::from_model(model);
        s.firmware_version = 0xABCD;
        // Made different from the bare id, so the check proves that the name is taken from the
        // snapshot.
        s.display_name = "Shown " + model.id;
        auto p = device_presence(s);
        EXPECT_EQ(p.model_id(), model.id);
        EXPECT_EQ(p.display_name(), "Shown " + model.id);
        EXPECT_EQ(p.group(), device::wire_text(model.group));
        EXPECT_EQ(p.firmware_version(), 0xABCDu);
        ASSERT_TRUE(p.has_capabilities()) << model.id;
        EXPECT_EQ(p.capabilities().channels(), model.capabilities.channels);
        EXPECT_EQ(p.capabilities().max_force(), model.capabilities.max_force);
        EXPECT_EQ(p.capabilities().dac(), model.capabilities.dac);
        EXPECT_EQ(p.capabilities().calibration(), model.capabilities.calibration);
        EXPECT_EQ(p.capabilities().bridge_channel_mask(), model.capabilities.bridge_channel_mask);
        // The first catalogue row of an id decides, as find_model does.
        EXPECT_EQ(p.capabilities().firmware_update(), device::find_model(model.id)->dfu.has_value()) << model.id;
    }
    // An id outside the catalogue still gets a capabilities message; only its firmware flag has no
    // row to come from and stays false.
    device::DeviceSnapshot unknown;
    unknown.model_id = "no_such_model";
    auto p = device_presence(unknown);
    ASSERT_TRUE(p.has_capabilities());
    EXPECT_FALSE(p.capabilities().firmware_update());
}

TEST(OpsPresence, GroupWords) {
    const std::pair<device::DeviceGroup, const char*> words[] = {
        {device::DeviceGroup::pedals, "pedals"},         {device::DeviceGroup::handbrake, "handbrake"},
        {device::DeviceGroup::button_box, "button_box"}, {device::DeviceGroup::wheel_hub, "wheel_hub"},
        {device::DeviceGroup::shifter, "shifter"},       {device::DeviceGroup::haptics, "haptics"},
        {device::DeviceGroup::led_controller, "led_controller"},
    };
    for (const auto& [group, word] : words) {
        device::DeviceSnapshot s;
        s.group = group;
        EXPECT_EQ(device_presence(s).group(), word);
    }
}

TEST(OpsPresence, CollectPresencesCoversEveryEntry) {
    std::unordered_map<std::string, device::DeviceSnapshot> table;
    EXPECT_TRUE(collect_presences(table).empty());
    for (const char* id : {"pedals_basic", "shifter_h", "wheel_hub_q3"}) table[id] = snapshot_of(id);
    // A disconnected device must stay in the list, so three entries are still expected.
    table["shifter_h"].connected = false;
    auto list = collect_presences(table);
    ASSERT_EQ(list.size(), 3u);
    std::set<std::string> ids;
    for (const auto& p : list) ids.insert(p.model_id());
    // Three items with three distinct ids mean that each entry appears exactly once; the set
    // removes any dependence on the table's order.
    EXPECT_EQ(ids, (std::set<std::string>{"pedals_basic", "shifter_h", "wheel_hub_q3"}));
}

} // namespace
} // namespace tessard::service
