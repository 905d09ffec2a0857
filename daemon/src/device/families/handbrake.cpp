/*
 * Reads and writes handbrake settings and decodes the lever's input reports, for the model with an
 * analogue output and the one without. Byte positions live in constexpr tables, and the parse and
 * encode functions move values between them and the records. The two codec entries at the end
 * share this code and differ in the reply length they demand, the parser, and whether the analogue
 * fields are written.
 */
#include "daemon/src/device/families/handbrake.h"

#include "daemon/src/device/families/report_fields.h"

namespace tessard::device {
namespace {

using namespace fields;

constexpr std::size_t kReportLen = 53;
constexpr std::uint8_t kHandbrakeCommand = 0x02;
// Each minimum is one more than the last byte its parser reads: the force at byte 10 gives 11, and
// the two-byte maximum at 19 and 20 gives 21.
constexpr std::size_t kReplyMinLen = 11;
constexpr std::size_t kDacReplyMinLen = 21;

// The settings in the reply (id 0x02) and in the 53-byte report 03 02, which has them one byte
// further on. The analogue output is the DAC model's only.
struct HandbrakeFields {
    U8 button_trigger;
    U8 bottom_dz;
    U8 filter_level;
    Points curve;
    U8 max_force; // unscaled
    Flag dac_enable;
    Flag dac_invert;
    U16 dac_min; // limited to 12 bits when written
    U16 dac_max;
};
// Both tables are filled by position, so reordering the members of HandbrakeFields means
// reordering both initialisers. Neighbours of the same type would swap without a compile error.
constexpr HandbrakeFields kInReply{U8{1}, U8{2}, U8{3}, Points{4, 6}, U8{10}, Flag{15}, Flag{16}, U16{17}, U16{19}};
constexpr HandbrakeFields kInReport{U8{2}, U8{3}, U8{4}, Points{5, 6}, U8{11}, Flag{16}, Flag{17}, U16{18}, U16{20}};

// Input report: at least 6 bytes, byte 0 not checked; the raw value comes first.
constexpr std::size_t kInputMinLen = 6;
struct HandbrakeInReport {
    Flag button;
    U16 value_raw;
    U16 value;
};
constexpr HandbrakeInReport kInInput{Flag{1}, U16{2}, U16{4}};

// The model is a template argument because the codec table holds plain function pointers, which
// can't carry a flag of their own.
template <bool with_dac>
std::vector<Report> encode(const HandbrakeConfig& c) {
    return {encode_handbrake(c, with_dac)};
}

} // namespace

Result<HandbrakeConfig> parse_handbrake(ReportBytes b) {
    if (b.size() < kReplyMinLen) return too_short();
    const HandbrakeFields& f = kInReply;
    HandbrakeConfig c;
    c.button_trigger = get(b, f.button_trigger);
    c.bottom_dz = get(b, f.bottom_dz);
    c.filter_level = get(b, f.filter_level);
    c.output_curve = get(b, f.curve);
    c.max_force = get(b, f.max_force);
    return c;
}

Result<HandbrakeConfig> parse_handbrake_dac(ReportBytes b) {
    // The longer limit has to be checked here, since parse_handbrake accepts 11 bytes and the
    // analogue fields reach byte 20.
    if (b.size() < kDacReplyMinLen) return too_short();
    auto c = parse_handbrake(b);
    if (!c) return c;
    const HandbrakeFields& f = kInReply;
    c->dac = HandbrakeDac{get(b, f.dac_enable), get(b, f.dac_invert), get(b, f.dac_min), get(b, f.dac_max)};
    return c;
}

Report encode_handbrake(const HandbrakeConfig& c, bool with_dac) {
    const HandbrakeFields& f = kInReport;
    Report r = make_report(kReportLen, {kOutputReportId, kHandbrakeCommand});
    put(r, f.button_trigger, c.button_trigger);
    put(r, f.bottom_dz, c.bottom_dz);
    put(r, f.filter_level, c.filter_level);
    put(r, f.curve, c.output_curve);
    put(r, f.max_force, c.max_force);
    // Needs both the DAC model and a stored output. A profile with analogue settings sent to the
    // plain model therefore leaves those bytes at 0.
    if (with_dac && c.dac) {
        put(r, f.dac_enable, c.dac->enable);
        put(r, f.dac_invert, c.dac->invert);
        put(r, f.dac_min, dac12(c.dac->val_min));
        put(r, f.dac_max, dac12(c.dac->val_max));
    }
    return r;
}

namespace {

inline std::optional<HandbrakeInput> input_of(ReportBytes r) {
    if (r.size() < kInputMinLen) return std::nullopt;
    const HandbrakeInReport& f = kInInput;
    // The report has the raw value first, but the record is built with the processed value first,
    // so the two are deliberately crossed over here.
    return HandbrakeInput{get(r, f.button), get(r, f.value), get(r, f.value_raw)};
}

} // namespace

std::optional<HandbrakeInput> parse_handbrake_input(ReportBytes r) { return input_of(r); }

namespace families {

constinit const InputFormat handbrake_input{InputLayout::handbrake, &sample_of<input_of>};

constinit const FamilyCodec handbrake{
    .kind = CodecKind::handbrake,
    .read = requested_config(kReplyMinLen),
    .parse_reply = &config_of<parse_handbrake>,
    .encode = &encode_record<&DeviceConfig::as_handbrake, encode<false>>,
    .commit = &plain_commit,
};

constinit const FamilyCodec handbrake_dac{
    .kind = CodecKind::handbrake_dac,
    .read = requested_config(kDacReplyMinLen),
    .parse_reply = &config_of<parse_handbrake_dac>,
    .encode = &encode_record<&DeviceConfig::as_handbrake, encode<true>>,
    .commit = &plain_commit,
};

} // namespace families
} // namespace tessard::device
