/*
 * Turns a JSON scenario into a running simulated bus. The text is parsed into a Scenario, which
 * SimWorld::create consumes: it saves the profiles, attaches the devices to a SimHidBus and wraps
 * that bus so that writes through opened handles can be logged. start_background comes after
 * create and plays the timed plug events and the control pipe's commands on detached threads.
 * These threads and the SimWorld share one Impl, whose command_mutex keeps events and commands
 * from interleaving. Parsing stops at the first error it meets.
 */
#include "daemon/sim/tessardd_sim_scenario.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "daemon/sim/sim_host_view.h"
#include "daemon/src/device/catalogue.h"
#include "daemon/src/device/config_proto.h"

namespace tessard::sim {

namespace {

using nlohmann::json;

Error at(const std::string& where, std::string what) { return Error(where + ": " + std::move(what)); }

// Accepts text beside JSON numbers because JSON has no hexadecimal literals. The parser stores a
// non-negative integer as unsigned, so the signed branch serves values built in code. A float such
// as 5.0 matches no branch and is refused.
Result<std::uint64_t> number(const json& j, const std::string& where) {
    if (j.is_number_unsigned()) return j.get<std::uint64_t>();
    if (j.is_number_integer() && j.get<std::int64_t>() >= 0) return std::uint64_t(j.get<std::int64_t>());
    if (j.is_string()) {
        const std::string s = j.get<std::string>();
        try {
            size_t used = 0;
            // Base 0 lets the prefix choose the base, so "0x0105" gives 261 while "0105" is octal
            // and gives 69.
            auto v = std::stoull(s, &used, 0); // "0x0105" or "261"
            // stoull stops at the first character it cannot use: "12ab" leaves used at 2 of 4 and
            // ends in the error below. Text without digits, or a value too large, throws and ends
            // there too.
            if (used == s.size()) return std::uint64_t(v);
        } catch (...) {
        }
    }
    return at(where, "not a non-negative number");
}

// An absent key gives the fallback, but a key set to null counts as present and fails the type
// check. Errors carry the full path, built from where and key.
template <class T>
Result<T> field(const json& obj, const char* key, T fallback, const std::string& where) {
    if (!obj.contains(key)) return fallback;
    const json& v = obj.at(key);
    if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) return at(where + "." + key, "not a boolean");
        return v.get<bool>();
    } else {
        auto n = number(v, where + "." + key);
        if (!n) return std::move(n).error();
        // Checked before the cast, which would wrap silently: 70000 for a 16-bit field would
        // become 4464.
        if (*n > std::uint64_t(std::numeric_limits<T>::max())) return at(where + "." + key, "out of range");
        return T(*n);
    }
}

// "01 0a ff" or "010aff": bytes in hexadecimal, blanks between them optional.
std::optional<Bytes> parse_hex(std::string_view text) {
    Bytes out;
    // Holds the first digit of a pair until the second arrives, and -1 when none is waiting. For
    // "1a" it becomes 1, then 1 << 4 | 10 gives 0x1A.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ':') {
            // A blank or colon may stand between bytes but not inside one, so "0 1f" is refused.
            if (high >= 0) return std::nullopt;
            continue;
        }
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (v < 0) return std::nullopt;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(std::uint8_t(high << 4 | v));
            high = -1;
        }
    }
    // A digit without its partner is left over, as in "01f". Text without any digits passes and
    // gives an empty list, which is distinct from nullopt.
    if (high >= 0) return std::nullopt;
    return out;
}

// Declares var as a T, or returns the field's error from the enclosing function, which must
// therefore return a Result. An absent key gives T{}, so 0 or false; code that needs another
// default must test the key itself. It expands to several statements and a second local, var_r, so
// it cannot be the unbraced body of an if, and var must be new in its scope.
#define TRY_FIELD(var, obj, key, T, where)                       \
    auto var##_r = field<T>(obj, key, T{}, where);               \
    if (!var##_r) return std::move(var##_r).error();             \
    T var = *var##_r

// The single key picks the kind, and fields left out are 0 or false: {"shifter": {"gear": 3}} is
// gear 3 with both buttons false. Numbers are checked only against the width of their field, and
// unknown fields are passed over. Whether the sample suits a given device is left to set_input or
// encode_input.
Result<device::InputSample> parse_input(const json& j, const std::string& where) {
    if (!j.is_object() || j.size() != 1) return at(where, "an input object names exactly one kind");
    const auto& [kind, v] = *j.items().begin();
    const std::string w = where + "." + kind;
    if (!v.is_object()) return at(w, "not an object");
    if (kind == "pedals") {
        device::PedalsInput in;
        TRY_FIELD(a, v, "throttle", std::uint16_t, w); TRY_FIELD(b, v, "brake", std::uint16_t, w);
        TRY_FIELD(c, v, "clutch", std::uint16_t, w); TRY_FIELD(ar, v, "throttle_raw", std::uint16_t, w);
        TRY_FIELD(br, v, "brake_raw", std::uint16_t, w); TRY_FIELD(cr, v, "clutch_raw", std::uint16_t, w);
        in.throttle = a; in.brake = b; in.clutch = c; in.throttle_raw = ar; in.brake_raw = br; in.clutch_raw = cr;
        return device::InputSample(in);
    }
    if (kind == "handbrake") {
        device::HandbrakeInput in;
        TRY_FIELD(val, v, "value", std::uint16_t, w); TRY_FIELD(raw, v, "value_raw", std::uint16_t, w);
        TRY_FIELD(button, v, "button", bool, w);
        in.value = val; in.value_raw = raw; in.button = button;
        return device::InputSample(in);
    }
    if (kind == "button_box") {
        TRY_FIELD(buttons, v, "buttons", std::uint32_t, w);
        return device::InputSample(device::ButtonBoxInput{buttons});
    }
    if (kind == "wheel_hub") {
        device::WheelHubInput in;
        TRY_FIELD(lo, v, "buttons_low", std::uint64_t, w); TRY_FIELD(hi, v, "buttons_high", std::uint32_t, w);
        TRY_FIELD(mode, v, "mode", std::uint8_t, w); TRY_FIELD(led, v, "led_state", bool, w);
        TRY_FIELD(bright, v, "led_brightness", std::uint8_t, w);
        in.buttons_low = lo; in.buttons_high = hi; in.mode = mode; in.led_state = led; in.led_brightness = bright;
        return device::InputSample(in);
    }
    if (kind == "shifter") {
        device::ShifterInput in;
        TRY_FIELD(gear, v, "gear", std::uint8_t, w); TRY_FIELD(a, v, "button_a", bool, w);
        TRY_FIELD(b, v, "button_b", bool, w);
        in.gear = gear; in.button_a = a; in.button_b = b;
        return device::InputSample(in);
    }
    return at(where, "unknown input kind '" + kind + "'");
}

// A wheel hub input that leaves out the hub's own settings keeps them, as a hub whose mode knob
// and light buttons were not touched.
void keep_hub_settings(const json& j, const SimDevice& dev, device::InputSample& sample) {
    // Null for the other input kinds, which stay as parsed.
    auto* w = std::get_if<device::WheelHubInput>(&sample.value);
    if (!w || !j.is_object() || j.size() != 1) return;
    // The sample cannot tell a field left out from one given as 0, so the JSON itself is asked
    // which keys were present.
    const json& v = j.begin().value();
    // Goes through the codec like a service read. If that yields no wheel hub configuration, the
    // fields left out keep their zeros.
    const auto live = host_config(dev);
    const auto* c = live ? std::get_if<device::WheelHubConfig>(&live->value) : nullptr;
    if (!c) return;
    if (!v.contains("mode")) w->mode = static_cast<std::uint8_t>(c->mode);
    if (!v.contains("led_state")) w->led_state = c->led_state;
    if (!v.contains("led_brightness")) w->led_brightness = static_cast<std::uint8_t>(c->led_brightness);
}

// Goes back to text because the protobuf parser takes text. By default that parser refuses unknown
// fields, so a misspelt name is an error, and it accepts field names as the schema spells them,
// which is how config_json prints them. config_from_proto can still refuse a message that parsed.
Result<device::DeviceConfig> parse_config(const json& j, const std::string& where) {
    tessard::v1::DeviceConfig message;
    auto st = google::protobuf::util::JsonStringToMessage(j.dump(), &message);
    if (!st.ok()) return at(where, "not a device configuration: " + std::string(st.message()));
    auto config = device::config_from_proto(message);
    if (!config) return at(where, "missing or invalid config");
    return std::move(*config);
}

// USB ids take precedence: if either is present, "model" is not looked at. An id given alone is
// paired with 0 for the other, and the lookup is made with that pair.
Result<device::DeviceModel> parse_model(const json& d, const std::string& where) {
    if (d.contains("vendor_id") || d.contains("product_id")) {
        TRY_FIELD(vid, d, "vendor_id", std::uint16_t, where);
        TRY_FIELD(pid, d, "product_id", std::uint16_t, where);
        const auto* m = device::find_model_by_usb_id(vid, pid);
        if (!m) return at(where, "no catalogue model with these USB ids");
        return *m;
    }
    if (!d.contains("model") || !d.at("model").is_string()) return at(where + ".model", "missing");
    auto id = d.at("model").get<std::string>();
    auto m = device::find_model(id);
    if (!m) return at(where + ".model", "unknown model '" + id + "'");
    return std::move(*m);
}

// Applies the starting state directly to the device model, before there is a bus, so the reports
// of a starting "config" do not appear in the write log. The order matters: the configuration must
// be in place before the input is completed from it.
Result<ScenarioDevice> parse_device(const json& d, const std::string& where) {
    if (!d.is_object()) return at(where, "not an object");
    auto model = parse_model(d, where);
    if (!model) return std::move(model).error();
    ScenarioDevice out;
    out.device = std::make_shared<SimDevice>(*model);
    if (d.contains("layout")) {
        // A layout that is not a text becomes empty here and so ends in the same error as an
        // unknown name.
        auto l = d.at("layout").is_string() ? d.at("layout").get<std::string>() : "";
        if (l == "separate") out.layout = InterfaceLayout::separate;
        else if (l == "shared_path") out.layout = InterfaceLayout::shared_path;
        else if (l == "vendor_only") out.layout = InterfaceLayout::vendor_only;
        else return at(where + ".layout", "not one of separate, shared_path, vendor_only");
    }
    TRY_FIELD(plugged, d, "plugged", bool, where);
    // TRY_FIELD gives false for an absent key, while a device is plugged in unless the scenario
    // says otherwise.
    out.plugged = d.contains("plugged") ? plugged : true;
    if (d.contains("product")) {
        // Separates a null from a missing key. Null leaves product empty and is passed on to the
        // bus by create; a missing key keeps the product string that attach chose.
        out.product_given = true;
        if (d.at("product").is_string()) out.product = d.at("product").get<std::string>();
        else if (!d.at("product").is_null()) return at(where + ".product", "not a text or null");
    }
    if (d.contains("release")) {
        TRY_FIELD(release, d, "release", std::uint16_t, where);
        out.device->set_release_number(release);
    }
    if (d.contains("config")) {
        auto c = parse_config(d.at("config"), where + ".config");
        if (!c) return std::move(c).error();
        auto set = host_write_config(*out.device, *c);
        if (!set) return at(where + ".config", set.error().message());
    }
    if (d.contains("input")) {
        auto s = parse_input(d.at("input"), where + ".input");
        if (!s) return std::move(s).error();
        // Needs the configuration written above, since the hub fields left out are filled from the
        // device's live settings.
        keep_hub_settings(d.at("input"), *out.device, *s);
        auto set = out.device->set_input(*s);
        if (!set) return at(where + ".input", set.error().message());
    }
    if (d.contains("script")) {
        const json& s = d.at("script");
        const std::string w = where + ".script";
        if (!s.is_object() || !s.contains("steps") || !s.at("steps").is_array()) return at(w, "needs a steps list");
        InputScript script;
        for (size_t i = 0; i < s.at("steps").size(); ++i) {
            const json& step = s.at("steps")[i];
            const std::string sw = w + ".steps[" + std::to_string(i) + "]";
            if (!step.is_object()) return at(sw, "not an object");
            TRY_FIELD(at_ms, step, "at_ms", std::uint32_t, sw);
            // A raw report wins over an "input" in the same step and is stored as given, without
            // being compared with the model's input layout.
            if (step.contains("report")) {
                auto bytes = step.at("report").is_string() ? parse_hex(step.at("report").get<std::string>())
                                                           : std::optional<Bytes>{};
                if (!bytes) return at(sw + ".report", "not hexadecimal bytes");
                script.steps.push_back({std::chrono::milliseconds(at_ms), std::move(*bytes)});
                continue;
            }
            if (!step.contains("input")) return at(sw, "needs an input or a report");
            auto sample = parse_input(step.at("input"), sw + ".input");
            if (!sample) return std::move(sample).error();
            // Encoded while loading, so an input that does not fit the model is reported with its
            // step number before anything runs. Hub fields left out are not filled in here as they
            // are for a starting input: they are encoded as 0.
            auto report = SimDevice::encode_input(out.device->model().input_layout, *sample);
            if (!report) return at(sw + ".input", report.error().message());
            script.steps.push_back({std::chrono::milliseconds(at_ms), std::move(*report)});
        }
        if (s.contains("repeat_ms")) {
            TRY_FIELD(repeat, s, "repeat_ms", std::uint32_t, w);
            // Leaving the key out is the way to have no period set here; 0 is an error, not a way
            // to switch repeating off.
            if (repeat == 0) return at(w + ".repeat_ms", "must be above 0");
            script.repeat_every = std::chrono::milliseconds(repeat);
        }
        out.script = std::move(script);
    }
    if (d.contains("stream_period_ms")) {
        TRY_FIELD(period, d, "stream_period_ms", std::uint32_t, where);
        if (period == 0) return at(where + ".stream_period_ms", "must be above 0");
        out.stream_period = std::chrono::milliseconds(period);
    }
    return out;
}

// Lower case with one blank between bytes: 0x01 0x0A gives "01 0a". parse_hex reads this form
// back, so a logged report can be reused in a script or a report command.
std::string hex_bytes(std::span<const std::uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (auto b : bytes) {
        if (!out.empty()) out += ' ';
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

// The key must exist, because at() throws for a missing one; parse_scenario tests contains first.
Result<std::string> text_field(const json& root, const char* key) {
    if (!root.at(key).is_string()) return Error(std::string(key) + ": not a text");
    return root.at(key).get<std::string>();
}

// The write log: one line per write, flushed at once so a test can read it while we run.
class WriteLog {
public:
    // Takes over the open file, which must not be null, and closes it on destruction. Stamps count
    // from this moment. The clock is held by reference and has to outlive the log.
    WriteLog(std::FILE* file, device::Clock& clock) : file_(file), clock_(clock), start_(clock.now()) {}
    ~WriteLog() {
        if (file_) std::fclose(file_);
    }
    void record(const std::string& model, const std::string& path, std::span<const std::uint8_t> report, bool ok) {
        const double seconds = std::chrono::duration<double>(clock_.now() - start_).count();
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%.6f", seconds);
        // Gives lines such as "0.250000 pedals_basic PATH 01 0a", with FAILED at the end if the
        // write did not succeed. The line is complete before the lock is taken, so the lock covers
        // only the output and its flush.
        std::string line = std::string(stamp) + " " + model + " " + path + " " + hex_bytes(report);
        if (!ok) line += " FAILED";
        line += '\n';
        std::lock_guard lock(mutex_);
        std::fputs(line.c_str(), file_);
        std::fflush(file_);
    }

private:
    std::mutex mutex_;
    std::FILE* file_;
    device::Clock& clock_;
    device::Clock::time_point start_;
};

// Wraps a bus handle and logs what is written through it; reads pass through unlogged. Sharing
// ownership of the log keeps its file open for as long as any handle remains, even after the
// backend is gone.
class LoggedHandle final : public device::HidHandle {
public:
    LoggedHandle(std::unique_ptr<device::HidHandle> inner, std::shared_ptr<WriteLog> log, std::string model,
                 std::string path)
        : inner_(std::move(inner)), log_(std::move(log)), model_(std::move(model)), path_(std::move(path)) {}
    Status write(std::span<const std::uint8_t> report) override {
        // The write comes first because the log line carries its outcome. A failed write is logged
        // as well, and the caller gets the inner status unchanged.
        auto st = inner_->write(report);
        log_->record(model_, path_, report, bool(st));
        return st;
    }
    Result<std::size_t> read(std::span<std::uint8_t> buffer, std::int32_t timeout_ms) override {
        return inner_->read(buffer, timeout_ms);
    }

private:
    std::unique_ptr<device::HidHandle> inner_;
    std::shared_ptr<WriteLog> log_;
    std::string model_;
    std::string path_;
};

// The bus as the supervisor sees it: opened handles log their writes.
class LoggedBackend final : public device::HidBackend {
public:
    LoggedBackend(std::shared_ptr<SimHidBus> bus, std::shared_ptr<WriteLog> log,
                  std::map<std::string, std::string> model_of_path)
        : bus_(std::move(bus)), log_(std::move(log)), model_of_path_(std::move(model_of_path)) {}
    Status init() override { return bus_->init(); }
    Result<std::vector<device::HidDeviceInfo>> enumerate() override { return bus_->enumerate(); }
    Result<std::unique_ptr<device::HidHandle>> open(const std::string& path) override {
        auto h = bus_->open(path);
        // A failed open is passed on as it is. Without a write log in the scenario log_ is null,
        // and the caller gets the bus's own handle.
        if (!h || !log_) return h;
        // create enters the paths of each device it attaches, so "?" marks a path that came from
        // elsewhere.
        auto it = model_of_path_.find(path);
        std::unique_ptr<device::HidHandle> logged = std::make_unique<LoggedHandle>(
            std::move(*h), log_, it == model_of_path_.end() ? "?" : it->second, path);
        return logged;
    }

private:
    std::shared_ptr<SimHidBus> bus_;
    std::shared_ptr<WriteLog> log_;
    std::map<std::string, std::string> model_of_path_;
};

// No configuration becomes a JSON null. Fields holding 0 or false are printed too, so that a test
// can compare them instead of finding them missing. The printed text is parsed again so that it
// nests as an object in the state dump, not as a quoted string.
json config_json(const std::optional<device::DeviceConfig>& config) {
    if (!config) return nullptr;
    std::string text;
    google::protobuf::util::JsonPrintOptions opts;
    opts.preserve_proto_field_names = true;
    opts.always_print_primitive_fields = true;
    (void)google::protobuf::util::MessageToJsonString(device::config_to_proto(*config), &text, opts);
    return json::parse(text, nullptr, false);
}

} // namespace

// Works in memory: no file is written and no bus exists until SimWorld::create. Devices have to be
// parsed before events, whose device numbers are checked against the list. Top-level keys it does
// not look up are passed over without an error.
Result<Scenario> parse_scenario(std::string_view json_text) {
    json root = json::parse(json_text, nullptr, false);
    if (root.is_discarded()) return Error("scenario: not valid JSON");
    if (!root.is_object()) return Error("scenario: not a JSON object");
    Scenario s;
    for (const char* key : {"profiles_dir", "write_log", "control", "fail_init"}) {
        if (!root.contains(key)) continue;
        auto t = text_field(root, key);
        if (!t) return std::move(t).error();
        std::string k = key;
        if (k == "profiles_dir") s.profiles_dir = *t;
        else if (k == "write_log") s.write_log = *t;
        else if (k == "control") s.control = *t;
        else s.fail_init = *t;
    }
    if (root.contains("protocol_version")) {
        auto v = number(root.at("protocol_version"), "protocol_version");
        if (!v) return std::move(v).error();
        if (*v > std::numeric_limits<std::uint32_t>::max()) return at("protocol_version", "out of range");
        s.protocol_version = std::uint32_t(*v);
    }
    if (root.contains("devices")) {
        if (!root.at("devices").is_array()) return Error("devices: not a list");
        for (size_t i = 0; i < root.at("devices").size(); ++i) {
            auto d = parse_device(root.at("devices")[i], "devices[" + std::to_string(i) + "]");
            if (!d) return std::move(d).error();
            s.devices.push_back(std::move(*d));
        }
    }
    if (root.contains("profiles")) {
        if (!root.at("profiles").is_array()) return Error("profiles: not a list");
        for (size_t i = 0; i < root.at("profiles").size(); ++i) {
            const json& p = root.at("profiles")[i];
            const std::string w = "profiles[" + std::to_string(i) + "]";
            if (!p.is_object() || !p.contains("model") || !p.at("model").is_string() || !p.contains("name") ||
                !p.at("name").is_string() || !p.contains("config"))
                return Error(w + ": needs model, name and config");
            auto c = parse_config(p.at("config"), w + ".config");
            if (!c) return std::move(c).error();
            // The model id is kept as plain text without a catalogue lookup; the profile itself is
            // saved only in create.
            s.profiles.push_back({p.at("model").get<std::string>(), p.at("name").get<std::string>(), std::move(*c)});
        }
    }
    if (root.contains("events")) {
        if (!root.at("events").is_array()) return Error("events: not a list");
        for (size_t i = 0; i < root.at("events").size(); ++i) {
            const json& e = root.at("events")[i];
            const std::string w = "events[" + std::to_string(i) + "]";
            if (!e.is_object()) return Error(w + ": not an object");
            TRY_FIELD(at_ms, e, "at_ms", std::uint32_t, w);
            TRY_FIELD(dev, e, "device", std::uint32_t, w);
            // An event without "device" means device 0, so this also refuses any event in a
            // scenario without devices.
            if (dev >= s.devices.size()) return Error(w + ".device: no such device");
            auto action = e.contains("action") && e.at("action").is_string() ? e.at("action").get<std::string>() : "";
            if (action != "plug" && action != "unplug") return Error(w + ".action: not plug or unplug");
            s.events.push_back({std::chrono::milliseconds(at_ms), dev, action == "plug"});
        }
        // start_background walks the list once and waits for each entry in turn, so it must be in
        // time order. The stable sort keeps the written order for equal times: an unplug and a
        // plug both at 500 run as listed.
        std::stable_sort(s.events.begin(), s.events.end(),
                         [](const ScenarioEvent& a, const ScenarioEvent& b) { return a.at < b.at; });
    }
    return s;
}

Result<Scenario> load_scenario(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Error("cannot read scenario " + file.string());
    std::stringstream text;
    text << in.rdbuf();
    // Adds the file name to a parse error, which otherwise names only the place inside the JSON.
    return parse_scenario(text.str()).context("scenario " + file.string());
}

// ids[i] is the bus id of scenario.devices[i]; create fills both in step, and the rest of the code
// relies on the shared index. The background threads keep this object alive through shared
// pointers, but clock is only a reference and must outlive them.
struct SimWorld::Impl {
    Scenario scenario;
    device::Clock& clock;
    std::shared_ptr<SimHidBus> bus;
    std::shared_ptr<device::HidBackend> backend;
    std::vector<DeviceId> ids;
    device::Clock::time_point start;
    std::mutex command_mutex;

    Impl(Scenario s, device::Clock& c) : scenario(std::move(s)), clock(c) {}

    // "#1" means the second device of the scenario. A model id finds the first device of that
    // model, so with two devices of one model the second can be reached only by its number.
    Result<std::size_t> device_index(std::string_view name) const {
        if (!name.empty() && name[0] == '#') {
            std::size_t i = 0;
            auto digits = name.substr(1);
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
                return Error("bad device index '" + std::string(name) + "'");
            i = std::stoul(std::string(digits));
            if (i >= ids.size()) return Error("no device " + std::string(name));
            return i;
        }
        for (std::size_t i = 0; i < scenario.devices.size(); ++i)
            if (scenario.devices[i].device->model().id == name) return i;
        return Error("no device of model '" + std::string(name) + "'");
    }
};

// Profiles are saved before anything is attached. A failed save returns at once, and the profiles
// saved before it stay in the store.
Result<std::shared_ptr<SimWorld>> SimWorld::create(Scenario scenario, device::Clock& clock,
                                                  const device::ProfileStore& profiles) {
    auto impl = std::make_shared<Impl>(std::move(scenario), clock);
    for (const auto& p : impl->scenario.profiles) {
        auto saved = profiles.save(p.model_id, p.name, p.config);
        if (!saved) return std::move(saved).error().context("profile '" + p.name + "' of " + p.model_id);
    }
    impl->bus = std::make_shared<SimHidBus>(clock);
    if (impl->scenario.fail_init) impl->bus->fail_init(*impl->scenario.fail_init);
    // One reading of the clock is the zero point for both scripts and events, so a step and an
    // event with the same at_ms are counted from the same instant.
    impl->start = clock.now();
    std::map<std::string, std::string> model_of_path;
    for (auto& d : impl->scenario.devices) {
        // The script and stream period are set before attach, because a plugged device is in the
        // enumeration from then on.
        if (d.script) d.device->set_script(*d.script, impl->start);
        if (d.stream_period) d.device->set_stream_period(*d.stream_period);
        auto id = impl->bus->attach(d.device, d.layout, d.plugged);
        if (d.product_given) impl->bus->set_product_string(id, d.product);
        impl->ids.push_back(id);
        // Both lines write the same entry unless the layout is separate, where the vendor
        // interface has a path of its own.
        model_of_path[impl->bus->input_path(id)] = d.device->model().id;
        model_of_path[impl->bus->control_path(id)] = d.device->model().id;
    }
    std::shared_ptr<WriteLog> log;
    if (impl->scenario.write_log) {
        // Mode "w" empties a log left by an earlier run. A path that cannot be opened fails the
        // creation of the world.
        std::FILE* f = std::fopen(impl->scenario.write_log->c_str(), "w");
        if (!f) return Error("cannot write " + impl->scenario.write_log->string() + ": " + std::strerror(errno));
        log = std::make_shared<WriteLog>(f, clock);
    }
    impl->backend = std::make_shared<LoggedBackend>(impl->bus, std::move(log), std::move(model_of_path));
    return std::shared_ptr<SimWorld>(new SimWorld(std::move(impl)));
}

// An index beyond the device list throws std::out_of_range; device_count gives the bound.
DeviceId SimWorld::device_id(std::size_t index) const { return impl_->ids.at(index); }

std::size_t SimWorld::device_count() const { return impl_->ids.size(); }

std::shared_ptr<device::HidBackend> SimWorld::backend() const { return impl_->backend; }
SimHidBus& SimWorld::bus() const { return *impl_->bus; }

// Runs one control line: a verb, then a device for every verb except state and fail_write, then
// the argument. "release #0 0x0205", for example, gives the first device release 517. The
// scenario's events do not pass through here, but they take the same lock.
Status SimWorld::command(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    auto space = line.find(' ');
    const std::string verb(line.substr(0, space));
    std::string_view rest = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    // Cuts at a single blank, so two blanks in a row give an empty word, and an empty device name
    // is refused.
    auto next_word = [&rest]() {
        auto sp = rest.find(' ');
        std::string_view w = rest.substr(0, sp);
        rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
        return std::string(w);
    };
    // Held for the whole command, so a timed event cannot change what is plugged in while a state
    // dump goes through the devices.
    std::lock_guard lock(impl_->command_mutex);
    auto& bus = *impl_->bus;

    if (verb == "state") {
        // The file name is the whole rest of the line, so it may contain blanks.
        if (rest.empty()) return Error("state: needs a file");
        const std::filesystem::path file(rest);
        auto tmp = file;
        tmp += ".tmp";
        {
            // Written beside the target and then renamed over it, so a reader polling the target
            // does not meet a half-written dump. The inner block closes the stream, which flushes
            // it, before the rename.
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << state_json();
            if (!out) return Error("state: cannot write " + tmp.string());
        }
        std::error_code ec;
        std::filesystem::rename(tmp, file, ec);
        if (ec) return Error("state: " + ec.message());
        return {};
    }
    if (verb == "fail_write") {
        auto k = next_word();
        if (k.empty() || k.find_first_not_of("0123456789") != std::string::npos) return Error("fail_write: needs a count");
        bus.fail_write(unsigned(std::stoul(k)));
        return {};
    }

    // The device is resolved before the verb is compared, so an unknown verb with a bad device
    // reports the device.
    auto index = impl_->device_index(next_word());
    if (!index) return std::move(index).error().context(verb);
    const DeviceId id = impl_->ids[*index];
    // Plugging goes through the bus by id; the remaining verbs act on the device model itself.
    auto dev = impl_->scenario.devices[*index].device;
    if (verb == "unplug") {
        bus.unplug(id);
    } else if (verb == "plug") {
        bus.plug(id);
    } else if (verb == "power_cycle") {
        dev->power_cycle();
    } else if (verb == "release") {
        // Wrapping the word as a JSON text reuses the scenario's number rules, hexadecimal
        // included. A missing word is an empty text and is refused.
        auto n = number(json(next_word()), "release");
        if (!n || *n > 0xFFFF) return Error("release: not a 16-bit number");
        dev->set_release_number(std::uint16_t(*n));
    } else if (verb == "input") {
        // Takes the whole rest of the line, so the JSON may contain blanks.
        json j = json::parse(rest, nullptr, false);
        if (j.is_discarded()) return Error("input: not valid JSON");
        auto sample = parse_input(j, "input");
        if (!sample) return std::move(sample).error();
        keep_hub_settings(j, *dev, *sample);
        return dev->set_input(*sample);
    } else if (verb == "report") {
        auto bytes = parse_hex(rest);
        if (!bytes) return Error("report: not hexadecimal bytes");
        dev->queue_input(std::move(*bytes));
    } else {
        return Error("unknown command '" + verb + "'");
    }
    return {};
}

// Does not lock command_mutex: command calls it with that mutex held, and std::mutex must not be
// locked twice by one thread.
std::string SimWorld::state_json() const {
    json out = json::array();
    for (std::size_t i = 0; i < impl_->scenario.devices.size(); ++i) {
        const auto& dev = *impl_->scenario.devices[i].device;
        // A single copy of the command log supplies all the counts below, so they belong to the
        // same moment.
        const auto log = dev.commands();
        json tests = json::array();
        for (const auto& t : log.tests) tests.push_back(hex_bytes(t));
        json d = {
            {"model", dev.model().id},
            {"plugged", impl_->bus->plugged(impl_->ids[i])},
            {"release", dev.release_number()},
            {"in_update_mode", dev.in_update_mode()},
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
            // The box's config read carries only the slot: its colours as last written, scaled.
            json colors = json::array();
            // Holds '#', six digits and the terminating zero, exactly 8 characters for components
            // up to 0xFF.
            char buf[8];
            for (const auto& c : dev.settings().button_box.colors) {
                std::snprintf(buf, sizeof buf, "#%02X%02X%02X", c.red, c.green, c.blue);
                colors.push_back(buf);
            }
            d["colors"] = std::move(colors);
        }
        out.push_back(std::move(d));
    }
    return out.dump(2);
}

// Both threads are detached and own a share of Impl, so they do not depend on the caller keeping
// its SimWorld. The event thread ends after its last event, while the pipe thread keeps serving
// one writer after another. Calling this twice would play the events twice.
Status SimWorld::start_background() {
    auto impl = impl_;
    if (!impl->scenario.events.empty()) {
        std::thread([impl] {
            for (const auto& e : impl->scenario.events) {
                // Due times are absolute, so delays do not add up from one event to the next, and
                // an event already past runs at once. The wait is a loop in case the clock's sleep
                // returns early.
                const auto due = impl->start + e.at;
                while (impl->clock.now() < due) impl->clock.sleep(due - impl->clock.now());
                // Taken only after the wait, so that commands can run while the thread sleeps.
                std::lock_guard lock(impl->command_mutex);
                if (e.plug) impl->bus->plug(impl->ids[e.device]);
                else impl->bus->unplug(impl->ids[e.device]);
            }
        }).detach();
    }
    if (impl->scenario.control) {
        const auto fifo = *impl->scenario.control;
        std::error_code ec;
        // mkfifo fails if the name exists, so a pipe left by an earlier run has to go first. The
        // error code is not looked at because a file that could not be removed makes mkfifo fail
        // and report it.
        std::filesystem::remove(fifo, ec);
        if (::mkfifo(fifo.c_str(), 0600) != 0)
            return Error("cannot create control pipe " + fifo.string() + ": " + std::strerror(errno));
        SimWorld world(impl);
        std::thread([world, fifo]() mutable {
            for (;;) {
                // Blocks until a writer opens the pipe; its end of input makes us wait for the next.
                int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) {
                    if (errno == EINTR) continue;
                    std::fprintf(stderr, "[sim] control pipe: %s\n", std::strerror(errno));
                    return;
                }
                // One read may end inside a line or bring several: "plug #0\nunpl" runs the first
                // command and keeps "unpl" for the next read. The buffer is new for each opening
                // of the pipe, so a command counts only once its newline has arrived.
                std::string pending;
                char buf[4096];
                for (;;) {
                    ssize_t n = ::read(fd, buf, sizeof buf);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) break;
                    pending.append(buf, std::size_t(n));
                    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                        std::string line = pending.substr(0, nl);
                        pending.erase(0, nl + 1);
                        if (line.empty()) continue;
                        // A refused command is reported on stderr and the lines after it still
                        // run. The pipe carries nothing back to the writer, so a test has to look
                        // at the state dump for the result.
                        if (auto st = world.command(line); !st)
                            std::fprintf(stderr, "[sim] control: %s\n", st.error().message().c_str());
                    }
                }
                ::close(fd);
            }
        }).detach();
    }
    return {};
}

} // namespace tessard::sim
