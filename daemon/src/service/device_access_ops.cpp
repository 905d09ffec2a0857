/*
 * Collects the USB ids of the device catalogue and builds the two callables that report on device
 * access and switch it on. Outside Windows the id lists are made once, when the workers are built,
 * and each lambda holds its own copy of them and of the paths, so it can run later without the
 * caller's objects. On Windows both answers are fixed and the catalogue is not consulted.
 */
#include "daemon/src/service/device_access_ops.h"

#include "daemon/src/device/catalogue.h"

#include <algorithm>

namespace tessard::service {

namespace pb = tessard::v1;

namespace {

// The linear search keeps the order of first insertion, so a pair shared by two models stays where
// the first one put it.
void add_once(std::vector<platform::UsbId>& ids, platform::UsbId id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

} // namespace

DeviceAccessIds catalogue_access_ids() {
    DeviceAccessIds ids;
    for (const auto& m : device::device_models()) {
        add_once(ids.hid, {m.vendor_id, m.product_id});
        if (m.dfu) add_once(ids.bootloader, {m.dfu->bootloader_vid, m.dfu->bootloader_pid});
    }
    // Added last: if a model already listed this pair, the call changes nothing.
    add_once(ids.bootloader, {device::kBootloaderVendorId, device::kBootloaderProductId});
    return ids;
}

#ifdef _WIN32

DeviceAccessWorkers platform_device_access_workers(const platform::DeviceAccessPaths&) {
    DeviceAccessWorkers w;
    w.status = [] {
        pb::DeviceAccessStatus s;
        s.set_supported(false);
        s.set_enabled(true);
        s.set_can_auto_enable(false);
        return s;
    };
    w.enable = [] {
        pb::DeviceAccessResult r;
        r.set_ok(false);
        r.set_error("device access management only applies on Linux");
        return r;
    };
    return w;
}

#else

DeviceAccessWorkers platform_device_access_workers(const platform::DeviceAccessPaths& paths) {
    auto ids = catalogue_access_ids();
    DeviceAccessWorkers w;
    w.status = [ids, paths] {
        auto s = platform::device_access_status_platform(ids.hid, ids.bootloader, paths);
        pb::DeviceAccessStatus out;
        out.set_supported(s.supported);
        out.set_enabled(s.enabled);
        out.set_can_auto_enable(s.can_auto_enable);
        out.set_manual_command(s.manual_command);
        return out;
    };
    w.enable = [ids, paths] {
        auto r = platform::enable_device_access_platform(ids.hid, ids.bootloader, paths);
        pb::DeviceAccessResult out;
        out.set_ok(r.ok);
        // On success the error field keeps its default, empty.
        if (!r.ok) out.set_error(r.error);
        return out;
    };
    return w;
}

#endif

} // namespace tessard::service
