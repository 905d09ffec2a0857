#include "daemon/sim/devlab/lab.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <sstream>

#include "daemon/sim/sim_device.h"
#include "daemon/sim/sim_dfu_device.h"
#include "daemon/src/device/codec.h"

namespace tessard::devlab {

namespace {

using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

constexpr int HIDRAW_MAJOR = 243;
// Input reports held for an interface whose reader is behind; older ones are dropped.
constexpr std::size_t TX_QUEUE_MAX = 16;
// Least time between two reports written to one node, so that each arrives as its own read.
constexpr auto TX_SPACING = std::chrono::milliseconds(2);
// A report whose bytes have not all arrived by then is taken as it is.
constexpr auto PARTIAL_WAIT = std::chrono::milliseconds(20);

std::string hex(std::span<const std::uint8_t> b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (std::uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

std::string hex4(std::uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", v);
    return buf;
}

Result<Bytes> parse_hex(const std::string& s) {
    if (s.size() % 2) return Error("odd number of hex digits");
    Bytes out;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int hi = digit(s[i]), lo = digit(s[i + 1]);
        if (hi < 0 || lo < 0) return Error("not a hex digit in \"" + s + "\"");
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

// Report descriptors: a joystick collection on the generic desktop page (input report 1) and a
// vendor collection (input report 2, output report 3), each 63 bytes after the id.
const Bytes GENERIC_COLLECTION = {0x05, 0x01, 0x09, 0x04, 0xA1, 0x01, 0x85, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00,
                                  0x75, 0x08, 0x95, 0x3F, 0x09, 0x01, 0x81, 0x02, 0xC0};
const Bytes VENDOR_COLLECTION = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x02, 0x15, 0x00, 0x26,
                                 0xFF, 0x00, 0x75, 0x08, 0x95, 0x3F, 0x09, 0x01, 0x81, 0x02, 0x85, 0x03,
                                 0x95, 0x3F, 0x09, 0x02, 0x91, 0x02, 0xC0};

// What the ioctl handler of one hidraw node answers; lives as long as the lab.
struct NodeInfo {
    Bytes descriptor;
    std::string name;
    std::string phys;
    std::uint16_t vid = 0, pid = 0;
};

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
        std::memcpy(d.value, info->descriptor.data(), info->descriptor.size());
        copy_out(client, sizeof d, &d, sizeof d);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    case 0x03: { // HIDIOCGRAWINFO
        hidraw_devinfo d{};
        d.bustype = 3; // USB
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


// ---- The bootloader's usbfs node ---------------------------------------------------------------

// What the usbfs ioctl handler of one bootloader works on; lives as long as the lab. libusb
// submits each control transfer as an URB and reaps it when the node polls writable (a
// pseudo-terminal always does): the transfer is answered at submission and handed back at the
// next reap.
struct UsbfsState {
    std::shared_ptr<sim::SimDfuDevice> dfu;
    std::mutex mutex;
    struct Done {
        UMockdevIoctlData* urb;
        UMockdevIoctlData* buffer;
    };
    std::deque<Done> done;
    std::atomic<bool> gone{false};
    std::atomic<bool> left{false};
};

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
    UMockdevIoctlData* buf = umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer),
                                                         static_cast<gsize>(urb->buffer_length), &err);
    if (!buf) {
        if (err) g_error_free(err);
        g_object_unref(urb_data);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    std::uint8_t* b = buf->data;
    sim::DfuSetup setup{b[0], b[1], static_cast<std::uint16_t>(b[2] | b[3] << 8),
                        static_cast<std::uint16_t>(b[4] | b[5] << 8)};
    const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(b[6] | b[7] << 8),
                                                     static_cast<std::size_t>(urb->buffer_length) - 8);
    const bool in = (setup.request_type & 0x80) != 0;
    const sim::DfuAnswer answer =
        st.dfu->control(setup, in ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(b + 8, length),
                        in ? length : 0);
    switch (answer.kind) {
    case sim::DfuAnswer::Kind::ok: {
        const std::size_t n = in ? std::min(answer.data.size(), length) : length;
        if (in) std::memcpy(b + 8, answer.data.data(), n);
        urb->status = 0;
        urb->actual_length = static_cast<int>(n);
        break;
    }
    case sim::DfuAnswer::Kind::stall:
        urb->status = -EPIPE;
        urb->actual_length = 0;
        break;
    case sim::DfuAnswer::Kind::gone:
        st.gone = true;
        urb->status = -ENODEV;
        urb->actual_length = 0;
        break;
    }
    {
        std::lock_guard lock(st.mutex);
        st.done.push_back({urb_data, buf});
    }
    umockdev_ioctl_client_complete(client, 0, 0);
}

void usbfs_reap(UsbfsState& st, UMockdevIoctlClient* client) {
    UsbfsState::Done d{};
    {
        std::lock_guard lock(st.mutex);
        if (st.done.empty()) {
            umockdev_ioctl_client_complete(client, -1, st.gone ? ENODEV : EAGAIN);
            return;
        }
        d = st.done.front();
        st.done.pop_front();
    }
    GError* err = nullptr;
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
    g_object_unref(d.buffer);
    g_object_unref(d.urb);
}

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
    case USBDEVFS_DISCARDURB: umockdev_ioctl_client_complete(client, -1, EINVAL); return TRUE;
    case USBDEVFS_GETDRIVER: umockdev_ioctl_client_complete(client, -1, ENODATA); return TRUE;
    default: umockdev_ioctl_client_complete(client, -1, ENOTTY); return TRUE;
    }
}

struct Node {
    std::string hidraw;      // "hidraw3"
    std::string hid_path;    // sysfs paths without the /sys prefix
    std::string hidraw_path;
    std::string intf_path;
    unsigned interface_number = 0;
    std::unique_ptr<NodeInfo> info;
    UMockdevIoctlBase* handler = nullptr;
    int master = -1; // testbed's end of the pseudo-terminal (owned by the testbed)
    int slave = -1;  // our own handle on the host's end, to see what it has not read yet
    Bytes rx;
    SteadyClock::time_point rx_since{};
    std::deque<Bytes> tx;
    SteadyClock::time_point last_tx{};
};

// A device's bootloader on the bus while the device is in update mode.
struct Boot {
    std::unique_ptr<UsbfsState> state; // shared with the ioctl handler
    std::string usb_path, intf_path, node;
    unsigned devnum = 0;
    UMockdevIoctlBase* handler = nullptr;
    bool plugged = false;
};

struct Device {
    DeviceSpec desc;
    std::unique_ptr<Boot> boot; // for models with a DFU descriptor
    std::shared_ptr<sim::SimDevice> sim;
    std::string usb_path;
    unsigned busnum = 1, devnum = 0;
    std::vector<Node> nodes;
    std::size_t input_node = 0;
    bool plugged = false;
};

Bytes usb_descriptors(const Device& d) {
    const std::uint16_t vid = d.desc.model.vendor_id, pid = d.desc.model.product_id, bcd = d.sim->release_number();
    Bytes b = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40,
               static_cast<std::uint8_t>(vid), static_cast<std::uint8_t>(vid >> 8),
               static_cast<std::uint8_t>(pid), static_cast<std::uint8_t>(pid >> 8),
               static_cast<std::uint8_t>(bcd), static_cast<std::uint8_t>(bcd >> 8), 0x01, 0x02, 0x03, 0x01};
    const std::size_t n = d.nodes.size();
    const std::size_t total = 9 + n * (9 + 9 + 7);
    Bytes c = {0x09, 0x02, static_cast<std::uint8_t>(total), static_cast<std::uint8_t>(total >> 8),
               static_cast<std::uint8_t>(n), 0x01, 0x00, 0x80, 0x32};
    for (std::size_t i = 0; i < n; ++i) {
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

std::vector<std::string> split_words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

Result<std::uint32_t> parse_number(const std::string& s) {
    try {
        std::size_t used = 0;
        const unsigned long long v = std::stoull(s, &used, 0);
        if (used == s.size() && v <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(v);
    } catch (...) {
    }
    if (s == "true") return 1u;
    if (s == "false") return 0u;
    return Error("not a number: \"" + s + "\"");
}

Result<device::InputSample> parse_sample(device::InputLayout layout, const std::vector<std::string>& fields) {
    std::map<std::string, std::uint64_t> v;
    for (const std::string& f : fields) {
        const auto eq = f.find('=');
        if (eq == std::string::npos) return Error("expected key=value, got \"" + f + "\"");
        const std::string key = f.substr(0, eq), value = f.substr(eq + 1);
        std::uint64_t n = 0;
        try {
            std::size_t used = 0;
            n = std::stoull(value, &used, 0);
            if (used != value.size()) return Error("not a number: \"" + value + "\"");
        } catch (...) {
            if (value == "true") n = 1;
            else if (value == "false") n = 0;
            else return Error("not a number: \"" + value + "\"");
        }
        v[key] = n;
    }
    std::vector<std::string> known;
    auto take = [&](const char* key) -> std::uint64_t {
        known.push_back(key);
        auto it = v.find(key);
        return it == v.end() ? 0 : it->second;
    };
    device::InputSample sample;
    using namespace device;
    switch (layout) {
    case InputLayout::pedals: {
        PedalsInput p;
        p.throttle = static_cast<std::uint16_t>(take("throttle"));
        p.brake = static_cast<std::uint16_t>(take("brake"));
        p.clutch = static_cast<std::uint16_t>(take("clutch"));
        p.throttle_raw = static_cast<std::uint16_t>(take("throttle_raw"));
        p.brake_raw = static_cast<std::uint16_t>(take("brake_raw"));
        p.clutch_raw = static_cast<std::uint16_t>(take("clutch_raw"));
        sample = p;
        break;
    }
    case InputLayout::handbrake: {
        HandbrakeInput h;
        h.button = take("button") != 0;
        h.value = static_cast<std::uint16_t>(take("value"));
        h.value_raw = static_cast<std::uint16_t>(take("value_raw"));
        sample = h;
        break;
    }
    case InputLayout::button_box: {
        ButtonBoxInput b;
        b.buttons = static_cast<std::uint32_t>(take("buttons"));
        sample = b;
        break;
    }
    case InputLayout::wheel_hub: {
        WheelHubInput w;
        w.buttons_low = take("buttons_low");
        w.buttons_high = static_cast<std::uint32_t>(take("buttons_high"));
        w.mode = static_cast<std::uint8_t>(take("mode"));
        w.led_state = take("led_state") != 0;
        w.led_brightness = static_cast<std::uint8_t>(take("led_brightness"));
        sample = w;
        break;
    }
    case InputLayout::shifter: {
        ShifterInput s;
        s.gear = static_cast<std::uint8_t>(take("gear"));
        s.button_a = take("button_a") != 0;
        s.button_b = take("button_b") != 0;
        sample = s;
        break;
    }
    case InputLayout::none: return Error("this device sends no input");
    }
    for (const auto& [key, value] : v)
        if (std::find(known.begin(), known.end(), key) == known.end())
            return Error("unknown input field \"" + key + "\"");
    return sample;
}

volatile sig_atomic_t g_child_pid = 0;

void forward_signal(int sig) {
    if (g_child_pid > 0) kill(g_child_pid, sig);
}

} // namespace

namespace {

// The length the report at the start of `pending` has, possibly more than has arrived.
std::size_t wanted_length(device::CodecKind codec, const std::vector<std::uint8_t>& pending) {
    using device::CodecKind;
    const std::size_t have = pending.size();
    if (have < 2) return 2;
    std::size_t want = 64;
    const bool pedals = codec == CodecKind::pedals || codec == CodecKind::pedals_dac;
    const bool handbrake = codec == CodecKind::handbrake || codec == CodecKind::handbrake_dac;
    if (pending[0] == device::OUTPUT_REPORT_ID) {
        switch (pending[1]) {
        case 0x01: want = pedals ? 53 : 64; break;
        case 0x02: want = pedals || handbrake ? 53 : codec == CodecKind::haptics ? 54 : 64; break;
        case 0x03: want = pedals ? 53 : 64; break;
        case 0x05:
            if (codec == CodecKind::button_box) break;
            // The commit is 53 bytes, the calibration stop 64 with the same start: a report
            // after a commit starts with a non-zero id, the stop's tail is zero.
            want = 53;
            if (have >= 64 && std::all_of(pending.begin() + 53, pending.begin() + 64, [](auto b) { return b == 0; }))
                want = 64;
            break;
        case 0x06: want = codec == CodecKind::haptics ? 54 : codec == CodecKind::pedals_dac ? 53 : 64; break;
        default: break;
        }
    }
    return want;
}

} // namespace

std::size_t frame_length(device::CodecKind codec, const std::vector<std::uint8_t>& pending) {
    return std::min(wanted_length(codec, pending), pending.size());
}

struct Lab::Impl {
    Scenario scenario;
    UMockdevTestbed* testbed = nullptr;
    std::vector<Device> devices;
    std::FILE* log = nullptr;
    int control_fd = -1;
    std::string control_path;
    struct Client {
        int fd;
        std::string in;
    };
    std::vector<Client> clients;
    unsigned next_hidraw = 0;
    unsigned next_usb_address = 40;
    SteadyClock::time_point started{};
    std::size_t next_step = 0;

    ~Impl() {
        for (auto& d : devices) {
            if (d.plugged) unplug(d, false);
            if (d.boot) unplug_bootloader(d);
        }
        for (auto& c : clients) close(c.fd);
        if (control_fd >= 0) {
            close(control_fd);
            unlink(control_path.c_str());
        }
        if (testbed) g_object_unref(testbed);
        if (log) std::fclose(log);
    }

    void log_line(const std::string& line) {
        if (!log) return;
        std::fputs(line.c_str(), log);
        std::fputc('\n', log);
        std::fflush(log);
    }

    Device* find(const std::string& name) {
        for (auto& d : devices)
            if (d.desc.name == name) return &d;
        return nullptr;
    }

    void build_devices() {
        unsigned index = 0;
        for (const DeviceSpec& desc : scenario.devices) {
            Device d;
            d.desc = desc;
            d.sim = std::make_shared<sim::SimDevice>(desc.model);
            d.sim->set_release_number(desc.release);
            d.devnum = 2 + index;
            d.usb_path = "/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(index + 1);
            std::vector<Bytes> descriptors;
            switch (desc.layout) {
            case Layout::separate: descriptors = {GENERIC_COLLECTION, VENDOR_COLLECTION}; break;
            case Layout::shared_path: {
                Bytes both = GENERIC_COLLECTION;
                both.insert(both.end(), VENDOR_COLLECTION.begin(), VENDOR_COLLECTION.end());
                descriptors = {both};
                break;
            }
            case Layout::vendor_only: descriptors = {VENDOR_COLLECTION}; break;
            }
            for (unsigned k = 0; k < descriptors.size(); ++k) {
                Node n;
                n.interface_number = k;
                n.intf_path = d.usb_path + "/1-" + std::to_string(index + 1) + ":1." + std::to_string(k);
                n.info = std::make_unique<NodeInfo>();
                n.info->descriptor = descriptors[k];
                n.info->name = desc.product.value_or(desc.model.display_name);
                n.info->phys = "usb-0000:00:14.0-" + std::to_string(index + 1) + "/input" + std::to_string(k);
                n.info->vid = desc.model.vendor_id;
                n.info->pid = desc.model.product_id;
                d.nodes.push_back(std::move(n));
            }
            d.input_node = 0; // the generic collection comes first wherever there is one
            if (desc.model.dfu) {
                d.boot = std::make_unique<Boot>();
                d.boot->state = std::make_unique<UsbfsState>();
                d.boot->state->dfu = std::make_shared<sim::SimDfuDevice>(sim::SimDfuDevice::options_for(desc.model));
                UsbfsState* st = d.boot->state.get();
                d.boot->state->dfu->on_leave([st] { st->left = true; });
                d.boot->usb_path = "/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(index + 21);
                d.boot->intf_path = d.boot->usb_path + "/1-" + std::to_string(index + 21) + ":1.0";
            }
            devices.push_back(std::move(d));
            ++index;
        }
    }

    Status add_record(const std::string& record) {
        GError* err = nullptr;
        if (!umockdev_testbed_add_from_string(testbed, record.c_str(), &err)) {
            Error e(std::string("umockdev: ") + (err ? err->message : "cannot add device"));
            if (err) g_error_free(err);
            return e;
        }
        return {};
    }

    Status plug(Device& d) {
        if (d.plugged) return Error(d.desc.name + " is already plugged in");
        const auto& m = d.desc.model;
        const std::string vid = hex4(m.vendor_id), pid = hex4(m.product_id);
        const std::string product = d.desc.product.value_or(m.display_name);
        char devname[32];
        std::snprintf(devname, sizeof devname, "%03u/%03u", d.busnum, d.devnum);
        // The usbfs node lets libusb list the device (as the firmware update's return wait does);
        // nothing opens it.
        d.devnum = next_usb_address++;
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
                          "A: manufacturer=Quendral\nA: product=" + product + "\nA: serial=" + d.desc.serial + "\n"
                          "A: busnum=" + std::to_string(d.busnum) + "\nA: devnum=" + std::to_string(d.devnum) + "\n"
                          "A: speed=12\nA: bConfigurationValue=1\nA: bNumInterfaces=" + std::to_string(d.nodes.size()) + "\n"
                          "A: bDeviceClass=00\nA: bMaxPacketSize0=64\n"
                          "H: descriptors=" + hex(usb_descriptors(d)) + "\n";
        if (auto s = add_record(usb); !s) return s;
        char hid_id[64];
        std::snprintf(hid_id, sizeof hid_id, "0003:0000%04X:0000%04X", m.vendor_id, m.product_id);
        for (Node& n : d.nodes) {
            // Every plug-in gets new node numbers, as on a real bus (and a node name umockdev
            // has not seen before).
            n.hidraw = "hidraw" + std::to_string(next_hidraw);
            char hidname[32];
            std::snprintf(hidname, sizeof hidname, "0003:%04X:%04X.%04X", m.vendor_id, m.product_id, next_hidraw + 1);
            ++next_hidraw;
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
                                    "E: HID_UNIQ=" + d.desc.serial + "\n"
                                    "H: report_descriptor=" + hex(n.info->descriptor) + "\n";
            const std::string minor = n.hidraw.substr(6);
            const std::string raw = "P: " + n.hidraw_path + "\n"
                                    "N: " + n.hidraw + "\n"
                                    "E: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/" + n.hidraw + "\n"
                                    "E: MAJOR=" + std::to_string(HIDRAW_MAJOR) + "\nE: MINOR=" + minor + "\n"
                                    "A: dev=" + std::to_string(HIDRAW_MAJOR) + ":" + minor + "\n"
                                    "L: device=../../../" + n.hid_path.substr(n.hid_path.rfind('/') + 1) + "\n";
            for (const std::string* r : {&intf, &hid, &raw})
                if (auto s = add_record(*r); !s) return s;
            const std::string node = "/dev/" + n.hidraw;
            n.master = umockdev_testbed_get_dev_fd(testbed, node.c_str());
            if (n.master < 0) return Error("umockdev: no pseudo-terminal for " + node);
            if (const char* slave = ptsname(n.master)) {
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
            if (!umockdev_testbed_attach_ioctl(testbed, node.c_str(), n.handler, &err)) {
                Error e(std::string("umockdev: ioctl handler for ") + node + ": " + (err ? err->message : "failed"));
                if (err) g_error_free(err);
                return e;
            }
            n.rx.clear();
            n.tx.clear();
        }
        d.plugged = true;
        log_line("plug " + d.desc.name);
        return {};
    }

    // Ends the pseudo-terminal behind a node so that a host still holding it open sees its reads
    // fail, as with an unplugged hidraw device. The testbed keeps the descriptor number (it
    // closes it itself later), so a fresh unrelated terminal takes its place.
    // The testbed also remembers the terminal's name (dev/.ptymap/_dev_pts_N) and refuses a new
    // node when the kernel hands that number out again: forget it with the terminal.
    void hang_up(int master) {
        if (master < 0) return;
        std::string pts;
        if (const char* name = ptsname(master)) pts = name;
        const int fresh = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fresh < 0) return;
        dup3(fresh, master, O_CLOEXEC);
        close(fresh);
        if (pts.empty()) return;
        std::replace(pts.begin(), pts.end(), '/', '_');
        gchar* root = umockdev_testbed_get_root_dir(testbed);
        if (root) unlink((std::string(root) + "/dev/.ptymap/" + pts).c_str());
        g_free(root);
    }

    void unplug(Device& d, bool record = true) {
        if (!d.plugged) return;
        // Out of the enumeration first, then the hang-up: a host that reacts to its failed read
        // with an immediate rescan must no longer find the device.
        std::vector<int> masters;
        for (Node& n : d.nodes) {
            const std::string node = "/dev/" + n.hidraw;
            umockdev_testbed_detach_ioctl(testbed, node.c_str(), nullptr);
            if (n.handler) g_object_unref(n.handler);
            n.handler = nullptr;
            if (n.slave >= 0) close(n.slave);
            n.slave = -1;
            masters.push_back(n.master);
            n.master = -1;
            umockdev_testbed_remove_device(testbed, ("/sys" + n.hidraw_path).c_str());
            umockdev_testbed_remove_device(testbed, ("/sys" + n.hid_path).c_str());
            umockdev_testbed_remove_device(testbed, ("/sys" + n.intf_path).c_str());
            n.rx.clear();
            n.tx.clear();
        }
        umockdev_testbed_remove_device(testbed, ("/sys" + d.usb_path).c_str());
        for (int m : masters) hang_up(m);
        // Off the bus is off power: what was not saved is gone.
        d.sim->power_cycle();
        d.plugged = false;
        if (record) log_line("unplug " + d.desc.name);
    }


    Bytes bootloader_descriptors(const Device& d) const {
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

    Status plug_bootloader(Device& d) {
        Boot& boot = *d.boot;
        if (boot.plugged) return {};
        const auto& o = boot.state->dfu->options();
        boot.devnum = next_usb_address++;
        char devname[32];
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
        boot.state->gone = false;
        boot.state->left = false;
        boot.state->dfu->attach();
        boot.handler = umockdev_ioctl_base_new();
        g_signal_connect(boot.handler, "handle-ioctl", G_CALLBACK(on_usbfs_ioctl), boot.state.get());
        GError* err = nullptr;
        if (!umockdev_testbed_attach_ioctl(testbed, boot.node.c_str(), boot.handler, &err)) {
            Error e("umockdev: ioctl handler for " + boot.node + ": " + (err ? err->message : "failed"));
            if (err) g_error_free(err);
            return e;
        }
        boot.plugged = true;
        log_line("bootloader " + d.desc.name + " 0x" + hex4(o.bcd_device));
        return {};
    }

    void unplug_bootloader(Device& d) {
        Boot& boot = *d.boot;
        if (!boot.plugged) return;
        umockdev_testbed_detach_ioctl(testbed, boot.node.c_str(), nullptr);
        if (boot.handler) g_object_unref(boot.handler);
        boot.handler = nullptr;
        umockdev_testbed_remove_device(testbed, ("/sys" + boot.intf_path).c_str());
        umockdev_testbed_remove_device(testbed, ("/sys" + boot.usb_path).c_str());
        boot.state->dfu->detach();
        {
            std::lock_guard lock(boot.state->mutex);
            for (auto& done : boot.state->done) {
                g_object_unref(done.buffer);
                g_object_unref(done.urb);
            }
            boot.state->done.clear();
        }
        boot.plugged = false;
        log_line("bootloader_gone " + d.desc.name);
    }

    // A bootloader that was told to leave resets: the normal device comes back with the
    // release it was flashed to (or stays away when the model says so).
    void follow_bootloaders() {
        for (Device& d : devices) {
            if (!d.boot || !d.boot->plugged) continue;
            UsbfsState& st = *d.boot->state;
            if (!st.left && !st.gone) continue;
            const bool left = st.left;
            unplug_bootloader(d);
            if (!left) continue;
            const auto release = st.dfu->return_release();
            d.sim->leave_update_mode(release);
            if (release) {
                if (auto s = plug(d); !s) std::fprintf(stderr, "[devlab] %s did not come back: %s\n",
                                                       d.desc.name.c_str(), s.error().message().c_str());
            }
        }
    }

    Status open_control() {
        if (!scenario.control) return {};
        control_path = *scenario.control;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (control_path.size() >= sizeof addr.sun_path) return Error("control socket path too long: " + control_path);
        std::memcpy(addr.sun_path, control_path.c_str(), control_path.size() + 1);
        control_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (control_fd < 0) return Error(std::string("control socket: ") + std::strerror(errno));
        unlink(control_path.c_str());
        if (bind(control_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(control_fd, 4) != 0) {
            Error e("control socket " + control_path + ": " + std::strerror(errno));
            close(control_fd);
            control_fd = -1;
            return e;
        }
        return {};
    }

    std::string execute(const std::string& line) {
        const auto w = split_words(line);
        if (w.empty()) return "error: empty command";
        static const char* const known[] = {"unplug", "plug", "release", "input", "raw", "state", "after_flash", "flash"};
        if (std::find(std::begin(known), std::end(known), w[0]) == std::end(known))
            return "error: unknown command \"" + w[0] + "\"";
        if (w.size() < 2) return "error: " + w[0] + " needs a device name";
        Device* d = find(w[1]);
        if (!d) return "error: no device named \"" + w[1] + "\"";
        const std::string& cmd = w[0];
        if (cmd == "unplug") {
            if (!d->plugged) return "error: " + d->desc.name + " is not plugged in";
            unplug(*d);
            return "ok";
        }
        if (cmd == "plug") {
            if (d->boot) unplug_bootloader(*d);
            if (d->sim->in_update_mode()) d->sim->leave_update_mode();
            auto s = plug(*d);
            return s ? "ok" : "error: " + s.error().message();
        }
        if (cmd == "release") {
            if (w.size() != 3) return "error: release NAME 0xBCD";
            auto v = parse_number(w[2]);
            if (!v || *v > 0xFFFF) return "error: bad release number \"" + w[2] + "\"";
            d->sim->set_release_number(static_cast<std::uint16_t>(*v));
            if (d->plugged)
                umockdev_testbed_set_attribute(testbed, ("/sys" + d->usb_path).c_str(), "bcdDevice",
                                               hex4(static_cast<std::uint16_t>(*v)).c_str());
            log_line("release " + d->desc.name + " 0x" + hex4(static_cast<std::uint16_t>(*v)));
            return "ok";
        }
        if (cmd == "input") {
            auto sample = parse_sample(d->desc.model.input_layout, {w.begin() + 2, w.end()});
            if (!sample) return "error: " + sample.error().message();
            auto s = d->sim->set_input(*sample);
            return s ? "ok" : "error: " + s.error().message();
        }
        if (cmd == "raw") {
            if (w.size() != 3) return "error: raw NAME HEX";
            auto b = parse_hex(w[2]);
            if (!b || b->empty()) return "error: bad report \"" + w[2] + "\"";
            d->sim->queue_input(std::move(*b));
            return "ok";
        }
        if (cmd == "after_flash") {
            if (!d->boot) return "error: " + d->desc.name + " has no bootloader";
            if (w.size() != 3) return "error: after_flash NAME 0xBCD|none";
            if (w[2] == "none") {
                d->boot->state->dfu->set_return_release(std::nullopt);
                return "ok";
            }
            auto v = parse_number(w[2]);
            if (!v || *v > 0xFFFF) return "error: bad release number \"" + w[2] + "\"";
            d->boot->state->dfu->set_return_release(static_cast<std::uint16_t>(*v));
            return "ok";
        }
        if (cmd == "flash") {
            if (!d->boot) return "error: " + d->desc.name + " has no bootloader";
            if (w.size() != 4) return "error: flash NAME ADDRESS LENGTH";
            auto address = parse_number(w[2]);
            auto length = parse_number(w[3]);
            if (!address || !length || *length > (1u << 20)) return "error: bad address or length";
            return "ok " + hex(d->boot->state->dfu->flash(*address, *length));
        }
        if (cmd == "state") {
            const auto c = d->sim->commands();
            return "ok plugged=" + std::to_string(d->plugged ? 1 : 0) + " release=0x" + hex4(d->sim->release_number()) +
                   " commits=" + std::to_string(c.commits) + " update_mode=" + std::to_string(d->sim->in_update_mode()) +
                   " bootloader=" + std::to_string(d->boot && d->boot->plugged ? 1 : 0);
        }
        return "error: unknown command \"" + cmd + "\"";
    }

    // ---- Pump ----------------------------------------------------------------------------

    void deliver(Device& d, std::size_t node, Bytes report) {
        if (node >= d.nodes.size()) return;
        auto& q = d.nodes[node].tx;
        q.push_back(std::move(report));
        while (q.size() > TX_QUEUE_MAX) q.pop_front();
    }

    void take_reports(Device& d, std::size_t k, bool flush_partial) {
        Node& n = d.nodes[k];
        while (!n.rx.empty()) {
            // A report not yet complete waits for its remaining bytes, briefly.
            if (wanted_length(d.desc.model.codec, n.rx) > n.rx.size() && !flush_partial) return;
            const std::size_t len = frame_length(d.desc.model.codec, n.rx);
            Bytes report(n.rx.begin(), n.rx.begin() + static_cast<std::ptrdiff_t>(len));
            n.rx.erase(n.rx.begin(), n.rx.begin() + static_cast<std::ptrdiff_t>(len));
            const bool input_side = k == d.input_node && d.nodes.size() > 1;
            log_line("rx " + d.desc.name + (input_side ? " input " : " control ") + hex(report));
            for (Bytes& reply : d.sim->receive(report)) deliver(d, k, std::move(reply));
            if (d.sim->in_update_mode()) {
                log_line("update_mode " + d.desc.name);
                unplug(d);
                if (d.boot)
                    if (auto st = plug_bootloader(d); !st)
                        std::fprintf(stderr, "[devlab] %s bootloader: %s\n", d.desc.name.c_str(), st.error().message().c_str());
                return;
            }
        }
    }

    void read_node(Device& d, std::size_t k) {
        Node& n = d.nodes[k];
        std::uint8_t buf[4096];
        for (;;) {
            const ssize_t got = read(n.master, buf, sizeof buf);
            if (got <= 0) break;
            if (n.rx.empty()) n.rx_since = SteadyClock::now();
            n.rx.insert(n.rx.end(), buf, buf + got);
        }
        take_reports(d, k, false);
    }

    void pump_output(SteadyClock::time_point now) {
        const auto sim_now = device::Clock::time_point(now.time_since_epoch());
        for (Device& d : devices) {
            if (!d.plugged) continue;
            for (std::size_t k = 0; k < d.nodes.size(); ++k) {
                Node& n = d.nodes[k];
                if (!n.rx.empty() && now - n.rx_since >= PARTIAL_WAIT) take_reports(d, k, true);
                if (!d.plugged) break;
            }
            if (!d.plugged) continue;
            std::vector<Bytes> input;
            d.sim->collect_input(sim_now, input);
            for (Bytes& r : input) deliver(d, d.input_node, std::move(r));
            for (Node& n : d.nodes) {
                if (n.tx.empty() || now - n.last_tx < TX_SPACING) continue;
                int unread = 0;
                if (n.slave >= 0 && ioctl(n.slave, FIONREAD, &unread) == 0 && unread > 0) continue;
                const Bytes& r = n.tx.front();
                if (write(n.master, r.data(), r.size()) == static_cast<ssize_t>(r.size())) {
                    n.tx.pop_front();
                    n.last_tx = now;
                }
            }
        }
    }

    void run_timeline(SteadyClock::time_point now) {
        while (next_step < scenario.timeline.size() && now - started >= scenario.timeline[next_step].at) {
            const std::string& c = scenario.timeline[next_step].command;
            const std::string answer = execute(c);
            if (answer.rfind("error", 0) == 0) std::fprintf(stderr, "[devlab] timeline \"%s\": %s\n", c.c_str(), answer.c_str());
            ++next_step;
        }
    }

    void serve_clients() {
        if (control_fd >= 0) {
            for (;;) {
                const int fd = accept4(control_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) break;
                clients.push_back({fd, {}});
            }
        }
        for (std::size_t i = 0; i < clients.size();) {
            Client& c = clients[i];
            char buf[1024];
            bool closed = false;
            for (;;) {
                const ssize_t got = read(c.fd, buf, sizeof buf);
                if (got > 0) {
                    c.in.append(buf, static_cast<std::size_t>(got));
                    continue;
                }
                if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
                break;
            }
            for (std::size_t nl; (nl = c.in.find('\n')) != std::string::npos;) {
                std::string line = c.in.substr(0, nl);
                c.in.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                const std::string answer = execute(line) + "\n";
                (void)!send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL); // a client gone is no reason to stop
            }
            if (closed || c.in.size() > 65536) {
                close(c.fd);
                clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    }

    void poll_once(int timeout_ms) {
        std::vector<pollfd> fds;
        std::vector<std::pair<std::size_t, std::size_t>> owners;
        for (std::size_t i = 0; i < devices.size(); ++i) {
            if (!devices[i].plugged) continue;
            for (std::size_t k = 0; k < devices[i].nodes.size(); ++k) {
                fds.push_back({devices[i].nodes[k].master, POLLIN, 0});
                owners.emplace_back(i, k);
            }
        }
        const std::size_t device_fds = fds.size();
        if (control_fd >= 0) fds.push_back({control_fd, POLLIN, 0});
        for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) return;
        for (std::size_t j = 0; j < device_fds; ++j) {
            if (!(fds[j].revents & POLLIN)) continue;
            Device& d = devices[owners[j].first];
            if (d.plugged) read_node(d, owners[j].second);
        }
        serve_clients();
    }
};

Lab::Lab(Scenario scenario) : impl_(std::make_unique<Impl>()) { impl_->scenario = std::move(scenario); }

Lab::~Lab() = default;

Status Lab::start() {
    Impl& m = *impl_;
    if (m.scenario.log) {
        m.log = std::fopen(m.scenario.log->c_str(), "w");
        if (!m.log) return Error("cannot write the log " + *m.scenario.log + ": " + std::strerror(errno));
    }
    m.testbed = umockdev_testbed_new();
    if (!m.testbed) return Error("umockdev: cannot create a testbed");
    m.build_devices();
    for (Device& d : m.devices)
        if (d.desc.plugged)
            if (auto s = m.plug(d); !s) return std::move(s).error().context("plug " + d.desc.name);
    return m.open_control();
}

std::string Lab::execute(const std::string& line) { return impl_->execute(line); }

Result<int> Lab::run(const std::vector<std::string>& argv) {
    Impl& m = *impl_;
    if (argv.empty()) return Error("no command to run");
    gchar* root = umockdev_testbed_get_root_dir(m.testbed);
    const std::string root_dir = root ? root : "";
    g_free(root);

    std::string preload = "libumockdev-preload.so.0";
    if (const char* old = getenv("LD_PRELOAD"); old && *old) preload += std::string(":") + old;

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
    const pid_t pid = fork();
    if (pid < 0) return Error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        close(report[0]);
        setenv("UMOCKDEV_DIR", root_dir.c_str(), 1);
        setenv("LD_PRELOAD", preload.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        const int e = errno;
        (void)!write(report[1], &e, sizeof e);
        _exit(127);
    }
    close(report[1]);
    int exec_errno = 0;
    const bool failed = read(report[0], &exec_errno, sizeof exec_errno) == sizeof exec_errno;
    close(report[0]);
    if (failed) {
        waitpid(pid, nullptr, 0);
        return Error("cannot run " + argv[0] + ": " + std::strerror(exec_errno));
    }
    g_child_pid = pid;
    struct sigaction sa{};
    sa.sa_handler = forward_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    m.started = SteadyClock::now();
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            g_child_pid = 0;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        m.poll_once(2);
        const auto now = SteadyClock::now();
        m.run_timeline(now);
        m.follow_bootloaders();
        m.pump_output(now);
    }
}

} // namespace tessard::devlab
