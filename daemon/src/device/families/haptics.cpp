/*
 * Converts the settings of the six-channel haptics box between device reports and records, and
 * builds its one-shot test report. Replies are decoded through one column table and configuration
 * reports written through another, both indexed by channel. Channel lists are normalised in both
 * directions. The codec entry at the end is how the rest of the program reaches these functions.
 */
#include "daemon/src/device/families/haptics.h"

#include "daemon/src/device/families/report_fields.h"

#include <algorithm>

namespace tessard::device {
namespace {

using namespace fields;

constexpr std::size_t kReportLen = 54; // configuration and test
constexpr std::uint8_t kConfigCommand = 0x02;
constexpr std::uint8_t kTestCommand = 0x06;
constexpr std::uint32_t kMaxAmplitude = 100;

// Channel i (0..5) in the reply (id 0x02, at least 53 bytes) and in the report 03 02. The
// amplitudes are every second byte; the byte before each is not read and stays 0.
struct ChannelColumns {
    Column<U8> amplitude;
    Column<U8> actuator;  // reply: 1..3 as they are, anything else erm
    Column<U8> intensity; // reply: 1 strong, anything else quiet
    Column<U8> fan;       // reply: 1..3 as they are, anything else none
};
// The fields read end at byte 30, but a reply is still accepted only from 53 bytes.
constexpr std::size_t kReplyMinLen = 53;
// Each column is a first byte and a step. Channel 5 has its amplitude at 2 + 5 * 2 = 12, directly
// before the actuators at 13 to 18; the intensities follow at 19 to 24 and the fans at 25 to 30.
// The report table shifts all of this by one byte to make room for the command.
constexpr ChannelColumns kInReply{{U8{2}, 2}, {U8{13}, 1}, {U8{19}, 1}, {U8{25}, 1}};
constexpr ChannelColumns kInReport{{U8{3}, 2}, {U8{14}, 1}, {U8{20}, 1}, {U8{26}, 1}};

// The test report 03 06.
struct TestReport {
    U8 channel;
    U8 frequency;
    U8 amplitude; // limited to 100
    U16 duration_ms;
};
constexpr TestReport kTestReport{U8{2}, U8{3}, U8{4}, U16{5}};

std::vector<Report> encode(const HapticsConfig& c) {
    // Normalised again here because a record needn't have come through config_from_proto or the
    // reply parser.
    const auto channels = normalize_haptics_channels(c.channels);
    const ChannelColumns& f = kInReport;
    Report r = make_report(kReportLen, {kOutputReportId, kConfigCommand});
    // The double bound keeps the loop inside the list and stops it writing a seventh channel over
    // the next column.
    for (std::size_t i = 0; i < channels.size() && i < kHapticsChannelCount; ++i) {
        put(r, f.amplitude[i], channels[i].amplitude);
        put(r, f.actuator[i], static_cast<std::uint8_t>(channels[i].actuator));
        put(r, f.intensity[i], static_cast<std::uint8_t>(channels[i].intensity));
        put(r, f.fan[i], static_cast<std::uint8_t>(channels[i].fan));
    }
    std::vector<Report> out;
    out.push_back(std::move(r));
    return out;
}

Report test_report(std::uint8_t channel, std::uint8_t frequency, std::uint8_t amplitude, std::uint16_t duration_ms) {
    const TestReport& f = kTestReport;
    Report r = make_report(kReportLen, {kOutputReportId, kTestCommand});
    put(r, f.channel, channel);
    put(r, f.frequency, frequency);
    // The type is spelled out because std::min needs both arguments alike, and the amplitude is a
    // byte while the limit is 32 bits wide. A request for 150 goes out as 100.
    put(r, f.amplitude, std::min<std::uint32_t>(amplitude, kMaxAmplitude));
    put(r, f.duration_ms, duration_ms);
    return r;
}

} // namespace

Result<HapticsConfig> parse_haptics_reply(ReportBytes b) {
    if (b.size() < kReplyMinLen) return too_short();
    const ChannelColumns& f = kInReply;
    // Created at full size, so every channel can be filled by index.
    std::vector<HapticsChannel> channels(kHapticsChannelCount);
    for (std::size_t i = 0; i < kHapticsChannelCount; ++i) {
        HapticsChannel& ch = channels[i];
        ch.amplitude = get(b, f.amplitude[i]);
        const std::uint8_t actuator = get(b, f.actuator[i]);
        // Checked before the cast, so a byte such as 0 or 7 becomes erm instead of an actuator
        // number outside 1 to 3.
        ch.actuator = actuator >= 1 && actuator <= 3 ? static_cast<ActuatorType>(actuator) : ActuatorType::erm;
        ch.intensity = get(b, f.intensity[i]) == 1 ? Intensity::strong : Intensity::quiet;
        const std::uint8_t fan = get(b, f.fan[i]);
        ch.fan = fan >= 1 && fan <= 3 ? static_cast<FanPosition>(fan) : FanPosition::none;
    }
    return HapticsConfig{normalize_haptics_channels(channels)};
}

namespace families {

// The family's test report is offered only through haptics_test; led_test keeps its null default.
constinit const FamilyCodec haptics{
    .kind = CodecKind::haptics,
    .read = requested_config(kReplyMinLen),
    .parse_reply = &config_of<parse_haptics_reply>,
    .encode = &encode_record<&DeviceConfig::as_haptics, encode>,
    .commit = &plain_commit,
    .haptics_test = &test_report,
};

} // namespace families
} // namespace tessard::device
