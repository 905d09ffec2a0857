/*
 * Turns scenario JSON into a Scenario and supplies the built-in one. parse_scenario checks the
 * outer object and hands each entry of "devices" to parse_device, which looks the model up in the
 * catalogue and fills in defaults for keys left out. The first problem found ends the parse with
 * an Error, so a caller never gets half a scenario. Timeline commands are kept as text and not
 * checked here.
 */
#include "daemon/sim/devlab/scenario.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

namespace tessard::devlab {

namespace {

using nlohmann::json;

// Takes a JSON number or a string. Base 0 lets stoul go by the prefix, so "0x0100" and "256" both
// give 256. Negative and fractional JSON numbers are not unsigned and end in the error below.
Result<std::uint16_t> parse_u16(const json& v, const std::string& what) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n <= 0xFFFF) return static_cast<std::uint16_t>(n);
    } else if (v.is_string()) {
        const std::string s = v.get<std::string>();
        try {
            std::size_t used = 0;
            const unsigned long n = std::stoul(s, &used, 0);
            // The whole string must have been used, or "12ab" would pass as 12. Text without
            // digits or too large for stoul throws and reaches the same error.
            if (used == s.size() && n <= 0xFFFF) return static_cast<std::uint16_t>(n);
        } catch (...) {
        }
    }
    return Error(what + ": expected a number from 0 to 0xFFFF");
}

Result<Layout> parse_layout(const std::string& s) {
    if (s == "separate") return Layout::separate;
    if (s == "shared_path") return Layout::shared_path;
    if (s == "vendor_only") return Layout::vendor_only;
    return Error("unknown layout \"" + s + "\" (separate, shared_path, vendor_only)");
}

// index counts from zero, while messages and default serials count from one: the first entry is
// "device 1" with serial LAB1.
Result<DeviceSpec> parse_device(const json& d, std::size_t index) {
    const std::string where = "device " + std::to_string(index + 1);
    if (!d.is_object()) return Error(where + ": expected an object");
    if (!d.contains("model") || !d["model"].is_string()) return Error(where + ": \"model\" missing");
    const std::string id = d["model"].get<std::string>();
    std::optional<std::uint16_t> vid, pid;
    if (d.contains("vid")) {
        auto v = parse_u16(d["vid"], where + " vid");
        if (!v) return std::move(v).error();
        vid = *v;
    }
    if (d.contains("pid")) {
        auto v = parse_u16(d["pid"], where + " pid");
        if (!v) return std::move(v).error();
        pid = *v;
    }
    // The first row that matches the id and whichever USB ids were given wins. A model listed
    // under two USB ids therefore gets its first row unless vid or pid picks the other.
    const device::DeviceModel* model = nullptr;
    for (const auto& m : device::device_models()) {
        if (m.id != id) continue;
        if (vid && m.vendor_id != *vid) continue;
        if (pid && m.product_id != *pid) continue;
        model = &m;
        break;
    }
    if (!model) return Error(where + ": no catalogue model \"" + id + "\" with those USB ids");

    DeviceSpec desc;
    desc.model = *model;
    desc.name = d.value("name", id);
    desc.serial = d.value("serial", "LAB" + std::to_string(index + 1));
    // Set before the "layout" key is read, so that an explicit layout replaces the model's
    // default.
    desc.layout = default_layout(*model);
    if (d.contains("layout")) {
        if (!d["layout"].is_string()) return Error(where + ": \"layout\" must be text");
        auto l = parse_layout(d["layout"].get<std::string>());
        if (!l) return std::move(l).error().context(where);
        desc.layout = *l;
    }
    if (d.contains("release")) {
        auto r = parse_u16(d["release"], where + " release");
        if (!r) return std::move(r).error();
        desc.release = *r;
    }
    if (d.contains("product")) {
        if (!d["product"].is_string()) return Error(where + ": \"product\" must be text");
        desc.product = d["product"].get<std::string>();
    }
    if (d.contains("plugged")) {
        if (!d["plugged"].is_boolean()) return Error(where + ": \"plugged\" must be true or false");
        desc.plugged = d["plugged"].get<bool>();
    }
    // The name stands as one word in log lines such as "plug NAME", so blanks and line ends would
    // make them ambiguous.
    if (desc.name.empty() || desc.name.find_first_of(" \t\r\n") != std::string::npos)
        return Error(where + ": the name must be one word");
    return desc;
}

} // namespace

Layout default_layout(const device::DeviceModel& model) {
    return model.input_layout == device::InputLayout::none ? Layout::vendor_only : Layout::separate;
}

Result<Scenario> parse_scenario(const std::string& json_text) {
    json doc;
    try {
        doc = json::parse(json_text);
    } catch (const std::exception& e) {
        return Error(std::string("scenario is not valid JSON: ") + e.what());
    }
    if (!doc.is_object()) return Error("scenario must be a JSON object");
    Scenario s;
    if (!doc.contains("devices") || !doc["devices"].is_array()) return Error("scenario: \"devices\" must be a list");
    std::set<std::string> names;
    for (std::size_t i = 0; i < doc["devices"].size(); ++i) {
        auto d = parse_device(doc["devices"][i], i);
        if (!d) return std::move(d).error();
        // insert reports false for a name already in the set. As the name defaults to the model
        // id, two devices of one model need at least one explicit name.
        if (!names.insert(d->name).second) return Error("scenario: device name \"" + d->name + "\" used twice");
        s.devices.push_back(std::move(*d));
    }
    if (doc.contains("timeline")) {
        if (!doc["timeline"].is_array()) return Error("scenario: \"timeline\" must be a list");
        for (const auto& t : doc["timeline"]) {
            if (!t.is_object() || !t.contains("at_ms") || !t["at_ms"].is_number_unsigned() || !t.contains("do") ||
                !t["do"].is_string())
                return Error("scenario: each timeline step needs \"at_ms\" (milliseconds) and \"do\" (a command)");
            s.timeline.push_back({std::chrono::milliseconds(t["at_ms"].get<std::uint64_t>()), t["do"].get<std::string>()});
        }
        // Steps may stand in any order in the JSON. The stable sort keeps steps with the same
        // at_ms in their written order, so two commands at 1500 stay as listed.
        std::stable_sort(s.timeline.begin(), s.timeline.end(),
                         [](const TimelineStep& a, const TimelineStep& b) { return a.at < b.at; });
    }
    for (const char* key : {"control", "log"}) {
        if (!doc.contains(key)) continue;
        // A missing key leaves the path unset, but an empty one is an error rather than a way to
        // switch it off.
        if (!doc[key].is_string() || doc[key].get<std::string>().empty())
            return Error(std::string("scenario: \"") + key + "\" must be a path");
        (std::string(key) == "control" ? s.control : s.log) = doc[key].get<std::string>();
    }
    return s;
}

Scenario default_scenario() {
    // One model per family, the current generation where there are several.
    static const char* const ids[] = {"pedals_dac", "handbrake_dac", "button_box_legacy", "wheel_hub_q3",
                                      "shifter_h", "immersion_box_vt4", "led_controller_mrp5"};
    Scenario s;
    std::size_t index = 0;
    for (const char* id : ids) {
        auto m = device::find_model(id);
        // An id the catalogue lacks is skipped. The counter goes up only for models found, so the
        // serials run LAB1, LAB2 and on without gaps.
        if (!m) continue;
        DeviceSpec d;
        d.name = m->id;
        d.layout = default_layout(*m);
        d.serial = "LAB" + std::to_string(++index);
        // Moved last, since the name and the layout are read from the model above.
        d.model = std::move(*m);
        s.devices.push_back(std::move(d));
    }
    return s;
}

} // namespace tessard::devlab
