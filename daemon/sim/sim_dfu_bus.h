// SimUsbBus: an in-process UsbBackend over simulated bootloaders (sim_dfu_device.h) and plain
// devices, for tests and tessardd-sim.
//
//   SimUsbBus usb(clock);
//   auto boot = std::make_shared<SimDfuDevice>(SimDfuDevice::options_for(model));
//   usb.link_hid(hid_bus, hid_id, boot);   // update-mode report -> bootloader appears;
//                                          // leave -> the HID device returns with boot's release
//   flash_dfu(usb, clock, *model.dfu, image, progress);
//
// Everything the host does is recorded: a text trace of contexts, lists, opens, claims and
// closes, and every control transfer with its setup, data, time-out and clock time.
#pragma once

#include "daemon/sim/sim_dfu_device.h"
#include "daemon/sim/sim_hid_bus.h"
#include "daemon/src/device/hid_backend.h"
#include "daemon/src/ota/usb_backend.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessard::sim {

struct UsbTransferRecord {
    std::uint8_t request_type = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0; // wLength
    DfuBytes data;            // OUT data stage
    unsigned timeout_ms = 0;
    TimePoint at{};
    int result = 0;           // bytes moved or the error code answered
};

// Host operations that can be made to fail.
enum class UsbOp { new_context, get_device_list, open, claim, set_alt, transfer };

using UsbSlot = std::size_t;

class SimUsbBus final : public ota::UsbBackend {
public:
    explicit SimUsbBus(Clock& clock);
    ~SimUsbBus() override;

    // A bootloader; it is listed while it is attached (SimDfuDevice::attach). Each attach gives
    // it a new device address, as a real re-enumeration does.
    UsbSlot add_bootloader(std::shared_ptr<SimDfuDevice> device);
    // A device that only shows its descriptor (a device in normal operation).
    UsbSlot add_device(ota::UsbDescriptor descriptor, bool present = true);
    void set_present(UsbSlot slot, bool present);
    void set_release(UsbSlot slot, std::uint16_t bcd);
    // The slot's descriptor cannot be read (it is listed without one).
    void set_descriptor_unreadable(UsbSlot slot, bool unreadable);

    // Ties a simulated HID device to its bootloader: the HID device is listed with its normal
    // ids and release number while it is plugged into `hid`; its update-mode report attaches
    // `boot`; when `boot` leaves DFU the HID device comes back with boot's return release
    // (or stays away when that is none).
    void link_hid(SimHidBus& hid, DeviceId id, std::shared_ptr<SimDfuDevice> boot);

    // The next `times` calls of `op` (after `skip` successful ones) fail with `code`.
    void fail(UsbOp op, int code, unsigned times = 1, unsigned skip = 0);
    // A transfer that fails with kUsbErrorTimeout also lets its time-out pass on the clock.

    // Runs `hook` (outside the bus's lock) at the start of every device listing, with its
    // number counted from 1 since the bus was made: to change the bus between two listings.
    void on_list(std::function<void(unsigned)> hook);

    // ---- Records ---------------------------------------------------------------------------
    std::vector<std::string> trace() const;
    std::vector<UsbTransferRecord> transfers() const;
    void clear_records();
    unsigned contexts_made() const;
    unsigned list_calls() const;
    unsigned open_contexts() const;
    unsigned open_handles() const;

    // ---- UsbBackend ------------------------------------------------------------------------
    int new_context(std::unique_ptr<ota::UsbContext>& out) override;

    struct State; // shared with contexts and handles

private:
    std::shared_ptr<State> state_;
};

} // namespace tessard::sim
