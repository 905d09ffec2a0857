// CheckDeviceFirmware and StartDeviceFirmwareUpdate through DaemonService, over an in-memory
// device table, the simulated USB bus and a stand-in manifest.
#include "base/tests/manual_clock.h"
#include "daemon/sim/sim_dfu_bus.h"
#include "daemon/src/service/firmware_ops.h"
#include "daemon/src/service/tests/ops_test_support.h"

#include <gtest/gtest.h>

namespace tessard::service {
namespace {

namespace pb = tessard::v1;

using testing::ServiceFixture;

// Counts from zero over the models that have both a dfu entry and a sentinel. The decrement sits
// last in the && chain, so a model that fails the earlier tests does not use up n: with n = 1 the
// first match lowers n to 0 and the second is returned. Gives nullptr when there are too few.
const device::DeviceModel* nth_dfu_model(int n) {
    for (const auto& m : device::device_models())
        if (m.dfu && m.dfu->sentinel && n-- == 0) return &m;
    return nullptr;
}
const device::DeviceModel* model_without_dfu() {
    for (const auto& m : device::device_models())
        if (!m.dfu) return &m;
    return nullptr;
}

// Each test sets the scene from three sides, then calls the service once or more and waits for the
// answer. connect() fills the device table, bootloader_of() puts a bootloader on the USB bus and
// publish() or manifest_fails() decides what the manifest fetch returns.
class FirmwareOpsTest : public ServiceFixture {
protected:
    void SetUp() override {
        rebuild();
        a = nth_dfu_model(0);
        b = nth_dfu_model(1);
        // The tests dereference a and b unchecked. A fatal failure in SetUp() keeps the test body
        // from running, so a catalogue with too few models fails here instead of crashing there.
        ASSERT_TRUE(a && b && model_without_dfu());
    }
    void rebuild() {
        FirmwareBackend backend = FirmwareBackend::with_usb(usb);
        backend.clock = std::make_shared<tessard::testing::ManualClock>();
        // Reads the manifest when the service asks for it, not when the backend is built, so
        // publish() and manifest_fails() take effect without another rebuild(). The lock keeps the
        // copy whole even if the fetch runs on another thread.
        backend.fetch_manifest = [this]() -> Result<ota::FirmwareManifest> {
            std::lock_guard lock(manifest_mutex);
            return *manifest;
        };
        auto ops = make_firmware_operations(std::move(backend));
        build([ops](DaemonServiceDeps& d) { d.firmware = ops; });
    }
    // Adds or replaces one model's release and keeps those of the other models. After
    // manifest_fails() it starts again from an empty manifest, so the failure is forgotten. The
    // URL and the empty fields serve only tests that end before a download.
    void publish(const std::string& id, std::string version) {
        std::lock_guard lock(manifest_mutex);
        ota::FirmwareManifest m = manifest->ok() ? manifest->value() : ota::FirmwareManifest{};
        m.firmware[id] = ota::FirmwareRelease{std::move(version), "http://127.0.0.1:1/x", "", "", false};
        manifest = m;
    }
    // Builds an error of two layers. The check reply is expected to show the outer one, the
    // context, and not "connection refused".
    void manifest_fails() {
        std::lock_guard lock(manifest_mutex);
        manifest = Error("connection refused").context("fetch firmware manifest http://127.0.0.1:1/fw.json");
    }
    std::shared_ptr<sim::SimDfuDevice> bootloader_of(const device::DeviceModel& m) {
        auto dev = std::make_shared<sim::SimDfuDevice>(sim::SimDfuDevice::options_for(m));
        usb->add_bootloader(dev);
        dev->attach();
        return dev;
    }
    // Puts a connected row for the model into the table. An empty name leaves the display name
    // that put_snapshot() gave it.
    void connect(const device::DeviceModel& m, std::uint16_t version, std::string name = "") {
        put_snapshot(m.id, true, [&](device::DeviceSnapshot& s) {
            s.firmware_version = version;
            if (!name.empty()) s.display_name = name;
        });
    }
    pb::FirmwareStatusReply check() {
        return testing::reply_of(testing::run_await(service_->check_device_firmware({})));
    }
    // The outcome holds either a refusal status or a stream. Tests take the one they expect with
    // std::get, which throws and so fails the test if the other came back.
    rpc::StreamOutcome<pb::FirmwareProgress> start(const std::string& id) {
        rpc::CallRequest<pb::StartDeviceFirmwareUpdateRequest> r;
        r.message.set_model_id(id);
        return testing::run_await(service_->start_device_firmware_update(std::move(r)));
    }

    // Must stay above usb, whose initialiser takes this clock: members are initialised in the
    // order they are declared.
    tessard::testing::ManualClock clock;
    std::shared_ptr<sim::SimUsbBus> usb = std::make_shared<sim::SimUsbBus>(clock);
    std::mutex manifest_mutex;
    // Starts as a successful but empty manifest, so a test that publishes nothing sees "no
    // release" and not a failed fetch.
    std::optional<Result<ota::FirmwareManifest>> manifest{ota::FirmwareManifest{}};
    const device::DeviceModel* a = nullptr;
    const device::DeviceModel* b = nullptr;
};

// An empty list is a proper answer and leaves the error text empty.
TEST_F(FirmwareOpsTest, NothingConnectedNothingInBootloader) {
    auto r = check();
    EXPECT_EQ(r.devices_size(), 0);
    EXPECT_EQ(r.error(), "");
}

// One row of the version comparison. An empty published string means no release at all, and latest
// is the number the reply must carry for it.
struct AvailCase {
    std::uint16_t current;
    std::string published;
    std::uint32_t latest;
    bool available;
};

class FirmwareAvailability : public FirmwareOpsTest, public ::testing::WithParamInterface<AvailCase> {};

TEST_P(FirmwareAvailability, ComparesRunningAndPublished) {
    const auto& c = GetParam();
    connect(*a, c.current);
    if (!c.published.empty()) publish(a->id, c.published);
    auto r = check();
    ASSERT_EQ(r.devices_size(), 1);
    const auto& d = r.devices(0);
    EXPECT_EQ(d.model_id(), a->id);
    EXPECT_EQ(d.current_version(), c.current);
    EXPECT_EQ(d.latest_version(), c.latest);
    EXPECT_EQ(d.update_available(), c.available);
    EXPECT_FALSE(d.in_bootloader());
}

// Version strings are read as hexadecimal, so "0106" becomes 0x0106 and beats a running 0x0105,
// while an equal or lower one offers nothing. A connected device with version 0 gets no offer even
// though 0x0106 is larger. "zz" cannot be parsed and reports latest 0, the same as no release.
INSTANTIATE_TEST_SUITE_P(Check, FirmwareAvailability,
                         ::testing::Values(AvailCase{0x0105, "0106", 0x0106, true}, AvailCase{0x0105, "0105", 0x0105, false},
                                           AvailCase{0x0105, "0104", 0x0104, false}, AvailCase{0, "0106", 0x0106, false},
                                           AvailCase{0x0105, "zz", 0, false}, AvailCase{0x0105, "", 0, false}),
    // Case numbers as names: the default prints the case's bytes, pointers included.
    [](const auto& info) { return std::to_string(info.index); });

// With no table row the name has to come from the catalogue and the current version is 0. Unlike a
// connected device with version 0, one in its bootloader is offered the update.
TEST_F(FirmwareOpsTest, BootloaderOnlyModelIsListedWithCatalogueName) {
    publish(b->id, "0200");
    bootloader_of(*b);
    auto r = check();
    ASSERT_EQ(r.devices_size(), 1);
    const auto& d = r.devices(0);
    EXPECT_EQ(d.model_id(), b->id);
    EXPECT_EQ(d.display_name(), b->display_name);
    EXPECT_EQ(d.current_version(), 0u);
    EXPECT_EQ(d.latest_version(), 0x0200u);
    EXPECT_TRUE(d.update_available());
    EXPECT_TRUE(d.in_bootloader());
}

// The table row and the bootloader of one model merge into one entry. Being in the bootloader
// overrides the comparison: 0x0100 is offered although 0x0300 is the version in the table.
TEST_F(FirmwareOpsTest, ConnectedAndInBootloaderIsOfferedAnyPublishedVersion) {
    connect(*a, 0x0300);
    publish(a->id, "0100");
    bootloader_of(*a);
    auto r = check();
    ASSERT_EQ(r.devices_size(), 1);
    EXPECT_TRUE(r.devices(0).in_bootloader());
    EXPECT_TRUE(r.devices(0).update_available());
    EXPECT_EQ(r.devices(0).current_version(), 0x0300u);
}

// The bootloader rule still needs a version that parses.
TEST_F(FirmwareOpsTest, MalformedVersionInBootloaderIsNotAvailable) {
    publish(b->id, "zz");
    bootloader_of(*b);
    auto r = check();
    ASSERT_EQ(r.devices_size(), 1);
    EXPECT_EQ(r.devices(0).latest_version(), 0u);
    EXPECT_FALSE(r.devices(0).update_available());
}

// A failed manifest costs only the version data. Both devices stay in the list, with latest
// version 0 and no offer, and the reason goes in the reply's error field.
TEST_F(FirmwareOpsTest, ManifestFailureKeepsTheListAndTellsWhy) {
    connect(*a, 0x0105);
    bootloader_of(*b);
    manifest_fails();
    auto r = check();
    EXPECT_EQ(r.error(), "firmware check failed: fetch firmware manifest http://127.0.0.1:1/fw.json");
    ASSERT_EQ(r.devices_size(), 2);
    for (const auto& d : r.devices()) {
        EXPECT_EQ(d.latest_version(), 0u);
        EXPECT_FALSE(d.update_available());
        EXPECT_EQ(d.in_bootloader(), d.model_id() == b->id);
    }
}

// A table that cannot be read counts as having no connected devices, so model a drops out while b
// is still found by the USB scan.
TEST_F(FirmwareOpsTest, PoisonedDeviceTableListsOnlyBootloaders) {
    connect(*a, 0x0105);
    bootloader_of(*b);
    devices_->poison_for_test();
    auto r = check();
    ASSERT_EQ(r.devices_size(), 1);
    EXPECT_EQ(r.devices(0).model_id(), b->id);
}

// Bytewise order puts "B" (0x42) before "b" (0x62), and "bet" before "beta" because it is a prefix
// of it.
TEST_F(FirmwareOpsTest, SortedByDisplayNameBytewise) {
    connect(*a, 1, "beta");
    connect(*b, 1, "Beta");
    const auto* c = nth_dfu_model(2);
    ASSERT_NE(c, nullptr);
    connect(*c, 1, "bet");
    // These two are connected as well but must not be listed: one has no dfu entry, the other no
    // catalogue entry.
    put_snapshot(model_without_dfu()->id, true);
    put_snapshot("not-in-the-catalogue", true);
    auto r = check();
    std::vector<std::string> names;
    for (const auto& d : r.devices()) names.push_back(d.display_name());
    EXPECT_EQ(names, (std::vector<std::string>{"Beta", "bet", "beta"}));
}

TEST_F(FirmwareOpsTest, ModelWithoutSentinelNeedsFlashingModel) {
    // Every catalogue model names its bootloader; a foreign bcdDevice is no model's.
    sim::SimDfuOptions o;
    o.bcd_device = 0x0A01;
    auto foreign = std::make_shared<sim::SimDfuDevice>(o);
    usb->add_bootloader(foreign);
    foreign->attach();
    {
        // The block ends the guard before check() runs, so the service is free to lock the same
        // cell.
        auto cell = service_->flashing_model()->lock();
        *cell = a->id;
    }
    EXPECT_EQ(check().devices_size(), 0);
    service_->flashing_model()->poison_for_test();
    EXPECT_EQ(check().devices_size(), 0) << "a failed cell counts as empty";
}

// ---- StartDeviceFirmwareUpdate ----------------------------------------------------------------

TEST_F(FirmwareOpsTest, RefusalsInOrder) {
    // The steps share one service and build on each other, so their order matters. The catalogue
    // lookup comes first and needs neither the device table nor the bus.
    auto unknown = std::get<rpc::GrpcStatus>(start("no-such-model"));
    EXPECT_EQ(unknown.code, rpc::kNotFound);
    EXPECT_EQ(unknown.message, "unknown model 'no-such-model'");

    const auto* plain = model_without_dfu();
    connect(*plain, 0x0100);
    auto no_dfu = std::get<rpc::GrpcStatus>(start(plain->id));
    EXPECT_EQ(no_dfu.code, rpc::kFailedPrecondition);
    EXPECT_EQ(no_dfu.message, "this device has no firmware update");
    // A model without a dfu entry is refused before any USB scan, even when it is connected.
    EXPECT_EQ(usb->list_calls(), 0u);

    auto absent = std::get<rpc::GrpcStatus>(start(a->id));
    EXPECT_EQ(absent.code, rpc::kFailedPrecondition);
    EXPECT_EQ(absent.message, "device is not connected");
    EXPECT_GT(usb->list_calls(), 0u) << "only after the bootloader scan";

    // A row marked as not connected is refused in the same words as a missing row.
    put_snapshot(a->id, false);
    EXPECT_EQ(std::get<rpc::GrpcStatus>(start(a->id)).message, "device is not connected");

    // Model a has to be connected now, or the refusal would still be the one above and the command
    // channel would never be reached.
    connect(*a, 0x0105);
    service_->poison_commands_for_test();
    auto poisoned = std::get<rpc::GrpcStatus>(start(a->id));
    EXPECT_EQ(poisoned.code, rpc::kInternal);
    EXPECT_EQ(poisoned.message, "command channel poisoned");

    // The command channel is still poisoned here, so getting the table's error shows that the
    // table is consulted first.
    devices_->poison_for_test();
    auto state = std::get<rpc::GrpcStatus>(start(a->id));
    EXPECT_EQ(state.code, rpc::kInternal);
    EXPECT_EQ(state.message, "device state unavailable");
    EXPECT_EQ(std::get<rpc::GrpcStatus>(start("no-such-model")).code, rpc::kNotFound) << "the catalogue comes first";
}

// The running version 0x0105 equals the published one, so the stream stops after its check and the
// unusable URL is never fetched. drain() also returns the end marker, which makes three items out
// of two messages.
TEST_F(FirmwareOpsTest, ConnectedDeviceStreamUsesItsVersion) {
    connect(*a, 0x0105);
    publish(a->id, "0105");
    auto out = start(a->id);
    auto& reply = std::get<rpc::StreamReply<pb::FirmwareProgress>>(out);
    auto items = testing::drain(*reply.stream);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(std::get<pb::FirmwareProgress>(items[0]).stage(), pb::FirmwareProgress::CHECKING);
    EXPECT_EQ(std::get<pb::FirmwareProgress>(items[1]).message(), "Device is already up to date");
    EXPECT_TRUE(std::holds_alternative<rpc::StreamEnd>(items[2]));
    EXPECT_EQ(usb->list_calls(), 0u) << "a connected device is never scanned for";
}

// There is no table row, so the bootloader scan alone lets the call through. Nothing is published,
// which ends the stream at its second message.
TEST_F(FirmwareOpsTest, DeviceInBootloaderIsAccepted) {
    bootloader_of(*a);
    auto out = start(a->id);
    ASSERT_TRUE(std::holds_alternative<rpc::StreamReply<pb::FirmwareProgress>>(out));
    auto items = testing::drain(*std::get<rpc::StreamReply<pb::FirmwareProgress>>(out).stream);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(std::get<pb::FirmwareProgress>(items[1]).message(), "No firmware published for this device");
}

} // namespace
} // namespace tessard::service
