/*
 * Maps the USB interface onto libusb and ties each library resource to the lifetime of one object.
 * A backend starts contexts, a context holds the current device list, and open picks a device from
 * that list by index, so a listing must come first. Library error codes are returned as they are,
 * and usb_error turns them into messages.
 */
#include "daemon/src/ota/usb_libusb.h"

#include <libusb.h>

namespace tessard::ota {

std::string_view usb_error_text(int code) {
    switch (code) {
    case kUsbErrorIo: return "Input/Output Error";
    case kUsbErrorInvalidParam: return "Invalid parameter";
    case kUsbErrorAccess: return "Access denied (insufficient permissions)";
    case kUsbErrorNoDevice: return "No such device (it may have been disconnected)";
    case kUsbErrorNotFound: return "Entity not found";
    case kUsbErrorBusy: return "Resource busy";
    case kUsbErrorTimeout: return "Operation timed out";
    case kUsbErrorOverflow: return "Overflow";
    case kUsbErrorPipe: return "Pipe error";
    case kUsbErrorInterrupted: return "System call interrupted (perhaps due to signal)";
    case kUsbErrorNoMem: return "Insufficient memory";
    case kUsbErrorNotSupported: return "Operation not supported or unimplemented on this platform";
    default: return "Other error";
    }
}

Error usb_error(int code) { return Error(std::string(usb_error_text(code))); }

namespace {

// The wrappers return raw libusb codes while usb_error_text switches on our constants, so
// differing numbers must stop the build.
static_assert(LIBUSB_ERROR_IO == kUsbErrorIo && LIBUSB_ERROR_NOT_SUPPORTED == kUsbErrorNotSupported &&
              LIBUSB_ERROR_PIPE == kUsbErrorPipe && LIBUSB_ERROR_OTHER == kUsbErrorOther);

class LibusbHandle final : public UsbHandle {
public:
    // Takes ownership of an open handle, which the destructor closes.
    explicit LibusbHandle(libusb_device_handle* h) : h_(h) {}
    ~LibusbHandle() override { libusb_close(h_); }
    int claim_interface(int n) override { return libusb_claim_interface(h_, n); }
    int release_interface(int n) override { return libusb_release_interface(h_, n); }
    int set_interface_alt_setting(int n, int alt) override { return libusb_set_interface_alt_setting(h_, n, alt); }
    int control_transfer(const UsbControlSetup& s, std::span<std::uint8_t> data, unsigned timeout_ms) override {
        // The length field of a control transfer has 16 bits; without this check 65536 bytes would
        // be cast to a length of 0.
        if (data.size() > 0xFFFF) return kUsbErrorInvalidParam;
        return libusb_control_transfer(h_, s.request_type, s.request, s.value, s.index,
                                       data.empty() ? nullptr : data.data(), std::uint16_t(data.size()), timeout_ms);
    }

private:
    libusb_device_handle* h_;
};

class LibusbContext final : public UsbContext {
public:
    explicit LibusbContext(libusb_context* c) : c_(c) {}
    ~LibusbContext() override {
        // The listed devices belong to the context, so the list goes before libusb_exit.
        free_list();
        libusb_exit(c_);
    }

    int get_device_list(std::vector<UsbListEntry>& out) override {
        // Indices from the previous listing end here. If the new listing fails, the count stays 0
        // and open answers kUsbErrorNotFound.
        free_list();
        out.clear();
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(c_, &list);
        if (n < 0) return int(n);
        list_ = list;
        count_ = std::size_t(n);
        for (std::size_t i = 0; i < count_; ++i) {
            UsbListEntry e;
            e.bus = libusb_get_bus_number(list_[i]);
            e.address = libusb_get_device_address(list_[i]);
            libusb_device_descriptor d{};
            // A device whose descriptor cannot be read is still added, because positions in out
            // must match those in list_ for open to pick the right device.
            if (libusb_get_device_descriptor(list_[i], &d) == 0)
                e.descriptor = UsbDescriptor{d.idVendor, d.idProduct, d.bcdDevice};
            out.push_back(e);
        }
        return 0;
    }

    int open(std::size_t index, std::unique_ptr<UsbHandle>& out) override {
        if (!list_ || index >= count_) return kUsbErrorNotFound;
        libusb_device_handle* h = nullptr;
        int rc = libusb_open(list_[index], &h);
        if (rc < 0) return rc;
        out = std::make_unique<LibusbHandle>(h);
        return 0;
    }

private:
    void free_list() {
        // The 1 also drops the list's reference on each device. An open handle holds its own
        // reference, so it survives a new listing.
        if (list_) libusb_free_device_list(list_, 1);
        list_ = nullptr;
        count_ = 0;
    }
    libusb_context* c_;
    libusb_device** list_ = nullptr;
    std::size_t count_ = 0;
};

class LibusbBackend final : public UsbBackend {
public:
    int new_context(std::unique_ptr<UsbContext>& out) override {
        libusb_context* c = nullptr;
        int rc = libusb_init(&c);
        if (rc < 0) return rc;
        out = std::make_unique<LibusbContext>(c);
        return 0;
    }
};

} // namespace

std::shared_ptr<UsbBackend> make_libusb_backend() { return std::make_shared<LibusbBackend>(); }

// The instance is created on first use, and C++ makes that initialization thread-safe. It holds no
// state, so callers share nothing but the object.
UsbBackend& libusb_backend() {
    static LibusbBackend backend;
    return backend;
}

} // namespace tessard::ota
