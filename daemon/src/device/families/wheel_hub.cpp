/*
 * Translates between wheel hub reports and the hub's configuration and input types. Settings and
 * live input are both taken from the id 1 report through the offsets in kInInput, but settings are
 * forced into their ranges while input samples keep what was reported. In the other direction,
 * encode builds the brightness and LED reports and commit builds the one with the mode, all
 * starting from hub_report. The two constants at the end expose these functions to callers through
 * InputFormat and FamilyCodec.
 */
#include "daemon/src/device/families/wheel_hub.h"

#include "daemon/src/device/families/report_fields.h"

#include <algorithm>

namespace tessard::device {
namespace {

using namespace fields;

// The input report (id 1). Its settings need 19 bytes, its buttons 13.
constexpr std::size_t kStateMinLen = 19;
// The id, 8 bytes of low buttons and 4 of high buttons: 1 + 8 + 4 = 13.
constexpr std::size_t kInputMinLen = 13;
struct HubInReport {
    U64 buttons_low;
    U32 buttons_high;
    U8 mode;
    Flag led_state;
    U8 led_brightness;
};
// Offsets count from the id at byte 0. The length checks are what keep these reads inside the
// report, so a field moved beyond byte 12 or byte 18 needs the matching minimum raised with it.
constexpr HubInReport kInInput{U64{1}, U32{9}, U8{13}, Flag{17}, U8{18}};

// The configurable ranges: mode 1..9, brightness 1..5.
constexpr std::uint32_t kFirstMode = 1;
constexpr std::uint32_t kLastMode = 9;
constexpr std::uint32_t kLowestBrightness = 1;
constexpr std::uint32_t kHighestBrightness = 5;

// Output reports, 64 bytes each, id 0x02: the byte after the command carries the value.
constexpr std::uint8_t kModeCommand = 0x01; // the commit
constexpr std::uint8_t kBrightnessCommand = 0x02;
constexpr std::uint8_t kLedStateCommand = 0x03;
// The value and the flag share byte 2; only the type of field written there differs.
constexpr U8 kValueInReport{2};
constexpr Flag kFlagInReport{2};

// An out-of-range mode becomes the first one and is not pulled to the nearest bound: 10 gives 1,
// not 9.
std::uint32_t mode_of(std::uint32_t mode) { return mode >= kFirstMode && mode <= kLastMode ? mode : kFirstMode; }

std::uint32_t brightness_of(std::uint32_t b) {
    return b == 0 ? kLowestBrightness : std::min(b, kHighestBrightness);
}

Report hub_report(std::uint8_t command) { return make_report(kFullReportLen, {kWheelHubOutputReportId, command}); }

Result<WheelHubConfig> parse_reply(ReportBytes report) {
    // The parser does not say why it found nothing, so a wrong id is reported as too short as
    // well.
    if (auto c = parse_wheel_hub_state(report)) return *c;
    return too_short();
}

// Brightness first, then the LED state; the mode travels in the commit.
std::vector<Report> encode(const WheelHubConfig& c) {
    std::vector<Report> out;
    out.reserve(2);
    Report brightness = hub_report(kBrightnessCommand);
    // Limited again here because a configuration need not have come from parse_wheel_hub_state: 0
    // is sent as 1 and 9 as 5.
    put(brightness, kValueInReport, brightness_of(c.led_brightness));
    out.push_back(std::move(brightness));
    Report state = hub_report(kLedStateCommand);
    put(state, kFlagInReport, c.led_state);
    out.push_back(std::move(state));
    return out;
}

// None for another family's configuration.
std::optional<Report> commit(const DeviceConfig& config) {
    const auto* c = config.get_if<WheelHubConfig>();
    if (!c) return std::nullopt;
    Report r = hub_report(kModeCommand);
    put(r, kValueInReport, mode_of(c->mode));
    return r;
}

} // namespace

std::optional<WheelHubConfig> parse_wheel_hub_state(ReportBytes b) {
    // The length is tested first, so byte 0 is not touched in an empty report.
    if (b.size() < kStateMinLen || b[0] != kWheelHubStateReportId) return std::nullopt;
    const HubInReport& f = kInInput;
    WheelHubConfig c;
    c.mode = mode_of(get(b, f.mode));
    c.led_state = get(b, f.led_state);
    c.led_brightness = brightness_of(get(b, f.led_brightness));
    return c;
}

namespace {

inline std::optional<WheelHubInput> input_of(ReportBytes r) {
    if (r.size() < kInputMinLen || r[0] != kWheelHubStateReportId) return std::nullopt;
    const HubInReport& f = kInInput;
    WheelHubInput in{get(r, f.buttons_low), get(r, f.buttons_high), 0, false, 0};
    // With 13 to 18 bytes the settings keep 0, false and 0. From 19 on they are copied unlimited,
    // so a mode of 12 stays 12 here while parse_wheel_hub_state makes it 1.
    if (r.size() >= kStateMinLen) {
        in.mode = get(r, f.mode);
        in.led_state = get(r, f.led_state);
        in.led_brightness = get(r, f.led_brightness);
    }
    return in;
}

} // namespace

std::optional<WheelHubInput> parse_wheel_hub_input(ReportBytes r) { return input_of(r); }

namespace families {

constinit const InputFormat wheel_hub_input{InputLayout::wheel_hub, &sample_of<input_of>};

// The reply id is that of the ordinary input report, so reading the configuration means waiting
// for the next one with at least 19 bytes. constinit has the table ready before any dynamic
// initialisation runs.
constinit const FamilyCodec wheel_hub{
    .kind = CodecKind::wheel_hub,
    .read = {.reply_id = kWheelHubStateReportId,
             .reply_min_len = kStateMinLen,
             .limit = kSlowReplyLimit,
             .read_ms = kSlowReplyReadMs,
             .timeout_error = "wheel hub: no input report within 500ms"},
    .parse_reply = &config_of<parse_reply>,
    .read_on_input_handle = true,
    .encode = &encode_record<&DeviceConfig::as_wheel_hub, encode>,
    .commit = &commit,
};

} // namespace families
} // namespace tessard::device
