/*
 * Puts HidBackend and HidHandle on top of hidapi. The backend starts the library, lists the
 * interfaces and opens one by path; the handle it returns owns the hid_device and closes it on
 * destruction. Failures from start, open, read and write pass through library_error, which prefers
 * hidapi's own text, converted to UTF-8, over a fixed message. Handles have to be gone before the
 * backend is destroyed, because its destructor shuts the library down.
 */
#include "daemon/src/device/hid_hidapi.h"

#include <hidapi.h>

#include <clocale>
#include <cwchar>

namespace tessard::device {
namespace {

// wchar_t is UTF-32 here; encode by hand so the result does not depend on the locale. A code
// point that is not a Unicode scalar value makes the whole string unconvertible.
std::optional<std::string> to_utf8(const wchar_t* w) {
    // A null pointer gives no string, while an empty wide string gives a present, empty one;
    // library_error has to tell the two apart from real text.
    if (!w) return std::nullopt;
    std::string out;
    for (; *w; ++w) {
        // Made unsigned so that a negative wchar_t turns into a huge value and fails the range
        // check below.
        const auto cp = static_cast<std::uint32_t>(*w);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            // Two bytes, for example U+00E9: 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            // Three bytes, for example U+20AC: 0xE2, 0x82, 0xAC.
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// A null device asks hidapi for its error outside any open device, which is what init and open
// need. Missing, empty or unconvertible text falls back to the caller's message, so the error is
// not left blank.
Error library_error(hid_device* dev, const char* fallback) {
    if (auto text = to_utf8(hid_error(dev)); text && !text->empty()) return Error(*text);
    return Error(fallback);
}

class HidapiHandle final : public HidHandle {
public:
    explicit HidapiHandle(hid_device* dev) : dev_(dev) {}
    ~HidapiHandle() override { hid_close(dev_); }
    // Two copies would close the same device twice.
    HidapiHandle(const HidapiHandle&) = delete;
    HidapiHandle& operator=(const HidapiHandle&) = delete;

    Status write(std::span<const std::uint8_t> report) override {
        if (hid_write(dev_, report.data(), report.size()) < 0) return library_error(dev_, "HID write failed");
        return {};
    }

    Result<std::size_t> read(std::span<std::uint8_t> buffer, std::int32_t timeout_ms) override {
        const int n = hid_read_timeout(dev_, buffer.data(), buffer.size(), timeout_ms);
        // Tested before the cast, which would turn -1 into an enormous byte count. A timeout is 0
        // and is passed on as 0 bytes, not as an error.
        if (n < 0) return library_error(dev_, "HID read failed");
        return static_cast<std::size_t>(n);
    }

private:
    hid_device* dev_;
};

class HidapiBackend final : public HidBackend {
public:
    ~HidapiBackend() override {
        // Balances a successful hid_init only; a backend that was never initialised leaves the
        // library alone.
        if (initialised_) hid_exit();
    }

    Status init() override {
        if (hid_init() != 0) return library_error(nullptr, "HID library initialisation failed");
        initialised_ = true;
        return {};
    }

    Result<std::vector<HidDeviceInfo>> enumerate() override {
        std::vector<HidDeviceInfo> out;
        // NULL means an empty bus as well as a failure; the library gives no way to tell them
        // apart, and an empty bus is the common case.
        hid_device_info* list = hid_enumerate(0, 0);
        for (hid_device_info* d = list; d; d = d->next) {
            HidDeviceInfo info;
            // Building a std::string from a null pointer is undefined, so a missing path becomes
            // an empty one.
            info.path = d->path ? d->path : "";
            info.vendor_id = d->vendor_id;
            info.product_id = d->product_id;
            info.release_number = d->release_number;
            info.usage_page = d->usage_page;
            // A name that cannot be converted is left absent, and the interface is still listed.
            info.product = to_utf8(d->product_string);
            out.push_back(std::move(info));
        }
        // The list owns its strings, so it is freed only after every entry has been copied. A null
        // list is accepted.
        hid_free_enumeration(list);
        return out;
    }

    Result<std::unique_ptr<HidHandle>> open(const std::string& path) override {
        hid_device* dev = hid_open_path(path.c_str());
        if (!dev) return library_error(nullptr, "HID open failed");
        return std::unique_ptr<HidHandle>(std::make_unique<HidapiHandle>(dev));
    }

private:
    bool initialised_ = false;
};

} // namespace

// Changes only character handling, so number and date formatting keep their locale.
void prepare_hidapi_locale() { std::setlocale(LC_CTYPE, "C.UTF-8"); }

std::unique_ptr<HidBackend> make_hidapi_backend() { return std::make_unique<HidapiBackend>(); }

} // namespace tessard::device
