/*
 * Turns one line of text into a checked Command, carries it out on a Bench and words the answer.
 * run_command drives the path: parse_command settles syntax and number ranges without touching the
 * bench, then the device name is resolved to an index, and a switch calls either the device model
 * or the bench. Nothing is kept here between commands; all lasting state sits in the bench and its
 * models. Failures travel back as an Error, which answer turns into text. state_json reads the
 * same bench and models, and write_state puts its text in a file.
 */
#include "daemon/sim/scenario/command.h"

#include "daemon/sim/scenario/hex.h"
#include "daemon/sim/sim_host_view.h"
#include "daemon/src/device/config_proto.h"

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>

namespace tessard::sim::scenario {

namespace {

using nlohmann::json;

struct VerbName {
    const char* name;
    Verb verb;
    bool takes_device;
};

// A verb needs its entry here and a case in both switches below: parse_command finds it by name in
// this table, and takes_device decides whether a device word is read before the verb's own
// arguments.
constexpr VerbName kVerbs[] = {
    {"plug", Verb::plug, true},           {"unplug", Verb::unplug, true},
    {"power_cycle", Verb::power_cycle, true}, {"release", Verb::release, true},
    {"input", Verb::input, true},         {"report", Verb::report, true},
    {"state", Verb::state, false},        {"fail_write", Verb::fail_write, false},
    {"after_flash", Verb::after_flash, true}, {"flash", Verb::flash, true},
    {"dfu_poll", Verb::dfu_poll, true},
};

// Line ends are cut only at the back, so a line handed over with its "\r\n" still parses.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The next blank-separated word; `rest` keeps what follows it.
std::string next_word(std::string_view& rest) {
    rest = trim(rest);
    // For the last word end is npos: substr then takes everything and rest becomes empty. An empty
    // result therefore means that no words remain, which words_left relies on to stop.
    const auto end = rest.find_first_of(" \t");
    std::string word(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : trim(rest.substr(end));
    return word;
}

// Base 0 lets the prefix choose the base: "0x0203" is 515, "12" is 12 and "010" is 8. Signs are
// refused first because stoull would accept "-1" and wrap it to a huge value. Comparing used with
// the size rejects trailing characters, as in "12ab", and the catch turns non-numbers and overflow
// into nullopt.
std::optional<std::uint64_t> c_number(const std::string& s) {
    if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
    try {
        std::size_t used = 0;
        const auto v = std::stoull(s, &used, 0);
        if (used == s.size()) return v;
    } catch (...) {
    }
    return std::nullopt;
}

Result<std::uint16_t> release_number(const std::string& word) {
    auto v = c_number(word);
    // The range is checked before the cast, which would otherwise cut 0x10203 down to 0x0203
    // unnoticed.
    if (!v || *v > 0xFFFF) return Error("bad release number \"" + word + "\"");
    return std::uint16_t(*v);
}

json config_json(const std::optional<device::DeviceConfig>& config) {
    if (!config) return nullptr;
    std::string text;
    google::protobuf::util::JsonPrintOptions opts;
    opts.preserve_proto_field_names = true;
    // Without this, fields holding their default, such as a zero, would be left out of the JSON.
    opts.always_print_primitive_fields = true;
    (void)google::protobuf::util::MessageToJsonString(device::config_to_proto(*config), &text, opts);
    return json::parse(text, nullptr, false);
}

// The text goes to a ".tmp" file beside the target, which is then renamed over it, so a reader
// polling the file doesn't meet a half-written one. The inner scope closes the stream before the
// rename.
Status write_state(Bench& bench, const std::filesystem::path& file) {
    auto tmp = file;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << state_json(bench);
        if (!out) return Error("state: cannot write " + tmp.string());
    }
    std::error_code ec;
    std::filesystem::rename(tmp, file, ec);
    if (ec) return Error("state: " + ec.message());
    return {};
}

} // namespace

// These defaults let a front end override only the commands it supports; the others answer with an
// error.
Status Bench::fail_write(unsigned) { return Error("fail_write: not available here"); }

Status Bench::after_flash(std::size_t index, std::optional<std::uint16_t>) {
    return Error(entries().at(index).name + " has no bootloader");
}

Result<std::vector<std::uint8_t>> Bench::flash(std::size_t index, std::uint32_t, std::uint32_t) {
    return Error(entries().at(index).name + " has no bootloader");
}

Status Bench::dfu_poll(std::size_t index, std::uint32_t) {
    return Error(entries().at(index).name + " has no bootloader");
}

// The device name is only taken as a word here; whether it exists is settled in run_command.
Result<Command> parse_command(std::string_view line) {
    std::string_view rest = line;
    const std::string verb = next_word(rest);
    if (verb.empty()) return Error("empty command");
    const VerbName* v = nullptr;
    for (const auto& k : kVerbs)
        if (verb == k.name) v = &k;
    if (!v) return Error("unknown command \"" + verb + "\"");
    Command c;
    c.verb = v->verb;
    if (v->takes_device) {
        c.device = next_word(rest);
        if (c.device.empty()) return Error(verb + " needs a device name");
    }
    // Counts on a copy of rest, so the words are still there for the next_word calls that follow.
    auto words_left = [&rest](std::size_t n) {
        std::string_view r = rest;
        std::size_t count = 0;
        while (!next_word(r).empty()) ++count;
        return count == n;
    };
    switch (c.verb) {
    case Verb::plug:
    case Verb::unplug:
    case Verb::power_cycle:
        if (!rest.empty()) return Error(verb + " DEV takes nothing more");
        break;
    case Verb::release: {
        if (!words_left(1)) return Error("release DEV 0xBCD");
        auto r = release_number(next_word(rest));
        if (!r) return std::move(r).error();
        c.release = *r;
        break;
    }
    case Verb::input: {
        // The whole remainder is passed on, since the JSON may itself contain blanks.
        auto values = parse_input(rest, "input");
        if (!values) return std::move(values).error();
        c.input = std::move(*values);
        break;
    }
    case Verb::report: {
        auto bytes = parse_hex(rest);
        if (!bytes || bytes->empty()) return Error("bad report \"" + std::string(rest) + "\"");
        c.report = std::move(*bytes);
        break;
    }
    case Verb::state:
        if (rest.empty()) return Error("state: needs a file");
        // Everything after the verb is the path, so a file name may contain blanks.
        c.file = std::string(rest);
        break;
    case Verb::fail_write: {
        const std::string k = next_word(rest);
        // Nine digits at most, so the largest value, 999999999, fits a 32-bit unsigned and stoul
        // cannot throw.
        if (k.empty() || !rest.empty() || k.find_first_not_of("0123456789") != std::string::npos || k.size() > 9)
            return Error("fail_write: needs a count");
        c.count = unsigned(std::stoul(k));
        break;
    }
    case Verb::after_flash: {
        if (!words_left(1)) return Error("after_flash DEV 0xBCD|none");
        const std::string w = next_word(rest);
        // "none" leaves c.release empty, and that is what tells the bench that the device stays
        // away.
        if (w != "none") {
            auto r = release_number(w);
            if (!r) return std::move(r).error();
            c.release = *r;
        }
        break;
    }
    case Verb::flash: {
        if (!words_left(2)) return Error("flash DEV ADDRESS LENGTH");
        // Each next_word consumes a word, so the address must be read before the length.
        auto address = c_number(next_word(rest));
        auto length = c_number(next_word(rest));
        if (!address || !length || *address > 0xFFFFFFFFu || *length > (1u << 20))
            return Error("bad address or length");
        c.address = std::uint32_t(*address);
        c.length = std::uint32_t(*length);
        break;
    }
    case Verb::dfu_poll: {
        if (!words_left(1)) return Error("dfu_poll DEV MS");
        // Decimal only, so "010" is 10 here, not 8 as with c_number. Eight digits keep stoul in
        // range; the second check then refuses 16777216, one above the limit.
        const std::string ms = next_word(rest);
        // bwPollTimeout is 24 bits wide.
        if (ms.empty() || ms.find_first_not_of("0123456789") != std::string::npos || ms.size() > 8 ||
            std::stoul(ms) > 0xFFFFFFu)
            return Error("bad poll time \"" + ms + "\"");
        c.poll_ms = std::uint32_t(std::stoul(ms));
        break;
    }
    }
    return c;
}

Result<std::string> run_command(Bench& bench, std::string_view line) {
    auto parsed = parse_command(line);
    if (!parsed) return std::move(parsed).error();
    const Command& c = *parsed;
    // state and fail_write name no device, so they must be finished before the lookup below.
    if (c.verb == Verb::state) {
        if (auto st = write_state(bench, c.file); !st) return std::move(st).error();
        return std::string();
    }
    if (c.verb == Verb::fail_write) {
        if (auto st = bench.fail_write(c.count); !st) return std::move(st).error();
        return std::string();
    }
    auto index = find_device(bench.entries(), c.device);
    if (!index) return std::move(index).error();
    const std::size_t i = *index;
    const ScenarioDevice& entry = bench.entries()[i];
    SimDevice& dev = bench.device(i);
    // Starts as success; cases that cannot fail, such as power_cycle, leave it so.
    Status st;
    switch (c.verb) {
    case Verb::plug: st = bench.plug(i); break;
    case Verb::unplug:
        if (!bench.plugged(i)) return Error(entry.name + " is not plugged in");
        st = bench.unplug(i);
        break;
    case Verb::power_cycle: dev.power_cycle(); break;
    case Verb::release:
        // The model gets its number before the bench is told, because the bench may show it at
        // once. The dereference holds since parse_command doesn't return a release command without
        // a number.
        dev.set_release_number(*c.release);
        bench.release_changed(i);
        break;
    case Verb::input: {
        // Values become a sample only at this point, since that takes the model and current
        // configuration of the device found.
        auto sample = input_sample(c.input, entry.model, host_config(dev));
        if (!sample) return std::move(sample).error();
        st = dev.set_input(*sample);
        break;
    }
    case Verb::report: dev.queue_input(c.report); break;
    case Verb::after_flash: st = bench.after_flash(i, c.release); break;
    case Verb::dfu_poll: st = bench.dfu_poll(i, c.poll_ms); break;
    case Verb::flash: {
        auto bytes = bench.flash(i, c.address, c.length);
        if (!bytes) return std::move(bytes).error();
        // Flash is the one command that answers with data, so it returns here and bypasses st.
        return hex_text(*bytes, '\0');
    }
    // Both were handled above; they are listed so that the switch names every verb.
    case Verb::state:
    case Verb::fail_write: break;
    }
    if (!st) return std::move(st).error();
    return std::string();
}

std::string answer(const Result<std::string>& result) {
    if (!result) return "error: " + result.error().message();
    return result->empty() ? "ok" : "ok " + *result;
}

std::string state_json(Bench& bench) {
    json out = json::array();
    const auto& entries = bench.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const SimDevice& dev = bench.device(i);
        // Taken once per device, so the counters and tests below come from the same log.
        const auto log = dev.commands();
        json tests = json::array();
        for (const auto& t : log.tests) tests.push_back(hex_text(t));
        json d = {
            {"name", entries[i].name},
            {"model", dev.model().id},
            {"plugged", bench.plugged(i)},
            {"release", dev.release_number()},
            {"in_update_mode", dev.in_update_mode()},
            {"bootloader", bench.in_bootloader(i)},
            {"calibrating", dev.calibrating()},
            {"config", config_json(host_config(dev))},
            {"saved_config", config_json(host_saved_config(dev))},
            {"commits", log.commits},
            {"calibration_starts", log.calibration_starts},
            {"calibration_stops", log.calibration_stops},
            {"tests", tests},
            {"ignored", log.ignored.size()},
        };
        if (dev.model().codec == device::CodecKind::button_box) {
            // The box's configuration read carries only the slot: its colours as last written.
            json colors = json::array();
            // Room for "#", six hex digits and the terminating zero: red 255, green 128, blue 0
            // gives "#FF8000".
            char buf[8];
            for (const auto& rgb : dev.settings().button_box.colors) {
                std::snprintf(buf, sizeof buf, "#%02X%02X%02X", rgb.red, rgb.green, rgb.blue);
                colors.push_back(buf);
            }
            d["colors"] = std::move(colors);
        }
        out.push_back(std::move(d));
    }
    return out.dump(2);
}

} // namespace tessard::sim::scenario
