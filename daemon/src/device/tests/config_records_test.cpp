/*
 * Checks the configuration records on their own, without codecs or protobuf. One table lists the
 * default values, another holds pairs of configurations that must or must not be equal, and the
 * last tests call each accessor on each variant. The tables are built from the same make_default
 * and default_with_dac functions that they examine, so a changed default first shows up in the
 * defaults table. The order of the families in the accessor test is tied to the numbers of
 * ConfigKind.
 */
#include "daemon/src/device/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tessard::device {
namespace {

// Defined once because the pedal axes and the handbrake share the same default curve of six
// points.
const std::vector<std::uint32_t> kCurve{0, 20, 40, 60, 80, 100};

// Every default field, one row each: the expected value against what the constructor gives.
struct DefaultRow {
    // The only clue in a failure message, because holds gives back a bare true or false. It should
    // therefore contain the expected value.
    const char* what;
    // A function, so the defaults are built while the test runs and not while the static table is
    // being set up.
    std::function<bool()> holds;
};

class DefaultsTest : public ::testing::TestWithParam<DefaultRow> {};

TEST_P(DefaultsTest, HoldsTheListedValue) { EXPECT_TRUE(GetParam().holds()) << GetParam().what; }

// Makes a fresh record on each call, so no row can see a change made by another.
PedalsConfig pd() { return PedalsConfig::make_default(); }
HandbrakeConfig hb() { return HandbrakeConfig::make_default(); }

// A field added to a record is not covered until it gets a row here, except where a row compares a
// whole list or record, as those for the clutch, the DAC channels and the haptics channels do.
const DefaultRow kDefaults[] = {
    {"throttle top_dz 5", [] { return pd().throttle.top_dz == 5; }},
    {"throttle bottom_dz 5", [] { return pd().throttle.bottom_dz == 5; }},
    {"throttle filter 20", [] { return pd().throttle.filter_level == 20; }},
    {"throttle no max_force", [] { return !pd().throttle.max_force.has_value(); }},
    {"throttle preset 0", [] { return pd().throttle.output_curve_preset == 0; }},
    {"throttle curve", [] { return pd().throttle.output_curve == kCurve; }},
    {"brake top_dz 0", [] { return pd().brake.top_dz == 0; }},
    {"brake bottom_dz 5", [] { return pd().brake.bottom_dz == 5; }},
    {"brake filter 20", [] { return pd().brake.filter_level == 20; }},
    {"brake max_force 60", [] { return pd().brake.max_force == std::optional<std::uint32_t>(60); }},
    {"brake preset 0", [] { return pd().brake.output_curve_preset == 0; }},
    {"brake curve", [] { return pd().brake.output_curve == kCurve; }},
    {"clutch equals throttle", [] { return pd().clutch == pd().throttle; }},
    {"pedals dac absent", [] { return !pd().dac.has_value(); }},
    {"pedals with dac: rest as default",
     [] {
         // Removing the DAC list and comparing the rest shows that the two defaults differ in
         // nothing else. The list itself is checked in the next row.
         PedalsConfig p = PedalsConfig::default_with_dac();
         p.dac.reset();
         return p == pd();
     }},
    {"pedals with dac: three channels in order",
     [] {
         // The order is part of the value: throttle, brake and clutch, each enabled, not inverted
         // and with the same range.
         const std::vector<DacChannel> want{{DacSource::throttle, true, false, 1474, 3521},
                                            {DacSource::brake, true, false, 1474, 3521},
                                            {DacSource::clutch, true, false, 1474, 3521}};
         return PedalsConfig::default_with_dac().dac == want;
     }},
    {"handbrake max_force 5", [] { return hb().max_force == 5; }},
    {"handbrake bottom_dz 5", [] { return hb().bottom_dz == 5; }},
    {"handbrake filter 20", [] { return hb().filter_level == 20; }},
    {"handbrake button_trigger 5", [] { return hb().button_trigger == 5; }},
    {"handbrake preset 0", [] { return hb().output_curve_preset == 0; }},
    {"handbrake curve", [] { return hb().output_curve == kCurve; }},
    {"handbrake dac absent", [] { return !hb().dac.has_value(); }},
    {"handbrake with dac",
     [] {
         HandbrakeConfig h = HandbrakeConfig::default_with_dac();
         // The DAC has to be compared before the reset below, which clears it so that the
         // remaining fields can be compared with the plain default.
         const bool dac_ok = h.dac == std::optional<HandbrakeDac>(HandbrakeDac{true, false, 1370, 3273});
         h.dac.reset();
         return dac_ok && h == hb();
     }},
    {"button box brightness 30", [] { return ButtonBoxConfig::make_default().brightness == 30; }},
    {"button box 29 colours 0x9400D3",
     [] {
         // Comparing with a list of 29 equal entries checks the count and each colour at once.
         return ButtonBoxConfig::make_default().colors ==
                std::vector<Rgb>(29, Rgb{0x94, 0x00, 0xD3});
     }},
    {"button box slot 255", [] { return ButtonBoxConfig::make_default().slot_index == 255; }},
    {"wheel hub mode 1", [] { return WheelHubConfig::make_default().mode == 1; }},
    {"wheel hub led on", [] { return WheelHubConfig::make_default().led_state; }},
    {"wheel hub brightness 5", [] { return WheelHubConfig::make_default().led_brightness == 5; }},
    {"haptics six channels",
     [] {
         // Written out in full because the last two channels differ from the first four in their
         // actuator.
         const std::vector<HapticsChannel> want{
             {100, ActuatorType::erm, Intensity::quiet, FanPosition::none},
             {100, ActuatorType::erm, Intensity::quiet, FanPosition::none},
             {100, ActuatorType::erm, Intensity::quiet, FanPosition::none},
             {100, ActuatorType::erm, Intensity::quiet, FanPosition::none},
             {100, ActuatorType::linear_motor, Intensity::quiet, FanPosition::none},
             {100, ActuatorType::transducer, Intensity::quiet, FanPosition::none},
         };
         return HapticsConfig::make_default().channels == want;
     }},
    {"LED port default",
     [] {
         const LedPortConfig p = LedPortConfig::make_default();
         return p.enabled && p.led_count == 40 && !p.reversed && p.brightness == 255;
     }},
    {"LED controller four default ports",
     [] {
         // Relies on the port row above for the values and adds only that there are four such
         // ports.
         return LedControllerConfig::make_default().ports ==
                std::vector<LedPortConfig>(4, LedPortConfig::make_default());
     }},
    {"enum numbers",
     [] {
         // These numbers are part of the protocol: the protobuf tests expect the same ones on the
         // wire. Checking the highest or last used enumerator catches a value inserted before it.
         return static_cast<int>(DacSource::clutch) == 2 &&
                static_cast<int>(ActuatorType::fan) == 3 &&
                static_cast<int>(Intensity::strong) == 1 &&
                static_cast<int>(FanPosition::right) == 3 && sizeof(FanPosition) == 1;
     }},
};

// Row numbers as names: the default prints the row's bytes, pointers included.
INSTANTIATE_TEST_SUITE_P(All, DefaultsTest, ::testing::ValuesIn(kDefaults),
                         [](const auto& info) { return std::to_string(info.index); });

TEST(DefaultsTest, EachDefaultOwnsItsCurve) {
    PedalsConfig p = PedalsConfig::make_default();
    // The change must reach neither the brake of the same record nor a default made later. Either
    // would mean that the curves share storage.
    p.throttle.output_curve[0] = 99;
    EXPECT_EQ(p.brake.output_curve, kCurve);
    EXPECT_EQ(PedalsConfig::make_default().throttle.output_curve, kCurve);
}

// Equality: same variant, every field, optional presence and list order all count.
struct EqualityRow {
    const char* what;
    DeviceConfig a;
    DeviceConfig b;
    // The expected outcome, needed because the table mixes pairs that must be equal with pairs
    // that must not.
    bool equal;
};

// Most rows copy a default and change a single thing, so when the pair compares unequal, only that
// change can be the cause.
std::vector<EqualityRow> equality_rows() {
    std::vector<EqualityRow> rows;
    const PedalsConfig p = PedalsConfig::make_default();
    rows.push_back({"pedals default equals its copy", p, PedalsConfig(p), true});
    rows.push_back({"pedals default vs default_with_dac", p, PedalsConfig::default_with_dac(), false});
    PedalsConfig empty_dac = p;
    // Gives a list that is present but has no entries, which as a record is not the same as having
    // no list.
    empty_dac.dac.emplace();
    rows.push_back({"absent dac vs empty dac list", p, empty_dac, false});
    PedalsConfig zero_force = p;
    // The default throttle has no max_force, so this compares an absent value with a present 0.
    zero_force.throttle.max_force = 0;
    rows.push_back({"max_force absent vs 0", p, zero_force, false});
    PedalsConfig curve = p;
    // The first six points stay equal and only the seventh is extra, so a comparison that stopped
    // at the shorter curve would miss it.
    curve.clutch.output_curve.push_back(100);
    rows.push_back({"curve length differs", p, curve, false});
    PedalsConfig dac_swapped = PedalsConfig::default_with_dac();
    // The first two channels differ only in their source, throttle and brake, so swapping them
    // tests the order and nothing else.
    std::swap((*dac_swapped.dac)[0], (*dac_swapped.dac)[1]);
    rows.push_back({"dac order", PedalsConfig::default_with_dac(), dac_swapped, false});

    HandbrakeConfig h = HandbrakeConfig::make_default();
    HandbrakeConfig h_dac = HandbrakeConfig::default_with_dac();
    rows.push_back({"handbrake dac absent vs present", h, h_dac, false});
    HandbrakeConfig h_dac2 = h_dac;
    h_dac2.dac->invert = true;
    rows.push_back({"handbrake dac field", h_dac, h_dac2, false});

    HapticsConfig hp = HapticsConfig::make_default();
    HapticsConfig reordered = hp;
    // Channels 0 and 5 have different default actuators. Swapping two of the first four, which are
    // equal, would change nothing and the row would be wrong.
    std::swap(reordered.channels[0], reordered.channels[5]);
    rows.push_back({"haptics channel order", hp, reordered, false});
    HapticsConfig five = hp;
    five.channels.pop_back();
    rows.push_back({"five vs six channels", hp, five, false});
    HapticsConfig fan = hp;
    fan.channels[2].fan = FanPosition::left;
    rows.push_back({"haptics fan field", hp, fan, false});

    ButtonBoxConfig bb = ButtonBoxConfig::make_default();
    ButtonBoxConfig slot3 = bb;
    slot3.slot_index = 3;
    rows.push_back({"button box slot differs", bb, slot3, false});
    ButtonBoxConfig colour = bb;
    // The last of the 29 colours, with blue 210 instead of 211: the smallest possible change at
    // the far end of the list.
    colour.colors[28].blue = 210;
    rows.push_back({"button box one colour differs", bb, colour, false});

    LedControllerConfig led = LedControllerConfig::make_default();
    LedControllerConfig led2 = led;
    // The last port is changed, so a comparison that ended early would miss it.
    led2.ports[3].reversed = true;
    rows.push_back({"LED port field", led, led2, false});

    WheelHubConfig w = WheelHubConfig::make_default();
    rows.push_back({"wheel hub copy", w, WheelHubConfig(w), true});
    // Two all-zero records of different families are still different configurations.
    rows.push_back({"different variants", PedalsConfig{}, HandbrakeConfig{}, false});
    // Both hold nothing but an empty list, so only the variant can tell them apart.
    rows.push_back({"haptics vs LED, both empty", HapticsConfig{}, LedControllerConfig{}, false});
    return rows;
}

TEST(EqualityTest, Table) {
    for (const EqualityRow& row : equality_rows()) {
        EXPECT_EQ(row.a == row.b, row.equal) << row.what;
        // The same pair the other way round, since equality must not depend on which side comes
        // first.
        EXPECT_EQ(row.b == row.a, row.equal) << row.what << " (reversed)";
    }
}

// Accessors: each one on each variant; the text names the family actually found.
TEST(AccessorTest, EveryAccessorOnEveryVariant) {
    // The order here must agree with families, with accessors and with the numbers of ConfigKind:
    // the loops below use one index for all four.
    const std::vector<DeviceConfig> configs{
        PedalsConfig::make_default(),     HandbrakeConfig::make_default(),
        ButtonBoxConfig::make_default(),  WheelHubConfig::make_default(),
        HapticsConfig::make_default(),    LedControllerConfig::make_default(),
    };
    const char* families[] = {"Pedals", "Handbrake", "ButtonBox", "WheelHub", "Haptics", "LedController"};
    using Check = std::function<std::optional<std::string>(const DeviceConfig&)>;
    // Turns a result into its error text, or into nothing on success. It is generic because each
    // accessor returns a result for a different record type.
    auto err = [](const auto& r) -> std::optional<std::string> {
        if (r.ok()) return std::nullopt;
        return r.error().message();
    };
    // Each text is only the start of the message, and the family found is appended to it. The
    // pedals accessor on the fourth configuration gives "expected pedals config, got WheelHub".
    const std::vector<std::pair<std::string, Check>> accessors{
        {"expected pedals config, got ", [&](const DeviceConfig& c) { return err(c.as_pedals()); }},
        {"expected handbrake config, got ", [&](const DeviceConfig& c) { return err(c.as_handbrake()); }},
        {"expected button box config, got ", [&](const DeviceConfig& c) { return err(c.as_button_box()); }},
        {"expected wheel hub config, got ", [&](const DeviceConfig& c) { return err(c.as_wheel_hub()); }},
        {"expected haptics config, got ", [&](const DeviceConfig& c) { return err(c.as_haptics()); }},
        {"expected LED controller config, got ",
         [&](const DeviceConfig& c) { return err(c.as_led_controller()); }},
    };
    // Six accessors on six variants make 36 calls. The six where both indexes match must succeed,
    // and the other 30 must fail with the right text.
    for (std::size_t a = 0; a < accessors.size(); ++a) {
        for (std::size_t v = 0; v < configs.size(); ++v) {
            const auto result = accessors[a].second(configs[v]);
            if (a == v) {
                EXPECT_FALSE(result.has_value()) << accessors[a].first << families[v];
            } else {
                // Stops before the text is read, because an accessor that wrongly succeeds leaves
                // nothing to compare.
                ASSERT_TRUE(result.has_value()) << accessors[a].first << families[v];
                EXPECT_EQ(*result, accessors[a].first + families[v]);
            }
        }
        // Here the accessor index stands for the variant, which works because both lists have the
        // same length and order.
        EXPECT_EQ(configs[a].family_name(), families[a]);
        EXPECT_EQ(static_cast<std::size_t>(configs[a].kind()), a);
    }
}

TEST(AccessorTest, ReturnsTheRecordInPlace) {
    const DeviceConfig c = ButtonBoxConfig::make_default();
    auto r = c.as_button_box();
    ASSERT_TRUE(r.ok());
    // Compares addresses, not contents: the accessor points into the configuration and makes no
    // copy, so the pointer is good only as long as c is.
    EXPECT_EQ(*r, c.get_if<ButtonBoxConfig>());
    EXPECT_EQ((*r)->colors.size(), 29u);

    // The configuration is a temporary that is gone after this line. That does no harm, because
    // only the error is read afterwards and not a pointer into the record.
    auto wrong = DeviceConfig(WheelHubConfig::make_default()).as_pedals();
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message(), "expected pedals config, got WheelHub");
}

// Empty records are enough here, because the group follows from the variant and not from the
// values in it.
TEST(AccessorTest, GroupOfEachVariant) {
    EXPECT_EQ(DeviceConfig(PedalsConfig{}).group(), DeviceGroup::pedals);
    EXPECT_EQ(DeviceConfig(HandbrakeConfig{}).group(), DeviceGroup::handbrake);
    EXPECT_EQ(DeviceConfig(ButtonBoxConfig{}).group(), DeviceGroup::button_box);
    EXPECT_EQ(DeviceConfig(WheelHubConfig{}).group(), DeviceGroup::wheel_hub);
    EXPECT_EQ(DeviceConfig(HapticsConfig{}).group(), DeviceGroup::haptics);
    EXPECT_EQ(DeviceConfig(LedControllerConfig{}).group(), DeviceGroup::led_controller);
    EXPECT_EQ(DeviceConfig(HapticsConfig{}).kind(), ConfigKind::haptics);
}

} // namespace
} // namespace tessard::device
