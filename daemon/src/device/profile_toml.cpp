/*
 * Converts a DeviceConfig to the TOML text of a profile and back, for the save and load of
 * ProfileStore. Writing starts with the `group` tag, then one write_record overload per
 * configuration type fills the sections of a TomlWriter, which joins them at the end. Reading
 * parses the whole text, picks a record reader by `group`, and lets that reader walk a constant
 * table of fields, each with its value reader and its rule for absence. The name tables serve both
 * directions, so a change to one side usually needs its match on the other. Failures come back as
 * Error values whose text describes the value met and what was expected.
 */
#include "daemon/src/device/profile_toml.h"

// The TOML parser is used header-only, with the TOML 1.1 additions switched on and errors
// returned as values. This file is the only one that includes it.
#define TOML_HEADER_ONLY 1
// These switches work only ahead of the include. With exceptions off, toml::parse returns an
// object that holds either the table or the error, which is what config_from_toml tests.
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_UNRELEASED_FEATURES 1
#include <toml++/toml.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <sstream>
#include <utility>
#include <vector>

namespace tessard::device {

// ---------------------------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------------------------
namespace {

// In this and the next three tables a name's position is the numeric value of its enum: enum_name
// indexes by the value and read_enum casts the position back. Reordering names, or inserting one
// in the middle, changes the meaning of profiles already saved.
constexpr std::array<std::string_view, 3> kDacSourceNames{"throttle", "brake", "clutch"};
constexpr std::array<std::string_view, 4> kActuatorNames{"erm", "linear_motor", "transducer", "fan"};
constexpr std::array<std::string_view, 2> kIntensityNames{"quiet", "strong"};
constexpr std::array<std::string_view, 4> kFanNames{"none", "left", "center", "right"};

// Looks the name up by numeric value. In kFanNames the value 2 gives "center", and 7, past the
// four names, gives "none".
template <size_t N, class E>
std::string_view enum_name(const std::array<std::string_view, N>& names, E value) {
    auto i = static_cast<size_t>(value);
    // Every enum value has a name; an out-of-range byte is written as the first one rather
    // than producing a file that cannot be read back.
    return i < N ? names[i] : names[0];
}

// An array laid out as profiles write it: [] / [x] / one element per indented line.
std::string array_text(const std::vector<std::string>& elements) {
    // The elements 1 and 2 become "[", "    1,", "    2,", "]" on four lines; TOML allows the
    // comma after the last element. Elements are inserted as they are, so one that itself spans
    // lines gets the indent on its first line only.
    if (elements.empty()) return "[]";
    if (elements.size() == 1) return "[" + elements[0] + "]";
    std::string s = "[\n";
    for (const std::string& e : elements) {
        s += "    ";
        s += e;
        s += ",\n";
    }
    s += "]";
    return s;
}

// Also builds the inner arrays of the button box colors: 255, 0, 0 becomes an array of three
// indented lines, which array_text then takes as one element.
std::string u32_array_text(const std::vector<std::uint32_t>& values) {
    std::vector<std::string> elements;
    elements.reserve(values.size());
    for (std::uint32_t v : values) elements.push_back(std::to_string(v));
    return array_text(elements);
}

// Adds the quotes but no escapes, so it suits only text free of quotes, backslashes and control
// characters. The callers here pass names from the constant tables; free text would need escaping
// first.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    out += s;
    out += "\"";
    return out;
}

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

// Sections in the order they were opened; section 0 is the top level, without a header.
class TomlWriter {
public:
    // Opens the top level at once, so index 0 is valid before any call of open().
    TomlWriter() { sections_.emplace_back(); }

    // Returns an index rather than a reference, because a later open() may move the sections in
    // memory. `header` is the full line with its brackets, such as "[brake]" or "[[ports]]".
    size_t open(std::string header) {
        sections_.push_back({std::move(header), {}});
        return sections_.size() - 1;
    }

    // Appends to the named section, whichever was opened last. `value` must already be TOML text:
    // strings come quoted and arrays laid out.
    void line(size_t section, std::string_view key, std::string_view value) {
        std::string& body = sections_[section].body;
        body += key;
        body += " = ";
        body += value;
        body += '\n';
    }
    void line(size_t section, std::string_view key, std::uint32_t value) { line(section, key, std::to_string(value)); }
    void line(size_t section, std::string_view key, bool value) { line(section, key, bool_text(value)); }

    // Puts a blank line before each section but the first. As section 0 comes out first, a
    // top-level key stays above all headers even when it was added after them; below a header,
    // TOML would count it as part of that table.
    std::string text() const {
        std::string out;
        for (size_t i = 0; i < sections_.size(); ++i) {
            if (i > 0) out += '\n';
            if (!sections_[i].header.empty()) {
                out += sections_[i].header;
                out += '\n';
            }
            out += sections_[i].body;
        }
        return out;
    }

private:
    struct Section {
        std::string header;
        std::string body;
    };
    std::vector<Section> sections_;
};

// Leaves out top_dz when it is 0 and max_force when it has no value; read_pedal_channel turns the
// missing keys back into just those states, so a written channel reads back the same.
void write_pedal_channel(TomlWriter& w, std::string_view key, const PedalChannel& c) {
    size_t s = w.open("[" + std::string(key) + "]");
    if (c.top_dz != 0) w.line(s, "top_dz", c.top_dz);
    w.line(s, "bottom_dz", c.bottom_dz);
    w.line(s, "filter_level", c.filter_level);
    if (c.max_force) w.line(s, "max_force", *c.max_force);
    w.line(s, "output_curve_preset", c.output_curve_preset);
    w.line(s, "output_curve", u32_array_text(c.output_curve));
}

void write_record(TomlWriter& w, const PedalsConfig& c) {
    write_pedal_channel(w, "throttle", c.throttle);
    write_pedal_channel(w, "brake", c.brake);
    write_pedal_channel(w, "clutch", c.clutch);
    // No list and an empty list are different states. Without a list nothing is written and the
    // reader resets `dac`; an empty one needs the explicit "[]" below, since a [[dac]] section
    // exists only per element.
    if (!c.dac) return;
    if (c.dac->empty()) {
        // The string_view must be spelled out: a bare "[]" is a pointer, which converts to bool in
        // preference to string_view, and the line would read "dac = true". Section 0 is used
        // although the pedal tables are already open, to keep the key at the top level.
        w.line(0, "dac", std::string_view("[]"));
        return;
    }
    for (const DacChannel& d : *c.dac) {
        // Double brackets append one table to the array `dac`, so the order of the channels is the
        // order of these sections.
        size_t s = w.open("[[dac]]");
        w.line(s, "source", quoted(enum_name(kDacSourceNames, d.source)));
        w.line(s, "enable", d.enable);
        w.line(s, "invert", d.invert);
        w.line(s, "val_min", d.val_min);
        w.line(s, "val_max", d.val_max);
    }
}

void write_record(TomlWriter& w, const HandbrakeConfig& c) {
    w.line(0, "max_force", c.max_force);
    w.line(0, "bottom_dz", c.bottom_dz);
    w.line(0, "filter_level", c.filter_level);
    w.line(0, "button_trigger", c.button_trigger);
    w.line(0, "output_curve_preset", c.output_curve_preset);
    w.line(0, "output_curve", u32_array_text(c.output_curve));
    if (!c.dac) return;
    // Single brackets: a handbrake has at most one DAC record, where pedals hold a list of them.
    size_t s = w.open("[dac]");
    w.line(s, "enable", c.dac->enable);
    w.line(s, "invert", c.dac->invert);
    w.line(s, "val_min", c.dac->val_min);
    w.line(s, "val_max", c.dac->val_max);
}

void write_record(TomlWriter& w, const ButtonBoxConfig& c) {
    w.line(0, "brightness", c.brightness);
    std::vector<std::string> colors;
    colors.reserve(c.colors.size());
    // The braces widen the three color bytes to the 32-bit values that u32_array_text takes, in
    // the order red, green, blue that read_color expects.
    for (const Rgb& rgb : c.colors) colors.push_back(u32_array_text({rgb.red, rgb.green, rgb.blue}));
    w.line(0, "colors", array_text(colors));
    // slot_index is runtime state of the device, never part of the file.
}

void write_record(TomlWriter& w, const WheelHubConfig& c) {
    w.line(0, "mode", c.mode);
    w.line(0, "led_state", c.led_state);
    w.line(0, "led_brightness", c.led_brightness);
}

void write_record(TomlWriter& w, const HapticsConfig& c) {
    if (c.channels.empty()) {
        // The reader requires `channels`, and an empty list would open no [[channels]] section, so
        // the key has to be written out here for the profile to load again.
        w.line(0, "channels", std::string_view("[]"));
        return;
    }
    for (const HapticsChannel& ch : c.channels) {
        size_t s = w.open("[[channels]]");
        w.line(s, "amplitude", ch.amplitude);
        w.line(s, "actuator", quoted(enum_name(kActuatorNames, ch.actuator)));
        w.line(s, "intensity", quoted(enum_name(kIntensityNames, ch.intensity)));
        w.line(s, "fan", quoted(enum_name(kFanNames, ch.fan)));
    }
}

void write_record(TomlWriter& w, const LedControllerConfig& c) {
    if (c.ports.empty()) {
        // As with the haptics channels, `ports` is required on reading, so an empty list still
        // needs its key.
        w.line(0, "ports", std::string_view("[]"));
        return;
    }
    for (const LedPortConfig& p : c.ports) {
        size_t s = w.open("[[ports]]");
        w.line(s, "enabled", p.enabled);
        w.line(s, "led_count", p.led_count);
        w.line(s, "reversed", p.reversed);
        w.line(s, "brightness", p.brightness);
    }
}

// The `group` tag of each variant, in variant order.
constexpr std::array<std::string_view, 6> kGroupTags{"pedals",    "handbrake", "button_box",
                                                     "wheel_hub", "haptics",   "led_controller"};

} // namespace

// The variant's index picks the tag and its type picks the write_record overload. A new
// alternative therefore needs an overload, a tag at the same position in kGroupTags, which the
// compiler does not compare with the variant, and a branch in config_from_toml.
std::string config_to_toml(const DeviceConfig& config) {
    TomlWriter w;
    w.line(0, "group", quoted(kGroupTags[config.value.index()]));
    std::visit([&](const auto& record) { write_record(w, record); }, config.value);
    return w.text();
}

// ---------------------------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------------------------
namespace {

std::string escaped_string(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        auto u = static_cast<unsigned char>(ch);
        switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (u < 0x20 || u == 0x7f) {
                char buf[12];
                std::snprintf(buf, sizeof buf, "\\u{%x}", u);
                out += buf;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

// to_chars without a format gives the shortest text that reads back as the same double, and 64
// characters are ample for it. 1.5 stays "1.5", and 1e+30 is left alone because of its 'e' and
// '+'; only text made of digits and minus signs gets the suffix.
std::string float_text(double v) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, ec == std::errc() ? end : buf);
    // A float with an integral value still reads as a float: 30.0, not 30.
    if (s.find_first_not_of("-0123456789") == std::string::npos) s += ".0";
    return s;
}

// For the date and time types, which the TOML library can print to a stream.
template <class T>
std::string streamed(const T& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

// How a value met in the file is named in error texts.
std::string describe(const toml::node& n) {
    // Scalars are named with their value, as in "integer `300`", while arrays and tables are named
    // by kind only, so an error text does not carry their contents.
    switch (n.type()) {
    case toml::node_type::integer: return "integer `" + std::to_string(n.as_integer()->get()) + "`";
    case toml::node_type::floating_point: return "floating point `" + float_text(n.as_floating_point()->get()) + "`";
    case toml::node_type::boolean: return std::string("boolean `") + (n.as_boolean()->get() ? "true" : "false") + "`";
    case toml::node_type::string: return "string " + escaped_string(n.as_string()->get());
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    case toml::node_type::date: return "date `" + streamed(n.as_date()->get()) + "`";
    case toml::node_type::time: return "time `" + streamed(n.as_time()->get()) + "`";
    case toml::node_type::date_time: return "date-time `" + streamed(n.as_date_time()->get()) + "`";
    case toml::node_type::none: break;
    }
    return "value";
}

// For a value of the wrong kind. invalid_value below is for the right kind with unusable content:
// a string where a byte belongs is an invalid type, 300 there is "invalid value: integer `300`,
// expected u8".
Error invalid_type(const toml::node& n, std::string_view expected) {
    return Error("invalid type: " + describe(n) + ", expected " + std::string(expected));
}
Error invalid_value(const std::string& what, std::string_view expected) {
    return Error("invalid value: " + what + ", expected " + std::string(expected));
}
Error invalid_length(size_t length, std::string_view expected) {
    return Error("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}
Error missing_field(std::string_view key) { return Error("missing field `" + std::string(key) + "`"); }
Error duplicate_field(std::string_view key) { return Error("duplicate field `" + std::string(key) + "`"); }
Error unknown_variant(std::string_view found, std::string_view expected) {
    return Error("unknown variant `" + std::string(found) + "`, expected " + std::string(expected));
}

std::string elements_in_sequence(size_t n) {
    return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

// "one of `a`, `b`, `c`", or "`a` or `b`" for two names.
template <size_t N>
std::string expected_names(const std::array<std::string_view, N>& names) {
    std::string s;
    if (N == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    s = "one of ";
    for (size_t i = 0; i < N; ++i) {
        if (i) s += ", ";
        s += "`";
        s += names[i];
        s += "`";
    }
    return s;
}

// TOML integers arrive as signed 64-bit values, so the range is checked before narrowing: -1 and
// 4294967296 are errors instead of wrapping around. A float is refused even when it is whole, such
// as 30.0.
Result<std::uint32_t> read_u32(const toml::node& n) {
    const auto* i = n.as_integer();
    if (!i) return invalid_type(n, "u32");
    std::int64_t v = i->get();
    if (v < 0 || v > 0xFFFFFFFFLL) return invalid_value(describe(n), "u32");
    return static_cast<std::uint32_t>(v);
}

// Same rule as read_u32 with the limit 255; used for the color components.
Result<std::uint8_t> read_u8(const toml::node& n) {
    const auto* i = n.as_integer();
    if (!i) return invalid_type(n, "u8");
    std::int64_t v = i->get();
    if (v < 0 || v > 255) return invalid_value(describe(n), "u8");
    return static_cast<std::uint8_t>(v);
}

// Nothing is converted: 1 and "true" are type errors.
Result<bool> read_bool(const toml::node& n) {
    const auto* b = n.as_boolean();
    if (!b) return invalid_type(n, "a boolean");
    return b->get();
}

// An enum value: its string, or a one-key table naming it with an empty table as value.
template <class E, size_t N>
Result<E> read_enum(const toml::node& n, const std::array<std::string_view, N>& names) {
    // Compares names exactly, upper and lower case included; the index found is the enum value.
    auto index_of = [&](std::string_view s) -> std::optional<size_t> {
        for (size_t i = 0; i < N; ++i)
            if (names[i] == s) return i;
        return std::nullopt;
    };
    if (const auto* s = n.as_string()) {
        auto i = index_of(s->get());
        if (!i) return unknown_variant(s->get(), expected_names(names));
        return static_cast<E>(*i);
    }
    if (const auto* t = n.as_table()) {
        // With no key there is no name, and with two the choice would be ambiguous.
        if (t->size() != 1) return invalid_value("map", "map with a single key");
        auto entry = t->begin(); // the iterator owns the pair it yields; keep it alive
        const toml::key& key = entry->first;
        const toml::node& value = entry->second;
        auto i = index_of(key.str());
        if (!i) return unknown_variant(key.str(), expected_names(names));
        // The name carries no data, so its value must be an empty table: { brake = {} } reads like
        // "brake", while { brake = 1 } is a type error.
        const auto* unit = value.as_table();
        if (!unit || !unit->empty()) return invalid_type(value, "unit");
        return static_cast<E>(*i);
    }
    return invalid_type(n, "string or map");
}

// These four bind a name table to its enum, giving the one-argument form that store and read_list
// take as a template argument.
Result<DacSource> read_dac_source(const toml::node& n) { return read_enum<DacSource>(n, kDacSourceNames); }
Result<ActuatorType> read_actuator(const toml::node& n) { return read_enum<ActuatorType>(n, kActuatorNames); }
Result<Intensity> read_intensity(const toml::node& n) { return read_enum<Intensity>(n, kIntensityNames); }
Result<FanPosition> read_fan(const toml::node& n) { return read_enum<FanPosition>(n, kFanNames); }

// Elements are read before the array is checked for being too long, so [256, 0, 0, 0] reports the
// value 256 and [1, 2, 3, 4] reports the length 4.
Result<Rgb> read_color(const toml::node& n) {
    constexpr std::string_view kExpected = "an array of length 3";
    const auto* a = n.as_array();
    if (!a) return invalid_type(n, kExpected);
    std::uint8_t c[3];
    for (size_t i = 0; i < 3; ++i) {
        // Must come before the access below: get() gives null past the end, and the result is
        // dereferenced. For [1, 2] it stops at i = 2 and reports length 2.
        if (i >= a->size()) return invalid_length(a->size(), kExpected);
        auto v = read_u8(*a->get(i));
        if (!v) return std::move(v).error();
        c[i] = *v;
    }
    if (a->size() > 3) return invalid_length(a->size(), elements_in_sequence(3));
    return Rgb{c[0], c[1], c[2]};
}

// Reads an array with one reader for all its elements, and stops at the first that fails,
// returning that element's error without its position. An empty array gives an empty list.
// Sections such as [[ports]] and an inline array reach this as the same kind of node.
template <class T, Result<T> (*Element)(const toml::node&)>
Result<std::vector<T>> read_list(const toml::node& n) {
    const auto* a = n.as_array();
    if (!a) return invalid_type(n, "a sequence");
    std::vector<T> out;
    out.reserve(a->size());
    for (const toml::node& e : *a) {
        auto v = Element(e);
        if (!v) return std::move(v).error();
        out.push_back(std::move(v).value());
    }
    return out;
}

// One field of a record: its key, how its value is read and stored, and what it becomes when
// absent (nullptr for a required field).
template <class R>
struct Field {
    std::string_view key;
    // Plain function pointers let the field tables be constexpr; the lambdas in them convert
    // because they capture nothing.
    Status (*read)(const toml::node&, R&);
    void (*absent)(R&);
};

// Each use in a field table becomes a function of its own, with the member and its value reader
// fixed at compile time. The member is assigned only after the reader succeeded. For an optional
// member such as max_force, the assignment is what makes it hold a value.
template <class R, auto Member, auto Reader>
Status store(const toml::node& n, R& record) {
    auto v = Reader(n);
    if (!v) return std::move(v).error();
    record.*Member = std::move(v).value();
    return {};
}

// The parsed table iterates in key order, not in file order, so with bad values in both `throttle`
// and `brake` the error is that of `brake`.
template <class R, size_t N>
Result<R> read_table(const toml::table& t, const std::array<Field<R>, N>& fields) {
    R record{};
    std::array<bool, N> seen{};
    // Values are read as their keys are met; absent keys are looked for only afterwards, so a
    // bad value is reported even when a required key is missing as well.
    for (const auto& [key, value] : t) {
        size_t i = 0;
        while (i < N && fields[i].key != key.str()) ++i;
        // Lets the top level carry `group` without a field for it. It also means that a misspelt
        // key shows up only as a missing required field, or passes silently as the default of an
        // optional one.
        if (i == N) continue; // unknown keys are skipped unread
        if (seen[i]) return duplicate_field(fields[i].key);
        // The first bad value ends the read and its error is passed on as it is, without the key
        // it belongs to.
        if (Status s = fields[i].read(value, record); !s) return std::move(s).error();
        seen[i] = true;
    }
    // Goes in field table order, so of several missing required keys the one listed first is
    // reported.
    for (size_t i = 0; i < N; ++i) {
        if (seen[i]) continue;
        if (!fields[i].absent) return missing_field(fields[i].key);
        fields[i].absent(record);
    }
    return record;
}

// Accepts a record as a table or as an array of its values in field order: for a handbrake, dac =
// [true, false, 0, 4095] sets enable, invert, val_min and val_max. The order of a field table is
// therefore part of the format for nested records. The configuration itself comes in as the
// document root, which is a table.
template <class R, size_t N>
Result<R> read_record(const toml::node& n, std::string_view name, const std::array<Field<R>, N>& fields) {
    if (const auto* t = n.as_table()) return read_table(*t, fields);
    const auto* a = n.as_array();
    if (!a) return invalid_type(n, "struct " + std::string(name));
    R record{};
    for (size_t i = 0; i < N; ++i) {
        // Past the end of the array, optional fields take their absent value and the first
        // required one fails, with its index as the reported length. A PedalChannel array of 3
        // gets defaults for max_force and output_curve_preset, then fails at output_curve with
        // length 5.
        if (i < a->size()) {
            if (Status s = fields[i].read(*a->get(i), record); !s) return std::move(s).error();
        } else if (fields[i].absent) {
            fields[i].absent(record);
        } else {
            return invalid_length(i, "struct " + std::string(name) + " with " + std::to_string(N) +
                                         (N == 1 ? " element" : " elements"));
        }
    }
    // Checked after the fields are read, so a bad value among the first N is reported ahead of the
    // excess length.
    if (a->size() > N) return invalid_length(a->size(), elements_in_sequence(N));
    return record;
}

Result<PedalChannel> read_pedal_channel(const toml::node& n) {
    using R = PedalChannel;
    // The defaults for top_dz and max_force mirror what write_pedal_channel leaves out.
    // output_curve_preset is written each time but may be absent, and then reads as 0.
    static constexpr std::array<Field<R>, 6> fields{{
        {"top_dz", store<R, &R::top_dz, read_u32>, [](R& r) { r.top_dz = 0; }},
        {"bottom_dz", store<R, &R::bottom_dz, read_u32>, nullptr},
        {"filter_level", store<R, &R::filter_level, read_u32>, nullptr},
        {"max_force", store<R, &R::max_force, read_u32>, [](R& r) { r.max_force.reset(); }},
        {"output_curve_preset", store<R, &R::output_curve_preset, read_u32>, [](R& r) { r.output_curve_preset = 0; }},
        {"output_curve", store<R, &R::output_curve, read_list<std::uint32_t, read_u32>>, nullptr},
    }};
    return read_record(n, "PedalChannel", fields);
}

Result<DacChannel> read_dac_channel(const toml::node& n) {
    using R = DacChannel;
    // All five are required, so a [[dac]] entry that lacks one makes the whole profile fail to
    // load.
    static constexpr std::array<Field<R>, 5> fields{{
        {"source", store<R, &R::source, read_dac_source>, nullptr},
        {"enable", store<R, &R::enable, read_bool>, nullptr},
        {"invert", store<R, &R::invert, read_bool>, nullptr},
        {"val_min", store<R, &R::val_min, read_u32>, nullptr},
        {"val_max", store<R, &R::val_max, read_u32>, nullptr},
    }};
    return read_record(n, "DacChannel", fields);
}

Result<PedalsConfig> read_pedals(const toml::node& n) {
    using R = PedalsConfig;
    // The three pedals must each be present. A missing `dac` leaves no list, while "dac = []"
    // gives an empty one, as write_record tells them apart.
    static constexpr std::array<Field<R>, 4> fields{{
        {"throttle", store<R, &R::throttle, read_pedal_channel>, nullptr},
        {"brake", store<R, &R::brake, read_pedal_channel>, nullptr},
        {"clutch", store<R, &R::clutch, read_pedal_channel>, nullptr},
        {"dac", store<R, &R::dac, read_list<DacChannel, read_dac_channel>>, [](R& r) { r.dac.reset(); }},
    }};
    return read_record(n, "PedalsConfig", fields);
}

Result<HandbrakeDac> read_handbrake_dac(const toml::node& n) {
    using R = HandbrakeDac;
    static constexpr std::array<Field<R>, 4> fields{{
        {"enable", store<R, &R::enable, read_bool>, nullptr},
        {"invert", store<R, &R::invert, read_bool>, nullptr},
        {"val_min", store<R, &R::val_min, read_u32>, nullptr},
        {"val_max", store<R, &R::val_max, read_u32>, nullptr},
    }};
    return read_record(n, "HandbrakeDac", fields);
}

Result<HandbrakeConfig> read_handbrake(const toml::node& n) {
    using R = HandbrakeConfig;
    // Only output_curve_preset and `dac` may be absent; the keys match those of the handbrake's
    // write_record.
    static constexpr std::array<Field<R>, 7> fields{{
        {"max_force", store<R, &R::max_force, read_u32>, nullptr},
        {"bottom_dz", store<R, &R::bottom_dz, read_u32>, nullptr},
        {"filter_level", store<R, &R::filter_level, read_u32>, nullptr},
        {"button_trigger", store<R, &R::button_trigger, read_u32>, nullptr},
        {"output_curve_preset", store<R, &R::output_curve_preset, read_u32>, [](R& r) { r.output_curve_preset = 0; }},
        {"output_curve", store<R, &R::output_curve, read_list<std::uint32_t, read_u32>>, nullptr},
        {"dac", store<R, &R::dac, read_handbrake_dac>, [](R& r) { r.dac.reset(); }},
    }};
    return read_record(n, "HandbrakeConfig", fields);
}

Result<ButtonBoxConfig> read_button_box(const toml::node& n) {
    using R = ButtonBoxConfig;
    // slot_index has no entry, so a file that contains the key has it skipped like any unknown
    // one.
    static constexpr std::array<Field<R>, 2> fields{{
        {"brightness", store<R, &R::brightness, read_u32>, nullptr},
        {"colors", store<R, &R::colors, read_list<Rgb, read_color>>, nullptr},
    }};
    auto r = read_record(n, "ButtonBoxConfig", fields);
    if (r) r->slot_index = NO_SLOT; // the slot is the device's state, never the file's
    return r;
}

Result<WheelHubConfig> read_wheel_hub(const toml::node& n) {
    using R = WheelHubConfig;
    static constexpr std::array<Field<R>, 3> fields{{
        {"mode", store<R, &R::mode, read_u32>, nullptr},
        {"led_state", store<R, &R::led_state, read_bool>, nullptr},
        {"led_brightness", store<R, &R::led_brightness, read_u32>, nullptr},
    }};
    return read_record(n, "WheelHubConfig", fields);
}

Result<HapticsChannel> read_haptics_channel(const toml::node& n) {
    using R = HapticsChannel;
    // Only `fan` may be absent, and then reads as FanPosition::none, although the writer puts it
    // in each channel.
    static constexpr std::array<Field<R>, 4> fields{{
        {"amplitude", store<R, &R::amplitude, read_u32>, nullptr},
        {"actuator", store<R, &R::actuator, read_actuator>, nullptr},
        {"intensity", store<R, &R::intensity, read_intensity>, nullptr},
        {"fan", store<R, &R::fan, read_fan>, [](R& r) { r.fan = FanPosition::none; }},
    }};
    return read_record(n, "HapticsChannel", fields);
}

Result<HapticsConfig> read_haptics(const toml::node& n) {
    using R = HapticsConfig;
    // Required even when there are no channels: the file then says "channels = []".
    static constexpr std::array<Field<R>, 1> fields{{
        {"channels", store<R, &R::channels, read_list<HapticsChannel, read_haptics_channel>>, nullptr},
    }};
    return read_record(n, "HapticsConfig", fields);
}

Result<LedPortConfig> read_led_port(const toml::node& n) {
    using R = LedPortConfig;
    // The numbers are checked only for fitting 32 bits; no tighter limit on led_count or
    // brightness is applied here.
    static constexpr std::array<Field<R>, 4> fields{{
        {"enabled", store<R, &R::enabled, read_bool>, nullptr},
        {"led_count", store<R, &R::led_count, read_u32>, nullptr},
        {"reversed", store<R, &R::reversed, read_bool>, nullptr},
        {"brightness", store<R, &R::brightness, read_u32>, nullptr},
    }};
    return read_record(n, "LedPortConfig", fields);
}

Result<LedControllerConfig> read_led_controller(const toml::node& n) {
    using R = LedControllerConfig;
    static constexpr std::array<Field<R>, 1> fields{{
        {"ports", store<R, &R::ports, read_list<LedPortConfig, read_led_port>>, nullptr},
    }};
    return read_record(n, "LedControllerConfig", fields);
}

// Brings the different record results to the one return type of config_from_toml; an error passes
// through unchanged.
template <class T>
Result<DeviceConfig> as_config(Result<T> r) {
    if (!r) return std::move(r).error();
    return DeviceConfig(std::move(r).value());
}

std::string parse_error_text(const toml::parse_error& e) {
    std::string s(e.description());
    const toml::source_position& at = e.source().begin;
    if (at) s += " (line " + std::to_string(at.line) + ", column " + std::to_string(at.column) + ")";
    return s;
}

} // namespace

// Errors come in stages: TOML syntax first, then the `group` tag, then the fields of the chosen
// record. Nothing of a profile that fails part way is returned.
Result<DeviceConfig> config_from_toml(std::string_view text) {
    toml::parse_result parsed = toml::parse(text);
    if (!parsed) return Error(parse_error_text(parsed.error()));
    // `root` and the nodes taken from it live inside `parsed`, which must stay in place until the
    // record has been read. The result holds its own copies.
    const toml::table& root = parsed.table();

    // Only the top level's `group` is the tag; the record readers skip it as an unknown key.
    const toml::node* group = root.get("group");
    if (!group) return missing_field("group");
    const auto* tag = group->as_string();
    // The tag must be a plain string; the one-key table form that read_enum accepts is not taken
    // here.
    if (!tag) return invalid_type(*group, "variant identifier");
    const std::string& g = tag->get();
    // The positions used in this chain are the variant indexes that config_to_toml writes by, so
    // each reader must yield the alternative at the same index.
    if (g == kGroupTags[0]) return as_config(read_pedals(root));
    if (g == kGroupTags[1]) return as_config(read_handbrake(root));
    if (g == kGroupTags[2]) return as_config(read_button_box(root));
    if (g == kGroupTags[3]) return as_config(read_wheel_hub(root));
    if (g == kGroupTags[4]) return as_config(read_haptics(root));
    if (g == kGroupTags[5]) return as_config(read_led_controller(root));
    // A tag that matches none, including one that differs only in case, is reported together with
    // the six accepted names.
    return unknown_variant(g, expected_names(kGroupTags));
}

} // namespace tessard::device
