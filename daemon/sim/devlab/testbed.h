// The device lab's kernel side, on a umockdev testbed: the sysfs records of a USB HID device
// and of its bootloader, the hidraw ioctls hidapi needs, libusb's usbfs URBs on the bootloader,
// and the pseudo-terminals that carry the reports.
//
// Every device is a usb_device -> usb_interface -> hid -> hidraw chain with the model's USB
// ids, release number, product string and a report descriptor whose usage page tells the
// generic-page (input) interface from the vendor-page (control) one. Its bootloader is a USB
// device with the catalogue's bootloader ids, the model's sentinel as bcdDevice and a usbfs
// node whose control transfers drive the bootloader model (daemon/sim/sim_dfu_device.h).
#pragma once

#include "base/result.h"
#include "daemon/sim/sim_device.h"
#include "daemon/sim/sim_dfu_device.h"
#include "daemon/sim/sim_hid_bus.h"
#include "daemon/src/device/catalogue.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlData UMockdevIoctlData;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

namespace tessard::devlab {

using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

// The length the report at the start of `pending` has, possibly more than has arrived: report
// sizes follow from the report id and command byte; the two 03 05 reports (53-byte commit,
// 64-byte calibration stop) are told apart by what follows.
std::size_t wanted_length(device::CodecKind codec, const std::vector<std::uint8_t>& pending);
// The same, never more than pending.size().
std::size_t frame_length(device::CodecKind codec, const std::vector<std::uint8_t>& pending);

// What the ioctl handler of one hidraw node answers.
struct NodeInfo {
    Bytes descriptor;
    std::string name;
    std::string phys;
    std::uint16_t vid = 0, pid = 0;
};

// What the usbfs ioctl handler of one bootloader works on. libusb submits each control transfer
// as an URB and reaps it when the node polls writable (a pseudo-terminal always does): the
// transfer is answered at submission and handed back at the next reap by the same client (the
// host's connection to the node). A host killed between the two leaves its URB here; it is
// never handed to the next host (which would take the dead process's pointer for its own) and is
// freed when the bootloader goes.
struct UsbfsState {
    std::shared_ptr<sim::SimDfuDevice> dfu;
    std::mutex mutex;
    struct Done {
        UMockdevIoctlClient* client; // a reference held, so no later client can share its address
        UMockdevIoctlData* urb;
        UMockdevIoctlData* buffer;
    };
    std::deque<Done> done;
    std::atomic<bool> gone{false}; // the bootloader reset or went away: ENODEV from now on
    std::atomic<bool> left{false}; // it was told to leave
};

// Whether an answered transfer still waits for the reap of a host that is connected. The node is
// not taken away under such a reap: the host gets the answer it is owed, as on a real bus, not
// ENODEV.
bool answer_waiting(UsbfsState& st);

// One hidraw interface of a device.
struct HidNode {
    std::string hidraw;   // "hidraw3"
    std::string hid_path; // sysfs paths without the /sys prefix
    std::string hidraw_path;
    std::string intf_path;
    unsigned interface_number = 0;
    std::unique_ptr<NodeInfo> info; // the ioctl handler's
    UMockdevIoctlBase* handler = nullptr;
    int master = -1; // testbed's end of the pseudo-terminal (owned by the testbed)
    int slave = -1;  // our own handle on the host's end, to see what it has not read yet
    Bytes rx;        // what the host wrote, not yet framed
    SteadyClock::time_point rx_since{};
    std::deque<Bytes> tx; // reports for the host, oldest first
    SteadyClock::time_point last_tx{};
};

// A device's bootloader while the device is in update mode.
struct Bootloader {
    std::unique_ptr<UsbfsState> state; // the ioctl handler's
    std::string usb_path, intf_path, node;
    unsigned devnum = 0;
    UMockdevIoctlBase* handler = nullptr;
    bool plugged = false;
    SteadyClock::time_point going_since{}; // when the lab first saw it leave or vanish
};

// A device as the testbed shows it.
struct UsbDevice {
    device::DeviceModel model;
    std::string product;
    std::string serial;
    std::shared_ptr<sim::SimDevice> sim;
    std::unique_ptr<Bootloader> boot; // for models with a DFU descriptor
    std::string usb_path;
    unsigned busnum = 1, devnum = 0;
    std::vector<HidNode> nodes;
    std::size_t input_node = 0;
    bool plugged = false;
};

class Testbed {
public:
    Testbed() = default;
    ~Testbed();
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    // Errors start with "umockdev": no testbed can be had here.
    Status create();
    // UMOCKDEV_DIR for a program run under the testbed.
    std::string root_dir() const;

    // Places device number `index` on the bus: its sysfs paths, interfaces and bootloader.
    void lay_out(UsbDevice& d, std::size_t index, sim::InterfaceLayout layout) const;
    // Every plug-in gets new node numbers, as on a real bus.
    Status plug(UsbDevice& d);
    // Out of the enumeration, then a hang-up for a host still holding its nodes; the model
    // loses its unsaved settings.
    void unplug(UsbDevice& d);
    // Shows the model's release number (read at the next connection).
    void show_release(const UsbDevice& d);
    Status plug_bootloader(UsbDevice& d);
    // Out of the enumeration; its node answers ENODEV until the bootloader is plugged again or
    // retire_bootloader() takes its handler away (at the lab's end).
    void unplug_bootloader(UsbDevice& d);
    void retire_bootloader(UsbDevice& d);

    // Appends what the host wrote to the node to its rx.
    static void read_node(HidNode& n);
    // Writes the node's next report once the host has read the one before, each in its own read.
    static void send_next(HidNode& n, SteadyClock::time_point now);

private:
    Status add_record(const std::string& record);
    void hang_up(int master);

    UMockdevTestbed* testbed_ = nullptr;
    unsigned next_hidraw_ = 0;
    unsigned next_usb_address_ = 40;
};

} // namespace tessard::devlab
