/*
 * Pins the device catalogue to a table written out by hand and checks the lookups on it.
 * expected() lists the rows, and EveryRowInOrder compares them with device_models() field by
 * field. The remaining tests cover enumerator numbers, group texts, search by id and by USB id
 * pair, and concurrent calls for the table. A new model needs a row in expected() and a higher
 * count in EveryRowInOrder; one inserted near the top also shifts the index used in
 * ByUsbIdMatchesThePair.
 */
#include "daemon/src/device/catalogue.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <utility>

namespace tessard::device {
namespace {

using CK = CodecKind;
using IL = InputLayout;
using DG = DeviceGroup;
using CF = ConfigKind;

// One expected catalogue entry. Rows are initialised by position, so the order of these fields
// must match the order of values in expected().
struct ModelRow {
    const char* id;
    const char* display_name;
    std::uint16_t vid, pid;
    CK codec;
    IL layout;
    DG group;
    CF kind;
    std::optional<DeviceConfig> default_config;
    ModelCapabilities caps;
    bool calibration;
    // Only this part of the DFU descriptor differs between models; the test supplies the other
    // three values as constants.
    std::optional<std::uint16_t> sentinel; // none: no DFU descriptor
};

// Capability sets shared by several rows. The DAC variants differ from their plain counterparts
// only in the third value.
const ModelCapabilities kPedals{3, true, false, true, 0};
const ModelCapabilities kPedalsDac{3, true, true, true, 0};
const ModelCapabilities kHandbrake{1, true, false, true, 0};
const ModelCapabilities kHandbrakeDac{1, true, true, true, 0};
const ModelCapabilities kPlain{0, false, false, false, 0};

// The expected catalogue, row by row in catalogue order.
std::vector<ModelRow> expected() {
    const auto none = std::nullopt;
    return {
        {"pedals_legacy", "Quendral Pedals (Legacy)", 0x0001, 0x07E7, CK::pedals, IL::pedals, DG::pedals,
         CF::pedals, PedalsConfig::make_default(), kPedals, true, none},
        {"pedals_legacy", "Quendral Pedals (Legacy)", 0x5487, 0x5401, CK::pedals, IL::pedals, DG::pedals,
         CF::pedals, PedalsConfig::make_default(), kPedals, true, none},
        {"pedals_basic", "Quendral Pedals", 0x5479, 0x5401, CK::pedals, IL::pedals, DG::pedals, CF::pedals,
         PedalsConfig::make_default(), kPedals, true, 0xF301},
        {"pedals_dac", "Quendral Pedals (DAC)", 0x5479, 0x5403, CK::pedals_dac, IL::pedals, DG::pedals,
         CF::pedals, PedalsConfig::default_with_dac(), kPedalsDac, true, 0xF401},
        {"handbrake_legacy", "Quendral Handbrake (Legacy)", 0x0002, 0x07E7, CK::handbrake, IL::handbrake,
         DG::handbrake, CF::handbrake, HandbrakeConfig::make_default(), kHandbrake, true, none},
        {"handbrake_legacy", "Quendral Handbrake (Legacy)", 0x5487, 0x5403, CK::handbrake, IL::handbrake,
         DG::handbrake, CF::handbrake, HandbrakeConfig::make_default(), kHandbrake, true, none},
        {"handbrake_basic", "Quendral Handbrake", 0x5479, 0x5402, CK::handbrake, IL::handbrake,
         DG::handbrake, CF::handbrake, HandbrakeConfig::make_default(), kHandbrake, true, 0xF101},
        {"handbrake_dac", "Quendral Handbrake (DAC)", 0x5479, 0x5404, CK::handbrake_dac, IL::handbrake,
         DG::handbrake, CF::handbrake, HandbrakeConfig::default_with_dac(), kHandbrakeDac, true, 0xF201},
        {"button_box_legacy", "Quendral Button Box", 0x5487, 0x5402, CK::button_box, IL::button_box,
         DG::button_box, CF::button_box, ButtonBoxConfig::make_default(), kPlain, false, none},
        {"wheel_hub_q3", "Quendral Wheel Hub Q3", 0x5479, 0x5416, CK::wheel_hub, IL::wheel_hub,
         DG::wheel_hub, CF::wheel_hub, WheelHubConfig::make_default(), kPlain, false, 0xF601},
        {"shifter_h", "Quendral H-Shifter", 0x5487, 0x5404, CK::shifter, IL::shifter, DG::shifter, CF::none,
         none, kPlain, false, none},
        {"immersion_box_vt4", "Quendral Immersion Box VT4", 0x5479, 0x5419, CK::haptics, IL::none,
         DG::haptics, CF::haptics, HapticsConfig::make_default(), ModelCapabilities{6, false, false, false, 0x30},
         false, 0xF801},
        {"led_controller_mrp5", "Quendral LED Controller MRP5", 0x5479, 0x5423, CK::led_controller,
         IL::none, DG::led_controller, CF::led_controller, LedControllerConfig::make_default(),
         ModelCapabilities{4, false, false, false, 0}, false, none},
    };
}

TEST(CatalogueTest, EveryRowInOrder) {
    const auto models = device_models();
    const auto want = expected();
    // Fatal on purpose: the loop indexes models by the size of the expected table, so a shorter
    // catalogue must stop the test first.
    ASSERT_EQ(models.size(), 13u);
    for (std::size_t i = 0; i < want.size(); ++i) {
        // Adds the row index to each failure message, since the checks below are the same for all
        // rows.
        SCOPED_TRACE("row " + std::to_string(i));
        const DeviceModel& m = models[i];
        const ModelRow& w = want[i];
        EXPECT_EQ(m.id, w.id);
        EXPECT_EQ(m.display_name, w.display_name);
        EXPECT_EQ(m.vendor_id, w.vid);
        EXPECT_EQ(m.product_id, w.pid);
        EXPECT_EQ(m.codec, w.codec);
        EXPECT_EQ(m.input_layout, w.layout);
        EXPECT_EQ(m.group, w.group);
        EXPECT_EQ(m.config_kind, w.kind);
        // Compares optionals, so an empty expectation, as for the shifter, matches only an empty
        // default.
        EXPECT_EQ(m.default_config, w.default_config);
        EXPECT_EQ(m.capabilities, w.caps);
        EXPECT_EQ(m.supports_calibration, w.calibration);
        if (w.sentinel) {
            // Stops the test before the dereference below; rows after a missing descriptor are
            // then not checked.
            ASSERT_TRUE(m.dfu.has_value());
            // The outer parentheses are needed: the preprocessor would otherwise split the braced
            // list at its commas into extra macro arguments.
            EXPECT_EQ(*m.dfu, (DfuDescriptor{w.sentinel, 0x5479, 0xDF01, 0x08002000}));
        } else {
            EXPECT_FALSE(m.dfu.has_value());
        }
        // A model's default configuration is of its own kind.
        if (m.default_config) {
            EXPECT_EQ(m.default_config->kind(), m.config_kind);
        }
    }
}

// The row test compares enumerators by name and would not notice a changed number. Inserting an
// enumerator ahead of one of these shifts its value and fails here.
TEST(CatalogueTest, EnumNumbers) {
    EXPECT_EQ(static_cast<int>(CK::pedals_dac), 1);
    EXPECT_EQ(static_cast<int>(CK::led_controller), 5);
    EXPECT_EQ(static_cast<int>(CK::wheel_hub), 6);
    EXPECT_EQ(static_cast<int>(CK::shifter), 8);
    EXPECT_EQ(static_cast<int>(IL::none), 5);
    EXPECT_EQ(static_cast<int>(DG::haptics), 5);
    EXPECT_EQ(static_cast<int>(CF::haptics), 4);
    EXPECT_EQ(static_cast<int>(CF::none), 6);
}

// Each group has two spellings, and they are not interchangeable: led_controller on the wire is
// LedController for display.
TEST(CatalogueTest, GroupTexts) {
    const std::pair<DG, std::pair<const char*, const char*>> rows[] = {
        {DG::pedals, {"pedals", "Pedals"}},
        {DG::handbrake, {"handbrake", "Handbrake"}},
        {DG::button_box, {"button_box", "ButtonBox"}},
        {DG::wheel_hub, {"wheel_hub", "WheelHub"}},
        {DG::shifter, {"shifter", "Shifter"}},
        {DG::haptics, {"haptics", "Haptics"}},
        {DG::led_controller, {"led_controller", "LedController"}},
    };
    for (const auto& [group, texts] : rows) {
        EXPECT_EQ(wire_text(group), texts.first);
        EXPECT_EQ(display_name(group), texts.second);
    }
}

// The id must match exactly. Different case, a space at either end, a mere prefix such as "pedals"
// and an empty id all find nothing.
TEST(FindModelTest, Edges) {
    struct Row {
        // A std::string rather than a C string, so that the last row can carry a NUL: its 13
        // characters are the 12 of pedals_basic plus the NUL, which a comparison stopping at NUL
        // would accept.
        std::string id;
        bool found;
        std::uint16_t vid, pid;
    };
    const Row rows[] = {
        {"pedals_legacy", true, 0x0001, 0x07E7},     // first of its two rows
        {"handbrake_legacy", true, 0x0002, 0x07E7},  // first of its two rows
        {"pedals_basic", true, 0x5479, 0x5401},
        {"led_controller_mrp5", true, 0x5479, 0x5423},
        {"Pedals_basic", false, 0, 0},
        {"pedals_basic ", false, 0, 0},
        {" pedals_basic", false, 0, 0},
        {"pedals", false, 0, 0},
        {"", false, 0, 0},
        {std::string("pedals_basic\0", 13), false, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("id '" + r.id + "'");
        const auto m = find_model(r.id);
        // Checks presence in both directions; the USB ids of rows with found == false are
        // placeholders and are never compared.
        ASSERT_EQ(m.has_value(), r.found);
        if (m) {
            EXPECT_EQ(m->id, r.id);
            EXPECT_EQ(m->vendor_id, r.vid);
            EXPECT_EQ(m->product_id, r.pid);
        }
    }
}

// The missing default and the kind none go together: a model with a default must report that
// default's kind.
TEST(FindModelTest, ShifterHasNoConfiguration) {
    const auto m = find_model("shifter_h");
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->default_config.has_value());
    EXPECT_EQ(m->config_kind, CF::none);
}

TEST(FindModelTest, DefaultConfigurationsOfPedals) {
    const auto dac = find_model("pedals_dac");
    const auto basic = find_model("pedals_basic");
    ASSERT_TRUE(dac && basic);
    // The default is dereferenced without a check of its own; this relies on both pedal models
    // having one, as the expected table demands.
    auto dac_pedals = dac->default_config->as_pedals();
    auto basic_pedals = basic->default_config->as_pedals();
    ASSERT_TRUE(dac_pedals.ok() && basic_pedals.ok());
    // Must hold before the size is read on the next line, because the DAC part is optional.
    ASSERT_TRUE((*dac_pedals)->dac.has_value());
    EXPECT_EQ((*dac_pedals)->dac->size(), 3u);
    EXPECT_FALSE((*basic_pedals)->dac.has_value());
}

// Callers may edit what find_model returns. The test changes a name and a configuration in its
// result, then looks the model up again and expects the catalogue's own values.
TEST(FindModelTest, ReturnsACopy) {
    auto m = find_model("wheel_hub_q3");
    ASSERT_TRUE(m);
    m->display_name = "changed";
    // A configuration of another kind, so a change leaking into the table could not pass for the
    // wheel hub's default.
    m->default_config = PedalsConfig{};
    EXPECT_EQ(find_model("wheel_hub_q3")->display_name, "Quendral Wheel Hub Q3");
    EXPECT_EQ(find_model("wheel_hub_q3")->default_config, DeviceConfig(WheelHubConfig::make_default()));
}

TEST(FindModelTest, ByUsbIdMatchesThePair) {
    // 0x5401 and 0x5403 occur under two vendors each.
    const DeviceModel* a = find_model_by_usb_id(0x5479, 0x5401);
    // Same product id as the line above, other vendor, other model: a search by product id alone
    // would return one model for both.
    const DeviceModel* b = find_model_by_usb_id(0x5487, 0x5401);
    const DeviceModel* c = find_model_by_usb_id(0x5479, 0x5403);
    const DeviceModel* d = find_model_by_usb_id(0x5487, 0x5403);
    ASSERT_TRUE(a && b && c && d);
    EXPECT_EQ(a->id, "pedals_basic");
    EXPECT_EQ(b->id, "pedals_legacy");
    EXPECT_EQ(c->id, "pedals_dac");
    EXPECT_EQ(d->id, "handbrake_legacy");
    // Compares addresses: the result points into the catalogue array itself, unlike the copy from
    // find_model. Index 4 is the first handbrake_legacy row.
    EXPECT_EQ(find_model_by_usb_id(0x0002, 0x07E7), &device_models()[4]);
    // The vendor id is known here and the product id is known in the next check, so matching only
    // one half of the pair would fail one of them.
    EXPECT_EQ(find_model_by_usb_id(0x5479, 0xDF01), nullptr); // the bootloader is no model
    EXPECT_EQ(find_model_by_usb_id(0x0003, 0x07E7), nullptr);
}

TEST(CatalogueTest, ConcurrentFirstUseSeesOneTable) {
    // Several threads racing to the first call all get the same array.
    std::vector<const DeviceModel*> seen(8);
    // The vector of results has its full size before any thread starts, and each thread writes
    // only its own element, so no lock is needed.
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing i while the threads run.
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = device_models().data(); });
    // All threads must have finished before their results are read.
    for (auto& t : threads) t.join();
    // A set drops duplicates, so eight equal pointers leave one element; a second table would make
    // it two.
    EXPECT_EQ(std::set<const DeviceModel*>(seen.begin(), seen.end()).size(), 1u);
}

} // namespace
} // namespace tessard::device
