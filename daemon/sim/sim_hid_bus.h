// SimHidBus: an in-process HidBackend over simulated devices (sim_device.h), for tests and for
// running the service without hardware.
//
// Each attached device shows up in the enumeration with one of three interface layouts. A
// write goes to the device model; its replies come back on the interface written to. Input
// reports arrive on the input interface (the generic-page one, or the only one). Reads wait on
// the bus's Clock, so on a ManualClock a read time-out advances virtual time at once.
//
// The test side (attach, unplug, failures, the write log) may be used from another thread
// than the one using the backend.
#pragma once

#include "base/clock.h"
#include "daemon/sim/sim_device.h"
#include "daemon/src/device/hid_backend.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessard::sim {

enum class InterfaceLayout {
    separate,    // a generic-page collection and a vendor-page one, each with its own path
    shared_path, // the same two collections behind one path
    vendor_only, // only a vendor-page collection
};

inline constexpr std::uint16_t kGenericUsagePage = 0x0001;
inline constexpr std::uint16_t kVendorUsagePage = 0xFF00;

using DeviceId = std::size_t;

struct WriteRecord {
    TimePoint at;
    std::string path;
    Bytes report;
    bool ok = true; // false for a write failed on purpose (the device never saw it)
};

class SimHidBus final : public device::HidBackend {
public:
    explicit SimHidBus(Clock& clock);
    ~SimHidBus() override;

    // ---- Devices ---------------------------------------------------------------------------

    // Attaches a device (plugged in at once unless `plugged` is false). The product string
    // defaults to the model's display name.
    DeviceId attach(std::shared_ptr<SimDevice> device, InterfaceLayout layout = InterfaceLayout::separate,
                    bool plugged = true);
    DeviceId attach(const device::DeviceModel& model, InterfaceLayout layout = InterfaceLayout::separate);
    std::shared_ptr<SimDevice> device(DeviceId id) const;

    // Unplugging removes the device from the enumeration and fails every open handle of it for
    // good ("sim: device disconnected"); plugging it back in needs new handles.
    void unplug(DeviceId id);
    void plug(DeviceId id);
    bool plugged(DeviceId id) const;
    void set_product_string(DeviceId id, std::optional<std::string> product);

    // Interface paths: the input interface first; a second, distinct path for the vendor
    // interface of the separate layout.
    std::string input_path(DeviceId id) const;
    std::string control_path(DeviceId id) const; // equals input_path unless separate

    // Adds a callback run (outside the bus's lock, on the writing thread) when a device has
    // taken the update-mode report and left the bus; callbacks run in the order added.
    // To bring the device back: device(id)->leave_update_mode(new_release), then plug(id).
    void on_update_mode(std::function<void(DeviceId)> callback);

    // ---- Failures --------------------------------------------------------------------------

    void fail_init(std::optional<std::string> message);
    // The next `times` enumerations fail (none: every one until cleared with nullopt message).
    void fail_enumerate(std::optional<std::string> message, std::optional<unsigned> times = std::nullopt);
    void fail_open(const std::string& path, std::optional<std::string> message);
    // The k-th write from now on (1 = the next one), on any path, fails with `message`.
    void fail_write(unsigned k, std::string message = "sim: write failed");
    // Every handle of the device open now fails its reads from now on; later opens work.
    void go_dead(DeviceId id, std::string message = "sim: read failed");

    // ---- Records ---------------------------------------------------------------------------

    std::vector<WriteRecord> writes() const;
    std::vector<WriteRecord> writes_to(DeviceId id) const; // on any of the device's paths
    void clear_writes();
    std::size_t open_handles() const;
    unsigned init_calls() const;

    // ---- HidBackend ------------------------------------------------------------------------

    Status init() override;
    Result<std::vector<device::HidDeviceInfo>> enumerate() override;
    Result<std::unique_ptr<device::HidHandle>> open(const std::string& path) override;

    struct State; // shared with the handles

private:
    std::shared_ptr<State> state_;
};

} // namespace tessard::sim
