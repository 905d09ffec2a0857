/*
 * Checks the conversion between the protobuf device configuration and the daemon's own records in
 * both directions. Builder functions come in pairs, one filling a wire message and one making the
 * record expected from it, and a single table runs these pairs through config_from_proto. That
 * direction refuses incomplete messages and brings several fields into range, while
 * config_to_proto copies what it is given. A round trip therefore gives back an equal record only
 * when the configuration already meets the rules that reading applies, and the last tests choose
 * their inputs accordingly.
 */
#include "daemon/src/device/config_proto.h"

#include "daemon/src/device/catalogue.h"

#include <gtest/gtest.h>

#include <functional>

namespace tessard::device {
namespace {

namespace v1 = ::tessard::v1;
using A = ActuatorType;
using F = FanPosition;
using I = Intensity;

// ---- wire builders -------------------------------------------------------------------------

v1::PedalChannel wire_axis(std::uint32_t top_dz, std::optional<std::uint32_t> max_force = {}) {
    // The preset is left unset and so reads as 0. max_force is set only when given, because an
    // absent value and a present 0 must stay distinguishable.
    v1::PedalChannel c;
    c.set_top_dz(top_dz);
    c.set_bottom_dz(5);
    c.set_filter_level(20);
    if (max_force) c.set_max_force(*max_force);
    for (std::uint32_t v : {0u, 20u, 40u}) c.add_output_curve(v);
    return c;
}

// Mirrors wire_axis: the 5, the 20, the preset 0 and the three curve points have to match what
// that function sends, so change both together.
PedalChannel axis(std::uint32_t top_dz, std::optional<std::uint32_t> max_force = {}) {
    return PedalChannel{top_dz, 5, 20, max_force, 0, {0, 20, 40}};
}

// The three axes carry different top_dz values, so a swapped axis would show up in the comparison.
// Their max_force values cover the three cases that matter: absent, present but 0, and 70.
v1::DeviceConfig wire_pedals(std::vector<std::int32_t> dac_sources = {}) {
    v1::DeviceConfig m;
    auto* p = m.mutable_pedals();
    *p->mutable_throttle() = wire_axis(1);
    *p->mutable_brake() = wire_axis(2, 0);
    *p->mutable_clutch() = wire_axis(3, 70);
    for (std::int32_t s : dac_sources) {
        auto* d = p->add_dac();
        // The cast lets a row send numbers that have no enumerator. Sources 3, 7 and -1 are
        // expected to come back as throttle, next to 0, 1 and 2, which map to throttle, brake and
        // clutch.
        d->set_source(static_cast<v1::DacSource>(s));
        d->set_enable(true);
        d->set_val_min(10);
        d->set_val_max(5000); // beyond 12 bits: not clamped here
    }
    return m;
}

// The record expected from wire_pedals() without DAC sources: an empty wire list is read as an
// absent dac, not as an empty one.
PedalsConfig pedals() { return PedalsConfig{axis(1), axis(2, 0), axis(3, 70), std::nullopt}; }

// The result has a dac list even when the argument is empty, so use pedals() where the list should
// be absent.
PedalsConfig pedals_with_dac(const std::vector<DacSource>& dac_sources) {
    PedalsConfig p = pedals();
    std::vector<DacChannel> dac;
    // The false is invert, which wire_pedals leaves unset. The 5000 equals the wire value because
    // nothing limits it on the way.
    for (DacSource s : dac_sources) dac.push_back(DacChannel{s, true, false, 10, 5000});
    p.dac = std::move(dac);
    return p;
}

// A colour is one integer with red, green and blue in its low three bytes, so 0x12345678 is
// expected as 0x34, 0x56, 0x78 with the top byte dropped. The slot is a full 32-bit number here,
// which lets rows send values that do not fit the record's byte.
v1::DeviceConfig wire_button_box(std::vector<std::uint32_t> colors, std::uint32_t slot,
                                 std::uint32_t brightness = 30) {
    v1::DeviceConfig m;
    auto* b = m.mutable_button_box();
    b->set_brightness(brightness);
    for (auto c : colors) b->add_colors(c);
    b->set_slot_index(slot);
    return m;
}

// The slot is the value after limiting. Wire slots above 255 end at 255 instead of wrapping: 300
// gives 255, where plain truncation to a byte would give 44. Brightness has no such limit, and
// 1000 stays 1000.
ButtonBoxConfig button_box(std::vector<Rgb> colors, std::uint8_t slot, std::uint32_t brightness = 30) {
    return ButtonBoxConfig{brightness, std::move(colors), slot};
}

// The two numbers are corrected in different ways. A mode outside 1 to 9 falls back to 1, so 10
// becomes 1 and not 9. Brightness moves to the nearest end of 1 to 5, so 0 becomes 1 and 7 becomes
// 5.
v1::DeviceConfig wire_hub(std::uint32_t mode, bool led, std::uint32_t brightness) {
    v1::DeviceConfig m;
    m.mutable_wheel_hub()->set_mode(mode);
    m.mutable_wheel_hub()->set_led_state(led);
    m.mutable_wheel_hub()->set_led_brightness(brightness);
    return m;
}

// One haptics channel as plain numbers, so that a row can also send values without an enumerator.
// For example, {100, 3, 0, 1} is amplitude 100, a fan, quiet, at the left.
struct WireChannel {
    std::uint32_t amplitude;
    // Signed because rows send -1 as well. Numbers outside the enum fall back to erm, quiet and
    // none: actuators 4, 9 and -1 all become erm, and fan positions 4 and -1 become none.
    std::int32_t actuator, intensity, fan;
};

v1::DeviceConfig wire_haptics(std::vector<WireChannel> channels) {
    v1::DeviceConfig m;
    auto* h = m.mutable_haptics();
    // The channels are added in the caller's order, which matters: the position in the list
    // decides which default row fills a gap and which channel may hold a fan position.
    for (const WireChannel& c : channels) {
        auto* w = h->add_channels();
        w->set_amplitude(c.amplitude);
        w->set_actuator(static_cast<v1::ActuatorType>(c.actuator));
        w->set_intensity(static_cast<v1::Intensity>(c.intensity));
        w->set_fan(static_cast<v1::FanPosition>(c.fan));
    }
    return m;
}

// Six channels: the given ones, then the default rows.
HapticsConfig haptics(std::vector<HapticsChannel> head) {
    // With more than six channels given, nothing is appended and nothing is cut, so rows that test
    // the cut build their expected record directly.
    HapticsConfig h;
    h.channels = head;
    // The filler is chosen by position. After two given channels come the rows at index 2 to 5,
    // not the first four rows again.
    for (std::size_t i = head.size(); i < 6; ++i) h.channels.push_back(DEFAULT_HAPTICS_CHANNELS[i]);
    return h;
}

// The record that {100, 0, 0, 0} turns into. Rows also expect it wherever a too large amplitude or
// an unknown actuator or intensity falls back, as with amplitude 250, which is cut to 100.
const HapticsChannel kErm{100, A::erm, I::quiet, F::none};

// The record type doubles as the input, since its fields are wide enough for values above the
// limits. A port sent with led_count 500 and brightness 1000 is expected back with 100 and 255.
v1::DeviceConfig wire_leds(std::vector<LedPortConfig> ports) {
    v1::DeviceConfig m;
    auto* l = m.mutable_led_controller();
    for (const LedPortConfig& p : ports) {
        auto* w = l->add_ports();
        w->set_enabled(p.enabled);
        w->set_led_count(p.led_count);
        w->set_reversed(p.reversed);
        w->set_brightness(p.brightness);
    }
    return m;
}

// Missing ports are filled with one and the same default, unlike the haptics channels, where the
// position picks the row. More than four ports on the wire are cut to the first four.
LedControllerConfig leds(std::vector<LedPortConfig> head) {
    LedControllerConfig l{head};
    for (std::size_t i = head.size(); i < 4; ++i) l.ports.push_back(LedPortConfig::make_default());
    return l;
}

// ---- config_from_proto: one table ----------------------------------------------------------

struct FromRow {
    // Shown through SCOPED_TRACE when a check fails, and the only thing that tells which row it
    // was.
    const char* what;
    // A function instead of a finished message, so a row can build its input in several statements
    // and the test makes it when the row's turn comes.
    std::function<v1::DeviceConfig()> wire;
    // An empty value means that the message has to be refused as a whole.
    std::optional<DeviceConfig> want;
};

// Fan rows rest on three rules. Only a channel whose actuator is a fan keeps a position; another
// type loses it without claiming it, so a later fan can still take left. The first fan to ask for
// a position gets it, and a later one asking for the same gets none. Only the first four channels
// can hold a position, so fans in channels 5 and 6 get none even when right and center are free.
std::vector<FromRow> from_rows() {
    // Refusal applies to an unset kind and to pedals missing any of the three axes. Everything
    // else in the table is accepted, with odd values kept, limited or replaced according to the
    // field.
    std::vector<FromRow> rows = {
        // Refusals.
        {"kind unset", [] { return v1::DeviceConfig{}; }, std::nullopt},
        {"pedals without throttle",
         [] { auto m = wire_pedals(); m.mutable_pedals()->clear_throttle(); return m; }, std::nullopt},
        {"pedals without brake",
         [] { auto m = wire_pedals(); m.mutable_pedals()->clear_brake(); return m; }, std::nullopt},
        {"pedals without clutch",
         [] { auto m = wire_pedals(); m.mutable_pedals()->clear_clutch(); return m; }, std::nullopt},
        {"pedals member with no axes",
         [] { v1::DeviceConfig m; m.mutable_pedals(); return m; }, std::nullopt},
        // Pedals: copied, max_force presence kept, dac mapping.
        {"pedals, no dac gives absent", [] { return wire_pedals(); }, DeviceConfig(pedals())},
        {"pedals dac sources",
         [] { return wire_pedals({0, 1, 2, 3, 7, -1}); },
         DeviceConfig(pedals_with_dac({DacSource::throttle, DacSource::brake, DacSource::clutch,
                                                    DacSource::throttle, DacSource::throttle,
                                                    DacSource::throttle}))},
        {"pedal values not clamped",
         [] {
             // The throttle takes a value far beyond any percentage, a non-zero preset and an
             // empty curve. All three must come through as sent, and the empty curve must not be
             // replaced by a default one.
             auto m = wire_pedals();
             auto* t = m.mutable_pedals()->mutable_throttle();
             t->set_top_dz(1000000);
             t->set_output_curve_preset(77);
             t->clear_output_curve();
             return m;
         },
         [] {
             // Built by a lambda that is called at once, because the expected record is the usual
             // one with three changes and the column needs a finished value.
             PedalsConfig p = pedals();
             p.throttle.top_dz = 1000000;
             p.throttle.output_curve_preset = 77;
             p.throttle.output_curve.clear();
             return DeviceConfig(p);
         }()},
        // Handbrake: copied unchanged.
        {"handbrake unchanged, no dac",
         [] {
             // The curve has seven descending points, where the default handbrake has six
             // ascending ones, so this row shows that neither the count nor the order is enforced.
             v1::DeviceConfig m;
             auto* h = m.mutable_handbrake();
             h->set_max_force(1000000);
             h->set_bottom_dz(1);
             h->set_filter_level(2);
             h->set_button_trigger(3);
             h->set_output_curve_preset(4);
             for (std::uint32_t v : {9u, 8u, 7u, 6u, 5u, 4u, 3u}) h->add_output_curve(v);
             return m;
         },
         DeviceConfig(HandbrakeConfig{1000000, 1, 2, 3, 4, {9, 8, 7, 6, 5, 4, 3}, std::nullopt})},
        {"handbrake empty dac message is present",
         [] { v1::DeviceConfig m; m.mutable_handbrake()->mutable_dac(); return m; },
         DeviceConfig(HandbrakeConfig{0, 0, 0, 0, 0, {}, HandbrakeDac{}})},
        {"handbrake dac copied",
         [] {
             // The minimum is above the maximum and does not fit 16 bits. Both values are still
             // expected unchanged: the pair is neither swapped nor limited.
             v1::DeviceConfig m;
             auto* d = m.mutable_handbrake()->mutable_dac();
             d->set_enable(true);
             d->set_invert(true);
             d->set_val_min(70000);
             d->set_val_max(1);
             return m;
         },
         DeviceConfig(HandbrakeConfig{0, 0, 0, 0, 0, {}, HandbrakeDac{true, true, 70000, 1}})},
        // Button box: colour bytes, slot clamp, brightness untouched.
        {"colour top byte dropped",
         [] { return wire_button_box({0x12345678, 0x9400D3, 0xFFFFFFFF, 0}, 0); },
         DeviceConfig(button_box({{0x34, 0x56, 0x78}, {148, 0, 211}, {255, 255, 255}, {0, 0, 0}}, 0))},
        {"slot 254 stays", [] { return wire_button_box({}, 254); }, DeviceConfig(button_box({}, 254))},
        {"slot 255 stays", [] { return wire_button_box({}, 255); }, DeviceConfig(button_box({}, 255))},
        {"slot 256 is 255", [] { return wire_button_box({}, 256); }, DeviceConfig(button_box({}, 255))},
        {"slot 300 is 255", [] { return wire_button_box({}, 300); }, DeviceConfig(button_box({}, 255))},
        {"slot max u32 is 255", [] { return wire_button_box({}, 0xFFFFFFFF); }, DeviceConfig(button_box({}, 255))},
        {"brightness not clamped", [] { return wire_button_box({}, 1, 1000); },
         DeviceConfig(button_box({}, 1, 1000))},
        // Wheel hub.
        {"mode 0 is 1", [] { return wire_hub(0, true, 3); }, DeviceConfig(WheelHubConfig{1, true, 3})},
        {"mode 1 stays", [] { return wire_hub(1, false, 3); }, DeviceConfig(WheelHubConfig{1, false, 3})},
        {"mode 9 stays", [] { return wire_hub(9, true, 3); }, DeviceConfig(WheelHubConfig{9, true, 3})},
        {"mode 10 is 1", [] { return wire_hub(10, true, 3); }, DeviceConfig(WheelHubConfig{1, true, 3})},
        {"led_brightness 0 is 1", [] { return wire_hub(2, true, 0); }, DeviceConfig(WheelHubConfig{2, true, 1})},
        {"led_brightness 1 stays", [] { return wire_hub(2, true, 1); }, DeviceConfig(WheelHubConfig{2, true, 1})},
        {"led_brightness 4 stays", [] { return wire_hub(2, true, 4); }, DeviceConfig(WheelHubConfig{2, true, 4})},
        {"led_brightness 5 stays", [] { return wire_hub(2, true, 5); }, DeviceConfig(WheelHubConfig{2, true, 5})},
        {"led_brightness 7 is 5", [] { return wire_hub(2, true, 7); }, DeviceConfig(WheelHubConfig{2, true, 5})},
        {"led_brightness max is 5", [] { return wire_hub(2, true, 0xFFFFFFFF); },
         DeviceConfig(WheelHubConfig{2, true, 5})},
        // Haptics: fill and cut.
        {"no channels gives the defaults", [] { return wire_haptics({}); }, DeviceConfig(HapticsConfig::make_default())},
        {"two channels filled from default rows 3..6",
         [] { return wire_haptics({{10, 2, 1, 0}, {20, 1, 0, 0}}); },
         DeviceConfig(haptics({{10, A::transducer, I::strong, F::none}, {20, A::linear_motor, I::quiet, F::none}}))},
        {"eight channels cut to six",
         [] {
             // The two surplus channels differ from the first six in every field except intensity,
             // where they are quiet instead of strong, so keeping one of them by mistake could not
             // go unnoticed.
             std::vector<WireChannel> c(8, WireChannel{50, 1, 1, 0});
             c[6] = {1, 3, 0, 1};
             c[7] = {2, 3, 0, 2};
             return wire_haptics(c);
         },
         DeviceConfig(HapticsConfig{std::vector<HapticsChannel>(6, {50, A::linear_motor, I::strong, F::none})})},
        // Haptics: amplitude clamp.
        {"amplitude 99, 100, 101, 250",
         [] { return wire_haptics({{99, 0, 0, 0}, {100, 0, 0, 0}, {101, 0, 0, 0}, {250, 0, 0, 0}}); },
         DeviceConfig(haptics({{99, A::erm, I::quiet, F::none}, kErm, kErm, kErm}))},
        // Haptics: enum numbers, compared unsigned.
        {"actuator numbers",
         [] { return wire_haptics({{100, 1, 0, 0}, {100, 2, 0, 0}, {100, 4, 0, 0}, {100, 9, 0, 0},
                                   {100, -1, 0, 0}, {100, 3, 0, 0}}); },
         DeviceConfig(HapticsConfig{{{100, A::linear_motor, I::quiet, F::none},
                                     {100, A::transducer, I::quiet, F::none}, kErm, kErm, kErm,
                                     {100, A::fan, I::quiet, F::none}}})},
        {"intensity numbers",
         [] { return wire_haptics({{100, 0, 1, 0}, {100, 0, 2, 0}, {100, 0, -1, 0}, {100, 0, 0, 0}}); },
         DeviceConfig(haptics({{100, A::erm, I::strong, F::none}, kErm, kErm, kErm}))},
        {"fan numbers out of range are none",
         [] { return wire_haptics({{100, 3, 0, 4}, {100, 3, 0, -1}, {100, 3, 0, 3}}); },
         DeviceConfig(haptics({{100, A::fan, I::quiet, F::none}, {100, A::fan, I::quiet, F::none},
                               {100, A::fan, I::quiet, F::right}}))},
        // Haptics: fan claiming.
        {"channels 1 and 3 both fans at left",
         [] { return wire_haptics({{100, 3, 0, 1}, {100, 0, 0, 0}, {100, 3, 0, 1}}); },
         DeviceConfig(haptics({{100, A::fan, I::quiet, F::left}, kErm, {100, A::fan, I::quiet, F::none}}))},
        {"channel 5 fan at right gets none",
         [] { return wire_haptics({{100, 0, 0, 0}, {100, 0, 0, 0}, {100, 0, 0, 0}, {100, 0, 0, 0},
                                   {100, 3, 0, 3}, {100, 3, 0, 2}}); },
         DeviceConfig(HapticsConfig{{kErm, kErm, kErm, kErm, {100, A::fan, I::quiet, F::none},
                                     {100, A::fan, I::quiet, F::none}}})},
        {"non-fan channel asking left does not claim it",
         [] { return wire_haptics({{100, 0, 0, 0}, {100, 0, 0, 1}, {100, 0, 0, 0}, {100, 3, 0, 1}}); },
         DeviceConfig(haptics({kErm, kErm, kErm, {100, A::fan, I::quiet, F::left}}))},
        {"three fans on three positions",
         [] { return wire_haptics({{100, 3, 0, 3}, {100, 3, 0, 2}, {100, 3, 0, 1}, {100, 3, 0, 2}}); },
         DeviceConfig(haptics({{100, A::fan, I::quiet, F::right}, {100, A::fan, I::quiet, F::center},
                               {100, A::fan, I::quiet, F::left}, {100, A::fan, I::quiet, F::none}}))},
        // LED controller.
        {"one oversized port then defaults",
         [] { return wire_leds({{false, 500, true, 1000}}); },
         DeviceConfig(leds({{false, 100, true, 255}}))},
        {"port bounds 99/254, 100/255, 101/256",
         [] { return wire_leds({{true, 99, false, 254}, {true, 100, false, 255}, {true, 101, false, 256}}); },
         DeviceConfig(leds({{true, 99, false, 254}, {true, 100, false, 255}, {true, 100, false, 255}}))},
        {"no ports gives four defaults", [] { return wire_leds({}); },
         DeviceConfig(LedControllerConfig::make_default())},
        {"six ports give the first four",
         [] { return wire_leds({{true, 1, false, 1}, {true, 2, false, 2}, {true, 3, false, 3},
                                {true, 4, false, 4}, {true, 5, false, 5}, {true, 6, false, 6}}); },
         DeviceConfig(LedControllerConfig{{{true, 1, false, 1}, {true, 2, false, 2}, {true, 3, false, 3},
                                           {true, 4, false, 4}}})},
    };
    return rows;
}

TEST(ConfigFromProtoTest, Table) {
    for (const FromRow& row : from_rows()) {
        SCOPED_TRACE(row.what);
        const auto got = config_from_proto(row.wire());
        // Presence is compared first and stops the test on a difference. After that, got and
        // row.want are either both filled or both empty, so the block below may open both.
        ASSERT_EQ(got.has_value(), row.want.has_value());
        if (got) {
            // A failure here reports only that the two differ, not which field, so the row's name
            // is the starting point.
            EXPECT_TRUE(*got == *row.want);
        }
    }
}

TEST(ConfigFromProtoTest, MaxForcePresenceKept) {
    const auto got = config_from_proto(wire_pedals());
    ASSERT_TRUE(got);
    // The first star opens the accessor's result, the second follows the pointer inside it. The
    // reference points into got, so got has to stay alive while p is used.
    const PedalsConfig& p = **got->as_pedals();
    EXPECT_FALSE(p.throttle.max_force.has_value());
    // A present 0 must not turn into an absent value. The table relies on the same difference
    // through record equality, but here each axis is checked by name.
    EXPECT_EQ(p.brake.max_force, std::optional<std::uint32_t>(0));
    EXPECT_EQ(p.clutch.max_force, std::optional<std::uint32_t>(70));
}

TEST(ConfigFromProtoTest, NormalizersOnTheirOwn) {
    // Called twice: claimed positions do not carry over between calls.
    const std::vector<HapticsChannel> in{{100, A::fan, I::quiet, F::center}};
    EXPECT_EQ(normalize_haptics_channels(in)[0].fan, F::center);
    EXPECT_EQ(normalize_haptics_channels(in)[0].fan, F::center);
    // The normalisers fill up an empty list by themselves, so callers get six channels and four
    // ports without going through a protobuf message.
    EXPECT_EQ(normalize_haptics_channels({}).size(), 6u);
    EXPECT_EQ(normalize_led_ports({}).size(), 4u);
}

// ---- config_to_proto -----------------------------------------------------------------------

TEST(ConfigToProtoTest, CopiesWithoutClamping) {
    // Both numbers are ones that the other direction would correct, 0 to 1 and 77 to 5. Going out
    // they stay as they are.
    const v1::DeviceConfig hub = config_to_proto(WheelHubConfig{0, false, 77});
    ASSERT_EQ(hub.kind_case(), v1::DeviceConfig::kWheelHub);
    EXPECT_EQ(hub.wheel_hub().mode(), 0u);
    EXPECT_EQ(hub.wheel_hub().led_brightness(), 77u);

    // Nothing is filled up or cleared on the way out: two channels stay two, amplitude 250 stays,
    // and the transducer may carry a fan position that reading would remove.
    HapticsConfig h{{{250, A::fan, I::strong, F::right}, {0, A::transducer, I::quiet, F::left}}};
    const v1::DeviceConfig wh = config_to_proto(h);
    ASSERT_EQ(wh.haptics().channels_size(), 2);
    EXPECT_EQ(wh.haptics().channels(0).amplitude(), 250u);
    // The enums are compared as bare numbers because the numbers are what travels in the message.
    // Renumbering an enumerator on one side would fail here.
    EXPECT_EQ(static_cast<int>(wh.haptics().channels(0).actuator()), 3);
    EXPECT_EQ(static_cast<int>(wh.haptics().channels(0).intensity()), 1);
    EXPECT_EQ(static_cast<int>(wh.haptics().channels(0).fan()), 3);
    EXPECT_EQ(static_cast<int>(wh.haptics().channels(1).actuator()), 2);

    // The single port is not padded to four, and led_count 500 is not cut to 100.
    const v1::DeviceConfig wl = config_to_proto(LedControllerConfig{{{true, 500, true, 1000}}});
    ASSERT_EQ(wl.led_controller().ports_size(), 1);
    EXPECT_EQ(wl.led_controller().ports(0).led_count(), 500u);
    EXPECT_TRUE(wl.led_controller().ports(0).reversed());
}

TEST(ConfigToProtoTest, PedalsAndButtonBox) {
    const v1::DeviceConfig p = config_to_proto(PedalsConfig::default_with_dac());
    ASSERT_EQ(p.kind_case(), v1::DeviceConfig::kPedals);
    // All three axes have to be present, because config_from_proto refuses pedals that lack any
    // one of them.
    EXPECT_TRUE(p.pedals().has_throttle() && p.pedals().has_brake() && p.pedals().has_clutch());
    // In the default pedals only the brake has a max_force, so presence is checked on the throttle
    // and the value on the brake.
    EXPECT_FALSE(p.pedals().throttle().has_max_force());
    ASSERT_TRUE(p.pedals().brake().has_max_force());
    EXPECT_EQ(p.pedals().brake().max_force(), 60u);
    EXPECT_EQ(p.pedals().clutch().output_curve_size(), 6);
    ASSERT_EQ(p.pedals().dac_size(), 3);
    EXPECT_EQ(static_cast<int>(p.pedals().dac(2).source()), 2);
    EXPECT_EQ(p.pedals().dac(1).val_max(), 3521u);

    PedalsConfig zero = PedalsConfig::make_default();
    // A max_force of 0 has to be sent as present. A conversion that tested the number instead of
    // its presence would drop it.
    zero.throttle.max_force = 0;
    EXPECT_TRUE(config_to_proto(zero).pedals().throttle().has_max_force());
    // An absent dac and an empty one look alike on the wire: both are a repeated field with no
    // entries.
    EXPECT_EQ(config_to_proto(PedalsConfig::make_default()).pedals().dac_size(), 0);

    const v1::DeviceConfig b = config_to_proto(ButtonBoxConfig{5, {{148, 0, 211}, {0x12, 0x34, 0x56}}, 255});
    ASSERT_EQ(b.button_box().colors_size(), 2);
    // Red goes into the highest of the three bytes: 148 is 0x94 and 211 is 0xD3, which gives
    // 0x9400D3. The second colour has three different bytes, so any swap would show.
    EXPECT_EQ(b.button_box().colors(0), 0x9400D3u);
    EXPECT_EQ(b.button_box().colors(1), 0x123456u);
    EXPECT_EQ(b.button_box().slot_index(), 255u);
}

TEST(ConfigToProtoTest, WireBytesOfTheDefaultWheelHub) {
    const std::string bytes = config_to_proto(WheelHubConfig::make_default()).SerializeAsString();
    // Pins the serialised form itself. A changed field number or type would pass the round trips,
    // since both directions would change together, but it fails here.
    EXPECT_EQ(bytes, std::string("\x22\x06\x08\x01\x10\x01\x18\x05", 8));
}

TEST(ConfigToProtoTest, HandbrakeDacPresence) {
    // The handbrake DAC is a message of its own, so unlike the pedals list it has real presence,
    // and an empty one is different from none.
    EXPECT_FALSE(config_to_proto(HandbrakeConfig::make_default()).handbrake().has_dac());
    const v1::DeviceConfig w = config_to_proto(HandbrakeConfig::default_with_dac());
    ASSERT_TRUE(w.handbrake().has_dac());
    EXPECT_TRUE(w.handbrake().dac().enable());
    EXPECT_EQ(w.handbrake().dac().val_min(), 1370u);
    EXPECT_EQ(w.handbrake().dac().val_max(), 3273u);
}

// ---- both ways -----------------------------------------------------------------------------

TEST(ConfigRoundTripTest, InRangeConfigurationsComeBackEqual) {
    std::vector<DeviceConfig> configs;
    // Covers each catalogue model that has a default configuration. A default that reading would
    // correct makes this test fail, so new models are checked without adding anything here.
    for (const DeviceModel& m : device_models())
        if (m.default_config) configs.push_back(*m.default_config);
    // The hand-made entries sit on the limits or use fields that reading leaves alone, such as a
    // handbrake max_force of 1000000 or a button box brightness of 250.
    configs.push_back(pedals_with_dac({DacSource::clutch}));
    configs.push_back(HandbrakeConfig{1000000, 1, 2, 3, 4, {}, HandbrakeDac{false, true, 0, 4095}});
    configs.push_back(button_box({{1, 2, 3}}, 0, 250));
    // Mode 9 is the highest mode kept and brightness 1 the lowest level kept, so both must come
    // back untouched.
    configs.push_back(WheelHubConfig{9, false, 1});
    // This list needs exactly six channels, fans with three different positions, all within the
    // first four channels, and none on the other actuators. Break one of these and reading would
    // change the record, so the comparison would fail.
    configs.push_back(HapticsConfig{{{0, A::fan, I::strong, F::left}, {100, A::fan, I::quiet, F::right},
                                     {55, A::erm, I::strong, F::none}, {1, A::fan, I::quiet, F::center},
                                     {2, A::linear_motor, I::quiet, F::none},
                                     {3, A::transducer, I::strong, F::none}}});
    // Exactly four ports, since reading pads or cuts to that count. The values include both ends
    // of each range: 0 and 100 LEDs, brightness 0 and 255.
    configs.push_back(LedControllerConfig{{{false, 0, true, 0}, {true, 100, false, 255},
                                           {true, 1, true, 2}, {false, 40, false, 128}}});
    for (const DeviceConfig& c : configs) {
        // Several entries share a family, so a failure narrows the search to the family and not to
        // a single entry.
        SCOPED_TRACE(std::string(c.family_name()));
        const auto back = config_from_proto(config_to_proto(c));
        ASSERT_TRUE(back);
        EXPECT_TRUE(*back == c);
    }
}

// The one loss in a round trip that is accepted: a repeated field cannot say whether an empty list
// was there, so a present but empty dac returns as an absent one.
TEST(ConfigRoundTripTest, EmptyDacListComesBackAbsent) {
    PedalsConfig p = pedals();
    // Makes the list present but leaves it without entries. As records, the two states compare
    // unequal.
    p.dac.emplace();
    const auto back = config_from_proto(config_to_proto(p));
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == DeviceConfig(pedals()));
}

TEST(ConfigRoundTripTest, ThroughTheWireBytes) {
    // Serialising and parsing in between keeps max_force presence and the oneof.
    PedalsConfig p = PedalsConfig::default_with_dac();
    // Zero is the value most easily lost when serialising, since a field without presence leaves
    // it out and it would then read as absent.
    p.clutch.max_force = 0;
    v1::DeviceConfig parsed;
    // The bytes go through a second message object, so nothing can survive merely by staying in
    // memory.
    ASSERT_TRUE(parsed.ParseFromString(config_to_proto(p).SerializeAsString()));
    const auto back = config_from_proto(parsed);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == DeviceConfig(p));
}

} // namespace
} // namespace tessard::device
