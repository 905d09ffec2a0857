/*
 * Checks the conversion between `DeviceConfig` values and TOML text in both directions. The golden
 * cases compare `config_to_toml` output with stored files and read those files back, while the
 * `ProfileToml` tests check round trips and properties of the text. The `Read` suites feed
 * hand-written TOML to `config_from_toml` and demand one exact value or one exact error message.
 * The `Hostile` suite and the last test probe the limits on key parts and nesting that apply ahead
 * of the parser. Small builders supply the valid remainder of a record, so each case varies one
 * thing, and their literals must agree with the builders of expected values.
 */
#include "daemon/src/device/profile_toml.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <variant>

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace tessard::device {
namespace {

// Binary mode keeps line endings as they are on disk; text mode on Windows would turn CR LF into
// LF and hide a difference. The check is an `EXPECT` because a gtest `ASSERT` can only be used in
// a function returning void. With a missing file the test therefore goes on with an empty string
// and also fails in the comparison.
std::string read_golden(const std::string& name) {
    std::ifstream in(std::string(TESSARD_TEST_DATA_DIR) + "/profiles/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing golden file " << name;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---------------------------------------------------------------------------------------------
// Golden files: written byte for byte, read back equal.

struct GoldenCase {
    // Both the file name below the `profiles` directory and, through `PrintTo`, the label shown
    // for the case.
    const char* file;
    // A callable rather than a value, so the configuration is built inside the running test
    // instead of when the cases are registered.
    std::function<DeviceConfig()> make;
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// `GoldenCase`. Without it a failure would show the parameter as raw bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.file; }

class Golden : public ::testing::TestWithParam<GoldenCase> {};

// The two directions are checked separately: writing is compared with the file, and reading starts
// from the file rather than from the text just written. A writer and a reader that drift together
// in the same way still fail here. The first comparison is non-fatal, so one run reports on both
// directions.
TEST_P(Golden, WrittenByteForByteAndReadBackEqual) {
    const DeviceConfig config = GetParam().make();
    const std::string expected = read_golden(GetParam().file);
    const std::string text = config_to_toml(config);
    EXPECT_EQ(text, expected);

    auto back = config_from_toml(expected);
    ASSERT_TRUE(back.ok()) << back.error().message();
    // The reader leaves `slot_index` at `kNoSlot`, so the expected copy has to be reset as well.
    // The one-colour case sets slot 3 and would otherwise compare unequal after a correct read.
    // For other families `get_if` gives null and the copy stays as it was.
    DeviceConfig want = config;
    if (auto* box = want.get_if<ButtonBoxConfig>()) box->slot_index = kNoSlot; // never in the file
    EXPECT_EQ(*back, want);
}

// Each family has a case built from its defaults or by hand, and the hand-built ones aim at what
// defaults may not show: widest numbers, empty lists and optional parts that are present but
// empty. A change to the written form, even in spacing, means updating the stored files along with
// the writer.
INSTANTIATE_TEST_SUITE_P(
    Families, Golden,
    ::testing::Values(
        GoldenCase{"handbrake_dac.toml", [] { return DeviceConfig(HandbrakeConfig::default_with_dac()); }},
        GoldenCase{"handbrake_one_point.toml",
                   [] {
                       HandbrakeConfig h;
                       // The largest 32-bit unsigned value, 2^32 - 1. A writer that went through a
                       // signed 32-bit integer would print -1 here.
                       h.max_force = 4294967295u;
                       h.bottom_dz = 0;
                       h.filter_level = 1;
                       h.button_trigger = 2;
                       h.output_curve_preset = 7;
                       h.output_curve = {50};
                       return DeviceConfig(h);
                   }},
        GoldenCase{"pedals_default.toml", [] { return DeviceConfig(PedalsConfig::make_default()); }},
        GoldenCase{"pedals_dac_empty.toml",
                   [] {
                       PedalsConfig p = PedalsConfig::make_default();
                       // `emplace()` makes the optional hold an empty vector, which is not the
                       // same as holding nothing. The file has to keep that difference, or reading
                       // it back would give `std::nullopt` and the comparison would fail.
                       p.dac.emplace();
                       return DeviceConfig(p);
                   }},
        GoldenCase{"pedals_dac_three.toml", [] { return DeviceConfig(PedalsConfig::default_with_dac()); }},
        GoldenCase{"pedals_curves.toml",
                   [] {
                       PedalsConfig p;
                       // The fourth initializer is the optional `max_force`. The three pedals
                       // cover its three states: a value (60), a present zero (`0u`) and absent
                       // (`std::nullopt`). Writing the zero as absent, or the absent one as zero,
                       // would break the read-back comparison. The curves likewise have zero, one
                       // and two points.
                       p.throttle = {3, 4, 0, 60u, 1, {}};
                       p.brake = {0, 5, 20, 0u, 0, {50}};
                       p.clutch = {1, 2, 3, std::nullopt, 4, {10, 90}};
                       p.dac = std::vector<DacChannel>{{DacSource::clutch, false, true, 0, 4095}};
                       return DeviceConfig(p);
                   }},
        GoldenCase{"button_box_one_color.toml",
                   [] {
                       ButtonBoxConfig b;
                       b.brightness = 30;
                       b.colors = {{148, 0, 211}};
                       // A real slot number, so this case also shows that the value leaves no
                       // trace in the file's bytes.
                       b.slot_index = 3;
                       return DeviceConfig(b);
                   }},
        GoldenCase{"button_box_two_colors.toml",
                   [] {
                       ButtonBoxConfig b;
                       b.brightness = 100;
                       b.colors = {{255, 0, 7}, {0, 128, 255}};
                       return DeviceConfig(b);
                   }},
        GoldenCase{"button_box_no_colors.toml",
                   [] {
                       ButtonBoxConfig b;
                       b.brightness = 0;
                       return DeviceConfig(b);
                   }},
        GoldenCase{"wheel_hub_default.toml", [] { return DeviceConfig(WheelHubConfig::make_default()); }},
        GoldenCase{"haptics_default.toml", [] { return DeviceConfig(HapticsConfig::make_default()); }},
        GoldenCase{"haptics_empty.toml", [] { return DeviceConfig(HapticsConfig{}); }},
        GoldenCase{"haptics_mixed.toml",
                   [] {
                       HapticsConfig h;
                       // The second channel pairs a transducer with a fan position. The position
                       // has to survive although the actuator is not a fan, so neither direction
                       // may drop or normalize it based on the actuator type.
                       h.channels = {{0, ActuatorType::fan, Intensity::strong, FanPosition::left},
                                     {250, ActuatorType::transducer, Intensity::quiet, FanPosition::right},
                                     {7, ActuatorType::fan, Intensity::strong, FanPosition::center}};
                       return DeviceConfig(h);
                   }},
        GoldenCase{"led_controller_default.toml", [] { return DeviceConfig(LedControllerConfig::make_default()); }},
        GoldenCase{"led_controller_empty.toml", [] { return DeviceConfig(LedControllerConfig{}); }}));

// Twenty line feeds together with a final one mean exactly twenty lines. The check on the
// second-last character rules out a blank line at the end, and the search for CR rules out Windows
// line endings on every platform.
TEST(ProfileToml, HandbrakeExampleIsTwentyLinesEndingInOneLineFeed) {
    const std::string text = config_to_toml(HandbrakeConfig::default_with_dac());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 20);
    // Fatal because the next checks index from the end: with fewer than two characters
    // `text.size() - 2` would wrap around to a huge unsigned index.
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text[text.size() - 2], '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

// `b` is a separate copy with its own vectors, so the text may depend only on the values held and
// not on addresses or on state left over from an earlier call.
TEST(ProfileToml, EqualConfigurationsGiveIdenticalText) {
    DeviceConfig a = PedalsConfig::default_with_dac();
    DeviceConfig b = a;
    EXPECT_EQ(config_to_toml(a), config_to_toml(b));
}

// Two checks complement each other: the text must be the same for slot 7 and for `kNoSlot`, and it
// must not contain the word at all. Equality alone would still allow a key written with a constant
// value.
TEST(ProfileToml, SlotIndexIsNeverWritten) {
    ButtonBoxConfig box = ButtonBoxConfig::make_default();
    box.slot_index = 7;
    const std::string with_slot = config_to_toml(box);
    box.slot_index = kNoSlot;
    EXPECT_EQ(with_slot, config_to_toml(box));
    EXPECT_EQ(with_slot.find("slot"), std::string::npos);
}

// Every family's defaults, plus values at the edges of their widths, survive a write and a read.
TEST(ProfileToml, WriteThenReadGivesAnEqualConfiguration) {
    // Starts from the variant with a dac because the second dac channel is edited below; that
    // access needs the optional to be filled and to hold at least two channels.
    PedalsConfig extreme = PedalsConfig::default_with_dac();
    extreme.throttle.top_dz = 4294967295u;
    // Zero is a present value here, distinct from an absent `max_force`, and must not come back as
    // `std::nullopt`.
    extreme.brake.max_force = 0u;
    extreme.clutch.output_curve = {};
    (*extreme.dac)[1].source = DacSource::clutch;
    ButtonBoxConfig box = ButtonBoxConfig::make_default();
    box.colors[0] = {0, 255, 1};
    HapticsConfig five = HapticsConfig::make_default();
    // Dropping one channel gives a list length different from the default, so a reader that filled
    // the list up to its default length would be noticed.
    five.channels.pop_back();
    LedControllerConfig big;
    // The brightness of 1000 does not fit in a byte. The port's numbers are read as u32, unlike
    // colour components, which stop at 255, so nothing may clamp or truncate it.
    big.ports = {{false, 500, true, 1000}};
    const std::vector<DeviceConfig> configs = {
        PedalsConfig::make_default(), extreme,
        HandbrakeConfig::make_default(), HandbrakeConfig::default_with_dac(),
        box, WheelHubConfig{0, false, 99},
        five, big,
    };
    // The `ASSERT` leaves the whole test at the first text that fails to read, so later
    // configurations are then not tried. It has to be fatal because `*back` needs a value. The
    // messages include the generated TOML, which shows whether the writer or the reader is at
    // fault.
    for (const DeviceConfig& c : configs) {
        auto back = config_from_toml(config_to_toml(c));
        ASSERT_TRUE(back.ok()) << back.error().message() << "\n" << config_to_toml(c);
        EXPECT_EQ(*back, c) << config_to_toml(c);
    }
}

// ---------------------------------------------------------------------------------------------
// Reading: TOML text -> exact value or exact error.

struct ReadCase {
    // Shown by `PrintTo` as the label of the case; it has no influence on the result.
    const char* what;
    std::string text;
    // The alternative held decides which branch the test takes, so a case states success or
    // failure by the type of its expectation.
    std::variant<DeviceConfig, std::string> expected; // the configuration, or the error text
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.what; }

class Read : public ::testing::TestWithParam<ReadCase> {};

// Errors are compared as whole strings, so wording, quoting and the order in which problems are
// found are all part of what is pinned. When a text is accepted although an error was expected,
// the failure message prints the resulting configuration as TOML.
TEST_P(Read, GivesTheExactValueOrError) {
    const ReadCase& c = GetParam();
    auto r = config_from_toml(c.text);
    if (const auto* want = std::get_if<DeviceConfig>(&c.expected)) {
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(*r, *want);
    } else {
        ASSERT_FALSE(r.ok()) << config_to_toml(*r);
        EXPECT_EQ(r.error().message(), std::get<std::string>(c.expected));
    }
}

// The hub cases show the order in which errors surface. Values that are present are converted
// before missing keys are looked for: a body with `led_state = "on"` and no `mode` reports the
// string, not the missing key. Missing keys are then reported in the record's own order, so a body
// holding only `led_brightness` names `mode` and not `led_state`.
std::string hub(const std::string& body) { return "group = \"wheel_hub\"\n" + body; }
// `colors` is raw TOML, so a case can pass a list or something of the wrong kind. Each colour
// needs exactly three u8 components: `[1, 2]` fails with length 2, `[1, 2, 3, 4]` with length 4
// and a different wording, and 256 is an invalid value rather than an invalid type. The number of
// colours is not held to a limit of two, since five are kept.
std::string box(const std::string& colors) { return "group = \"button_box\"\nbrightness = 30\ncolors = " + colors + "\n"; }
// The fixed values must match `HandbrakeConfig::make_default()`, because `handbrake_default` is
// the expected result. `extra` comes last so that it may open a `[dac]` section; in TOML every key
// after such a header belongs to that section, so a top-level key placed later would be lost to
// it.
std::string handbrake(const std::string& extra) {
    return "group = \"handbrake\"\nmax_force = 5\nbottom_dz = 5\nfilter_level = 20\nbutton_trigger = 5\n"
           "output_curve = [0, 20, 40, 60, 80, 100]\n" + extra;
}
// `source` is raw TOML standing in an otherwise valid document. An enum can be given as a string
// or as a table with a single key whose value is an empty table, so `"brake"` and `{ brake = {} }`
// mean the same. No key, two keys, or a value such as 1 under the key are refused.
std::string dac_source(const std::string& source) {
    return "group = \"pedals\"\n"
           "throttle = { bottom_dz = 1, filter_level = 2, output_curve = [] }\n"
           "brake = { bottom_dz = 1, filter_level = 2, output_curve = [] }\n"
           "clutch = { bottom_dz = 1, filter_level = 2, output_curve = [] }\n"
           "dac = [{ source = " + source + ", enable = true, invert = false, val_min = 1, val_max = 2 }]\n";
}
// One `[[channels]]` header makes `fields` the only channel. `fan` may be left out and then reads
// as `FanPosition::none`, while the cases always supply `amplitude`, `actuator` and `intensity`.
std::string haptics_channel(const std::string& fields) {
    return "group = \"haptics\"\n[[channels]]\n" + fields + "\n";
}
// Used for the limits of u32: 4294967295 is kept, while 4294967296 and -1 are reported as invalid
// values. A float or a string is instead an invalid type, even when the float is integral, as in
// 30.0.
std::string led_port(const std::string& fields) { return "group = \"led_controller\"\n[[ports]]\n" + fields + "\n"; }
// A pedal can also be an array, read by position, where elements with a default may be absent. The
// reported length is the zero-based position of the first required element not found. For `[]`,
// position 0 has a default and position 1, `bottom_dz`, is required, giving length 1. For `[1, 2,
// 3]`, positions 3 and 4 have defaults and position 5, the curve, does not, giving length 5
// although three were supplied.
std::string pedals_throttle(const std::string& throttle) {
    return "group = \"pedals\"\nthrottle = " + throttle + "\n"
           "brake = { bottom_dz = 1, filter_level = 2, output_curve = [] }\n"
           "clutch = { bottom_dz = 1, filter_level = 2, output_curve = [] }\n";
}

DeviceConfig wheel_hub(std::uint32_t mode, bool led_state, std::uint32_t led_brightness) {
    return WheelHubConfig{mode, led_state, led_brightness};
}
// Mirrors the text made by `dac_source`: 1 and 2 are its `bottom_dz` and `filter_level`, and the
// zeros and `std::nullopt` are what the keys left out there read as. Changing a number in one
// place requires the same change in the other.
DeviceConfig pedals_with_source(DacSource s) {
    PedalsConfig p;
    p.throttle = p.brake = p.clutch = {0, 1, 2, std::nullopt, 0, {}};
    p.dac = std::vector<DacChannel>{{s, true, false, 1, 2}};
    return p;
}
DeviceConfig one_port(LedPortConfig port) {
    LedControllerConfig c;
    c.ports = {port};
    return c;
}
DeviceConfig one_channel(HapticsChannel ch) {
    HapticsConfig h;
    h.channels = {ch};
    return h;
}
// Without an argument the dac is cleared explicitly, so the result does not depend on whether the
// defaults carry one.
DeviceConfig handbrake_default(std::optional<HandbrakeDac> dac = std::nullopt) {
    HandbrakeConfig h = HandbrakeConfig::make_default();
    h.dac = dac;
    return h;
}

// The order of names is part of the error text, so adding or reordering variants in the reader
// means editing these strings. Three or more names are listed after `one of`; with just two the
// message joins them with `or`, as the intensity case shows.
const std::string kGroups = "one of `pedals`, `handbrake`, `button_box`, `wheel_hub`, `haptics`, `led_controller`";
const std::string kSources = "one of `throttle`, `brake`, `clutch`";

// `group` selects the record type, so it is settled before any other key is examined: `mode = "x"`
// on its own reports the missing group and not the bad value. It may still stand last in the text.
// Unlike the enum fields inside records, it accepts a string only, and its type errors therefore
// say `variant identifier` instead of `string or map`.
INSTANTIATE_TEST_SUITE_P(
    TopLevel, Read,
    ::testing::Values(
        ReadCase{"empty text", "", "missing field `group`"},
        ReadCase{"group only inside a section", "[brake]\ngroup = \"wheel_hub\"\n", "missing field `group`"},
        ReadCase{"group case counts", "group = \"Pedals\"\n", "unknown variant `Pedals`, expected " + kGroups},
        ReadCase{"shifter is no configuration", "group = \"shifter\"\n",
                 "unknown variant `shifter`, expected " + kGroups},
        ReadCase{"group as variant number", "group = 0\n", "invalid type: integer `0`, expected variant identifier"},
        ReadCase{"group as boolean", "group = true\n", "invalid type: boolean `true`, expected variant identifier"},
        ReadCase{"group as array", "group = [\"pedals\"]\n", "invalid type: sequence, expected variant identifier"},
        ReadCase{"group as table", "group = { pedals = {} }\n", "invalid type: map, expected variant identifier"},
        ReadCase{"group last", "mode = 2\nled_state = false\nled_brightness = 3\ngroup = \"wheel_hub\"\n",
                 wheel_hub(2, false, 3)},
        ReadCase{"group checked before the record", "mode = \"x\"\n", "missing field `group`"}));

// These cases cover keys, numbers, sequences and optional parts. Unknown keys are skipped whatever
// they hold, which has a consequence: a misspelt required key shows up as a missing field, and a
// misspelt extra one goes unnoticed, as with `enabeld = 5` beside a correct `enabled`. Semantic
// ranges are not enforced either, since mode 99 style values pass through: the brightness of 99
// and the mode of 0 are both kept as given.
INSTANTIATE_TEST_SUITE_P(
    Records, Read,
    ::testing::Values(
        ReadCase{"keys in any order", hub("led_brightness = 5\nmode = 1\nled_state = true\n"), wheel_hub(1, true, 5)},
        ReadCase{"mode 0 and 99 kept", hub("mode = 0\nled_state = true\nled_brightness = 99\n"), wheel_hub(0, true, 99)},
        ReadCase{"key case counts", hub("Mode = 3\nled_state = true\nled_brightness = 5\n"), "missing field `mode`"},
        ReadCase{"unknown keys skipped whatever their value",
                 hub("mode = 1\nled_state = true\nled_brightness = 5\nextra = { a = [1, 2.5] }\nwhen = 1979-05-27\n"),
                 wheel_hub(1, true, 5)},
        ReadCase{"first missing field in table order", hub("led_brightness = 5\n"), "missing field `mode`"},
        ReadCase{"a bad value is reported before a missing key", hub("led_state = \"on\"\nled_brightness = 5\n"),
                 "invalid type: string \"on\", expected a boolean"},
        ReadCase{"integer is no boolean", hub("mode = 1\nled_state = 1\nled_brightness = 5\n"),
                 "invalid type: integer `1`, expected a boolean"},
        ReadCase{"string description escapes", hub("mode = 1\nled_state = \"a\\\"b\\\\c\\n\"\nled_brightness = 5\n"),
                 "invalid type: string \"a\\\"b\\\\c\\n\", expected a boolean"},
        ReadCase{"float is no integer", "group = \"button_box\"\nbrightness = 2.5\ncolors = []\n",
                 "invalid type: floating point `2.5`, expected u32"},
        ReadCase{"integral float is no integer either", "group = \"button_box\"\nbrightness = 30.0\ncolors = []\n",
                 "invalid type: floating point `30.0`, expected u32"},
        ReadCase{"string is no integer", "group = \"button_box\"\nbrightness = \"30\"\ncolors = []\n",
                 "invalid type: string \"30\", expected u32"},
        ReadCase{"u32 negative", led_port("enabled = true\nled_count = -1\nreversed = false\nbrightness = 1"),
                 "invalid value: integer `-1`, expected u32"},
        ReadCase{"u32 too large", led_port("enabled = true\nled_count = 4294967296\nreversed = false\nbrightness = 1"),
                 "invalid value: integer `4294967296`, expected u32"},
        ReadCase{"u32 largest", led_port("enabled = true\nled_count = 4294967295\nreversed = false\nbrightness = 1"),
                 one_port({true, 4294967295u, false, 1})},
        ReadCase{"misspelt key in a port", led_port("enabeld = 5\nenabled = false\nled_count = 500\nreversed = true\nbrightness = 0"),
                 one_port({false, 500, true, 0})},
        ReadCase{"port in array form", "group = \"led_controller\"\nports = [[true, 40, false, 255]]\n",
                 one_port(LedPortConfig::make_default())},
        ReadCase{"ports empty", "group = \"led_controller\"\nports = []\n", DeviceConfig(LedControllerConfig{})},
        ReadCase{"ports missing", "group = \"led_controller\"\n", "missing field `ports`"},
        ReadCase{"button box slot_index in the file is skipped", box("[[1, 2, 3]]") + "slot_index = 3\n",
                 DeviceConfig(ButtonBoxConfig{30, {{1, 2, 3}}, kNoSlot})},
        ReadCase{"handbrake without preset and dac", handbrake(""), handbrake_default()},
        ReadCase{"handbrake dac in array form", handbrake("dac = [true, false, 1370, 3273]\n"),
                 handbrake_default(HandbrakeDac{true, false, 1370, 3273})},
        ReadCase{"handbrake dac short", handbrake("dac = [true, false, 1370]\n"),
                 "invalid length 3, expected struct HandbrakeDac with 4 elements"},
        ReadCase{"handbrake dac long", handbrake("dac = [true, false, 1370, 3273, 0]\n"),
                 "invalid length 5, expected 4 elements in sequence"},
        ReadCase{"handbrake dac of wrong kind", handbrake("dac = 5\n"),
                 "invalid type: integer `5`, expected struct HandbrakeDac"},
        ReadCase{"handbrake dac missing a field", handbrake("[dac]\nenable = true\ninvert = false\nval_max = 1\n"),
                 "missing field `val_min`"},
        ReadCase{"curve of wrong kind", "group = \"handbrake\"\nmax_force = 5\nbottom_dz = 5\nfilter_level = 20\n"
                                        "button_trigger = 5\noutput_curve = 7\n",
                 "invalid type: integer `7`, expected a sequence"},
        ReadCase{"curve element of wrong kind", "group = \"handbrake\"\nmax_force = 5\nbottom_dz = 5\nfilter_level = 20\n"
                                                "button_trigger = 5\noutput_curve = [1, true]\n",
                 "invalid type: boolean `true`, expected u32"},
        ReadCase{"pedal axis of three values", pedals_throttle("[1, 2, 3]"),
                 "invalid length 5, expected struct PedalChannel with 6 elements"},
        ReadCase{"pedal axis empty array", pedals_throttle("[]"),
                 "invalid length 1, expected struct PedalChannel with 6 elements"},
        ReadCase{"pedal axis full array has max_force", pedals_throttle("[0, 1, 2, 0, 0, []]"),
                 [] {
                     // The fourth array element is 0, so the throttle gets a present `max_force`
                     // of zero. The brake and clutch tables omit that key and get `std::nullopt`,
                     // and the comparison tells the two apart.
                     PedalsConfig p;
                     p.throttle = {0, 1, 2, 0u, 0, {}};
                     p.brake = p.clutch = {0, 1, 2, std::nullopt, 0, {}};
                     return DeviceConfig(p);
                 }()},
        ReadCase{"pedal axis array too long", pedals_throttle("[0, 1, 2, 0, 0, [], 9]"),
                 "invalid length 7, expected 6 elements in sequence"},
        ReadCase{"pedal axis of wrong kind", pedals_throttle("\"fast\""),
                 "invalid type: string \"fast\", expected struct PedalChannel"},
        ReadCase{"missing field names only the innermost key",
                 "group = \"pedals\"\n"
                 "throttle = { bottom_dz = 1, filter_level = 2, output_curve = [] }\n"
                 "brake = { filter_level = 2, output_curve = [] }\n"
                 "clutch = { bottom_dz = 1, filter_level = 2, output_curve = [] }\n",
                 "missing field `bottom_dz`"},
        ReadCase{"pedals dac empty", dac_source("\"brake\"").substr(0, dac_source("\"brake\"").find("dac =")) + "dac = []\n",
                 [] {
                     // The text is `dac_source` cut off just before `dac =`, followed by an empty
                     // list. The expected optional is therefore filled with no channels, unlike
                     // the result when the key is absent.
                     PedalsConfig p;
                     p.throttle = p.brake = p.clutch = {0, 1, 2, std::nullopt, 0, {}};
                     p.dac.emplace();
                     return DeviceConfig(p);
                 }()},
        ReadCase{"haptics channel without fan", haptics_channel("amplitude = 100\nactuator = \"erm\"\nintensity = \"quiet\""),
                 one_channel({100, ActuatorType::erm, Intensity::quiet, FanPosition::none})},
        ReadCase{"haptics channel in array form", "group = \"haptics\"\nchannels = [[100, \"erm\", \"quiet\"]]\n",
                 one_channel({100, ActuatorType::erm, Intensity::quiet, FanPosition::none})},
        ReadCase{"haptics channel of wrong kind", "group = \"haptics\"\nchannels = [5]\n",
                 "invalid type: integer `5`, expected struct HapticsChannel"},
        ReadCase{"haptics channels of wrong kind", "group = \"haptics\"\nchannels = 5\n",
                 "invalid type: integer `5`, expected a sequence"},
        ReadCase{"haptics three channels kept", "group = \"haptics\"\nchannels = [[1, \"fan\", \"strong\", \"left\"], "
                                                "[2, \"erm\", \"quiet\"], [3, \"transducer\", \"quiet\", \"right\"]]\n",
                 [] {
                     // The second channel's array has three elements, so its fan position falls
                     // back to `none`; the other two supply all four.
                     HapticsConfig h;
                     h.channels = {{1, ActuatorType::fan, Intensity::strong, FanPosition::left},
                                   {2, ActuatorType::erm, Intensity::quiet, FanPosition::none},
                                   {3, ActuatorType::transducer, Intensity::quiet, FanPosition::right}};
                     return DeviceConfig(h);
                 }()}));

// Variant names are matched with exact case, also when given as the key of a table. An empty table
// and one with two keys get the same message, because the check is for exactly one key. Once a
// single key is known, its value must be an empty table, so both `1` and `{ x = 1 }` under `brake`
// are refused.
INSTANTIATE_TEST_SUITE_P(
    EnumsAndColours, Read,
    ::testing::Values(
        ReadCase{"enum string", dac_source("\"clutch\""), pedals_with_source(DacSource::clutch)},
        ReadCase{"enum map form", dac_source("{ brake = {} }"), pedals_with_source(DacSource::brake)},
        ReadCase{"enum case counts", dac_source("\"Brake\""), "unknown variant `Brake`, expected " + kSources},
        ReadCase{"enum number", dac_source("1"), "invalid type: integer `1`, expected string or map"},
        ReadCase{"enum float", dac_source("1.5"), "invalid type: floating point `1.5`, expected string or map"},
        ReadCase{"enum array", dac_source("[\"brake\"]"), "invalid type: sequence, expected string or map"},
        ReadCase{"enum boolean", dac_source("false"), "invalid type: boolean `false`, expected string or map"},
        ReadCase{"enum empty map", dac_source("{}"), "invalid value: map, expected map with a single key"},
        ReadCase{"enum map of two keys", dac_source("{ brake = {}, clutch = {} }"),
                 "invalid value: map, expected map with a single key"},
        ReadCase{"enum map of unknown key", dac_source("{ Brake = {} }"),
                 "unknown variant `Brake`, expected " + kSources},
        ReadCase{"enum map value not a unit", dac_source("{ brake = 1 }"), "invalid type: integer `1`, expected unit"},
        ReadCase{"enum map value a non-empty table", dac_source("{ brake = { x = 1 } }"),
                 "invalid type: map, expected unit"},
        ReadCase{"intensity names joined by or", haptics_channel("amplitude = 1\nactuator = \"erm\"\nintensity = \"loud\""),
                 "unknown variant `loud`, expected `quiet` or `strong`"},
        ReadCase{"actuator names", haptics_channel("amplitude = 1\nactuator = \"motor\"\nintensity = \"quiet\""),
                 "unknown variant `motor`, expected one of `erm`, `linear_motor`, `transducer`, `fan`"},
        ReadCase{"fan names", haptics_channel("amplitude = 1\nactuator = \"fan\"\nintensity = \"quiet\"\nfan = \"middle\""),
                 "unknown variant `middle`, expected one of `none`, `left`, `center`, `right`"},
        ReadCase{"fan map form", haptics_channel("amplitude = 1\nactuator = \"fan\"\nintensity = { strong = {} }\nfan = { right = {} }"),
                 one_channel({1, ActuatorType::fan, Intensity::strong, FanPosition::right})},
        ReadCase{"colours empty", box("[]"), DeviceConfig(ButtonBoxConfig{30, {}, kNoSlot})},
        ReadCase{"five colours kept", box("[[1, 2, 3], [4, 5, 6], [7, 8, 9], [10, 11, 12], [255, 0, 255]]"),
                 DeviceConfig(ButtonBoxConfig{30, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}, {255, 0, 255}}, kNoSlot})},
        ReadCase{"colour short", box("[[1, 2]]"), "invalid length 2, expected an array of length 3"},
        ReadCase{"colour empty", box("[[]]"), "invalid length 0, expected an array of length 3"},
        ReadCase{"colour long", box("[[1, 2, 3, 4]]"), "invalid length 4, expected 3 elements in sequence"},
        ReadCase{"colour component too large", box("[[0, 0, 256]]"), "invalid value: integer `256`, expected u8"},
        ReadCase{"colour component negative", box("[[0, -1, 0]]"), "invalid value: integer `-1`, expected u8"},
        ReadCase{"colour component of wrong kind", box("[[0, \"x\", 0]]"), "invalid type: string \"x\", expected u8"},
        ReadCase{"colour of wrong kind", box("[5]"), "invalid type: integer `5`, expected an array of length 3"},
        ReadCase{"colours of wrong kind", box("{}"), "invalid type: map, expected a sequence"}));

// Different spellings of the same data must give equal configurations: `0x3` reads as 3, `1_0` as
// 10, and dotted keys build the same tables as inline ones. The `note` key is unknown and skipped
// by the reader, but its escapes still have to get through the parser. A date-time is harmless
// under an unknown key and an error where a number is expected.
INSTANTIATE_TEST_SUITE_P(
    Forms, Read,
    ::testing::Values(
        ReadCase{"newer form: multi-line inline table with trailing comma and comment",
                 handbrake("output_curve_preset = 0\n"
                           "dac = {\n"
                           "    enable = true, # on\n"
                           "    invert = false,\n"
                           "    val_min = 1370,\n"
                           "    val_max = 3273,\n"
                           "}\n"
                           "note = \"\\e\\x41\"\n"),
                 DeviceConfig(HandbrakeConfig::default_with_dac())},
        ReadCase{"other forms of the same data",
                 "# a comment\r\n"
                 "'group' = 'wheel_hub'\r\n"
                 "\"mode\" = 0x3\r\n"
                 "led_state = false  # off\r\n"
                 "led_brightness = 1_0\r\n",
                 wheel_hub(3, false, 10)},
        ReadCase{"dotted keys and literal strings",
                 "group = 'pedals'\n"
                 "throttle.bottom_dz = 1\nthrottle.filter_level = 2\nthrottle.output_curve = []\n"
                 "brake.bottom_dz = 1\nbrake.filter_level = 2\nbrake.output_curve = []\n"
                 "clutch.bottom_dz = 1\nclutch.filter_level = 2\nclutch.output_curve = []\n"
                 "[[dac]]\nsource = '''clutch'''\nenable = true\ninvert = false\nval_min = 1\nval_max = 2\n",
                 pedals_with_source(DacSource::clutch)},
        ReadCase{"date-time refused where a value is expected", hub("mode = 1979-05-27T07:32:00Z\nled_state = true\nled_brightness = 5\n"),
                 "invalid type: date-time `1979-05-27T07:32:00Z`, expected u32"}));

// Shows that syntax errors come from the parser and not from the record reader. The parser's
// messages mention a line, and the reader's `missing field` must not appear. The texts with an
// incomplete wheel hub record would give exactly that reader message if their syntax were wrongly
// accepted.
TEST(ProfileToml, InvalidTomlGivesTheParserMessage) {
    for (const char* text : {"group = \n", "mode = 1\nmode = 2\ngroup = \"wheel_hub\"\n",
                             "group = \"wheel_hub\"\nmode = 99999999999999999999\n", "group = \"pedals\n",
                             // non-ASCII letters and whitespace between tokens
                             "group = \"wheel_hub\"\xc3\xa9\n", "group\xc2\xa0= \"wheel_hub\"\n",
                             "group = \"wheel_hub\"\nmode = 1\xef\xba\xbf\n"}) {
        auto r = config_from_toml(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_NE(r.error().message().find("line"), std::string::npos) << r.error().message();
        EXPECT_EQ(r.error().message().find("missing field"), std::string::npos) << r.error().message();
    }
}

// ---------------------------------------------------------------------------------------------
// Hostile structure: refused before the parser, which recurses once per key part and per level.

std::string repeat(std::string_view piece, size_t n) {
    // The final length is known, so one reservation avoids repeated growth for the texts of
    // several hundred KB. A count of zero gives an empty string.
    std::string s;
    s.reserve(piece.size() * n);
    for (size_t i = 0; i < n; ++i) s += piece;
    return s;
}

// "a.a.a" of `parts` parts.
std::string dotted(size_t parts) { return "a" + repeat(".a", parts - 1); }

constexpr std::string_view kPedalsTag = "group = \"pedals\"\n";

// The text is made in the test that reads it: a few of them are hundreds of KB, and every test
// process of this program would otherwise build and copy all of them at its start.
struct HostileCase {
    const char* what;
    std::function<std::string()> text;
    std::string error; // empty: the text gets past the bound (to the parser or the readers)
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.what; }

class Hostile : public ::testing::TestWithParam<HostileCase> {};

// Every case must fail, including those with an empty `error`: some are refused by the parser, and
// others are valid TOML but lack the pedals' required keys. For these the message only has to be
// free of the limit's wording. For the rest the full text is compared, including the line number.
TEST_P(Hostile, RefusedBeforeTheParserOrReadAsUsual) {
    const HostileCase& c = GetParam();
    auto r = config_from_toml(c.text());
    ASSERT_FALSE(r.ok());
    if (c.error.empty()) {
        EXPECT_EQ(r.error().message().find("more than 64"), std::string::npos) << r.error().message();
    } else {
        EXPECT_EQ(r.error().message(), c.error);
    }
}

// The bound is inclusive: 64 parts pass and 65 are refused, and the same holds for nesting levels.
const std::string kPartsError = "a key has more than 64 parts (line 2)";
const std::string kDepthError = "values nest more than 64 levels deep (line 2)";
// A `std::string` copy because the cases join it to other text with `+`, which the view does not
// offer together with strings.
const std::string kTag(kPedalsTag);

INSTANTIATE_TEST_SUITE_P(
    ProfileToml, Hostile,
    ::testing::Values(
        // Each of these overflowed the stack inside the parser.
        HostileCase{"table header of 200,000 parts", [] { return kTag + "[" + dotted(200000) + "]\n"; }, kPartsError},
        HostileCase{"dotted key of 300,000 parts", [] { return kTag + dotted(300000) + " = 1\n"; }, kPartsError},
        HostileCase{"array-of-tables header", [] { return kTag + "[[" + dotted(100000) + "]]\n"; }, kPartsError},
        HostileCase{"key in an inline table", [] { return kTag + "x = { " + dotted(100000) + " = 1 }\n"; }, kPartsError},
        HostileCase{"quoted parts with spaces", [] { return kTag + repeat("\"a\" . 'b' . ", 40) + "c = 1\n"; }, kPartsError},
        HostileCase{"arrays 100,000 deep", [] { return kTag + "x = " + repeat("[", 100000) + "\n"; }, kDepthError},
        HostileCase{"inline tables 100,000 deep", [] { return kTag + "x = " + repeat("{a=", 100000) + "\n"; }, kDepthError},
        HostileCase{"arrays and inline tables mixed", [] { return kTag + "x = " + repeat("[{a=", 33) + "\n"; }, kDepthError},
        // At the bound exactly: on to the parser and the readers, which answer as for any profile.
        HostileCase{"key of 64 parts", [] { return kTag + dotted(64) + " = 1\n"; }, ""},
        HostileCase{"arrays 64 deep", [] { return kTag + "x = " + repeat("[", 64) + repeat("]", 64) + "\n"; }, ""},
        HostileCase{"key of 65 parts", [] { return kTag + dotted(65) + " = 1\n"; }, kPartsError},
        HostileCase{"arrays 65 deep", [] { return kTag + "x = " + repeat("[", 65) + repeat("]", 65) + "\n"; }, kDepthError},
        // Levels that close again do not add up.
        HostileCase{"many short keys and arrays", [] { return kTag + repeat("a.b.c = [[1], {x.y = 2}]\n", 500); }, ""},
        // Dots and brackets inside strings and comments are text, in every kind of string.
        HostileCase{"dots and brackets in comments and strings", [] { return kTag + "# " + repeat(".[{", 1000) + "\nx = \"" + repeat(".[{\\\"", 1000) + "\"\ny = '" +
                        repeat(".[{", 1000) + "'\nz = \"\"\"\n" + repeat(".[{\"\"\n", 1000) + "\"\"\"\nw = '''" +
                        repeat(".[{''\n", 1000) + "'''\n"; },
                    ""},
        // A quote in a comment or a hash in a string does not hide what follows from the count.
        HostileCase{"a key after a comment holding quotes", [] { return "# \"\"\" '''\n" + dotted(65) + " = 1\n"; }, kPartsError},
        HostileCase{"a key after a string holding a hash", [] { return "x = \"#\"\n" + dotted(65) + " = 1\n"; }, kPartsError},
        HostileCase{"a key after a string ending in an escaped quote", [] { return "x = \"\\\"\"\n" + dotted(65) + " = 1\n"; },
                    kPartsError},
        HostileCase{"a key after a string cut off at its line's end", [] { return "x = \"open\n" + dotted(65) + " = 1\n"; },
                    kPartsError},
        HostileCase{"a key after a multi-line string closed by five quotes", [] { return "x = \"\"\"a\n\"\"\"\"\"\n" + dotted(65) + " = 1\n"; }, "a key has more than 64 parts (line 3)"},
        // Malformed in other ways: the parser's own refusal.
        HostileCase{"duplicate keys", [] { return kTag + repeat("k = 1\n", 10000); }, ""},
        HostileCase{"duplicate tables", [] { return kTag + "[t]\n[t]\n"; }, ""},
        HostileCase{"integer beyond 64 bits", [] { return kTag + "k = 18446744073709551616\n"; }, ""},
        HostileCase{"hexadecimal integer beyond 64 bits", [] { return kTag + "k = 0x1FFFFFFFFFFFFFFFF\n"; }, ""},
        HostileCase{"negative integer beyond 64 bits", [] { return kTag + "k = -9223372036854775809\n"; }, ""}));

#if !defined(_WIN32)
// The deepest text the bounds let through (a 64-part header, then 64 inline tables each under a
// 64-part key), parsed on a thread with a quarter of the usual 8 MiB stack: within the bounds the
// parser's recursion stays far from any stack's end (it takes under 256 KiB, and under 2 MiB
// with the address sanitizer's larger frames).
TEST(ProfileToml, TheDeepestTextWithinTheBoundsParsesOnASmallStack) {
    // Every limit is met exactly and none is exceeded. The innermost value lies under 64 header
    // parts, a 64-part key and 64 inline tables with 64-part keys, which makes 64 + 64 + 64 * 64 =
    // 4224 key parts on one path.
    std::string text = kTag + "[" + dotted(64) + "]\n" + dotted(64) + " = ";
    text += repeat("{ " + dotted(64) + " = ", 64) + "1" + repeat(" }", 64) + "\n";
    // Carries the input into the thread and the outcome back. `error` has three states: absent if
    // the thread never stored a result, empty if the text was accepted, and otherwise the message.
    // The text is only pointed to, so it must outlive the thread, which the join below ensures.
    struct Job {
        const std::string* text;
        std::optional<std::string> error;
    } job{&text, std::nullopt};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // 2 shifted left by 20 is 2 MiB. The size has to be set before `pthread_create`, since the
    // attributes are read when the thread is created.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 2u << 20), 0);
    pthread_t thread;
    // The lambda captures nothing, so that it converts to the plain function pointer
    // `pthread_create` takes; all data passes through the `void*`. It only records the outcome and
    // leaves the assertions to the thread running the test, where a fatal one can end the test.
    auto run = [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        auto r = config_from_toml(*j->text);
        j->error = r.ok() ? std::string() : r.error().message();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
    // Waiting here makes the thread's write to `job.error` visible and complete before it is read,
    // and keeps `text` and `job` alive for as long as the thread uses them.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    ASSERT_TRUE(job.error);
    // This message comes from the pedals reader, so it shows that the parser got through the whole
    // text. The deep `a` table is an unknown key and is skipped, which leaves `throttle` as the
    // first required key not found.
    EXPECT_EQ(*job.error, "missing field `throttle`");
}
#endif

} // namespace
} // namespace tessard::device
