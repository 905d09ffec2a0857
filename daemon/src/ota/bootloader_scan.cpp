/*
 * Answers which USB devices with given ids are attached, by listing the bus afresh for each
 * question. find_usb_devices does the listing; wait_for_device_return repeats it until a device
 * shows, and scan_bootloaders_of matches the release numbers it finds against the models. No state
 * is kept between calls.
 */
#include "daemon/src/ota/bootloader_scan.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

namespace tessard::ota {

Result<std::vector<UsbDeviceInfo>> find_usb_devices(UsbBackend& usb, std::uint16_t vendor_id, std::uint16_t product_id) {
    std::unique_ptr<UsbContext> ctx;
    // A call that reports success but leaves no context is treated as a failure too, since ctx is
    // used right after.
    if (int rc = usb.new_context(ctx); rc < 0 || !ctx)
        return usb_error(rc < 0 ? rc : kUsbErrorOther).context("open libusb context");
    std::vector<UsbListEntry> list;
    if (int rc = ctx->get_device_list(list); rc < 0) return usb_error(rc).context("enumerate USB devices");
    std::vector<UsbDeviceInfo> found;
    for (const auto& e : list) {
        if (!e.descriptor) continue;
        if (e.descriptor->vendor_id == vendor_id && e.descriptor->product_id == product_id)
            found.push_back({e.bus, e.address, e.descriptor->bcd_device});
    }
    return found;
}

Result<std::uint16_t> wait_for_device_return(UsbBackend& usb, Clock& clock, std::uint16_t vendor_id,
                                             std::uint16_t product_id) {
    const auto start = clock.now();
    for (;;) {
        auto found = find_usb_devices(usb, vendor_id, product_id);
        if (!found) return std::move(found).error();
        if (!found->empty()) return found->front().bcd_device;
        // Checked after the scan, so at least one scan is made. With instant scans the last one
        // comes at 20.1 s, after 67 sleeps of 300 ms.
        if (clock.now() - start > std::chrono::seconds(20)) return Error("the device did not come back after flashing");
        clock.sleep(std::chrono::milliseconds(300));
    }
}

std::vector<std::string> scan_bootloaders_of(UsbBackend& usb, std::span<const device::DeviceModel> models,
                                             std::optional<std::string> flashing_model) {
    std::vector<std::string> result;
    // Models may share a bootloader id pair, so the release numbers of all devices found are kept
    // and each model looks for its own among them.
    std::map<std::pair<std::uint16_t, std::uint16_t>, std::vector<std::uint16_t>> scanned;
    for (const auto& m : models) {
        if (!m.dfu) continue;
        auto key = std::make_pair(m.dfu->bootloader_vid, m.dfu->bootloader_pid);
        auto it = scanned.find(key);
        if (it == scanned.end()) {
            std::vector<std::uint16_t> bcds;
            // A failed scan leaves the list empty, and that is remembered as well: later models
            // with the same ids do not try again.
            if (auto found = find_usb_devices(usb, key.first, key.second))
                for (const auto& d : *found) bcds.push_back(d.bcd_device);
            it = scanned.emplace(key, std::move(bcds)).first;
        }
        const auto& bcds = it->second;
        // Without a sentinel, the ids alone do not tell which model is attached, so the caller's
        // knowledge of what is being flashed decides.
        bool counts = m.dfu->sentinel
                          ? std::find(bcds.begin(), bcds.end(), *m.dfu->sentinel) != bcds.end()
                          : !bcds.empty() && flashing_model && *flashing_model == m.id;
        // The catalogue can hold several entries with one model id.
        if (counts && std::find(result.begin(), result.end(), m.id) == result.end()) result.push_back(m.id);
    }
    return result;
}

std::vector<std::string> scan_bootloaders(UsbBackend& usb, std::optional<std::string> flashing_model) {
    return scan_bootloaders_of(usb, device::device_models(), std::move(flashing_model));
}

bool model_in_bootloader(UsbBackend& usb, std::string model_id, std::optional<std::string> flashing_model) {
    auto ids = scan_bootloaders(usb, std::move(flashing_model));
    return std::find(ids.begin(), ids.end(), model_id) != ids.end();
}

} // namespace tessard::ota
