/*
 * Holds the fixed table of device models, the lookups over it and the text names of the enums that
 * describe a model. build() turns the table rows into DeviceModel values, device_models() keeps
 * the result for the life of the program, and both finders scan it from the front. One id can
 * stand in two rows, as pedals_legacy does with two pairs of USB ids, so a lookup by id gives the
 * first of them while a lookup by USB ids can reach the second.
 */
#include "daemon/src/device/catalogue.h"

#include <vector>

namespace tessard::device {

// The text functions here return views of string literals, which stay valid for the whole run, so
// callers may keep them.
std::string_view wire_text(DeviceGroup group) {
    switch (group) {
    case DeviceGroup::pedals: return "pedals";
    case DeviceGroup::handbrake: return "handbrake";
    case DeviceGroup::button_box: return "button_box";
    case DeviceGroup::wheel_hub: return "wheel_hub";
    case DeviceGroup::shifter: return "shifter";
    case DeviceGroup::haptics: return "haptics";
    case DeviceGroup::led_controller: return "led_controller";
    }
    // Reached only by a value that has no case above. The switch has no default label, so
    // compilers can warn when a new enumerator is left out.
    return "unknown";
}

std::string_view display_name(DeviceGroup group) {
    switch (group) {
    case DeviceGroup::pedals: return "Pedals";
    case DeviceGroup::handbrake: return "Handbrake";
    case DeviceGroup::button_box: return "ButtonBox";
    case DeviceGroup::wheel_hub: return "WheelHub";
    case DeviceGroup::shifter: return "Shifter";
    case DeviceGroup::haptics: return "Haptics";
    case DeviceGroup::led_controller: return "LedController";
    }
    return "Unknown";
}

std::string_view to_string(ConfigKind kind) {
    switch (kind) {
    case ConfigKind::pedals: return "pedals";
    case ConfigKind::handbrake: return "handbrake";
    case ConfigKind::button_box: return "button_box";
    case ConfigKind::wheel_hub: return "wheel_hub";
    case ConfigKind::haptics: return "haptics";
    case ConfigKind::led_controller: return "led_controller";
    case ConfigKind::none: return "none";
    }
    return "unknown";
}

std::string_view to_string(InputLayout layout) {
    switch (layout) {
    case InputLayout::pedals: return "pedals";
    case InputLayout::handbrake: return "handbrake";
    case InputLayout::button_box: return "button_box";
    case InputLayout::wheel_hub: return "wheel_hub";
    case InputLayout::shifter: return "shifter";
    case InputLayout::none: return "none";
    }
    return "unknown";
}

// The DAC models have codec names of their own, although their rows share group, input layout and
// config kind with the plain models.
std::string_view to_string(CodecKind codec) {
    switch (codec) {
    case CodecKind::pedals: return "pedals";
    case CodecKind::pedals_dac: return "pedals_dac";
    case CodecKind::handbrake: return "handbrake";
    case CodecKind::handbrake_dac: return "handbrake_dac";
    case CodecKind::button_box: return "button_box";
    case CodecKind::led_controller: return "led_controller";
    case CodecKind::wheel_hub: return "wheel_hub";
    case CodecKind::haptics: return "haptics";
    case CodecKind::shifter: return "shifter";
    }
    return "unknown";
}

namespace {

// Only the sentinel differs between models. The bootloader ids and the flash base are the same for
// all, so those ids alone do not tell which model is attached.
std::optional<DfuDescriptor> dfu(std::uint16_t sentinel) {
    return DfuDescriptor{sentinel, kBootloaderVendorId, kBootloaderProductId, kFlashBase};
}

// The table fills this struct by position, so the order of the members must match the order of the
// values in each row.
struct Row {
    const char* id;
    const char* display_name;
    std::uint16_t vendor_id, product_id;
    CodecKind codec;
    InputLayout input_layout;
    DeviceGroup group;
    ConfigKind config_kind;
    std::optional<DeviceConfig> default_config;
    ModelCapabilities capabilities;
    // Calibration is stated twice in a row, here and as the fourth value of the capabilities. The
    // two agree in each row, so change them together.
    bool supports_calibration;
    std::optional<DfuDescriptor> dfu;
};

std::vector<DeviceModel> build() {
    using CK = CodecKind;
    using IL = InputLayout;
    using DG = DeviceGroup;
    using CF = ConfigKind;
    // channels, max_force, dac, calibration, bridge_channel_mask
    const ModelCapabilities pedals{3, true, false, true, 0};
    const ModelCapabilities pedals_dac{3, true, true, true, 0};
    const ModelCapabilities handbrake{1, true, false, true, 0};
    const ModelCapabilities handbrake_dac{1, true, true, true, 0};
    const ModelCapabilities plain{0, false, false, false, 0};
    // 0x30 is binary 110000, which sets bits 4 and 5: the last two of the six channels when
    // counted from 0.
    const ModelCapabilities haptics{6, false, false, false, 0x30};
    const ModelCapabilities leds{4, false, false, false, 0};
    // Converts to an empty optional of either type, so it serves for a missing default config, as
    // in the shifter row, and for a missing DFU entry.
    const std::nullopt_t none = std::nullopt;

    // Each pair of vendor and product id may occur only once, because the lookup stops at the
    // first match. A product id alone is not enough: 0x5401 is pedals_legacy under vendor 0x5487
    // and pedals_basic under 0x5479. The two rows of a legacy model differ only in these ids.
    const Row rows[] = {
        {"pedals_legacy", "Quendral Pedals (Legacy)", 0x0001, 0x07E7, CK::pedals, IL::pedals,
         DG::pedals, CF::pedals, PedalsConfig::make_default(), pedals, true, none},
        {"pedals_legacy", "Quendral Pedals (Legacy)", 0x5487, 0x5401, CK::pedals, IL::pedals,
         DG::pedals, CF::pedals, PedalsConfig::make_default(), pedals, true, none},
        {"pedals_basic", "Quendral Pedals", 0x5479, 0x5401, CK::pedals, IL::pedals, DG::pedals,
         CF::pedals, PedalsConfig::make_default(), pedals, true, dfu(0xF301)},
        {"pedals_dac", "Quendral Pedals (DAC)", 0x5479, 0x5403, CK::pedals_dac, IL::pedals,
         DG::pedals, CF::pedals, PedalsConfig::default_with_dac(), pedals_dac, true, dfu(0xF401)},
        {"handbrake_legacy", "Quendral Handbrake (Legacy)", 0x0002, 0x07E7, CK::handbrake,
         IL::handbrake, DG::handbrake, CF::handbrake, HandbrakeConfig::make_default(), handbrake,
         true, none},
        {"handbrake_legacy", "Quendral Handbrake (Legacy)", 0x5487, 0x5403, CK::handbrake,
         IL::handbrake, DG::handbrake, CF::handbrake, HandbrakeConfig::make_default(), handbrake,
         true, none},
        {"handbrake_basic", "Quendral Handbrake", 0x5479, 0x5402, CK::handbrake, IL::handbrake,
         DG::handbrake, CF::handbrake, HandbrakeConfig::make_default(), handbrake, true,
         dfu(0xF101)},
        {"handbrake_dac", "Quendral Handbrake (DAC)", 0x5479, 0x5404, CK::handbrake_dac,
         IL::handbrake, DG::handbrake, CF::handbrake, HandbrakeConfig::default_with_dac(),
         handbrake_dac, true, dfu(0xF201)},
        {"button_box_legacy", "Quendral Button Box", 0x5487, 0x5402, CK::button_box,
         IL::button_box, DG::button_box, CF::button_box, ButtonBoxConfig::make_default(), plain,
         false, none},
        {"wheel_hub_q3", "Quendral Wheel Hub Q3", 0x5479, 0x5416, CK::wheel_hub, IL::wheel_hub,
         DG::wheel_hub, CF::wheel_hub, WheelHubConfig::make_default(), plain, false, dfu(0xF601)},
        {"shifter_h", "Quendral H-Shifter", 0x5487, 0x5404, CK::shifter, IL::shifter,
         DG::shifter, CF::none, none, plain, false, none},
        {"immersion_box_vt4", "Quendral Immersion Box VT4", 0x5479, 0x5419, CK::haptics, IL::none,
         DG::haptics, CF::haptics, HapticsConfig::make_default(), haptics, false, dfu(0xF801)},
        {"led_controller_mrp5", "Quendral LED Controller MRP5", 0x5479, 0x5423,
         CK::led_controller, IL::none, DG::led_controller, CF::led_controller,
         LedControllerConfig::make_default(), leds, false, none},
    };

    std::vector<DeviceModel> models;
    models.reserve(std::size(rows));
    for (const Row& r : rows) {
        // Filled by member name, so the order of members in DeviceModel does not have to follow
        // that of Row.
        DeviceModel m;
        m.id = r.id;
        m.display_name = r.display_name;
        m.default_config = r.default_config;
        m.capabilities = r.capabilities;
        m.dfu = r.dfu;
        m.vendor_id = r.vendor_id;
        m.product_id = r.product_id;
        m.supports_calibration = r.supports_calibration;
        m.input_layout = r.input_layout;
        m.group = r.group;
        m.config_kind = r.config_kind;
        m.codec = r.codec;
        models.push_back(std::move(m));
    }
    return models;
}

} // namespace

// The vector is const and lives until the program ends, so the span and pointers into it stay
// valid that long.
std::span<const DeviceModel> device_models() {
    // Function-local static: built once by whichever thread comes first, read lock-free after.
    static const std::vector<DeviceModel> models = build();
    return models;
}

// Returns a copy of the first row with this id, or nothing for an unknown id. For pedals_legacy
// that is the row with 0x0001 and 0x07E7, so its USB ids may not be those of the attached device.
std::optional<DeviceModel> find_model(std::string_view id) {
    for (const DeviceModel& m : device_models())
        if (m.id == id) return m;
    return std::nullopt;
}

// Returns a pointer into the shared table, which the caller must not free, or null if no row has
// both ids. For example, 0x5487 with 0x5403 gives the second handbrake_legacy row, which
// find_model() does not reach.
const DeviceModel* find_model_by_usb_id(std::uint16_t vendor_id, std::uint16_t product_id) {
    for (const DeviceModel& m : device_models())
        if (m.vendor_id == vendor_id && m.product_id == product_id) return &m;
    return nullptr;
}

} // namespace tessard::device
