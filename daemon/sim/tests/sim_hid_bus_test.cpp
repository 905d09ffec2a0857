// The in-process HID bus: interface layouts, the codec end to end over it, and every injected
// failure.
#include "daemon/sim/sim_hid_bus.h"

#include "base/tests/manual_clock.h"
#include "daemon/src/device/codec.h"
#include "daemon/src/device/families/pedals.h"
#include "daemon/src/device/input.h"
#include "daemon/tests/support/catalogue_model.h"

#include <gtest/gtest.h>

#include <thread>

namespace tessard::sim {
namespace {

using tessard::testing::catalogue_model;
using namespace std::chrono_literals;
using device::CodecKind;
using device::DeviceConfig;

// Each test gets its own bus on a manual clock, so timeouts of hundreds of milliseconds pass
// without real waiting. The clock is declared first because the bus is built on it and must be
// destroyed before it.
class Bus : public ::testing::Test {
protected:
    tessard::testing::ManualClock clock;
    SimHidBus bus{clock};

    // A failed open is recorded with its error text and returns null. Tests that expect a failure
    // call bus.open() directly instead.
    std::unique_ptr<device::HidHandle> open(const std::string& path) {
        auto h = bus.open(path);
        EXPECT_TRUE(h.ok()) << (h.ok() ? "" : h.error().full());
        return h.ok() ? std::move(h).value() : nullptr;
    }
};

TEST_F(Bus, InterfaceLayouts) {
    const auto& m = catalogue_model("pedals_basic");
    const DeviceId separate = bus.attach(m, InterfaceLayout::separate);
    const DeviceId shared = bus.attach(m, InterfaceLayout::shared_path);
    const DeviceId vendor = bus.attach(m, InterfaceLayout::vendor_only);
    auto list = bus.enumerate();
    ASSERT_TRUE(list.ok());
    // Two entries each for separate and shared_path and one for vendor_only. Entries come in the
    // order of attachment, the generic interface ahead of the vendor one, and the indexes below
    // rely on that.
    ASSERT_EQ(list->size(), 5u);
    const auto& l = *list;
    EXPECT_EQ(l[0].path, bus.input_path(separate));
    EXPECT_EQ(l[0].usage_page, kGenericUsagePage);
    EXPECT_EQ(l[1].path, bus.control_path(separate));
    EXPECT_NE(l[0].path, l[1].path);
    EXPECT_EQ(l[1].usage_page, kVendorUsagePage);
    // A shared path still shows up twice, once per usage page, so a path alone does not identify
    // an entry.
    EXPECT_EQ(l[2].path, l[3].path);
    EXPECT_EQ(l[2].path, bus.input_path(shared));
    EXPECT_EQ(l[2].usage_page, kGenericUsagePage);
    EXPECT_EQ(l[3].usage_page, kVendorUsagePage);
    EXPECT_EQ(l[4].path, bus.input_path(vendor));
    EXPECT_EQ(l[4].usage_page, kVendorUsagePage);
    for (const auto& e : l) {
        EXPECT_EQ(e.vendor_id, 0x5479);
        EXPECT_EQ(e.product_id, 0x5401);
        EXPECT_EQ(e.release_number, 0x0100);
        EXPECT_EQ(e.product, std::optional<std::string>("Quendral Pedals"));
    }
}

TEST_F(Bus, ProductStringAndReleaseNumberFollowTheDevice) {
    const DeviceId id = bus.attach(catalogue_model("handbrake_basic"), InterfaceLayout::vendor_only);
    // No value stands for a device that reports no product string, which is kept apart from an
    // empty one.
    bus.set_product_string(id, std::nullopt);
    bus.device(id)->set_release_number(0x0321);
    auto list = bus.enumerate();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].product, std::nullopt);
    EXPECT_EQ((*list)[0].release_number, 0x0321);
}

// Every configurable model and layout: the configuration read over the bus is the model's
// default, a written and committed change is what the next read returns, also after a power
// cycle.
TEST_F(Bus, ReadWriteReadForEveryModelAndLayout) {
    // Makes a configuration that differs from the default in a few fields of each family, so that
    // a read which merely returned the defaults would fail.
    auto changed = [](const DeviceConfig& c) -> DeviceConfig {
        DeviceConfig out = c;
        std::visit(
            [](auto& r) {
                using T = std::decay_t<decltype(r)>;
                if constexpr (std::is_same_v<T, device::PedalsConfig>) {
                    r.clutch.filter_level = 77;
                    // 40 is held as 12000 on the device, at 300 per unit. That fits 16 bits and
                    // divides back evenly, so the value survives the round trip.
                    r.brake.max_force = 40;
                    // Only set where the model has analogue outputs; the comparison after the read
                    // would otherwise ask for something the device cannot hold.
                    if (r.dac) (*r.dac)[2] = {device::DacSource::throttle, false, true, 100, 4000};
                } else if constexpr (std::is_same_v<T, device::HandbrakeConfig>) {
                    r.max_force = 9;
                    r.output_curve = {5, 6, 7, 8, 9, 10};
                    if (r.dac) r.dac->val_min = 7;
                } else if constexpr (std::is_same_v<T, device::ButtonBoxConfig>) {
                    // A slot other than 255, since the default 255 yields no commit.
                    r.slot_index = 2;
                } else if constexpr (std::is_same_v<T, device::WheelHubConfig>) {
                    r = {4, false, 2};
                } else if constexpr (std::is_same_v<T, device::HapticsConfig>) {
                    r.channels[3] = {42, device::ActuatorType::fan, device::Intensity::strong, device::FanPosition::center};
                } else if constexpr (std::is_same_v<T, device::LedControllerConfig>) {
                    r.ports[1] = {false, 12, true, 99};
                }
            },
            out.value);
        return out;
    };
    for (auto layout : {InterfaceLayout::separate, InterfaceLayout::shared_path, InterfaceLayout::vendor_only}) {
        for (const auto& m : device::device_models()) {
            // A model without a configuration has nothing to read or write here.
            if (!m.default_config) continue;
            const DeviceId id = bus.attach(m, layout);
            auto input = open(bus.input_path(id));
            // Only the separate layout has a second path to open. In the others the one handle
            // serves for reading and writing.
            auto control = layout == InterfaceLayout::separate ? open(bus.control_path(id)) : nullptr;
            device::HidHandle& write = control ? *control : *input;
            // The hub's configuration comes with its input stream, so it is read from the input
            // interface while writes still go to the control one. All the other families answer on
            // the interface they were asked on.
            device::HidHandle& read = m.codec == CodecKind::wheel_hub ? *input : write;
            const std::string what = m.id + " layout " + std::to_string(int(layout));

            auto before = device::read_config(m.codec, read, clock);
            ASSERT_TRUE(before.ok()) << what << ": " << before.error().full();
            EXPECT_EQ(*before, *m.default_config) << what;

            const DeviceConfig next = changed(*m.default_config);
            auto reports = device::encode_config(m.codec, next);
            ASSERT_TRUE(reports.ok()) << what;
            for (const auto& r : *reports) ASSERT_TRUE(write.write(r).ok()) << what;
            // Not every configuration yields a commit report. Without one, the change still has to
            // outlive the power cycle below.
            if (auto commit = device::encode_commit(m.codec, next)) {
                ASSERT_TRUE(write.write(*commit).ok()) << what;
            }

            auto after = device::read_config(m.codec, read, clock);
            ASSERT_TRUE(after.ok()) << what << ": " << after.error().full();
            EXPECT_EQ(*after, next) << what;
            // Drops whatever was only live. The read after it therefore tests the saved copy,
            // where the one before it tested the running one.
            bus.device(id)->power_cycle();
            auto saved = device::read_config(m.codec, read, clock);
            ASSERT_TRUE(saved.ok()) << what << ": " << saved.error().full();
            EXPECT_EQ(*saved, next) << what;
        }
    }
}

// The service takes a pedal reply of more than 30 bytes only; the device's own is 39.
TEST_F(Bus, AReplyAtTheServicesLengthLimit) {
    const DeviceId id = bus.attach(catalogue_model("pedals_basic"), InterfaceLayout::vendor_only);
    auto h = open(bus.input_path(id));
    // The settings of all three pedals end at byte 28, so a reply of 31 bytes still holds
    // everything the service decodes.
    const std::pair<std::size_t, bool> cases[] = {{30, false}, {31, true}, {39, true}};
    for (auto [length, taken] : cases) {
        bus.device(id)->set_reply_length(length);
        auto read = device::read_config(CodecKind::pedals, *h, clock);
        EXPECT_EQ(read.ok(), taken) << length;
        if (!taken) {
            // A reply that is too short is treated as no reply at all: the read goes on waiting
            // and ends in the timeout, not in a decoding error.
            EXPECT_EQ(read.error().message(), "device: no config report within 300ms");
        }
    }
}

// A report of the wrong length reaches the device, which records it and changes nothing; the
// write log shows it as sent.
TEST_F(Bus, AMalformedReportIsRecordedAndLogged) {
    const DeviceId id = bus.attach(catalogue_model("pedals_basic"), InterfaceLayout::vendor_only);
    auto h = open(bus.input_path(id));
    // Values unlike the factory ones, so the comparison of the settings below would notice if the
    // report were applied.
    device::Report axis =
        device::encode_pedal_channel(device::kThrottleChannelId, device::PedalChannel{9, 9, 9, {}, 0, {}});
    axis.pop_back(); // 52 bytes
    const auto before = bus.device(id)->settings();
    // The write succeeds even so: the bus passes on any length, and judging it is up to the
    // device.
    ASSERT_TRUE(h->write(axis).ok());
    EXPECT_EQ(bus.device(id)->commands().malformed, std::vector<Bytes>{axis});
    EXPECT_EQ(bus.device(id)->settings(), before);
    const auto w = bus.writes_to(id);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].report, axis);
    std::array<std::uint8_t, 64> buf{};
    EXPECT_EQ(*h->read(buf, 0), 0u); // no reply, no error
}

TEST_F(Bus, RepliesComeBackOnTheInterfaceWrittenTo) {
    const DeviceId id = bus.attach(catalogue_model("pedals_basic"), InterfaceLayout::separate);
    auto input = open(bus.input_path(id));
    auto control = open(bus.control_path(id));
    // Queues an input report before the request goes out, so that both are pending at once and a
    // mix-up of the two interfaces would show.
    ASSERT_TRUE(bus.device(id)->set_input(device::PedalsInput{7, 0, 0, 0, 0, 0}).ok());
    std::array<std::uint8_t, 64> buf{};
    // Config request on the vendor interface: the reply is there, the input report is not.
    device::Report request(64, 0);
    request[0] = 0x03;
    request[1] = 0x04;
    ASSERT_TRUE(control->write(request).ok());
    auto n = control->read(buf, 0);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 39u); // the pedals' reply
    EXPECT_EQ(buf[0], 0x02);
    // The control interface is empty after the one reply; the waiting input report has not slipped
    // in behind it.
    EXPECT_EQ(*control->read(buf, 0), 0u);
    auto in = device::read_input(*input, device::InputLayout::pedals, 0);
    ASSERT_TRUE(in.ok());
    EXPECT_EQ(*in, device::InputSample(device::PedalsInput{7, 0, 0, 0, 0, 0}));
}

TEST_F(Bus, ReadsWaitOnTheClock) {
    const DeviceId id = bus.attach(catalogue_model("button_box_legacy"), InterfaceLayout::vendor_only);
    auto h = open(bus.input_path(id));
    std::array<std::uint8_t, 64> buf{};
    // A timeout of 0 looks once and does not move the clock.
    EXPECT_EQ(*h->read(buf, 0), 0u);
    EXPECT_EQ(clock.elapsed(), 0ms);
    EXPECT_EQ(*h->read(buf, 10), 0u);
    EXPECT_EQ(clock.elapsed(), 10ms);
    // A scripted report due during the wait is there when the wait ends.
    bus.device(id)->set_script(InputScript{{{15ms, {0x01, 0x09, 0, 0, 0}}}, std::nullopt}, clock.now());
    EXPECT_EQ(*h->read(buf, 10), 0u);
    auto n = h->read(buf, 10);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 5u);
    EXPECT_EQ(buf[1], 0x09);
}

TEST_F(Bus, WritesAreRecordedWithTimeAndPath) {
    const DeviceId id = bus.attach(catalogue_model("led_controller_mrp5"), InterfaceLayout::separate);
    auto control = open(bus.control_path(id));
    const auto t0 = clock.now();
    ASSERT_TRUE(control->write(*device::encode_test_leds(CodecKind::led_controller, 1, 2, 3)).ok());
    // The clock moves only when told to or when a read waits, so the two log entries are exactly
    // 5ms apart.
    clock.advance(5ms);
    ASSERT_TRUE(control->write(*device::encode_commit(CodecKind::led_controller, device::LedControllerConfig{})).ok());
    auto w = bus.writes_to(id);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].at, t0);
    EXPECT_EQ(w[1].at, t0 + 5ms);
    EXPECT_EQ(w[0].path, bus.control_path(id));
    // The commit is 53 bytes long even for the LED controller, whose port reports are 64.
    EXPECT_EQ(w[1].report.size(), 53u);
    EXPECT_TRUE(w[0].ok);
    // The log on the bus and the record in the device are separate: clearing the writes does not
    // touch what the device counted.
    EXPECT_EQ(bus.device(id)->commands().tests.size(), 1u);
    bus.clear_writes();
    EXPECT_TRUE(bus.writes().empty());
}

TEST_F(Bus, UnplugAndReplug) {
    const DeviceId id = bus.attach(catalogue_model("handbrake_basic"), InterfaceLayout::vendor_only);
    auto old = open(bus.input_path(id));
    EXPECT_EQ(bus.open_handles(), 1u);
    bus.unplug(id);
    EXPECT_TRUE(bus.enumerate()->empty());
    std::array<std::uint8_t, 64> buf{};
    // The handle outlives the device. Reads and writes then fail with an error, which a caller can
    // tell from the 0 bytes of a quiet device.
    auto r = old->read(buf, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "sim: device disconnected");
    EXPECT_FALSE(old->write(device::Report{0x03, 0x04}).ok());
    EXPECT_FALSE(bus.open(bus.input_path(id)).ok());

    bus.plug(id);
    EXPECT_EQ(bus.enumerate()->size(), 1u);
    // Plugging in again does not revive a handle from before, so a client has to open the path
    // anew.
    EXPECT_FALSE(old->read(buf, 0).ok()); // the old handle stays gone
    auto fresh = open(bus.input_path(id));
    EXPECT_TRUE(device::read_config(CodecKind::handbrake, *fresh, clock).ok());
    // A dead handle counts as open until it is destroyed, so both have to go before the count
    // returns to 0.
    old.reset();
    fresh.reset();
    EXPECT_EQ(bus.open_handles(), 0u);
}

TEST_F(Bus, UpdateModeReportMakesTheDeviceVanish) {
    const DeviceId id = bus.attach(catalogue_model("pedals_dac"), InterfaceLayout::separate);
    auto control = open(bus.control_path(id));
    std::vector<DeviceId> gone;
    // The callback runs within the write, and the checks that follow need no wait.
    bus.on_update_mode([&](DeviceId d) { gone.push_back(d); });
    ASSERT_TRUE(device::send_enter_update_mode(*control).ok());
    EXPECT_EQ(gone, std::vector<DeviceId>{id});
    EXPECT_FALSE(bus.plugged(id));
    EXPECT_TRUE(bus.enumerate()->empty());
    EXPECT_TRUE(bus.device(id)->in_update_mode());

    // Leaving update mode and returning to the bus are two steps. The release is set before the
    // plug, so the first enumeration already shows the new one.
    bus.device(id)->leave_update_mode(0x0402);
    bus.plug(id);
    auto list = bus.enumerate();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].release_number, 0x0402);
}

TEST_F(Bus, InitAndEnumerateFailures) {
    bus.fail_init("no hid here");
    auto s = bus.init();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "no hid here");
    // An init failure stays in force until it is cleared with no value. The failed call counts as
    // well, which makes two.
    bus.fail_init(std::nullopt);
    EXPECT_TRUE(bus.init().ok());
    EXPECT_EQ(bus.init_calls(), 2u);

    bus.attach(catalogue_model("shifter_h"));
    // With a count the failure wears off: two calls fail and the third lists the shifter's two
    // interfaces.
    bus.fail_enumerate("udev gone", 2);
    EXPECT_EQ(bus.enumerate().error().message(), "udev gone");
    EXPECT_FALSE(bus.enumerate().ok());
    EXPECT_EQ(bus.enumerate()->size(), 2u);

    // Without a count it lasts until it is cleared.
    bus.fail_enumerate("for ever");
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(bus.enumerate().ok());
    bus.fail_enumerate(std::nullopt);
    EXPECT_TRUE(bus.enumerate().ok());
}

TEST_F(Bus, OpenFailureOfOnePath) {
    const DeviceId id = bus.attach(catalogue_model("immersion_box_vt4"), InterfaceLayout::separate);
    // The failure belongs to a path and not to the device, so the input interface of the same box
    // still opens.
    bus.fail_open(bus.control_path(id), "permission denied");
    auto c = bus.open(bus.control_path(id));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "permission denied");
    EXPECT_TRUE(bus.open(bus.input_path(id)).ok());
    bus.fail_open(bus.control_path(id), std::nullopt);
    EXPECT_TRUE(bus.open(bus.control_path(id)).ok());
    // A path that no attached device has is an error as well, not an empty handle.
    EXPECT_FALSE(bus.open("sim/99/nothing/0").ok());
}

TEST_F(Bus, TheKthWriteFails) {
    const DeviceId id = bus.attach(catalogue_model("pedals_basic"), InterfaceLayout::vendor_only);
    auto h = open(bus.input_path(id));
    device::PedalsConfig c = device::PedalsConfig::make_default();
    c.throttle.top_dz = 1;
    c.brake.bottom_dz = 2;
    c.clutch.top_dz = 3;
    // One report per pedal in the order throttle, brake, clutch, which is why the second one is
    // the brake.
    auto reports = *device::encode_config(CodecKind::pedals, c);
    // Counts from this call on: the next write passes and the one after it fails, once.
    bus.fail_write(2, "pipe broke");
    EXPECT_TRUE(h->write(reports[0]).ok());
    auto second = h->write(reports[1]);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "pipe broke");
    EXPECT_TRUE(h->write(reports[2]).ok()); // only the k-th

    const auto axes = bus.device(id)->settings().pedals.axes;
    EXPECT_EQ(axes[0].top_dz, 1);
    EXPECT_EQ(axes[1].bottom_dz, 5); // the failed write never reached the device
    EXPECT_EQ(axes[2].top_dz, 3);
    // The failed write is logged too, marked as not ok, so the log shows what the service tried
    // and not just what arrived.
    auto w = bus.writes();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_TRUE(w[0].ok);
    EXPECT_FALSE(w[1].ok);
    EXPECT_TRUE(w[2].ok);
}

TEST_F(Bus, GoDeadOnRead) {
    const DeviceId id = bus.attach(catalogue_model("button_box_legacy"), InterfaceLayout::shared_path);
    auto h = open(bus.input_path(id));
    ASSERT_TRUE(bus.device(id)->set_input(device::ButtonBoxInput{1}).ok());
    // Only the handle already open is hit. The device stays listed, and the input set above is
    // still delivered to the next handle.
    bus.go_dead(id, "EIO");
    auto r = device::read_input(*h, device::InputLayout::button_box, 10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "EIO");
    EXPECT_TRUE(bus.enumerate().ok()); // still on the bus: a reconnect works
    auto again = open(bus.input_path(id));
    auto s = device::read_input(*again, device::InputLayout::button_box, 10);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, device::InputSample(device::ButtonBoxInput{1}));
}

TEST_F(Bus, WheelHubConfigurationComesFromItsStream) {
    const DeviceId id = bus.attach(catalogue_model("wheel_hub_q3"), InterfaceLayout::separate);
    auto input = open(bus.input_path(id));
    auto control = open(bus.control_path(id));
    // Read on the vendor interface: the hub's state never arrives there.
    auto wrong = device::read_config(CodecKind::wheel_hub, *control, clock);
    // The vendor handle opens and reads without an error of its own; nothing arrives on it, so the
    // read runs to its full timeout on the manual clock.
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message(), "wheel hub: no input report within 500ms");
    auto right = device::read_config(CodecKind::wheel_hub, *input, clock);
    ASSERT_TRUE(right.ok()) << right.error().full();
    EXPECT_EQ(*right, DeviceConfig(device::WheelHubConfig::make_default()));
}

TEST_F(Bus, UsableFromTwoThreads) {
    const DeviceId id = bus.attach(catalogue_model("pedals_basic"), InterfaceLayout::shared_path);
    auto h = open(bus.input_path(id));
    std::thread producer([&] {
        // The throttle value doubles as a sequence number that runs from 1 to 500.
        for (std::uint16_t i = 1; i <= 500; ++i) (void)bus.device(id)->set_input(device::PedalsInput{i, 0, 0, 0, 0, 0});
    });
    std::uint16_t last = 0;
    // The round limit keeps the loop from spinning for ever if the producer falls behind; whatever
    // is left is picked up after the join.
    for (int i = 0; i < 2000 && last < 500; ++i) {
        auto s = device::read_input(*h, device::InputLayout::pedals, 0);
        ASSERT_TRUE(s.ok());
        if (*s) {
            const auto v = s->value().get_if<device::PedalsInput>()->throttle;
            // Values may be skipped, as the input queue is bounded and drops its oldest, but they
            // must not run backwards.
            EXPECT_GE(v, last);
            last = v;
        }
    }
    producer.join();
    // With the producer finished, 500 is the newest input. Either the loop has already seen it and
    // this read finds nothing, or this one read has to return it.
    auto s = device::read_input(*h, device::InputLayout::pedals, 0);
    ASSERT_TRUE(s.ok());
    if (*s) last = s->value().get_if<device::PedalsInput>()->throttle;
    EXPECT_EQ(last, 500);
}

} // namespace
} // namespace tessard::sim
