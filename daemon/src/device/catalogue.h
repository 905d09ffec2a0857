// The built-in catalogue of supported device models.
//
// device_models() is built once on first use (thread-safe) and never changes afterwards, so any
// thread reads it without a lock. Two model ids occur twice ("pedals_legacy", "handbrake_legacy"),
// once per USB id of the same device generation: match devices on the (vendor, product) pair,
// never on the product id alone.
#pragma once

#include "daemon/src/device/catalogue_enums.h"
#include "daemon/src/device/config.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessard::device {

// What the app may offer for a model (sent as tessard.v1.Capabilities, plus a firmware-update
// flag that the service core derives from DeviceModel::dfu).
struct ModelCapabilities {
    std::uint8_t channels = 0; // axes, channels or ports
    bool max_force = false;
    bool dac = false;
    bool calibration = false;
    std::uint32_t bridge_channel_mask = 0; // bit i set: channel i+1 is a bridge channel

    bool operator==(const ModelCapabilities&) const = default;
};

// How to reach a model's USB DFU bootloader.
struct DfuDescriptor {
    // bcdDevice the shared bootloader reports for this model; tells apart models that enter
    // the same bootloader.
    std::optional<std::uint16_t> sentinel;
    std::uint16_t bootloader_vid = 0;
    std::uint16_t bootloader_pid = 0;
    std::uint32_t flash_base = 0; // address of the first page erased and first byte written

    bool operator==(const DfuDescriptor&) const = default;
};

inline constexpr std::uint16_t kBootloaderVendorId = 0x5479;
inline constexpr std::uint16_t kBootloaderProductId = 0xDF01;
inline constexpr std::uint32_t kFlashBase = 0x08002000;

struct DeviceModel {
    std::string id;           // key used by the app and the profile folders
    std::string display_name; // shown when the device reports no product string
    std::optional<DeviceConfig> default_config; // absent for models without configuration
    ModelCapabilities capabilities;
    std::optional<DfuDescriptor> dfu; // present when firmware can be updated via DFU
    std::uint16_t vendor_id = 0;      // USB ids in normal operation
    std::uint16_t product_id = 0;
    bool supports_calibration = false;
    InputLayout input_layout = InputLayout::none;
    DeviceGroup group = DeviceGroup::pedals;
    ConfigKind config_kind = ConfigKind::none;
    CodecKind codec = CodecKind::pedals;

    bool operator==(const DeviceModel&) const = default;
};

// The thirteen models in catalogue order (the order the supervisor scans in).
std::span<const DeviceModel> device_models();

// A copy of the first model whose id equals `id` byte for byte (case-sensitive, no trimming),
// or none. For the two legacy ids that is their first row.
std::optional<DeviceModel> find_model(std::string_view id);

// The catalogue entry for a USB (vendor, product) pair, or null. Points into device_models().
const DeviceModel* find_model_by_usb_id(std::uint16_t vendor_id, std::uint16_t product_id);

} // namespace tessard::device
