#include "daemon/src/device/codec.h"

#include <algorithm>

namespace tessard::device {
namespace {

using Bytes = std::span<const std::uint8_t>;

std::uint16_t le16(Bytes b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }

void put16(Report& r, std::size_t at, std::uint32_t v) {
    r[at] = static_cast<std::uint8_t>(v & 0xFF);
    r[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
}

std::uint8_t low8(std::uint32_t v) { return static_cast<std::uint8_t>(v & 0xFF); }
std::uint8_t flag(bool b) { return b ? 1 : 0; }

// The devices take 12-bit analogue-output values.
std::uint32_t dac12(std::uint32_t v) { return std::min<std::uint32_t>(v, 4095); }

Report make_report(std::size_t len, std::uint8_t id, std::uint8_t command) {
    Report r(len, 0);
    r[0] = id;
    r[1] = command;
    return r;
}

Error too_short() { return Error("device: config reply too short"); }

std::vector<std::uint32_t> curve_at(Bytes b, std::size_t at) {
    return std::vector<std::uint32_t>(b.begin() + static_cast<std::ptrdiff_t>(at),
                                      b.begin() + static_cast<std::ptrdiff_t>(at + 6));
}

// Writes at most six curve points from `at`; returns the offset after the last one written.
std::size_t put_curve(Report& r, std::size_t at, const std::vector<std::uint32_t>& curve) {
    const std::size_t n = std::min<std::size_t>(curve.size(), 6);
    for (std::size_t i = 0; i < n; ++i) r[at + i] = low8(curve[i]);
    return at + n;
}

DacSource dac_source_from_byte(std::uint8_t b) {
    switch (b) {
    case 1: return DacSource::brake;
    case 2: return DacSource::clutch;
    default: return DacSource::throttle;
    }
}

bool elapsed_at_least(Clock& clock, Clock::time_point start, std::chrono::milliseconds limit) {
    return clock.now() - start >= limit;
}

Result<ButtonBoxConfig> read_button_box(HidHandle& handle, Clock& clock) {
    Report request = make_report(kFullReportLen, kOutputReportId, 0x01);
    request[2] = 0x52; // 'R'
    if (auto w = handle.write(request); !w) return std::move(w).error();
    std::array<std::uint8_t, kMaxReportLen> buffer{};
    const auto start = clock.now();
    while (!elapsed_at_least(clock, start, kSlowReplyLimit)) {
        auto n = handle.read(buffer, kSlowReplyReadMs);
        if (!n) return std::move(n).error();
        const std::size_t len = std::min(*n, buffer.size());
        if (len >= 2 && buffer[0] == kConfigReplyReportId) return parse_button_box_reply(Bytes(buffer.data(), len));
    }
    return Error("button box: no config report within 500ms");
}

Result<WheelHubConfig> read_wheel_hub(HidHandle& handle, Clock& clock) {
    std::array<std::uint8_t, kMaxReportLen> buffer{};
    const auto start = clock.now();
    while (!elapsed_at_least(clock, start, kSlowReplyLimit)) {
        auto n = handle.read(buffer, kSlowReplyReadMs);
        if (!n) return std::move(n).error();
        if (auto hub = parse_wheel_hub_state(Bytes(buffer.data(), std::min(*n, buffer.size())))) return *hub;
    }
    return Error("wheel hub: no input report within 500ms");
}

template <class T>
Result<DeviceConfig> widen(Result<T> r) {
    if (!r) return std::move(r).error();
    return DeviceConfig(std::move(r).value());
}

Result<DeviceConfig> request_and_parse(HidHandle& handle, Clock& clock, std::size_t min_len, auto parse) {
    auto reply = request_config_report(handle, min_len, clock);
    if (!reply) return std::move(reply).error();
    return widen(parse(Bytes(*reply)));
}

// Colour scaling in single precision, truncated toward zero: brightness 53 turns 100 into 52.
std::uint8_t scale_component(std::uint8_t component, float factor) {
    const float v = static_cast<float>(component) * factor;
    return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

std::vector<Report> encode_button_box(const ButtonBoxConfig& c) {
    const float factor = static_cast<float>(std::min<std::uint32_t>(c.brightness, 100)) / 100.0f;
    std::vector<Report> out;
    out.reserve(3);
    constexpr std::uint8_t commands[3] = {0x03, 0x04, 0x05};
    constexpr std::size_t first_colour[3] = {0, 10, 20};
    constexpr std::size_t colour_count[3] = {10, 10, 9};
    for (int k = 0; k < 3; ++k) {
        Report r = make_report(kFullReportLen, kOutputReportId, commands[k]);
        for (std::size_t j = 0; j < colour_count[k]; ++j) {
            const std::size_t c_index = first_colour[k] + j;
            const Rgb colour = c_index < c.colors.size() ? c.colors[c_index] : Rgb{};
            r[2 + 3 * j] = scale_component(colour.red, factor);
            r[3 + 3 * j] = scale_component(colour.green, factor);
            r[4 + 3 * j] = scale_component(colour.blue, factor);
        }
        out.push_back(std::move(r));
    }
    return out;
}

Report encode_dac_channel(std::uint8_t position, const DacChannel& d) {
    Report r = make_report(kPedalReportLen, kOutputReportId, 0x06);
    r[2] = position;
    r[3] = static_cast<std::uint8_t>(d.source);
    r[4] = flag(d.enable);
    r[5] = flag(d.invert);
    put16(r, 6, dac12(d.val_min));
    put16(r, 8, dac12(d.val_max));
    return r;
}

std::vector<Report> encode_pedals(CodecKind kind, const PedalsConfig& c) {
    std::vector<Report> out;
    out.reserve(6);
    out.push_back(encode_pedal_channel(kThrottleChannelId, c.throttle));
    out.push_back(encode_pedal_channel(kBrakeChannelId, c.brake));
    out.push_back(encode_pedal_channel(kClutchChannelId, c.clutch));
    if (kind == CodecKind::pedals_dac && c.dac) {
        const std::size_t n = std::min<std::size_t>(c.dac->size(), 3);
        for (std::size_t p = 0; p < n; ++p) out.push_back(encode_dac_channel(static_cast<std::uint8_t>(p), (*c.dac)[p]));
    }
    return out;
}

std::vector<Report> encode_led_controller(const LedControllerConfig& c) {
    const auto ports = normalize_led_ports(c.ports);
    std::vector<Report> out;
    out.reserve(ports.size());
    for (std::size_t k = 0; k < ports.size(); ++k) {
        Report r = make_report(kFullReportLen, kOutputReportId, 0x01);
        r[2] = static_cast<std::uint8_t>(k);
        r[3] = flag(ports[k].enabled);
        r[4] = low8(ports[k].led_count);
        r[5] = flag(ports[k].reversed);
        r[6] = low8(ports[k].brightness);
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<Report> encode_wheel_hub(const WheelHubConfig& c) {
    std::vector<Report> out;
    out.reserve(2);
    Report brightness = make_report(kFullReportLen, kWheelHubOutputReportId, 0x02);
    brightness[2] = c.led_brightness == 0 ? 1 : low8(std::min<std::uint32_t>(c.led_brightness, 5));
    out.push_back(std::move(brightness));
    Report state = make_report(kFullReportLen, kWheelHubOutputReportId, 0x03);
    state[2] = flag(c.led_state);
    out.push_back(std::move(state));
    return out;
}

std::vector<Report> encode_haptics(const HapticsConfig& c) {
    const auto channels = normalize_haptics_channels(c.channels);
    Report r = make_report(kHapticsReportLen, kOutputReportId, 0x02);
    for (std::size_t i = 0; i < channels.size() && i < kHapticsChannelCount; ++i) {
        r[3 + 2 * i] = low8(channels[i].amplitude);
        r[14 + i] = static_cast<std::uint8_t>(channels[i].actuator);
        r[20 + i] = static_cast<std::uint8_t>(channels[i].intensity);
        r[26 + i] = static_cast<std::uint8_t>(channels[i].fan);
    }
    std::vector<Report> out;
    out.push_back(std::move(r));
    return out;
}

template <class T>
Result<std::vector<Report>> with_record(Result<const T*> record, auto encode) {
    if (!record) return std::move(record).error();
    return encode(**record);
}

} // namespace

// ---- Configuration reads -------------------------------------------------------------------

Result<Report> request_config_report(HidHandle& handle, std::size_t min_len, Clock& clock) {
    const Report request = make_report(kFullReportLen, kOutputReportId, 0x04);
    if (auto w = handle.write(request); !w) return std::move(w).error();
    std::array<std::uint8_t, kMaxReportLen> buffer{};
    const auto start = clock.now();
    for (;;) {
        if (elapsed_at_least(clock, start, kConfigReplyLimit)) return Error("device: no config report within 300ms");
        auto n = handle.read(buffer, kConfigReplyReadMs);
        if (!n) return std::move(n).error();
        const std::size_t len = std::min(*n, buffer.size());
        if (len > min_len && buffer[0] == kConfigReplyReportId) return Report(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(len));
    }
}

Result<DeviceConfig> read_config(CodecKind kind, HidHandle& handle, Clock& clock) {
    switch (kind) {
    case CodecKind::pedals:
        return request_and_parse(handle, clock, 30, [](Bytes b) { return parse_pedals_reply(b, false); });
    case CodecKind::pedals_dac:
        return request_and_parse(handle, clock, 30, [](Bytes b) { return parse_pedals_reply(b, true); });
    case CodecKind::handbrake:
        return request_and_parse(handle, clock, 10, [](Bytes b) { return parse_handbrake(b); });
    case CodecKind::handbrake_dac:
        return request_and_parse(handle, clock, 20, [](Bytes b) { return parse_handbrake_dac(b); });
    case CodecKind::led_controller:
        return request_and_parse(handle, clock, 16, [](Bytes b) { return parse_led_controller_reply(b); });
    case CodecKind::haptics:
        return request_and_parse(handle, clock, 52, [](Bytes b) { return parse_haptics_reply(b); });
    case CodecKind::button_box: return widen(read_button_box(handle, clock));
    case CodecKind::wheel_hub: return widen(read_wheel_hub(handle, clock));
    case CodecKind::shifter: break;
    }
    return Error("this device has no config to read");
}

Result<PedalsConfig> parse_pedals_reply(Bytes b, bool with_dac) {
    if (b.size() < 31) return too_short();
    PedalsConfig c;
    c.throttle.top_dz = b[1];
    c.throttle.bottom_dz = b[2];
    c.throttle.filter_level = b[3];
    c.throttle.output_curve = curve_at(b, 4);
    c.brake.top_dz = 0;
    c.brake.bottom_dz = b[10];
    c.brake.filter_level = b[11];
    c.brake.output_curve = curve_at(b, 12);
    if (const std::uint16_t force = le16(b, 18); force != 0) c.brake.max_force = force / 300u;
    c.clutch.top_dz = b[20];
    c.clutch.bottom_dz = b[21];
    c.clutch.filter_level = b[22];
    c.clutch.output_curve = curve_at(b, 23);
    if (with_dac) {
        std::vector<DacChannel> dac(3);
        for (std::size_t i = 0; i < 3; ++i) {
            const std::size_t base = 39 + 7 * i;
            DacChannel& d = dac[i];
            if (b.size() >= base + 7) {
                d.source = dac_source_from_byte(b[base]);
                d.enable = b[base + 1] != 0;
                d.invert = b[base + 2] != 0;
                d.val_min = le16(b, base + 3);
                d.val_max = le16(b, base + 5);
            } else {
                // A block cut off by a short reply: the device's defaults, source as far as known.
                d.source = b.size() > base ? dac_source_from_byte(b[base]) : static_cast<DacSource>(i);
                d.enable = true;
                d.invert = false;
                d.val_min = kMissingDacValMin;
                d.val_max = kMissingDacValMax;
            }
        }
        c.dac = std::move(dac);
    }
    return c;
}

Result<HandbrakeConfig> parse_handbrake(Bytes b) {
    if (b.size() < 11) return too_short();
    HandbrakeConfig c;
    c.button_trigger = b[1];
    c.bottom_dz = b[2];
    c.filter_level = b[3];
    c.output_curve = curve_at(b, 4);
    c.max_force = b[10];
    return c;
}

Result<HandbrakeConfig> parse_handbrake_dac(Bytes b) {
    if (b.size() < 21) return too_short();
    auto c = parse_handbrake(b);
    if (!c) return c;
    c->dac = HandbrakeDac{b[15] != 0, b[16] != 0, le16(b, 17), le16(b, 19)};
    return c;
}

Result<LedControllerConfig> parse_led_controller_reply(Bytes b) {
    if (b.size() < 17) return too_short();
    std::vector<LedPortConfig> ports(kLedPortCount);
    for (std::size_t k = 0; k < kLedPortCount; ++k) {
        ports[k].enabled = b[1 + 4 * k] != 0;
        ports[k].led_count = b[2 + 4 * k];
        ports[k].reversed = b[3 + 4 * k] != 0;
        ports[k].brightness = b[4 + 4 * k];
    }
    return LedControllerConfig{normalize_led_ports(ports)};
}

Result<HapticsConfig> parse_haptics_reply(Bytes b) {
    if (b.size() < 53) return too_short();
    std::vector<HapticsChannel> channels(kHapticsChannelCount);
    for (std::size_t i = 0; i < kHapticsChannelCount; ++i) {
        HapticsChannel& ch = channels[i];
        ch.amplitude = b[2 + 2 * i];
        const std::uint8_t actuator = b[13 + i];
        ch.actuator = actuator >= 1 && actuator <= 3 ? static_cast<ActuatorType>(actuator) : ActuatorType::erm;
        ch.intensity = b[19 + i] == 1 ? Intensity::strong : Intensity::quiet;
        const std::uint8_t fan = b[25 + i];
        ch.fan = fan >= 1 && fan <= 3 ? static_cast<FanPosition>(fan) : FanPosition::none;
    }
    return HapticsConfig{normalize_haptics_channels(channels)};
}

Result<ButtonBoxConfig> parse_button_box_reply(Bytes b) {
    if (b.size() < 2) return too_short();
    ButtonBoxConfig c = ButtonBoxConfig::make_default();
    c.slot_index = b[1];
    return c;
}

std::optional<WheelHubConfig> parse_wheel_hub_state(Bytes b) {
    if (b.size() < 19 || b[0] != kWheelHubStateReportId) return std::nullopt;
    WheelHubConfig c;
    c.mode = b[13] >= 1 && b[13] <= 9 ? b[13] : 1;
    c.led_state = b[17] != 0;
    c.led_brightness = b[18] == 0 ? 1 : std::min<std::uint32_t>(b[18], 5);
    return c;
}

// ---- Command reports -----------------------------------------------------------------------

Report start_calibration_report() {
    Report r = make_report(kFullReportLen, kOutputReportId, 0x07);
    r[2] = 0x07;
    return r;
}

Report stop_calibration_report() { return make_report(kFullReportLen, kOutputReportId, 0x05); }

Report enter_update_mode_report() {
    Report r(kFullReportLen, 0);
    r[0] = 0x02;
    r[1] = kUpdateModeGuard[0];
    r[2] = kUpdateModeGuard[1];
    return r;
}

Status send_start_calibration(HidHandle& handle) { return handle.write(start_calibration_report()); }
Status send_stop_calibration(HidHandle& handle) { return handle.write(stop_calibration_report()); }
Status send_enter_update_mode(HidHandle& handle) { return handle.write(enter_update_mode_report()); }

std::optional<Report> encode_test_haptics(CodecKind kind, std::uint8_t channel, std::uint8_t frequency,
                                          std::uint8_t amplitude, std::uint16_t duration_ms) {
    if (kind != CodecKind::haptics) return std::nullopt;
    Report r = make_report(kHapticsReportLen, kOutputReportId, 0x06);
    r[2] = channel;
    r[3] = frequency;
    r[4] = std::min<std::uint8_t>(amplitude, 100);
    put16(r, 5, duration_ms);
    return r;
}

std::optional<Report> encode_test_leds(CodecKind kind, std::uint8_t port, std::uint8_t pattern,
                                       std::uint16_t duration_ms) {
    if (kind != CodecKind::led_controller) return std::nullopt;
    Report r = make_report(kFullReportLen, kOutputReportId, 0x06);
    r[2] = port;
    r[3] = pattern;
    put16(r, 4, duration_ms);
    return r;
}

// ---- Configuration writes ------------------------------------------------------------------

Report encode_pedal_channel(std::uint8_t channel_id, const PedalChannel& ch) {
    Report r = make_report(kPedalReportLen, kOutputReportId, channel_id);
    std::size_t at = 2;
    const bool brake = channel_id == kBrakeChannelId;
    if (!brake) r[at++] = low8(ch.top_dz); // the brake has no top dead zone
    r[at++] = low8(ch.bottom_dz);
    r[at++] = low8(ch.filter_level);
    at = put_curve(r, at, ch.output_curve);
    if (brake) {
        // Force in device units, wrapping at 16 bits as the device field does.
        const std::uint32_t force = ch.max_force ? static_cast<std::uint32_t>(*ch.max_force * 300u) : 0u;
        put16(r, at, force & 0xFFFF);
    }
    return r;
}

Report encode_handbrake(const HandbrakeConfig& c, bool with_dac) {
    Report r = make_report(kPedalReportLen, kOutputReportId, 0x02);
    r[2] = low8(c.button_trigger);
    r[3] = low8(c.bottom_dz);
    r[4] = low8(c.filter_level);
    put_curve(r, 5, c.output_curve);
    r[11] = low8(c.max_force);
    if (with_dac && c.dac) {
        r[16] = flag(c.dac->enable);
        r[17] = flag(c.dac->invert);
        put16(r, 18, dac12(c.dac->val_min));
        put16(r, 20, dac12(c.dac->val_max));
    }
    return r;
}

Result<std::vector<Report>> encode_config(CodecKind kind, const DeviceConfig& config) {
    switch (kind) {
    case CodecKind::pedals:
    case CodecKind::pedals_dac:
        return with_record(config.as_pedals(), [kind](const PedalsConfig& c) { return encode_pedals(kind, c); });
    case CodecKind::handbrake:
    case CodecKind::handbrake_dac:
        return with_record(config.as_handbrake(), [kind](const HandbrakeConfig& c) {
            return std::vector<Report>{encode_handbrake(c, kind == CodecKind::handbrake_dac)};
        });
    case CodecKind::button_box: return with_record(config.as_button_box(), encode_button_box);
    case CodecKind::led_controller: return with_record(config.as_led_controller(), encode_led_controller);
    case CodecKind::wheel_hub: return with_record(config.as_wheel_hub(), encode_wheel_hub);
    case CodecKind::haptics: return with_record(config.as_haptics(), encode_haptics);
    case CodecKind::shifter: break;
    }
    return Error("this device has no config to write");
}

std::optional<Report> encode_commit(CodecKind kind, const DeviceConfig& config) {
    switch (kind) {
    case CodecKind::pedals:
    case CodecKind::pedals_dac:
    case CodecKind::handbrake:
    case CodecKind::handbrake_dac:
    case CodecKind::led_controller:
    case CodecKind::haptics: return make_report(kCommitReportLen, kOutputReportId, 0x05);
    case CodecKind::button_box: {
        const auto* c = config.get_if<ButtonBoxConfig>();
        if (!c || c->slot_index == kNoSlot) return std::nullopt;
        Report r = make_report(kFullReportLen, kOutputReportId, 0x02);
        r[2] = 0x53; // 'S'
        r[3] = c->slot_index;
        return r;
    }
    case CodecKind::wheel_hub: {
        const auto* c = config.get_if<WheelHubConfig>();
        if (!c) return std::nullopt;
        Report r = make_report(kFullReportLen, kWheelHubOutputReportId, 0x01);
        r[2] = c->mode >= 1 && c->mode <= 9 ? static_cast<std::uint8_t>(c->mode) : 1;
        return r;
    }
    case CodecKind::shifter: break;
    }
    return std::nullopt;
}

} // namespace tessard::device
