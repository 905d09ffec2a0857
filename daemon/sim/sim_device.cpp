#include "daemon/sim/sim_device.h"

#include <algorithm>
#include <bit>

#include "daemon/src/device/codec.h"

namespace tessard::sim {
namespace {

using device::CodecKind;
using device::InputLayout;

void put16(Bytes& r, std::size_t at, std::uint16_t v) {
    r[at] = static_cast<std::uint8_t>(v & 0xFF);
    r[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put_le(Bytes& r, std::size_t at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) r[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Reads byte `at` of a report, 0 past its end: the device takes short reports as zero-padded.
std::uint8_t at_or_0(std::span<const std::uint8_t> r, std::size_t at) { return at < r.size() ? r[at] : 0; }
std::uint16_t le16_or_0(std::span<const std::uint8_t> r, std::size_t at) {
    return static_cast<std::uint16_t>(at_or_0(r, at) | (at_or_0(r, at + 1) << 8));
}

constexpr std::size_t REPLY_LEN = 64;
constexpr std::chrono::milliseconds WHEEL_HUB_STREAM{20};

} // namespace

SimDevice::SimDevice(device::DeviceModel model) : model_(std::move(model)) {
    if (model_.input_layout == InputLayout::wheel_hub) stream_period_ = WHEEL_HUB_STREAM;
    switch (model_.input_layout) {
    case InputLayout::pedals: input_ = device::InputSample(device::PedalsInput{}); break;
    case InputLayout::handbrake: input_ = device::InputSample(device::HandbrakeInput{}); break;
    case InputLayout::button_box: input_ = device::InputSample(device::ButtonBoxInput{}); break;
    case InputLayout::wheel_hub: input_ = device::InputSample(device::WheelHubInput{}); break;
    case InputLayout::shifter: input_ = device::InputSample(device::ShifterInput{}); break;
    case InputLayout::none: break;
    }
    if (model_.default_config) {
        if (auto reports = device::encode_config(model_.codec, *model_.default_config)) {
            for (const auto& r : *reports) receive_locked(r);
        }
        if (auto commit = device::encode_commit(model_.codec, *model_.default_config)) receive_locked(*commit);
    }
    saved_ = live_;
    log_ = SimCommandLog{};
}

// ---- Output reports --------------------------------------------------------------------------

std::vector<Bytes> SimDevice::receive(std::span<const std::uint8_t> report) {
    std::lock_guard lock(mutex_);
    return receive_locked(report);
}

std::vector<Bytes> SimDevice::receive_locked(std::span<const std::uint8_t> r) {
    std::vector<Bytes> replies;
    auto ignore = [&] { log_.ignored.emplace_back(r.begin(), r.end()); return replies; };
    if (update_mode_ || r.size() < 2) return ignore();

    if (r.size() >= 3 && r[0] == 0x02 && r[1] == device::UPDATE_MODE_GUARD[0] && r[2] == device::UPDATE_MODE_GUARD[1]) {
        if (!model_.dfu) return ignore();
        update_mode_ = true;
        calibrating_ = false;
        queue_.clear();
        return replies;
    }

    const CodecKind kind = model_.codec;
    if (kind == CodecKind::wheel_hub) {
        if (r[0] != device::WHEEL_HUB_OUTPUT_REPORT_ID || r.size() < 3) return ignore();
        switch (r[1]) {
        case 0x01: live_.mode = r[2]; commit_locked(); return replies;
        case 0x02: live_.hub_brightness = r[2]; return replies;
        case 0x03: live_.hub_led = r[2]; return replies;
        default: return ignore();
        }
    }

    if (r[0] != device::OUTPUT_REPORT_ID) return ignore();
    const std::uint8_t command = r[1];

    if (model_.supports_calibration) {
        if (command == 0x07 && at_or_0(r, 2) == 0x07) { calibrating_ = true; ++log_.calibration_starts; return replies; }
        if (command == 0x05 && r.size() == device::REPORT_LEN_64) { calibrating_ = false; ++log_.calibration_stops; return replies; }
    }
    if (command == 0x07 && at_or_0(r, 2) == 0x07) return ignore();

    switch (kind) {
    case CodecKind::pedals:
    case CodecKind::pedals_dac:
        if (command == 0x04) { replies.push_back(config_reply_locked()); return replies; }
        if (command == 0x05) { commit_locked(); return replies; }
        if (command == device::PEDAL_THROTTLE || command == device::PEDAL_CLUTCH) {
            Axis& a = live_.axes[command - 1];
            a.top_dz = at_or_0(r, 2);
            a.bottom_dz = at_or_0(r, 3);
            a.filter = at_or_0(r, 4);
            for (std::size_t i = 0; i < 6; ++i) a.curve[i] = at_or_0(r, 5 + i);
            return replies;
        }
        if (command == device::PEDAL_BRAKE) {
            Axis& a = live_.axes[1];
            a.top_dz = 0;
            a.bottom_dz = at_or_0(r, 2);
            a.filter = at_or_0(r, 3);
            for (std::size_t i = 0; i < 6; ++i) a.curve[i] = at_or_0(r, 4 + i);
            live_.brake_force = le16_or_0(r, 10);
            return replies;
        }
        if (command == 0x06 && kind == CodecKind::pedals_dac && at_or_0(r, 2) < 3) {
            Dac& d = live_.dac[at_or_0(r, 2)];
            d.source = at_or_0(r, 3);
            d.enable = at_or_0(r, 4) != 0;
            d.invert = at_or_0(r, 5) != 0;
            d.val_min = le16_or_0(r, 6);
            d.val_max = le16_or_0(r, 8);
            return replies;
        }
        return ignore();

    case CodecKind::handbrake:
    case CodecKind::handbrake_dac:
        if (command == 0x04) { replies.push_back(config_reply_locked()); return replies; }
        if (command == 0x05) { commit_locked(); return replies; }
        if (command == 0x02) {
            live_.lever.top_dz = at_or_0(r, 2); // button trigger
            live_.lever.bottom_dz = at_or_0(r, 3);
            live_.lever.filter = at_or_0(r, 4);
            for (std::size_t i = 0; i < 6; ++i) live_.lever.curve[i] = at_or_0(r, 5 + i);
            live_.max_force = at_or_0(r, 11);
            if (kind == CodecKind::handbrake_dac) {
                live_.lever_dac.enable = at_or_0(r, 16) != 0;
                live_.lever_dac.invert = at_or_0(r, 17) != 0;
                live_.lever_dac.val_min = le16_or_0(r, 18);
                live_.lever_dac.val_max = le16_or_0(r, 20);
            }
            return replies;
        }
        return ignore();

    case CodecKind::button_box:
        if (command == 0x01 && at_or_0(r, 2) == 0x52) {
            Bytes reply(REPLY_LEN, 0);
            reply[0] = device::CONFIG_REPLY_REPORT_ID;
            reply[1] = live_.slot;
            replies.push_back(std::move(reply));
            return replies;
        }
        if (command == 0x02 && at_or_0(r, 2) == 0x53) {
            live_.slot = at_or_0(r, 3);
            commit_locked();
            return replies;
        }
        if (command >= 0x03 && command <= 0x05) {
            const std::size_t first = static_cast<std::size_t>(command - 0x03) * 10;
            const std::size_t count = command == 0x05 ? 9 : 10;
            for (std::size_t j = 0; j < count; ++j) {
                live_.colors[first + j] = device::Rgb{at_or_0(r, 2 + 3 * j), at_or_0(r, 3 + 3 * j), at_or_0(r, 4 + 3 * j)};
            }
            return replies;
        }
        return ignore();

    case CodecKind::led_controller:
        if (command == 0x04) { replies.push_back(config_reply_locked()); return replies; }
        if (command == 0x05) { commit_locked(); return replies; }
        if (command == 0x06) { log_.tests.emplace_back(r.begin(), r.end()); return replies; }
        if (command == 0x01 && at_or_0(r, 2) < 4) {
            Port& p = live_.ports[at_or_0(r, 2)];
            p.enabled = at_or_0(r, 3) != 0;
            p.led_count = at_or_0(r, 4);
            p.reversed = at_or_0(r, 5) != 0;
            p.brightness = at_or_0(r, 6);
            return replies;
        }
        return ignore();

    case CodecKind::haptics:
        if (command == 0x04) { replies.push_back(config_reply_locked()); return replies; }
        if (command == 0x05) { commit_locked(); return replies; }
        if (command == 0x06) { log_.tests.emplace_back(r.begin(), r.end()); return replies; }
        if (command == 0x02) {
            for (std::size_t i = 0; i < 6; ++i) {
                Channel& c = live_.channels[i];
                c.amplitude = at_or_0(r, 3 + 2 * i);
                c.actuator = at_or_0(r, 14 + i);
                c.intensity = at_or_0(r, 20 + i);
                c.fan = at_or_0(r, 26 + i);
            }
            return replies;
        }
        return ignore();

    case CodecKind::wheel_hub:
    case CodecKind::shifter: break;
    }
    return ignore();
}

Bytes SimDevice::config_reply_of(const Settings& s) const {
    Bytes r(REPLY_LEN, 0);
    r[0] = device::CONFIG_REPLY_REPORT_ID;
    switch (model_.codec) {
    case CodecKind::pedals:
    case CodecKind::pedals_dac: {
        const std::size_t starts[3] = {1, 10, 20};
        for (int k = 0; k < 3; ++k) {
            std::size_t at = starts[k];
            const Axis& a = s.axes[static_cast<std::size_t>(k)];
            if (k != 1) r[at++] = a.top_dz;
            r[at++] = a.bottom_dz;
            r[at++] = a.filter;
            std::copy(a.curve.begin(), a.curve.end(), r.begin() + static_cast<std::ptrdiff_t>(at));
        }
        put16(r, 18, s.brake_force);
        if (model_.codec == CodecKind::pedals_dac) {
            for (std::size_t i = 0; i < 3; ++i) {
                const std::size_t base = 39 + 7 * i;
                r[base] = s.dac[i].source;
                r[base + 1] = s.dac[i].enable;
                r[base + 2] = s.dac[i].invert;
                put16(r, base + 3, s.dac[i].val_min);
                put16(r, base + 5, s.dac[i].val_max);
            }
        }
        break;
    }
    case CodecKind::handbrake:
    case CodecKind::handbrake_dac:
        r[1] = s.lever.top_dz;
        r[2] = s.lever.bottom_dz;
        r[3] = s.lever.filter;
        std::copy(s.lever.curve.begin(), s.lever.curve.end(), r.begin() + 4);
        r[10] = s.max_force;
        if (model_.codec == CodecKind::handbrake_dac) {
            r[15] = s.lever_dac.enable;
            r[16] = s.lever_dac.invert;
            put16(r, 17, s.lever_dac.val_min);
            put16(r, 19, s.lever_dac.val_max);
        }
        break;
    case CodecKind::button_box: r[1] = s.slot; break;
    case CodecKind::led_controller:
        for (std::size_t k = 0; k < 4; ++k) {
            r[1 + 4 * k] = s.ports[k].enabled;
            r[2 + 4 * k] = s.ports[k].led_count;
            r[3 + 4 * k] = s.ports[k].reversed;
            r[4 + 4 * k] = s.ports[k].brightness;
        }
        break;
    case CodecKind::haptics:
        for (std::size_t i = 0; i < 6; ++i) {
            r[2 + 2 * i] = s.channels[i].amplitude;
            r[13 + i] = s.channels[i].actuator;
            r[19 + i] = s.channels[i].intensity;
            r[25 + i] = s.channels[i].fan;
        }
        break;
    case CodecKind::wheel_hub:
    case CodecKind::shifter: break;
    }
    return r;
}

// ---- Input -----------------------------------------------------------------------------------

Result<Bytes> SimDevice::encode_input(InputLayout layout, const device::InputSample& sample) {
    auto mismatch = [&] { return Error("sim: input sample does not fit layout " + std::string(device::to_string(layout))); };
    switch (layout) {
    case InputLayout::pedals: {
        const auto* p = sample.get_if<device::PedalsInput>();
        if (!p) return mismatch();
        Bytes r(15, 0);
        r[0] = 0x01;
        const std::uint16_t v[6] = {p->throttle, p->brake, p->clutch, p->throttle_raw, p->brake_raw, p->clutch_raw};
        for (std::size_t i = 0; i < 6; ++i) put16(r, 1 + 2 * i, v[i]);
        return r;
    }
    case InputLayout::handbrake: {
        const auto* h = sample.get_if<device::HandbrakeInput>();
        if (!h) return mismatch();
        Bytes r(6, 0);
        r[0] = 0x01;
        r[1] = h->button;
        put16(r, 2, h->value_raw);
        put16(r, 4, h->value);
        return r;
    }
    case InputLayout::button_box: {
        const auto* b = sample.get_if<device::ButtonBoxInput>();
        if (!b) return mismatch();
        Bytes r(5, 0);
        r[0] = 0x01;
        put_le(r, 1, b->buttons, 4);
        return r;
    }
    case InputLayout::wheel_hub: {
        const auto* w = sample.get_if<device::WheelHubInput>();
        if (!w) return mismatch();
        Bytes r(64, 0);
        r[0] = device::WHEEL_HUB_STATE_REPORT_ID;
        put_le(r, 1, w->buttons_low, 8);
        put_le(r, 9, w->buttons_high, 4);
        r[13] = w->mode;
        r[17] = w->led_state;
        r[18] = w->led_brightness;
        return r;
    }
    case InputLayout::shifter: {
        const auto* s = sample.get_if<device::ShifterInput>();
        if (!s) return mismatch();
        if (s->gear > 8) return Error("sim: shifter gear above 8");
        // No report id: byte 0 is one bit per gear.
        return Bytes{static_cast<std::uint8_t>(s->gear == 0 ? 0 : 1u << (s->gear - 1)),
                     static_cast<std::uint8_t>((s->button_a ? 1 : 0) | (s->button_b ? 2 : 0))};
    }
    case InputLayout::none: break;
    }
    return Error("sim: this device has no input reports");
}

Bytes SimDevice::input_report_locked() const {
    if (!input_) return {};
    device::InputSample sample = *input_;
    if (auto* w = std::get_if<device::WheelHubInput>(&sample.value)) {
        // The hub reports its own settings beside its buttons.
        w->mode = live_.mode;
        w->led_state = live_.hub_led != 0;
        w->led_brightness = live_.hub_brightness;
    }
    auto r = encode_input(model_.input_layout, sample);
    return r ? std::move(r).value() : Bytes{};
}

Bytes SimDevice::input_report() const {
    std::lock_guard lock(mutex_);
    return input_report_locked();
}

Status SimDevice::set_input(const device::InputSample& sample) {
    std::lock_guard lock(mutex_);
    auto report = encode_input(model_.input_layout, sample);
    if (!report) return std::move(report).error();
    input_ = sample;
    if (const auto* w = sample.get_if<device::WheelHubInput>()) {
        // Turning the hub's own mode knob or light buttons changes its settings.
        live_.mode = w->mode;
        live_.hub_led = w->led_state;
        live_.hub_brightness = w->led_brightness;
    }
    queue_locked(std::move(report).value());
    return {};
}

void SimDevice::queue_input(Bytes report) {
    std::lock_guard lock(mutex_);
    queue_locked(std::move(report));
}

void SimDevice::queue_locked(Bytes report) {
    if (update_mode_) return;
    if (queue_.size() >= INPUT_QUEUE_MAX) queue_.pop_front();
    queue_.push_back(std::move(report));
}

void SimDevice::set_script(InputScript script, TimePoint start) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
    script_start_ = start;
    script_next_ = 0;
}

void SimDevice::set_stream_period(std::optional<std::chrono::milliseconds> period) {
    std::lock_guard lock(mutex_);
    stream_period_ = period;
    last_stream_.reset();
}

void SimDevice::collect_input(TimePoint now, std::vector<Bytes>& out) {
    std::lock_guard lock(mutex_);
    if (update_mode_) return;
    // Scripted steps that are due, in order; a repeating script that fell far behind skips
    // whole rounds rather than flooding the queue.
    for (int guard = 0; guard < 4 * static_cast<int>(INPUT_QUEUE_MAX); ++guard) {
        if (script_next_ >= script_.steps.size()) {
            if (!script_.repeat_every || script_.repeat_every->count() <= 0 || script_.steps.empty()) break;
            const auto cycle = *script_.repeat_every;
            if (now < script_start_ + cycle) break;
            script_start_ += cycle;
            if (now - script_start_ >= cycle) script_start_ += ((now - script_start_) / cycle) * cycle;
            script_next_ = 0;
        }
        const auto& step = script_.steps[script_next_];
        if (script_start_ + step.at > now) break;
        queue_locked(step.report);
        ++script_next_;
    }
    if (stream_period_ && input_ && (!last_stream_ || now - *last_stream_ >= *stream_period_)) {
        queue_locked(input_report_locked());
        last_stream_ = now;
    }
    while (!queue_.empty()) {
        out.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
}

// ---- Settings --------------------------------------------------------------------------------

std::optional<device::DeviceConfig> SimDevice::config_of(const Settings& s) const {
    // Read back through the host's own parsers: what a configuration read would return.
    std::optional<device::DeviceConfig> out;
    const Bytes reply = config_reply_of(s);
    switch (model_.codec) {
    case CodecKind::pedals: if (auto c = device::parse_pedals_reply(reply, false)) out = device::DeviceConfig(*c); break;
    case CodecKind::pedals_dac: if (auto c = device::parse_pedals_reply(reply, true)) out = device::DeviceConfig(*c); break;
    case CodecKind::handbrake: if (auto c = device::parse_handbrake(reply)) out = device::DeviceConfig(*c); break;
    case CodecKind::handbrake_dac: if (auto c = device::parse_handbrake_dac(reply)) out = device::DeviceConfig(*c); break;
    case CodecKind::button_box: if (auto c = device::parse_button_box_reply(reply)) out = device::DeviceConfig(*c); break;
    case CodecKind::led_controller: if (auto c = device::parse_led_controller_reply(reply)) out = device::DeviceConfig(*c); break;
    case CodecKind::haptics: if (auto c = device::parse_haptics_reply(reply)) out = device::DeviceConfig(*c); break;
    case CodecKind::wheel_hub: {
        Bytes state(64, 0);
        state[0] = device::WHEEL_HUB_STATE_REPORT_ID;
        state[13] = s.mode;
        state[17] = s.hub_led;
        state[18] = s.hub_brightness;
        if (auto c = device::parse_wheel_hub_state(state)) out = device::DeviceConfig(*c);
        break;
    }
    case CodecKind::shifter: break;
    }
    return out;
}

std::optional<device::DeviceConfig> SimDevice::config() const {
    std::lock_guard lock(mutex_);
    return config_of(live_);
}

std::optional<device::DeviceConfig> SimDevice::saved_config() const {
    std::lock_guard lock(mutex_);
    return config_of(saved_);
}

Status SimDevice::set_config(const device::DeviceConfig& config) {
    auto reports = device::encode_config(model_.codec, config);
    if (!reports) return std::move(reports).error();
    std::lock_guard lock(mutex_);
    for (const auto& r : *reports) receive_locked(r);
    if (auto commit = device::encode_commit(model_.codec, config)) receive_locked(*commit);
    else saved_ = live_;
    return {};
}

void SimDevice::power_cycle() {
    std::lock_guard lock(mutex_);
    live_ = saved_;
    queue_.clear();
    calibrating_ = false;
    last_stream_.reset();
}

std::array<device::Rgb, device::BUTTON_BOX_COLOR_COUNT> SimDevice::button_colors() const {
    std::lock_guard lock(mutex_);
    return live_.colors;
}

std::uint16_t SimDevice::release_number() const {
    std::lock_guard lock(mutex_);
    return release_;
}

void SimDevice::set_release_number(std::uint16_t bcd) {
    std::lock_guard lock(mutex_);
    release_ = bcd;
}

bool SimDevice::in_update_mode() const {
    std::lock_guard lock(mutex_);
    return update_mode_;
}

void SimDevice::leave_update_mode(std::optional<std::uint16_t> release) {
    std::lock_guard lock(mutex_);
    update_mode_ = false;
    if (release) release_ = *release;
    live_ = saved_; // the device restarts from its stored settings
    last_stream_.reset();
}

bool SimDevice::calibrating() const {
    std::lock_guard lock(mutex_);
    return calibrating_;
}

SimCommandLog SimDevice::commands() const {
    std::lock_guard lock(mutex_);
    return log_;
}

} // namespace tessard::sim
