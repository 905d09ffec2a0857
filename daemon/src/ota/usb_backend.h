// UsbBackend: the only way the firmware code reaches USB (apart from the supervisor's HID
// devices). It is shaped like libusb-1.0: every call answers 0 (or a byte count) on success and
// a negative libusb error code on failure, so the real backend passes codes through unchanged
// and a simulated bus answers the codes a real bus would.
//
//   std::unique_ptr<UsbContext> ctx;
//   if (int rc = backend.new_context(ctx); rc < 0) return usb_error(rc).context("open libusb context");
//
// A context is made fresh for each enumeration and each flash and ended by destroying it; a
// handle must be destroyed before its context. Contexts may be used from several threads at
// once, each context by one thread at a time.
#pragma once

#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tessard::ota {

// libusb error codes, as the real library numbers them.
inline constexpr int kUsbErrorIo = -1;
inline constexpr int kUsbErrorInvalidParam = -2;
inline constexpr int kUsbErrorAccess = -3;
inline constexpr int kUsbErrorNoDevice = -4;
inline constexpr int kUsbErrorNotFound = -5;
inline constexpr int kUsbErrorBusy = -6;
inline constexpr int kUsbErrorTimeout = -7;
inline constexpr int kUsbErrorOverflow = -8;
inline constexpr int kUsbErrorPipe = -9;
inline constexpr int kUsbErrorInterrupted = -10;
inline constexpr int kUsbErrorNoMem = -11;
inline constexpr int kUsbErrorNotSupported = -12;
inline constexpr int kUsbErrorOther = -99;

// The fixed English text of a libusb error code ("Operation timed out"); "Other error" for any
// code not in the table. Never the library's own (translatable) strings.
std::string_view usb_error_text(int code);
// An Error whose message is usb_error_text(code).
Error usb_error(int code);

// What the device descriptor tells.
struct UsbDescriptor {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t bcd_device = 0;
};

// One entry of a context's device list; `descriptor` is none when it could not be read.
struct UsbListEntry {
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
    std::optional<UsbDescriptor> descriptor;
};

// The setup stage of a control transfer. The direction comes from bit 7 of request_type: for
// IN, `data` receives up to its size; for OUT, `data` is sent (empty: no data stage).
struct UsbControlSetup {
    std::uint8_t request_type = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
};

class UsbHandle {
public:
    virtual ~UsbHandle() = default; // closes the device
    virtual int claim_interface(int interface_number) = 0;
    virtual int release_interface(int interface_number) = 0;
    virtual int set_interface_alt_setting(int interface_number, int alternate_setting) = 0;
    // Bytes moved, or a negative code.
    virtual int control_transfer(const UsbControlSetup& setup, std::span<std::uint8_t> data, unsigned timeout_ms) = 0;
};

class UsbContext {
public:
    virtual ~UsbContext() = default; // frees the list and ends the context
    // Replaces `out` with the attached devices in the library's order.
    virtual int get_device_list(std::vector<UsbListEntry>& out) = 0;
    // Opens entry `index` of the last list.
    virtual int open(std::size_t index, std::unique_ptr<UsbHandle>& out) = 0;
};

class UsbBackend {
public:
    virtual ~UsbBackend() = default;
    virtual int new_context(std::unique_ptr<UsbContext>& out) = 0;
};

} // namespace tessard::ota
