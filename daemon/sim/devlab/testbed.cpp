/*
 * Puts simulated USB devices on a umockdev testbed and carries their traffic. lay_out prepares a
 * device's paths and nodes, plug writes its sysfs records and attaches the ioctl handlers, and
 * unplug takes these away and hangs up the pseudo-terminals. Host reports collect in a node's rx
 * through read_node, to be cut by wanted_length and frame_length, while send_next writes out what
 * is queued in tx. A model with DFU also has a bootloader device, whose usbfs ioctls feed control
 * transfers to the DFU simulation and queue the answers in UsbfsState, guarded by its mutex.
 * create has to succeed before anything is plugged.
 */
#include "daemon/sim/devlab/testbed.h"

#include "daemon/sim/scenario/hex.h"
#include "daemon/src/device/codec.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/usbdevice_fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace tessard::devlab {

using sim::scenario::hex4;

namespace {

constexpr int kHidrawMajor = 243;
// Least time between two reports written to one node, so that each arrives as its own read.
constexpr auto kTxSpacing = std::chrono::milliseconds(2);

std::string hex(std::span<const std::uint8_t> b) { return sim::scenario::hex_text(b, '\0'); }

// Report descriptors: a joystick collection on the generic desktop page (input report 1) and a
// vendor collection (input report 2, output report 3), each 63 bytes after the id.
const Bytes kGenericCollection = {0x05, 0x01, 0x09, 0x04, 0xA1, 0x01, 0x85, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00,
                                  0x75, 0x08, 0x95, 0x3F, 0x09, 0x01, 0x81, 0x02, 0xC0};
const Bytes kVendorCollection = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x02, 0x15, 0x00, 0x26,
                                 0xFF, 0x00, 0x75, 0x08, 0x95, 0x3F, 0x09, 0x01, 0x81, 0x02, 0x85, 0x03,
                                 0x95, 0x3F, 0x09, 0x02, 0x91, 0x02, 0xC0};

// Resolves the ioctl's argument as a block of len bytes in the client and copies up to len -
// offset bytes into it. offset must not exceed len, because the subtraction is unsigned. A
// successful copy leaves the ioctl open, so the caller still has to complete it.
void copy_out(UMockdevIoctlClient* client, std::size_t len, const void* src, std::size_t n, std::size_t offset = 0) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* err = nullptr;
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, len, &err);
    if (!data) {
        if (err) g_error_free(err);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    std::memcpy(data->data + offset, src, std::min(n, len - offset));
    g_object_unref(data);
}

// Answers hidraw queries from the NodeInfo given when the signal was connected, which must outlive
// the handler. The switch goes by the number alone, because the name and phys requests carry the
// caller's buffer length in their size bits and so have no fixed value. TRUE tells umockdev that
// the request was handled.
gboolean on_hidraw_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user_data) {
    const auto* info = static_cast<const NodeInfo*>(user_data);
    const gulong request = umockdev_ioctl_client_get_request(client);
    const unsigned nr = _IOC_NR(request), size = _IOC_SIZE(request);
    if (_IOC_TYPE(request) != 'H') {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
    switch (nr) {
    case 0x01: { // HIDIOCGRDESCSIZE
        const int n = static_cast<int>(info->descriptor.size());
        copy_out(client, sizeof n, &n, sizeof n);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    case 0x02: { // HIDIOCGRDESC
        hidraw_report_descriptor d{};
        d.size = static_cast<__u32>(info->descriptor.size());
        // d.value holds HID_MAX_DESCRIPTOR_SIZE (4096) bytes. The longest descriptor lay_out
        // builds is both collections joined, 22 + 31 = 53 bytes; a longer one must stay within the
        // array.
        std::memcpy(d.value, info->descriptor.data(), info->descriptor.size());
        copy_out(client, sizeof d, &d, sizeof d);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    case 0x03: { // HIDIOCGRAWINFO
        hidraw_devinfo d{};
        d.bustype = 3; // USB
        // The struct's id fields are signed, so an id above 0x7FFF reads as negative there; the
        // bit pattern is unchanged and a cast back to 16 unsigned bits restores it.
        d.vendor = static_cast<__s16>(info->vid);
        d.product = static_cast<__s16>(info->pid);
        copy_out(client, sizeof d, &d, sizeof d);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    case 0x04:   // HIDIOCGRAWNAME(len)
    case 0x05: { // HIDIOCGRAWPHYS(len)
        const std::string& s = nr == 0x04 ? info->name : info->phys;
        if (size == 0) {
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        // One byte is kept for the NUL: a buffer of 8 gets at most 7 characters, and the result,
        // which counts the NUL, is then 8. The size 0 case is handled above because size - 1 would
        // wrap.
        std::string text = s.substr(0, size - 1);
        text.push_back('\0');
        copy_out(client, size, text.data(), text.size());
        umockdev_ioctl_client_complete(client, static_cast<glong>(text.size()), 0);
        return TRUE;
    }
    default:
        // Feature reports and the rest: these devices have none.
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
}


// Drops the three references a queued transfer owns: its buffer, its URB and the client reference
// taken in usbfs_submit. Each Done must pass through here exactly once.
void release(const UsbfsState::Done& d) {
    g_object_unref(d.buffer);
    g_object_unref(d.urb);
    g_object_unref(d.client);
}

} // namespace

// True while a client that is still connected has an answer it has not reaped. Entries of clients
// that have gone do not count, or a host that quit without reaping would keep this true until the
// queue is cleared.
bool answer_waiting(UsbfsState& st) {
    std::lock_guard lock(st.mutex);
    return std::any_of(st.done.begin(), st.done.end(),
                       [](const UsbfsState::Done& d) { return umockdev_ioctl_client_get_connected(d.client); });
}

namespace {

// Carries out the whole transfer within the submit: it maps the URB and its buffer, asks the DFU
// simulation, writes the answer into both and queues them for usbfs_reap. The submit succeeds even
// when the transfer stalls, since the outcome belongs in urb->status. Each early return has to
// drop what was resolved so far and complete the request once.
void usbfs_submit(UsbfsState& st, UMockdevIoctlClient* client) {
    GError* err = nullptr;
    UMockdevIoctlData* urb_data =
        umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_urb), &err);
    if (!urb_data) {
        if (err) g_error_free(err);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
    // In usbfs a control URB's buffer begins with the 8-byte setup packet, so a shorter one cannot
    // hold a request.
    if (urb->type != USBDEVFS_URB_TYPE_CONTROL || urb->buffer_length < 8) {
        g_object_unref(urb_data);
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    if (st.gone) {
        g_object_unref(urb_data);
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return;
    }
    // Follows the pointer stored in the URB's buffer field, giving access to the client's setup
    // packet and data.
    UMockdevIoctlData* buf = umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer),
                                                         static_cast<gsize>(urb->buffer_length), &err);
    if (!buf) {
        if (err) g_error_free(err);
        g_object_unref(urb_data);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    std::uint8_t* b = buf->data;
    // Setup fields are little-endian: the bytes 21 01 02 00 mean request type 0x21, request 1 and
    // value 2.
    sim::DfuSetup setup{b[0], b[1], static_cast<std::uint16_t>(b[2] | b[3] << 8),
                        static_cast<std::uint16_t>(b[4] | b[5] << 8)};
    // The length the setup packet asks for is capped by the room behind it: a buffer of 1032 bytes
    // and a requested 2048 give 1024. The check for at least 8 bytes above keeps the subtraction
    // from wrapping.
    const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(b[6] | b[7] << 8),
                                                     static_cast<std::size_t>(urb->buffer_length) - 8);
    // The top bit of the request type is the direction. A read passes no data and the most bytes
    // it can take, a write passes its data and 0.
    const bool in = (setup.request_type & 0x80) != 0;
    // Held from the answer to the queueing: whoever sees the bootloader leave because of this
    // transfer also sees the answer waiting for its reap.
    std::lock_guard lock(st.mutex);
    const sim::DfuAnswer answer =
        st.dfu->control(setup, in ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(b + 8, length),
                        in ? length : 0);
    switch (answer.kind) {
    case sim::DfuAnswer::Kind::ok: {
        const std::size_t n = in ? std::min(answer.data.size(), length) : length;
        // Data goes behind the setup packet, and actual_length counts only the data, without those
        // 8 bytes.
        if (in) std::memcpy(b + 8, answer.data.data(), n);
        urb->status = 0;
        urb->actual_length = static_cast<int>(n);
        break;
    }
    case sim::DfuAnswer::Kind::stall:
        // A stall is reported as usbfs does it, with a negative errno in the URB's status and not
        // as a failed ioctl.
        urb->status = -EPIPE;
        urb->actual_length = 0;
        break;
    case sim::DfuAnswer::Kind::gone:
        // Later submits now fail with ENODEV, but this URB is still queued below, so the host can
        // reap its final status.
        st.gone = true;
        urb->status = -ENODEV;
        urb->actual_length = 0;
        break;
    }
    // The queue takes over the references to the URB and the buffer and adds its own to the
    // client. The entry goes in before the submit completes, so a reap that follows at once finds
    // it.
    st.done.push_back({UMOCKDEV_IOCTL_CLIENT(g_object_ref(client)), urb_data, buf});
    umockdev_ioctl_client_complete(client, 0, 0);
}

// Gives a client its oldest answered transfer. As transfers finish within their submit, there is
// nothing to wait for, and the blocking and the non-blocking reap share this path: an empty queue
// gives EAGAIN, or ENODEV once the bootloader is gone. Queued answers are handed out first, even
// after gone is set.
void usbfs_reap(UsbfsState& st, UMockdevIoctlClient* client) {
    UsbfsState::Done d{};
    {
        std::lock_guard lock(st.mutex);
        auto mine = std::find_if(st.done.begin(), st.done.end(), [&](const auto& e) { return e.client == client; });
        if (mine == st.done.end()) {
            umockdev_ioctl_client_complete(client, -1, st.gone ? ENODEV : EAGAIN);
            return;
        }
        // From here d owns the entry's references, and release at the end drops them whether or
        // not the client's slot can be resolved.
        d = *mine;
        st.done.erase(mine);
    }
    GError* err = nullptr;
    // The ioctl's argument points to a pointer variable in the client, which receives the address
    // of the finished URB.
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*), &err);
    if (!slot) {
        if (err) g_error_free(err);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
    } else {
        // Hands the client its URB back, the answer synced into it.
        umockdev_ioctl_data_set_ptr(slot, 0, d.urb);
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(slot);
    }
    release(d);
}

// user_data is the bootloader's UsbfsState, which has to live as long as the handler is attached.
// That goes on after the bootloader has left the bus, until retire_bootloader.
gboolean on_usbfs_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user_data) {
    auto& st = *static_cast<UsbfsState*>(user_data);
    const gulong request = umockdev_ioctl_client_get_request(client);
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        const std::uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
        copy_out(client, sizeof caps, &caps, sizeof caps);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    // These change nothing in the simulation and succeed while the bootloader is there, so that a
    // host can go through its usual opening steps.
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESET:
        umockdev_ioctl_client_complete(client, st.gone ? -1 : 0, st.gone ? ENODEV : 0);
        return TRUE;
    case USBDEVFS_SUBMITURB: usbfs_submit(st, client); return TRUE;
    case USBDEVFS_REAPURBNDELAY:
    case USBDEVFS_REAPURB: usbfs_reap(st, client); return TRUE;
    // Every accepted transfer is already finished when its submit returns, so there is none left
    // to cancel.
    case USBDEVFS_DISCARDURB: umockdev_ioctl_client_complete(client, -1, EINVAL); return TRUE;
    // ENODATA says that no kernel driver is bound to the interface, so a host has none to detach.
    case USBDEVFS_GETDRIVER: umockdev_ioctl_client_complete(client, -1, ENODATA); return TRUE;
    default: umockdev_ioctl_client_complete(client, -1, ENOTTY); return TRUE;
    }
}

// Builds the device descriptor followed by one configuration, with an interface, a HID and an
// endpoint descriptor for each node. The release comes from the simulation and not from the
// catalogue, so a device plugged in again after an update shows its new one. lay_out must have
// filled d.nodes.
Bytes usb_descriptors(const UsbDevice& d) {
    const std::uint16_t vid = d.model.vendor_id, pid = d.model.product_id, bcd = d.sim->release_number();
    Bytes b = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40,
               static_cast<std::uint8_t>(vid), static_cast<std::uint8_t>(vid >> 8),
               static_cast<std::uint8_t>(pid), static_cast<std::uint8_t>(pid >> 8),
               static_cast<std::uint8_t>(bcd), static_cast<std::uint8_t>(bcd >> 8), 0x01, 0x02, 0x03, 0x01};
    const std::size_t n = d.nodes.size();
    // The configuration header has 9 bytes and each node adds 9 + 9 + 7 = 25, so two nodes give
    // 59. This must equal what the loop appends, because a host walks the descriptors by this
    // total.
    const std::size_t total = 9 + n * (9 + 9 + 7);
    Bytes c = {0x09, 0x02, static_cast<std::uint8_t>(total), static_cast<std::uint8_t>(total >> 8),
               static_cast<std::uint8_t>(n), 0x01, 0x00, 0x80, 0x32};
    for (std::size_t i = 0; i < n; ++i) {
        // The HID descriptor states the length of the report descriptor, low byte first, so it is
        // taken from the same bytes that the hidraw ioctls return.
        const std::size_t rl = d.nodes[i].info->descriptor.size();
        const Bytes intf = {0x09, 0x04, static_cast<std::uint8_t>(i), 0x00, 0x01, 0x03, 0x00, 0x00, 0x00,
                            0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, static_cast<std::uint8_t>(rl),
                            static_cast<std::uint8_t>(rl >> 8),
                            0x07, 0x05, static_cast<std::uint8_t>(0x81 + i), 0x03, 0x40, 0x00, 0x01};
        c.insert(c.end(), intf.begin(), intf.end());
    }
    b.insert(b.end(), c.begin(), c.end());
    return b;
}

} // namespace

// Tells how long the report at the front of pending should be, from the codec and the first two
// bytes. With fewer than two bytes the answer is 2, as the second byte picks the length. For
// example, 0x02 behind the output report id gives 53 for pedals and handbrakes, 54 for haptics and
// 64 for the rest.
std::size_t wanted_length(device::CodecKind codec, const std::vector<std::uint8_t>& pending) {
    using device::CodecKind;
    const std::size_t have = pending.size();
    if (have < 2) return 2;
    // Stands for other report ids and for commands not listed below.
    std::size_t want = 64;
    const bool pedals = codec == CodecKind::pedals || codec == CodecKind::pedals_dac;
    const bool handbrake = codec == CodecKind::handbrake || codec == CodecKind::handbrake_dac;
    if (pending[0] == device::kOutputReportId) {
        switch (pending[1]) {
        case 0x01: want = pedals ? 53 : 64; break;
        case 0x02: want = pedals || handbrake ? 53 : codec == CodecKind::haptics ? 54 : 64; break;
        case 0x03: want = pedals ? 53 : 64; break;
        case 0x05:
            // The short form does not apply to a button box, so its report keeps the full 64.
            if (codec == CodecKind::button_box) break;
            // The commit is 53 bytes, the calibration stop 64 with the same start: a report
            // after a commit starts with a non-zero id, the stop's tail is zero.
            want = 53;
            // With 60 bytes pending the answer is 53; with 64, of which the last 11 are zero, it
            // is 64. The answer can therefore change as bytes arrive and has to be asked for again
            // after each read.
            if (have >= 64 && std::all_of(pending.begin() + 53, pending.begin() + 64, [](auto b) { return b == 0; }))
                want = 64;
            break;
        case 0x06: want = codec == CodecKind::haptics ? 54 : codec == CodecKind::pedals_dac ? 53 : 64; break;
        default: break;
        }
    }
    return want;
}

// Limits the wanted length to what is there: 20 pending bytes of a 64-byte report give 20, so that
// an incomplete report can be cut off as it stands.
std::size_t frame_length(device::CodecKind codec, const std::vector<std::uint8_t>& pending) {
    return std::min(wanted_length(codec, pending), pending.size());
}

// Settles what stays the same from one plug-in to the next: paths, interfaces, descriptors and the
// bootloader's state. index counts from zero, so device 0 sits at port 1-1. It replaces the nodes,
// whose NodeInfo attached handlers point to, so it must not run on a plugged device.
void Testbed::lay_out(UsbDevice& d, std::size_t index, sim::InterfaceLayout layout) const {
    using sim::InterfaceLayout;
    d.devnum = 2 + unsigned(index);
    d.usb_path = "/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(index + 1);
    std::vector<Bytes> descriptors;
    switch (layout) {
    case InterfaceLayout::separate: descriptors = {kGenericCollection, kVendorCollection}; break;
    case InterfaceLayout::shared_path: {
        // A single descriptor with the generic collection first, so one node carries both input
        // reports and the output report.
        Bytes both = kGenericCollection;
        both.insert(both.end(), kVendorCollection.begin(), kVendorCollection.end());
        descriptors = {both};
        break;
    }
    case InterfaceLayout::vendor_only: descriptors = {kVendorCollection}; break;
    }
    d.nodes.clear();
    for (unsigned k = 0; k < descriptors.size(); ++k) {
        HidNode n;
        n.interface_number = k;
        n.intf_path = d.usb_path + "/1-" + std::to_string(index + 1) + ":1." + std::to_string(k);
        // Held on the heap because the ioctl handler keeps a raw pointer to it, which stays valid
        // when the HidNode is moved into the vector.
        n.info = std::make_unique<NodeInfo>();
        n.info->descriptor = descriptors[k];
        n.info->name = d.product;
        n.info->phys = "usb-0000:00:14.0-" + std::to_string(index + 1) + "/input" + std::to_string(k);
        n.info->vid = d.model.vendor_id;
        n.info->pid = d.model.product_id;
        d.nodes.push_back(std::move(n));
    }
    d.input_node = 0; // the generic collection comes first wherever there is one
    if (d.model.dfu) {
        d.boot = std::make_unique<Bootloader>();
        d.boot->state = std::make_unique<UsbfsState>();
        d.boot->state->dfu = std::make_shared<sim::SimDfuDevice>(sim::SimDfuDevice::options_for(d.model));
        // The callback captures the heap object and not d, so it stays valid if the UsbDevice is
        // moved. It only sets a flag; taking the bootloader off the bus is left to
        // unplug_bootloader, which locks the mutex that usbfs_submit holds during a transfer.
        UsbfsState* st = d.boot->state.get();
        d.boot->state->dfu->on_leave([st] { st->left = true; });
        // Bootloader ports start at 1-21, which keeps them apart from the devices' own ports for
        // up to 20 devices.
        d.boot->usb_path = "/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(index + 21);
        d.boot->intf_path = d.boot->usb_path + "/1-" + std::to_string(index + 21) + ":1.0";
    }
}

// Its errors start with "umockdev", the prefix main.cpp turns into the exit code for a missing
// testbed.
Status Testbed::add_record(const std::string& record) {
    GError* err = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, record.c_str(), &err)) {
        Error e(std::string("umockdev: ") + (err ? err->message : "cannot add device"));
        if (err) g_error_free(err);
        return e;
    }
    return {};
}

// Adds the USB device and then, for each node, its interface, HID device and hidraw node, so that
// a parent exists before its children. Each node then gets its terminal set up and its ioctl
// handler attached. plugged becomes true only after all nodes have succeeded.
Status Testbed::plug(UsbDevice& d) {
    if (d.plugged) return Error("already plugged in");
    const auto& m = d.model;
    const std::string vid = hex4(m.vendor_id), pid = hex4(m.product_id);
    const std::string& product = d.product;
    char devname[32];
    std::snprintf(devname, sizeof devname, "%03u/%03u", d.busnum, d.devnum);
    // The usbfs node lets libusb list the device (as the firmware update's return wait does);
    // nothing opens it.
    d.devnum = next_usb_address_++;
    // Both numbers take three digits, as the record cuts this text apart: the first three
    // characters are the bus and those after the slash the device. Address 5 on bus 1 gives
    // "001/005" and the minor number 4.
    std::snprintf(devname, sizeof devname, "%03u/%03u", d.busnum, d.devnum);
    std::string usb = "P: " + d.usb_path + "\n"
                      "N: bus/usb/" + std::string(devname) + "\n"
                      "E: DEVNAME=/dev/bus/usb/" + std::string(devname) + "\n"
                      "E: MAJOR=189\nE: MINOR=" + std::to_string(d.devnum - 1) + "\n"
                      "A: dev=189:" + std::to_string(d.devnum - 1) + "\n"
                      "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
                      "E: PRODUCT=" + std::to_string(m.vendor_id) + "/" + std::to_string(m.product_id) + "\n"
                      "E: BUSNUM=" + std::string(devname, 3) + "\nE: DEVNUM=" + std::string(devname + 4) + "\n"
                      "A: idVendor=" + vid + "\nA: idProduct=" + pid + "\n"
                      "A: bcdDevice=" + hex4(d.sim->release_number()) + "\n"
                      "A: manufacturer=Quendral\nA: product=" + product + "\nA: serial=" + d.serial + "\n"
                      "A: busnum=" + std::to_string(d.busnum) + "\nA: devnum=" + std::to_string(d.devnum) + "\n"
                      "A: speed=12\nA: bConfigurationValue=1\nA: bNumInterfaces=" + std::to_string(d.nodes.size()) + "\n"
                      "A: bDeviceClass=00\nA: bMaxPacketSize0=64\n"
                      "H: descriptors=" + hex(usb_descriptors(d)) + "\n";
    if (auto s = add_record(usb); !s) return s;
    char hid_id[64];
    std::snprintf(hid_id, sizeof hid_id, "0003:0000%04X:0000%04X", m.vendor_id, m.product_id);
    for (HidNode& n : d.nodes) {
        // Every plug-in gets new node numbers, as on a real bus (and a node name umockdev
        // has not seen before).
        n.hidraw = "hidraw" + std::to_string(next_hidraw_);
        char hidname[32];
        // The last part counts one ahead of the node number, so hidraw4 belongs to a HID device
        // ending in .0005.
        std::snprintf(hidname, sizeof hidname, "0003:%04X:%04X.%04X", m.vendor_id, m.product_id, next_hidraw_ + 1);
        ++next_hidraw_;
        n.hid_path = n.intf_path + "/" + hidname;
        n.hidraw_path = n.hid_path + "/hidraw/" + n.hidraw;
        const std::string intf = "P: " + n.intf_path + "\n"
                                 "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: INTERFACE=3/0/0\nE: DRIVER=usbhid\n"
                                 "A: bInterfaceNumber=0" + std::to_string(n.interface_number) + "\n"
                                 "A: bInterfaceClass=03\nA: bInterfaceSubClass=00\nA: bInterfaceProtocol=00\n"
                                 "A: bNumEndpoints=01\n";
        const std::string hid = "P: " + n.hid_path + "\n"
                                "E: SUBSYSTEM=hid\nE: DRIVER=hid-generic\nE: HID_ID=" + std::string(hid_id) + "\n"
                                "E: HID_NAME=" + product + "\nE: HID_PHYS=" + n.info->phys + "\n"
                                "E: HID_UNIQ=" + d.serial + "\n"
                                "H: report_descriptor=" + hex(n.info->descriptor) + "\n";
        // Drops the six letters of "hidraw" and uses the number as the minor: "hidraw12" gives 12.
        const std::string minor = n.hidraw.substr(6);
        const std::string raw = "P: " + n.hidraw_path + "\n"
                                "N: " + n.hidraw + "\n"
                                "E: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/" + n.hidraw + "\n"
                                "E: MAJOR=" + std::to_string(kHidrawMajor) + "\nE: MINOR=" + minor + "\n"
                                "A: dev=" + std::to_string(kHidrawMajor) + ":" + minor + "\n"
                                "L: device=../../../" + n.hid_path.substr(n.hid_path.rfind('/') + 1) + "\n";
        for (const std::string* r : {&intf, &hid, &raw})
            if (auto s = add_record(*r); !s) return s;
        const std::string node = "/dev/" + n.hidraw;
        // This is the lab's end of the node's pseudo-terminal. The descriptor stays the testbed's
        // property, which is why unplug passes it to hang_up instead of closing it.
        n.master = umockdev_testbed_get_dev_fd(testbed_, node.c_str());
        if (n.master < 0) return Error("umockdev: no pseudo-terminal for " + node);
        if (const char* slave = ptsname(n.master)) {
            // The lab keeps the host's side open too. That lets send_next see what is still
            // unread, and it keeps the master from reporting a hang-up while no host has the node
            // open. O_NOCTTY stops it from becoming the lab's controlling terminal.
            n.slave = open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
            if (n.slave >= 0) {
                // Raw bytes both ways: no echo, no line editing, no character mapping.
                termios t{};
                if (tcgetattr(n.slave, &t) == 0) {
                    cfmakeraw(&t);
                    tcsetattr(n.slave, TCSANOW, &t);
                }
            }
        }
        // Non-blocking, and not inherited by the command: the host must see a hang-up on unplug.
        fcntl(n.master, F_SETFL, fcntl(n.master, F_GETFL) | O_NONBLOCK);
        fcntl(n.master, F_SETFD, FD_CLOEXEC);
        n.handler = umockdev_ioctl_base_new();
        g_signal_connect(n.handler, "handle-ioctl", G_CALLBACK(on_hidraw_ioctl), n.info.get());
        GError* err = nullptr;
        if (!umockdev_testbed_attach_ioctl(testbed_, node.c_str(), n.handler, &err)) {
            Error e(std::string("umockdev: ioctl handler for ") + node + ": " + (err ? err->message : "failed"));
            if (err) g_error_free(err);
            return e;
        }
        // Leftovers of an earlier plug-in must not reach the new session.
        n.rx.clear();
        n.tx.clear();
    }
    d.plugged = true;
    return {};
}

// Ends the pseudo-terminal behind a node so that a host still holding it open sees its reads
// fail, as with an unplugged hidraw device. The testbed keeps the descriptor number (it
// closes it itself later), so a fresh unrelated terminal takes its place.
// The testbed_ also remembers the terminal's name (dev/.ptymap/_dev_pts_N) and refuses a new
// node when the kernel hands that number out again: forget it with the terminal.
void Testbed::hang_up(int master) {
    if (master < 0) return;
    std::string pts;
    // The name has to be read before dup3, after which the descriptor refers to the fresh
    // terminal.
    if (const char* name = ptsname(master)) pts = name;
    const int fresh = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fresh < 0) return;
    // Closes the old master and puts the fresh terminal under its number in one step, so no other
    // open can take the number in between.
    dup3(fresh, master, O_CLOEXEC);
    close(fresh);
    if (pts.empty()) return;
    // Turns "/dev/pts/7" into "_dev_pts_7", the form of the file names in .ptymap.
    std::replace(pts.begin(), pts.end(), '/', '_');
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    if (root) unlink((std::string(root) + "/dev/.ptymap/" + pts).c_str());
    g_free(root);
}

void Testbed::unplug(UsbDevice& d) {
    if (!d.plugged) return;
    // Out of the enumeration first, then the hang-up: a host that reacts to its failed read
    // with an immediate rescan must no longer find the device.
    std::vector<int> masters;
    for (HidNode& n : d.nodes) {
        const std::string node = "/dev/" + n.hidraw;
        umockdev_testbed_detach_ioctl(testbed_, node.c_str(), nullptr);
        if (n.handler) g_object_unref(n.handler);
        n.handler = nullptr;
        // The lab's own hold on the host's side ends here, so that nothing of the old terminal is
        // kept open by the lab.
        if (n.slave >= 0) close(n.slave);
        n.slave = -1;
        masters.push_back(n.master);
        n.master = -1;
        // Removed from the innermost node outwards, the reverse of the order in plug.
        umockdev_testbed_remove_device(testbed_, ("/sys" + n.hidraw_path).c_str());
        umockdev_testbed_remove_device(testbed_, ("/sys" + n.hid_path).c_str());
        umockdev_testbed_remove_device(testbed_, ("/sys" + n.intf_path).c_str());
        n.rx.clear();
        n.tx.clear();
    }
    umockdev_testbed_remove_device(testbed_, ("/sys" + d.usb_path).c_str());
    for (int m : masters) hang_up(m);
    // Off the bus is off power: what was not saved is gone.
    d.sim->power_cycle();
    d.plugged = false;
}


// Follows the pattern of usb_descriptors, but with the ids and release from the DFU options, since
// a bootloader shows up as a device of its own. The total of 27 is three descriptors of 9 bytes:
// configuration, interface and DFU functional.
static Bytes bootloader_descriptors(const UsbDevice& d) {
    const auto& o = d.boot->state->dfu->options();
    Bytes b = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40,
               static_cast<std::uint8_t>(o.vendor_id), static_cast<std::uint8_t>(o.vendor_id >> 8),
               static_cast<std::uint8_t>(o.product_id), static_cast<std::uint8_t>(o.product_id >> 8),
               static_cast<std::uint8_t>(o.bcd_device), static_cast<std::uint8_t>(o.bcd_device >> 8),
               0x01, 0x02, 0x03, 0x01};
    // One configuration with the DFU interface (class FE, subclass 1, DFU mode) and its
    // functional descriptor: download capable, 1024-byte transfers, DFU 1.1a.
    const Bytes c = {0x09, 0x02, 27, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
                     0x09, 0x04, 0x00, 0x00, 0x00, 0xFE, 0x01, 0x02, 0x00,
                     0x09, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x04, 0x1A, 0x01};
    b.insert(b.end(), c.begin(), c.end());
    return b;
}

// Puts the bootloader on the bus under a new address; a second call while it is there changes
// nothing. d.boot must exist, which lay_out sees to only for models with DFU.
Status Testbed::plug_bootloader(UsbDevice& d) {
    Bootloader& boot = *d.boot;
    if (boot.plugged) return {};
    // The node of the last visit still has its handler, and it can be detached only by name, so
    // this comes before boot.node is overwritten.
    retire_bootloader(d);
    const auto& o = boot.state->dfu->options();
    boot.devnum = next_usb_address_++;
    char devname[32];
    // The text has a fixed layout: in "bus/usb/001/007" the device number starts at offset 12,
    // where the record below picks it up.
    std::snprintf(devname, sizeof devname, "bus/usb/%03u/%03u", 1u, boot.devnum);
    boot.node = std::string("/dev/") + devname;
    const std::string usb = "P: " + boot.usb_path + "\n"
                            "N: " + std::string(devname) + "\n"
                            "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
                            "E: DEVNAME=" + boot.node + "\n"
                            "E: BUSNUM=001\nE: DEVNUM=" + std::string(devname + 12) + "\n"
                            "E: MAJOR=189\nE: MINOR=" + std::to_string(boot.devnum - 1) + "\n"
                            "A: dev=189:" + std::to_string(boot.devnum - 1) + "\n"
                            "A: idVendor=" + hex4(o.vendor_id) + "\nA: idProduct=" + hex4(o.product_id) + "\n"
                            "A: bcdDevice=" + hex4(o.bcd_device) + "\n"
                            "A: manufacturer=Quendral\nA: product=DFU Bootloader\n"
                            "A: busnum=1\nA: devnum=" + std::to_string(boot.devnum) + "\n"
                            "A: speed=12\nA: bConfigurationValue=1\nA: bNumInterfaces=1\n"
                            "A: bDeviceClass=00\nA: bMaxPacketSize0=64\n"
                            "H: descriptors=" + hex(bootloader_descriptors(d)) + "\n";
    if (auto s = add_record(usb); !s) return s;
    const std::string intf = "P: " + boot.intf_path + "\n"
                             "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: INTERFACE=254/1/2\n"
                             "A: bInterfaceNumber=00\nA: bInterfaceClass=fe\nA: bInterfaceSubClass=01\n"
                             "A: bInterfaceProtocol=02\nA: bNumEndpoints=00\n";
    if (auto s = add_record(intf); !s) return s;
    // Cleared before the handler is attached, so that the first request does not meet the flags of
    // the last visit.
    boot.state->gone = false;
    boot.state->left = false;
    boot.going_since = {};
    boot.state->dfu->attach();
    boot.handler = umockdev_ioctl_base_new();
    g_signal_connect(boot.handler, "handle-ioctl", G_CALLBACK(on_usbfs_ioctl), boot.state.get());
    GError* err = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, boot.node.c_str(), boot.handler, &err)) {
        Error e("umockdev: ioctl handler for " + boot.node + ": " + (err ? err->message : "failed"));
        if (err) g_error_free(err);
        return e;
    }
    boot.plugged = true;
    return {};
}

void Testbed::unplug_bootloader(UsbDevice& d) {
    Bootloader& boot = *d.boot;
    if (!boot.plugged) return;
    // Its node keeps its handler, which answers ENODEV from now on, as a node of a real bus does
    // once its device is gone: taken away under a request of the host that is under way (a
    // status poll after the leave request), umockdev's client would wait for its answer for ever.
    boot.state->gone = true;
    umockdev_testbed_remove_device(testbed_, ("/sys" + boot.intf_path).c_str());
    umockdev_testbed_remove_device(testbed_, ("/sys" + boot.usb_path).c_str());
    boot.state->dfu->detach();
    {
        // Answers nobody has reaped still own references. They are dropped under the mutex that
        // submit and reap take, and a later reap gets ENODEV. A caller that wants the host to have
        // its last answer checks answer_waiting before coming here.
        std::lock_guard lock(boot.state->mutex);
        for (const auto& done : boot.state->done) release(done);
        boot.state->done.clear();
    }
    boot.plugged = false;
}

// Detaches the handler that unplug_bootloader left answering. It does nothing when there is none,
// so it can be called again. No request of the host may be under way on the old node, or its
// client would wait without end.
void Testbed::retire_bootloader(UsbDevice& d) {
    Bootloader& boot = *d.boot;
    if (!boot.handler) return;
    umockdev_testbed_detach_ioctl(testbed_, boot.node.c_str(), nullptr);
    g_object_unref(boot.handler);
    boot.handler = nullptr;
}

// Updates the sysfs release of a device that is on the bus. One that is off needs nothing, because
// plug reads the release anew.
void Testbed::show_release(const UsbDevice& d) {
    if (d.plugged)
        umockdev_testbed_set_attribute(testbed_, ("/sys" + d.usb_path).c_str(), "bcdDevice",
                                       hex4(d.sim->release_number()).c_str());
}

// Empties the terminal into rx until a read brings nothing; no data, a hang-up and an error all
// end the loop, which relies on the master being non-blocking. A terminal keeps no report
// boundaries, so rx may hold several reports or part of one.
void Testbed::read_node(HidNode& n) {
    std::uint8_t buf[4096];
    for (;;) {
        const ssize_t got = read(n.master, buf, sizeof buf);
        if (got <= 0) break;
        // Marks when the buffer last went from empty to filled; bytes added to waiting ones do not
        // move it.
        if (n.rx.empty()) n.rx_since = SteadyClock::now();
        n.rx.insert(n.rx.end(), buf, buf + got);
    }
}

// Writes at most one report per call, so it has to be called again until tx is empty. It holds
// back while the last write is less than kTxSpacing ago or the host has not read the one before.
void Testbed::send_next(HidNode& n, SteadyClock::time_point now) {
    if (n.tx.empty() || now - n.last_tx < kTxSpacing) return;
    int unread = 0;
    // FIONREAD on the host's side counts the bytes still unread. Writing now would join two
    // reports into one stretch of bytes, and a single read could return both.
    if (n.slave >= 0 && ioctl(n.slave, FIONREAD, &unread) == 0 && unread > 0) return;
    const Bytes& r = n.tx.front();
    // The report leaves the queue only after it was written in full; when the terminal takes
    // nothing, it stays first in line for the next call.
    if (write(n.master, r.data(), r.size()) == static_cast<ssize_t>(r.size())) {
        n.tx.pop_front();
        n.last_tx = now;
    }
}

// testbed_ is null when create did not run or failed.
Testbed::~Testbed() {
    if (testbed_) g_object_unref(testbed_);
}

Status Testbed::create() {
    testbed_ = umockdev_testbed_new();
    if (!testbed_) return Error("umockdev: cannot create a testbed");
    return {};
}

// Copies the path and frees the string umockdev allocated. The result is empty when there is no
// root directory.
std::string Testbed::root_dir() const {
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    std::string dir = root ? root : "";
    g_free(root);
    return dir;
}

} // namespace tessard::devlab
