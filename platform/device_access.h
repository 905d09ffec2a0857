// Whether this user may open the devices, and granting it. On Linux hidraw and usbfs nodes are
// root-only unless a udev rule tags them for the seated user; Windows needs nothing of this.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tessard::platform {

struct UsbId {
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    bool operator==(const UsbId&) const = default;
};

struct DeviceAccessStatusInfo {
    bool supported = false;
    bool enabled = false;
    bool can_auto_enable = false;
    std::string manual_command;
};

struct DeviceAccessOutcome {
    bool ok = false;
    std::string error;
};

// Where the worker looks. The defaults are the system's; tests point them at a temporary tree.
struct DeviceAccessPaths {
    std::string sysfs_hidraw = "/sys/class/hidraw";
    std::string dev = "/dev";
    std::string rules_file = "/etc/udev/rules.d/70-quendral-tessard.rules";
    std::string pkexec = "/usr/bin/pkexec";
    std::string shell = "/bin/sh";
};

// The rule file's exact content: one line per HID id and per bootloader id, each matching the
// vendor and product pair exactly and tagging the node for the seated user.
std::string udev_rules_text(const std::vector<UsbId>& hid_ids, const std::vector<UsbId>& bootloader_ids);

// The shell script that installs the rule file and reloads udev; the same text is offered to the
// user as the manual command.
std::string install_rules_script(const std::string& rules_text, const std::string& rules_file);

DeviceAccessStatusInfo device_access_status_platform(const std::vector<UsbId>& hid_ids,
                                                     const std::vector<UsbId>& bootloader_ids,
                                                     const DeviceAccessPaths& paths = {});

// Runs the fixed install script through pkexec and answers ok only when it exits 0. Concurrent
// calls run one after another.
DeviceAccessOutcome enable_device_access_platform(const std::vector<UsbId>& hid_ids,
                                                  const std::vector<UsbId>& bootloader_ids,
                                                  const DeviceAccessPaths& paths = {});

} // namespace tessard::platform
