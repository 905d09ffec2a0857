// Looking at the USB bus for bootloaders and returning devices, apart from the HID devices the
// supervisor owns. Every call makes and ends its own USB context, so calls may overlap (and run
// beside a flash). All of them block: run them on the blocking pool.
#pragma once

#include "base/clock.h"
#include "base/result.h"
#include "daemon/src/device/catalogue.h"
#include "daemon/src/ota/usb_backend.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessard::ota {

struct UsbDeviceInfo {
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
    std::uint16_t bcd_device = 0; // release number; a bootloader's names its model (the sentinel)
    bool operator==(const UsbDeviceInfo&) const = default;
};

// Every attached device with exactly these ids, in list order. Devices whose descriptor cannot
// be read are skipped. Errors: "open libusb context" or "enumerate USB devices" over the USB error.
Result<std::vector<UsbDeviceInfo>> find_usb_devices(UsbBackend& usb, std::uint16_t vendor_id, std::uint16_t product_id);

// Polls every 300 ms (the first scan at once) until a device with the model's normal ids shows;
// its release number. A scan error ends the wait at once; after more than 20 s: "the device did
// not come back after flashing".
Result<std::uint16_t> wait_for_device_return(UsbBackend& usb, Clock& clock, std::uint16_t vendor_id,
                                             std::uint16_t product_id);

// The models of `models` (default: the catalogue) with a device in their bootloader, in catalogue
// order, each once. A model with a sentinel counts when a device with its bootloader ids reports
// that sentinel; one without counts when such a device is present and `flashing_model` names it.
// Each bootloader id pair is enumerated once per call; a failed scan counts as no device. Never fails.
std::vector<std::string> scan_bootloaders(UsbBackend& usb, std::optional<std::string> flashing_model);
std::vector<std::string> scan_bootloaders_of(UsbBackend& usb, std::span<const device::DeviceModel> models,
                                             std::optional<std::string> flashing_model);

// Whether scan_bootloaders(flashing_model) lists `model_id`.
bool model_in_bootloader(UsbBackend& usb, std::string model_id, std::optional<std::string> flashing_model);

} // namespace tessard::ota
