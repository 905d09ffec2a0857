/*
 * Turns scenario JSON into a checked Scenario, and its entries into simulated devices.
 * parse_scenario walks the root object and hands the parts to helpers returning a Result; the
 * first error ends the parse, usually with the path of its key in front. Devices are read before
 * the timeline, whose commands are checked against them, and parse_device builds each device once
 * as a trial so that refusals surface at load. Input takes two steps: input_values checks names
 * and ranges, then input_sample fits the fields to a model, filling gaps from a live configuration
 * if one is passed.
 */
#include "daemon/sim/scenario/scenario.h"

#include "daemon/sim/scenario/command.h"
#include "daemon/sim/scenario/hex.h"
#include "daemon/sim/sim_host_view.h"
#include "daemon/src/device/config_proto.h"

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

namespace tessard::sim::scenario {

namespace {

using nlohmann::json;

Error at(const std::string& where, const std::string& what) { return Error(where + ": " + what); }

// Root keys come with an empty `where` and get no leading dot: "log" stays "log", while
// "request_budget" under "server" becomes "server.request_budget".
std::string key_path(const std::string& where, const char* key) { return where.empty() ? key : where + "." + key; }

// A JSON number, or a text in C notation ("0x0105", "261").
Result<std::uint64_t> number(const json& j, const std::string& where) {
    if (j.is_number_unsigned()) return j.get<std::uint64_t>();
    // Negative numbers fail this test and fractions such as 1.5 are not integers, so both fall
    // through to the error at the end.
    if (j.is_number_integer() && j.get<std::int64_t>() >= 0) return std::uint64_t(j.get<std::int64_t>());
    if (j.is_string()) {
        const std::string s = j.get<std::string>();
        try {
            std::size_t used = 0;
            // Base 0 takes the base from the prefix: "0x0105" is 261, "261" is decimal, and "0105"
            // is octal, 69. Text without digits or a value beyond 64 bits throws, which the catch
            // turns into the common error.
            const auto v = std::stoull(s, &used, 0);
            // stoull stops quietly at the first character it cannot use, so the length has to be
            // compared: "12x" uses 2 of 3 characters and is refused.
            if (used == s.size() && !s.empty() && s[0] != '-') return std::uint64_t(v);
        } catch (...) {
        }
    }
    return at(where, "not a non-negative number");
}

// Reads the value at 64 bits and compares before narrowing, so 70000 for a 16-bit key is an error
// and does not wrap to 4464. The key must be present, because at() throws on a missing one;
// callers check that first.
template <class T>
Result<T> bounded(const json& obj, const char* key, const std::string& where) {
    const std::string w = key_path(where, key);
    auto n = number(obj.at(key), w);
    if (!n) return std::move(n).error();
    if (*n > std::uint64_t(std::numeric_limits<T>::max())) return at(w, "out of range");
    return T(*n);
}

// Separates two outcomes: a bad value is an error in the Result, an absent key is a success
// holding an empty optional. Callers therefore test the Result first, then the optional; with
// `auto vid`, *vid is the optional and **vid the number.
template <class T>
Result<std::optional<T>> optional_bounded(const json& obj, const char* key, const std::string& where) {
    if (!obj.contains(key)) return std::optional<T>{};
    auto v = bounded<T>(obj, key, where);
    if (!v) return std::move(v).error();
    return std::optional<T>(*v);
}

// The key must be present here too. Empty text passes, so a caller that needs content has to test
// for it, as parse_scenario does for paths.
Result<std::string> text(const json& obj, const char* key, const std::string& where) {
    if (!obj.at(key).is_string()) return at(key_path(where, key), "not a text");
    return obj.at(key).get<std::string>();
}

// One row of the table input_values checks against. The field names must match the ones
// input_sample looks up: a name spelled differently there would be accepted here and then read as
// 0.
struct InputKind {
    const char* name;
    device::InputLayout layout;
    std::vector<std::pair<const char*, std::uint64_t>> fields; // name, largest value
};

const std::vector<InputKind>& input_kinds() {
    using device::InputLayout;
    // Each maximum matches what input_sample stores the field in, so its casts lose no bits; 1
    // marks an on/off field. Widening a limit here means widening the member and the cast as well.
    // The table is built on the first call and lives until the program ends, so references to it
    // stay valid.
    static const std::vector<InputKind> kinds = {
        {"pedals", InputLayout::pedals,
         {{"throttle", 0xFFFF}, {"brake", 0xFFFF}, {"clutch", 0xFFFF},
          {"throttle_raw", 0xFFFF}, {"brake_raw", 0xFFFF}, {"clutch_raw", 0xFFFF}}},
        {"handbrake", InputLayout::handbrake, {{"value", 0xFFFF}, {"value_raw", 0xFFFF}, {"button", 1}}},
        {"button_box", InputLayout::button_box, {{"buttons", 0xFFFFFFFF}}},
        {"wheel_hub", InputLayout::wheel_hub,
         {{"buttons_low", std::numeric_limits<std::uint64_t>::max()}, {"buttons_high", 0xFFFFFFFF},
          {"mode", 0xFF}, {"led_state", 1}, {"led_brightness", 0xFF}}},
        {"shifter", InputLayout::shifter, {{"gear", 0xFF}, {"button_a", 1}, {"button_b", 1}}},
    };
    return kinds;
}

// Keeps only the fields that were written, so that input_sample can still tell an absent field
// from a written 0. An empty inner object, as in {"pedals": {}}, is valid and leaves out every
// field.
Result<InputValues> input_values(const json& j, const std::string& where) {
    if (!j.is_object() || j.size() != 1) return at(where, "an input object names exactly one kind");
    // The key and value live in `j`; items() would hand out references into a temporary.
    const auto only = j.begin();
    const std::string& name = only.key();
    const json& v = only.value();
    const auto& kinds = input_kinds();
    auto kind = std::find_if(kinds.begin(), kinds.end(), [&](const InputKind& k) { return name == k.name; });
    if (kind == kinds.end()) return at(where, "unknown input kind '" + name + "'");
    const std::string w = where + "." + name;
    if (!v.is_object()) return at(w, "not an object");
    InputValues out;
    out.kind = kind->layout;
    for (const auto& [key, value] : v.items()) {
        auto field = std::find_if(kind->fields.begin(), kind->fields.end(),
                                  [&](const auto& f) { return key == f.first; });
        if (field == kind->fields.end()) return at(w, "unknown input field \"" + key + "\"");
        std::uint64_t n = 0;
        // Booleans become 1 or 0 and go through the same range check as numbers, so a button may
        // be written as true or 1. The number 2 for a button exceeds its maximum of 1 and is
        // refused.
        if (value.is_boolean()) {
            n = value.get<bool>() ? 1 : 0;
        } else {
            auto parsed = number(value, w + "." + key);
            if (!parsed) return std::move(parsed).error();
            n = *parsed;
        }
        if (n > field->second) return at(w + "." + key, "out of range");
        out.fields[key] = n;
    }
    return out;
}

// Checks in two stages: protobuf's JSON reader, which takes text and hence the dump, settles
// whether the object fits the message, then config_from_proto decides whether the message makes a
// configuration. Whether it suits the device's model is left to the trial build in parse_device.
Result<device::DeviceConfig> parse_config(const json& j, const std::string& where) {
    tessard::v1::DeviceConfig message;
    auto st = google::protobuf::util::JsonStringToMessage(j.dump(), &message);
    if (!st.ok()) return at(where, "not a device configuration: " + std::string(st.message()));
    auto config = device::config_from_proto(message);
    if (!config) return at(where, "missing or invalid config");
    return std::move(*config);
}

// Without a model, the USB ids are the lookup key, so both are required. With a model they only
// narrow the choice: each id given must match, and one alone is enough.
Result<device::DeviceModel> parse_model(const json& d, const std::string& where) {
    auto vid = optional_bounded<std::uint16_t>(d, "vendor_id", where);
    if (!vid) return std::move(vid).error();
    auto pid = optional_bounded<std::uint16_t>(d, "product_id", where);
    if (!pid) return std::move(pid).error();
    if (!d.contains("model")) {
        if (!*vid || !*pid) return at(where + ".model", "missing");
        const auto* m = device::find_model_by_usb_id(**vid, **pid);
        if (!m) return at(where, "no catalogue model with these USB ids");
        return *m;
    }
    if (!d.at("model").is_string()) return at(where + ".model", "not a text");
    const std::string id = d.at("model").get<std::string>();
    // The first row that passes wins. When several rows share a model id, a USB id is what selects
    // a later one.
    for (const auto& m : device::device_models()) {
        if (m.id != id || (*vid && m.vendor_id != **vid) || (*pid && m.product_id != **pid)) continue;
        return m;
    }
    if (*vid || *pid) return at(where + ".model", "no catalogue model \"" + id + "\" with those USB ids");
    return at(where + ".model", "no catalogue model \"" + id + "\"");
}

Result<InterfaceLayout> parse_layout(const json& v, const std::string& where) {
    // A value that is not text counts as empty, matches no layout and ends in the same error as a
    // misspelled one.
    const std::string s = v.is_string() ? v.get<std::string>() : "";
    if (s == "separate") return InterfaceLayout::separate;
    if (s == "shared_path") return InterfaceLayout::shared_path;
    if (s == "vendor_only") return InterfaceLayout::vendor_only;
    return at(where, "unknown layout \"" + s + "\" (separate, shared_path, vendor_only)");
}

// Reduces every step to report bytes at load, so that an input the model cannot encode fails here
// with the step's path. Steps keep the order in which they are written; unlike the timeline, they
// are not sorted by at_ms.
Result<InputScript> parse_script(const json& s, const device::DeviceModel& model, const std::string& w) {
    if (!s.is_object() || !s.contains("steps") || !s.at("steps").is_array()) return at(w, "needs a steps list");
    InputScript script;
    for (std::size_t i = 0; i < s.at("steps").size(); ++i) {
        const json& step = s.at("steps")[i];
        const std::string sw = w + ".steps[" + std::to_string(i) + "]";
        if (!step.is_object()) return at(sw, "not an object");
        if (!step.contains("at_ms")) return at(sw, "needs at_ms");
        auto at_ms = bounded<std::uint32_t>(step, "at_ms", sw);
        if (!at_ms) return std::move(at_ms).error();
        // Report bytes are taken as written, without a check of their length or content against
        // the model. A step with both keys uses the report, and its input is not looked at.
        if (step.contains("report")) {
            auto bytes = step.at("report").is_string() ? parse_hex(step.at("report").get<std::string>())
                                                       : std::optional<Bytes>{};
            if (!bytes) return at(sw + ".report", "not hexadecimal bytes");
            script.steps.push_back({std::chrono::milliseconds(*at_ms), std::move(*bytes)});
            continue;
        }
        if (!step.contains("input")) return at(sw, "needs an input or a report");
        auto values = input_values(step.at("input"), sw + ".input");
        if (!values) return std::move(values).error();
        // No live configuration is passed, so a wheel hub step without mode, LED state or
        // brightness sends 0 for them, unlike the device's current input in make_device.
        auto sample = input_sample(*values, model);
        if (!sample) return at(sw + ".input", sample.error().message());
        auto report = SimDevice::encode_input(model.input_layout, *sample);
        if (!report) return at(sw + ".input", report.error().message());
        script.steps.push_back({std::chrono::milliseconds(*at_ms), std::move(*report)});
    }
    if (s.contains("repeat_ms")) {
        auto repeat = bounded<std::uint32_t>(s, "repeat_ms", w);
        if (!repeat) return std::move(repeat).error();
        if (*repeat == 0) return at(w + ".repeat_ms", "must be above 0");
        script.repeat_every = std::chrono::milliseconds(*repeat);
    }
    return script;
}

// Resolves the model first, because the default name and layout come from it and the script is
// encoded for it. Keys that are present then overwrite the defaults.
Result<ScenarioDevice> parse_device(const json& d, std::size_t index) {
    const std::string where = "devices[" + std::to_string(index) + "]";
    if (!d.is_object()) return at(where, "not an object");
    auto model = parse_model(d, where);
    if (!model) return std::move(model).error();
    ScenarioDevice out;
    out.model = std::move(*model);
    out.name = out.model.id;
    out.layout = default_layout(out.model);
    // Counts from 1 although the index counts from 0: devices[0] gets LAB1. The number is the
    // place in the list, so a device with its own serial still uses one up.
    out.serial = "LAB" + std::to_string(index + 1);
    if (d.contains("name")) {
        auto name = text(d, "name", where);
        if (!name) return std::move(name).error();
        // find_device reads a leading # as an index, so a device with such a name could not be
        // found by it.
        if (name->empty() || name->find_first_of(" \t\r\n") != std::string::npos || (*name)[0] == '#')
            return at(where + ".name", "the name must be one word, not starting with #");
        out.name = std::move(*name);
    }
    if (d.contains("layout")) {
        auto l = parse_layout(d.at("layout"), where + ".layout");
        if (!l) return std::move(l).error();
        out.layout = *l;
    }
    if (d.contains("plugged")) {
        if (!d.at("plugged").is_boolean()) return at(where + ".plugged", "not a boolean");
        out.plugged = d.at("plugged").get<bool>();
    }
    auto release = optional_bounded<std::uint16_t>(d, "release", where);
    if (!release) return std::move(release).error();
    out.release = *release;
    if (d.contains("product")) {
        // An absent key and a null both leave `product` empty; this flag tells them apart, the
        // first meaning the default string and the second none.
        out.product_given = true;
        if (d.at("product").is_string()) out.product = d.at("product").get<std::string>();
        else if (!d.at("product").is_null()) return at(where + ".product", "not a text or null");
    }
    if (d.contains("serial")) {
        auto serial = text(d, "serial", where);
        if (!serial) return std::move(serial).error();
        out.serial = std::move(*serial);
    }
    if (d.contains("config")) {
        auto c = parse_config(d.at("config"), where + ".config");
        if (!c) return std::move(c).error();
        out.config = std::move(*c);
    }
    if (d.contains("input")) {
        auto v = input_values(d.at("input"), where + ".input");
        if (!v) return std::move(v).error();
        out.input = std::move(*v);
    }
    if (d.contains("script")) {
        auto s = parse_script(d.at("script"), out.model, where + ".script");
        if (!s) return std::move(s).error();
        out.script = std::move(*s);
    }
    auto period = optional_bounded<std::uint32_t>(d, "stream_period_ms", where);
    if (!period) return std::move(period).error();
    if (*period) {
        if (**period == 0) return at(where + ".stream_period_ms", "must be above 0");
        out.stream_period = std::chrono::milliseconds(**period);
    }
    // What the model refuses (a configuration of another family, an input it does not send)
    // is a scenario error, found before anything runs.
    if (auto dev = make_device(out, TimePoint{}); !dev) return std::move(dev).error().context(where);
    return out;
}

} // namespace

InterfaceLayout default_layout(const device::DeviceModel& model) {
    return model.input_layout == device::InputLayout::none ? InterfaceLayout::vendor_only : InterfaceLayout::separate;
}

Result<std::size_t> find_device(const std::vector<ScenarioDevice>& devices, std::string_view name) {
    if (!name.empty() && name[0] == '#') {
        const auto digits = name.substr(1);
        // At most six digits keeps the number far below the limit of stoul, which therefore cannot
        // throw. "#" alone, "#-1" and "#1x" are refused here as well.
        if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string_view::npos)
            return Error("bad device index \"" + std::string(name) + "\"");
        const std::size_t i = std::stoul(std::string(digits));
        // Indices count from 0, so with two devices "#1" is the last valid one and "#2" is an
        // error.
        if (i >= devices.size()) return Error("no device " + std::string(name));
        return i;
    }
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (devices[i].name == name) return i;
    return Error("no device named \"" + std::string(name) + "\"");
}

Result<InputValues> parse_input(std::string_view json_text, const std::string& where) {
    // The false turns exceptions off: malformed text comes back as a discarded value, which the
    // next line turns into an error.
    json j = json::parse(json_text, nullptr, false);
    if (j.is_discarded()) return at(where, "not valid JSON");
    return input_values(j, where);
}

Result<device::InputSample> input_sample(const InputValues& values, const device::DeviceModel& model,
                                         const std::optional<device::DeviceConfig>& live) {
    using namespace device;
    if (model.input_layout == InputLayout::none) return Error("this device sends no input");
    // From here on the kind written and the model's layout are the same, so the switch may go by
    // values.kind.
    if (values.kind != model.input_layout) return Error("this device sends another kind of input");
    // An absent field reads as 0, and so would a key misspelled in the calls below; nothing
    // reports the difference.
    auto field = [&](const char* key) -> std::uint64_t {
        auto it = values.fields.find(key);
        return it == values.fields.end() ? 0 : it->second;
    };
    // Needed because field() gives 0 both for a written 0 and for an absent key. Only the wheel
    // hub uses it, where a written "mode": 0 must win over the live mode.
    auto given = [&](const char* key) { return values.fields.count(key) != 0; };
    switch (values.kind) {
    case InputLayout::pedals: {
        PedalsInput p;
        p.throttle = std::uint16_t(field("throttle"));
        p.brake = std::uint16_t(field("brake"));
        p.clutch = std::uint16_t(field("clutch"));
        p.throttle_raw = std::uint16_t(field("throttle_raw"));
        p.brake_raw = std::uint16_t(field("brake_raw"));
        p.clutch_raw = std::uint16_t(field("clutch_raw"));
        return InputSample(p);
    }
    case InputLayout::handbrake: {
        HandbrakeInput h;
        h.value = std::uint16_t(field("value"));
        h.value_raw = std::uint16_t(field("value_raw"));
        h.button = field("button") != 0;
        return InputSample(h);
    }
    case InputLayout::button_box: return InputSample(ButtonBoxInput{std::uint32_t(field("buttons"))});
    case InputLayout::wheel_hub: {
        WheelHubInput w;
        w.buttons_low = field("buttons_low");
        w.buttons_high = std::uint32_t(field("buttons_high"));
        w.mode = std::uint8_t(field("mode"));
        w.led_state = field("led_state") != 0;
        w.led_brightness = std::uint8_t(field("led_brightness"));
        // Null without a live configuration, and also when it belongs to another family; the
        // fields left out then stay 0.
        const auto* hub = live ? std::get_if<WheelHubConfig>(&live->value) : nullptr;
        if (hub) {
            if (!given("mode")) w.mode = static_cast<std::uint8_t>(hub->mode);
            if (!given("led_state")) w.led_state = hub->led_state;
            if (!given("led_brightness")) w.led_brightness = static_cast<std::uint8_t>(hub->led_brightness);
        }
        return InputSample(w);
    }
    case InputLayout::shifter: {
        ShifterInput s;
        s.gear = std::uint8_t(field("gear"));
        s.button_a = field("button_a") != 0;
        s.button_b = field("button_b") != 0;
        return InputSample(s);
    }
    case InputLayout::none: break;
    }
    return Error("this device sends no input");
}

// The configuration goes in before the input, because host_config reads it back to fill the wheel
// hub fields the input leaves out: with a stored brightness of 40 and an input naming only
// buttons, the sample carries 40. Any failure returns before the device is handed out, so callers
// see either a fully set up device or an error. parse_device also calls this, just for the error.
Result<std::shared_ptr<SimDevice>> make_device(const ScenarioDevice& entry, TimePoint start) {
    auto dev = std::make_shared<SimDevice>(entry.model);
    if (entry.release) dev->set_release_number(*entry.release);
    if (entry.config)
        if (auto st = host_write_config(*dev, *entry.config); !st) return Error("config: " + st.error().message());
    if (entry.input) {
        auto sample = input_sample(*entry.input, entry.model, host_config(*dev));
        if (!sample) return Error("input: " + sample.error().message());
        if (auto st = dev->set_input(*sample); !st) return Error("input: " + st.error().message());
    }
    if (entry.script) dev->set_script(*entry.script, start);
    if (entry.stream_period) dev->set_stream_period(*entry.stream_period);
    return dev;
}

namespace {

// Loops over the keys present instead of asking for the known ones, so a misspelled setting is an
// error and not a silent default. Settings that are absent stay empty.
Result<ServerLimits> parse_server_limits(const json& j) {
    if (!j.is_object()) return Error("server: not an object");
    ServerLimits limits;
    for (const auto& item : j.items()) {
        const std::string& key = item.key();
        const char* k = key.c_str();
        if (key == "handshake_timeout_ms" || key == "auth_timeout_ms") {
            auto ms = bounded<std::uint32_t>(j, k, "server");
            if (!ms) return std::move(ms).error();
            // Picks which of the two optionals to fill, so both time-outs share one check. Zero is
            // accepted for them, whereas the budgets below refuse it.
            auto& field = key == "auth_timeout_ms" ? limits.auth_timeout : limits.handshake_timeout;
            field = std::chrono::milliseconds(*ms);
        } else if (key == "connection_request_budget" || key == "request_budget") {
            auto bytes = bounded<std::uint64_t>(j, k, "server");
            if (!bytes) return std::move(bytes).error();
            if (*bytes == 0) return at(key_path("server", k), "not a budget");
            auto& field = key == "request_budget" ? limits.request_budget : limits.connection_request_budget;
            field = *bytes;
        } else {
            return at("server", "unknown setting \"" + key + "\"");
        }
    }
    return limits;
}

} // namespace

// Root keys not asked for below are ignored without an error, since the root also carries sections
// that are read elsewhere. A misspelled root key therefore goes unnoticed, unlike one under
// "server".
Result<Scenario> parse_scenario(std::string_view json_text) {
    json root = json::parse(json_text, nullptr, false);
    if (root.is_discarded()) return Error("scenario: not valid JSON");
    if (!root.is_object()) return Error("scenario: not a JSON object");
    Scenario s;
    // Four optional paths with the same rules, each key paired with the member it fills. The
    // pointers lead into `s`, so it has to be declared before the loop.
    for (auto [key, field] : {std::pair{"control", &s.control}, std::pair{"log", &s.log},
                              std::pair{"profiles_dir", &s.profiles_dir},
                              std::pair{"profile_sync_hold", &s.profile_sync_hold}}) {
        if (!root.contains(key)) continue;
        auto t = text(root, key, "");
        if (!t) return std::move(t).error();
        if (t->empty()) return at(key, "not a path");
        *field = std::filesystem::path(*t);
    }
    if (root.contains("fail_init")) {
        auto t = text(root, "fail_init", "");
        if (!t) return std::move(t).error();
        // Empty text is kept: the optional then holds a value, which differs from the key being
        // absent.
        s.fail_init = std::move(*t);
    }
    if (root.contains("protocol_version")) {
        auto v = bounded<std::uint32_t>(root, "protocol_version", "");
        if (!v) return std::move(v).error();
        s.protocol_version = *v;
    }
    if (root.contains("server")) {
        auto limits = parse_server_limits(root.at("server"));
        if (!limits) return std::move(limits).error();
        s.server = *limits;
    }
    if (root.contains("devices")) {
        if (!root.at("devices").is_array()) return Error("devices: not a list");
        // Holds default names too, so two entries of the same model without a "name" collide;
        // naming one of them resolves it. Unique names are what lets find_device stop at its first
        // match.
        std::set<std::string> names;
        for (std::size_t i = 0; i < root.at("devices").size(); ++i) {
            auto d = parse_device(root.at("devices")[i], i);
            if (!d) return std::move(d).error();
            if (!names.insert(d->name).second)
                return at("devices[" + std::to_string(i) + "].name",
                          "\"" + d->name + "\" used twice (give one of them a name)");
            s.devices.push_back(std::move(*d));
        }
    }
    if (root.contains("profiles")) {
        if (!root.at("profiles").is_array()) return Error("profiles: not a list");
        for (std::size_t i = 0; i < root.at("profiles").size(); ++i) {
            const json& p = root.at("profiles")[i];
            const std::string w = "profiles[" + std::to_string(i) + "]";
            // The model id is only checked to be text; it is not looked up in the catalogue here,
            // and the configuration is not compared with it.
            if (!p.is_object() || !p.contains("model") || !p.at("model").is_string() || !p.contains("name") ||
                !p.at("name").is_string() || !p.contains("config"))
                return at(w, "needs model, name and config");
            auto c = parse_config(p.at("config"), w + ".config");
            if (!c) return std::move(c).error();
            s.profiles.push_back({p.at("model").get<std::string>(), p.at("name").get<std::string>(), std::move(*c)});
        }
    }
    if (root.contains("timeline")) {
        if (!root.at("timeline").is_array()) return Error("timeline: not a list");
        for (std::size_t i = 0; i < root.at("timeline").size(); ++i) {
            const json& t = root.at("timeline")[i];
            const std::string w = "timeline[" + std::to_string(i) + "]";
            if (!t.is_object() || !t.contains("at_ms") || !t.contains("do") || !t.at("do").is_string())
                return at(w, "needs at_ms (milliseconds) and do (a command)");
            auto at_ms = bounded<std::uint32_t>(t, "at_ms", w);
            if (!at_ms) return std::move(at_ms).error();
            const std::string line = t.at("do").get<std::string>();
            // Parsed only to find mistakes before the run. The step stores the line itself, and
            // the parsed command is dropped.
            auto command = parse_command(line);
            if (!command) return std::move(command).error().context(w + ".do");
            // Commands that name no device skip the lookup. For the rest, a wrong name or an index
            // past the list fails at load; s.devices must be complete by now.
            if (!command->device.empty())
                if (auto dev = find_device(s.devices, command->device); !dev)
                    return std::move(dev).error().context(w + ".do");
            s.timeline.push_back({std::chrono::milliseconds(*at_ms), line});
        }
        // Stable, so commands due at the same time keep their written order: 500, 100, 500 becomes
        // 100, then the first 500, then the second. Sorting comes after the loop, so the indices
        // in error messages match the file.
        std::stable_sort(s.timeline.begin(), s.timeline.end(),
                         [](const TimelineStep& a, const TimelineStep& b) { return a.at < b.at; });
    }
    return s;
}

// Reads the whole file unchanged and leaves the checking to parse_scenario, adding the file name
// to its errors. An empty file yields empty text, which is refused as invalid JSON.
Result<Scenario> load_scenario(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Error("cannot read scenario " + file.string());
    std::stringstream content;
    content << in.rdbuf();
    return parse_scenario(content.str()).context("scenario " + file.string());
}

// Builds the entries directly, without JSON, and so without the duplicate check and trial build
// that parsed devices go through. The ids must stay distinct, because each becomes the device's
// name.
Scenario default_scenario() {
    static const char* const ids[] = {"pedals_dac", "handbrake_dac", "button_box_legacy", "wheel_hub_q3",
                                      "shifter_h", "immersion_box_vt4", "led_controller_mrp5"};
    Scenario s;
    for (const char* id : ids) {
        auto m = device::find_model(id);
        // An id the catalogue does not know is left out, and the rest of the list still loads.
        if (!m) continue;
        ScenarioDevice d;
        d.name = m->id;
        d.layout = default_layout(*m);
        // Counts the devices added so far, not the ids tried, so a skipped id leaves no gap: if
        // the second id were unknown, the third would get LAB2.
        d.serial = "LAB" + std::to_string(s.devices.size() + 1);
        // Moved from last, because the name and layout above are still read from *m.
        d.model = std::move(*m);
        s.devices.push_back(std::move(d));
    }
    return s;
}

} // namespace tessard::sim::scenario
