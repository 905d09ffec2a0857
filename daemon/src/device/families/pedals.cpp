#include "daemon/src/device/families/pedals.h"

#include "daemon/src/device/families/report_fields.h"

namespace tessard::device {
namespace {

using namespace fields;

// Brake force travels in units of 1/300.
constexpr std::uint32_t kForceUnit = 300;
constexpr std::size_t kReportLen = 53; // axis and analogue-output reports
constexpr std::size_t kDacChannels = 3;

// ---- Configuration reply: id 0x02, at least 31 bytes -----------------------------------------

constexpr std::size_t kReplyMinLen = 31;

// One axis in the reply. The brake has no top dead zone (it reads as 0) and alone has a force
// (0 reads as none).
struct AxisInReply {
    std::optional<U8> top_dz;
    U8 bottom_dz;
    U8 filter_level;
    Points curve;
    std::optional<U16> force;
};
constexpr AxisInReply kThrottleInReply{U8{1}, U8{2}, U8{3}, Points{4, 6}, std::nullopt};
constexpr AxisInReply kBrakeInReply{std::nullopt, U8{10}, U8{11}, Points{12, 6}, U16{18}};
constexpr AxisInReply kClutchInReply{U8{20}, U8{21}, U8{22}, Points{23, 6}, std::nullopt};

// The DAC model's analogue output i: a 7-byte block from byte 39 + 7i.
struct DacInReply {
    Column<U8> source; // 1 brake, 2 clutch, anything else throttle
    Column<Flag> enable;
    Column<Flag> invert;
    Column<U16> val_min;
    Column<U16> val_max;
};
constexpr std::size_t kDacBlockLen = 7;
constexpr DacInReply kDacInReply{{U8{39}, kDacBlockLen},
                                 {Flag{40}, kDacBlockLen},
                                 {Flag{41}, kDacBlockLen},
                                 {U16{42}, kDacBlockLen},
                                 {U16{44}, kDacBlockLen}};

// ---- Axis report: 53 bytes, 03 then the channel id -------------------------------------------

// Throttle and clutch carry a top dead zone; the brake has none, and its force follows directly
// after the last curve point written.
struct AxisInReport {
    std::optional<U8> top_dz;
    U8 bottom_dz;
    U8 filter_level;
    Points curve;
    bool force_after_curve;
};
constexpr AxisInReport kAxisInReport{U8{2}, U8{3}, U8{4}, Points{5, 6}, false};
constexpr AxisInReport kBrakeInReport{std::nullopt, U8{2}, U8{3}, Points{4, 6}, true};

// ---- Analogue-output report: 53 bytes, 03 06 (DAC model) -------------------------------------

constexpr std::uint8_t kDacCommand = 0x06;
struct DacInReport {
    U8 position;
    U8 source;
    Flag enable;
    Flag invert;
    U16 val_min; // limited to 12 bits
    U16 val_max;
};
constexpr DacInReport kDacInReport{U8{2}, U8{3}, Flag{4}, Flag{5}, U16{6}, U16{8}};

// ---- Input report: at least 15 bytes, byte 0 not checked -------------------------------------

constexpr std::size_t kInputMinLen = 15;
struct PedalsInReport {
    U16 throttle, brake, clutch;
    U16 throttle_raw, brake_raw, clutch_raw;
};
constexpr PedalsInReport kInInput{U16{1}, U16{3}, U16{5}, U16{7}, U16{9}, U16{11}};

// ---------------------------------------------------------------------------------------------

DacSource dac_source(std::uint8_t b) {
    switch (b) {
    case 1: return DacSource::brake;
    case 2: return DacSource::clutch;
    default: return DacSource::throttle;
    }
}

PedalChannel read_axis(ReportBytes b, const AxisInReply& f) {
    PedalChannel c;
    c.top_dz = f.top_dz ? get(b, *f.top_dz) : 0;
    c.bottom_dz = get(b, f.bottom_dz);
    c.filter_level = get(b, f.filter_level);
    c.output_curve = get(b, f.curve);
    if (f.force) {
        if (const std::uint16_t force = get(b, *f.force); force != 0) c.max_force = force / kForceUnit;
    }
    return c;
}

DacChannel read_dac(ReportBytes b, std::size_t i) {
    const DacInReply& f = kDacInReply;
    if (holds(b, f.val_max[i])) {
        return DacChannel{dac_source(get(b, f.source[i])), get(b, f.enable[i]), get(b, f.invert[i]),
                          get(b, f.val_min[i]), get(b, f.val_max[i])};
    }
    // A block cut off by a short reply: the device's defaults, source as far as known.
    const DacSource source = holds(b, f.source[i]) ? dac_source(get(b, f.source[i])) : static_cast<DacSource>(i);
    return DacChannel{source, true, false, kMissingDacValMin, kMissingDacValMax};
}

Report encode_dac_channel(std::uint8_t position, const DacChannel& d) {
    const DacInReport& f = kDacInReport;
    Report r = make_report(kReportLen, {kOutputReportId, kDacCommand});
    put(r, f.position, position);
    put(r, f.source, static_cast<std::uint8_t>(d.source));
    put(r, f.enable, d.enable);
    put(r, f.invert, d.invert);
    put(r, f.val_min, dac12(d.val_min));
    put(r, f.val_max, dac12(d.val_max));
    return r;
}

template <bool with_dac>
Result<PedalsConfig> parse_reply(ReportBytes reply) {
    return parse_pedals_reply(reply, with_dac);
}

// The three axes, then for the DAC model up to three analogue outputs.
template <bool with_dac>
std::vector<Report> encode(const PedalsConfig& c) {
    std::vector<Report> out;
    out.reserve(3 + kDacChannels);
    out.push_back(encode_pedal_channel(kThrottleChannelId, c.throttle));
    out.push_back(encode_pedal_channel(kBrakeChannelId, c.brake));
    out.push_back(encode_pedal_channel(kClutchChannelId, c.clutch));
    if (with_dac && c.dac) {
        const std::size_t n = std::min(c.dac->size(), kDacChannels);
        for (std::size_t p = 0; p < n; ++p) out.push_back(encode_dac_channel(static_cast<std::uint8_t>(p), (*c.dac)[p]));
    }
    return out;
}

} // namespace

Result<PedalsConfig> parse_pedals_reply(ReportBytes b, bool with_dac) {
    if (b.size() < kReplyMinLen) return too_short();
    PedalsConfig c;
    c.throttle = read_axis(b, kThrottleInReply);
    c.brake = read_axis(b, kBrakeInReply);
    c.clutch = read_axis(b, kClutchInReply);
    if (with_dac) {
        std::vector<DacChannel> dac;
        dac.reserve(kDacChannels);
        for (std::size_t i = 0; i < kDacChannels; ++i) dac.push_back(read_dac(b, i));
        c.dac = std::move(dac);
    }
    return c;
}

Report encode_pedal_channel(std::uint8_t channel_id, const PedalChannel& ch) {
    const AxisInReport& f = channel_id == kBrakeChannelId ? kBrakeInReport : kAxisInReport;
    Report r = make_report(kReportLen, {kOutputReportId, channel_id});
    if (f.top_dz) put(r, *f.top_dz, ch.top_dz);
    put(r, f.bottom_dz, ch.bottom_dz);
    put(r, f.filter_level, ch.filter_level);
    const std::size_t after_curve = put(r, f.curve, ch.output_curve);
    if (f.force_after_curve) {
        // Force in device units, wrapping at 16 bits as the device field does.
        const std::uint32_t force = ch.max_force ? static_cast<std::uint32_t>(*ch.max_force * kForceUnit) : 0u;
        put(r, U16{after_curve}, force);
    }
    return r;
}

namespace {

inline std::optional<PedalsInput> input_of(ReportBytes r) {
    if (r.size() < kInputMinLen) return std::nullopt;
    const PedalsInReport& f = kInInput;
    return PedalsInput{get(r, f.throttle),     get(r, f.brake),     get(r, f.clutch),
                       get(r, f.throttle_raw), get(r, f.brake_raw), get(r, f.clutch_raw)};
}

} // namespace

std::optional<PedalsInput> parse_pedals_input(ReportBytes r) { return input_of(r); }

namespace families {

constinit const InputFormat pedals_input{InputLayout::pedals, &sample_of<input_of>};

constinit const FamilyCodec pedals{
    .kind = CodecKind::pedals,
    .read = requested_config(kReplyMinLen),
    .parse_reply = &config_of<parse_reply<false>>,
    .encode = &encode_record<&DeviceConfig::as_pedals, encode<false>>,
    .commit = &plain_commit,
};

constinit const FamilyCodec pedals_dac{
    .kind = CodecKind::pedals_dac,
    .read = requested_config(kReplyMinLen),
    .parse_reply = &config_of<parse_reply<true>>,
    .encode = &encode_record<&DeviceConfig::as_pedals, encode<true>>,
    .commit = &plain_commit,
};

} // namespace families
} // namespace tessard::device
