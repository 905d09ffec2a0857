// The workers behind GetDeviceAccessStatus and EnableDeviceAccess. Both block (file system
// checks, pkexec), so the service runs them on its blocking pool.
//
// Linux: the platform workers over every catalogue USB id and the DFU bootloader ids (a udev rule
// that tags exactly those nodes for the seated user). Windows needs no access management: status
// "not supported", enable refused with "device access management only applies on Linux".
#pragma once

#include "platform/device_access.h"
#include "proto/tessard.pb.h"

#include <functional>
#include <vector>

namespace tessard::service {

struct DeviceAccessWorkers {
    std::function<tessard::v1::DeviceAccessStatus()> status;
    std::function<tessard::v1::DeviceAccessResult()> enable;
};

// The USB ids the access rule must cover: every catalogue model in normal operation, and every
// bootloader id a model can enter, each pair once, in catalogue order.
struct DeviceAccessIds {
    std::vector<platform::UsbId> hid;
    std::vector<platform::UsbId> bootloader;
};
DeviceAccessIds catalogue_access_ids();

// The workers of this platform, looking at `paths` (the system's by default).
DeviceAccessWorkers platform_device_access_workers(const platform::DeviceAccessPaths& paths = {});

} // namespace tessard::service
