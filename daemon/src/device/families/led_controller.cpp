/*
 * Translates between the LED controller's reports and LedControllerConfig. A reply is read port by
 * port through a table of columns, and a configuration goes out as one report per port; both
 * directions pass through normalize_led_ports, so parsed and sent ports obey the same limits. Byte
 * offsets live only in the layout tables, and the codec at the end hands the functions to the
 * generic device code through the adapters of report_fields.h.
 */
#include "daemon/src/device/families/led_controller.h"

#include "daemon/src/device/families/report_fields.h"

namespace tessard::device {
namespace {

using namespace fields;

constexpr std::uint8_t kPortCommand = 0x01;
constexpr std::uint8_t kTestCommand = 0x06;

// Port k (0..3) in the reply (id 0x02, at least 17 bytes): bytes 1 + 4k to 4 + 4k.
struct PortColumns {
    Column<Flag> enabled;
    Column<U8> led_count;
    Column<Flag> reversed;
    Column<U8> brightness;
};
// The last byte read is the brightness of port 3, at 4 + 4 * 3 = 16, so 17 bytes are the least
// that hold all four ports.
constexpr std::size_t kReplyMinLen = 17;
constexpr std::size_t kPortBlockLen = 4;
constexpr PortColumns kInReply{{Flag{1}, kPortBlockLen}, {U8{2}, kPortBlockLen}, {Flag{3}, kPortBlockLen}, {U8{4}, kPortBlockLen}};

// One 64-byte report 03 01 per port.
struct PortReport {
    U8 port;
    Flag enabled;
    U8 led_count;
    Flag reversed;
    U8 brightness;
};
constexpr PortReport kPortReport{U8{2}, Flag{3}, U8{4}, Flag{5}, U8{6}};

// The test report 03 06.
struct TestReport {
    U8 port;
    U8 pattern;
    U16 duration_ms;
};
constexpr TestReport kTestReport{U8{2}, U8{3}, U16{4}};

std::vector<Report> encode(const LedControllerConfig& c) {
    // Normalising comes before the loop because it settles the number of reports, adding ports the
    // configuration lacks, and because put merely drops high bytes instead of limiting a value.
    const auto ports = normalize_led_ports(c.ports);
    const PortReport& f = kPortReport;
    std::vector<Report> out;
    out.reserve(ports.size());
    for (std::size_t k = 0; k < ports.size(); ++k) {
        Report r = make_report(kFullReportLen, {kOutputReportId, kPortCommand});
        put(r, f.port, static_cast<std::uint32_t>(k));
        put(r, f.enabled, ports[k].enabled);
        put(r, f.led_count, ports[k].led_count);
        put(r, f.reversed, ports[k].reversed);
        put(r, f.brightness, ports[k].brightness);
        out.push_back(std::move(r));
    }
    return out;
}

Report test_report(std::uint8_t port, std::uint8_t pattern, std::uint16_t duration_ms) {
    const TestReport& f = kTestReport;
    Report r = make_report(kFullReportLen, {kOutputReportId, kTestCommand});
    put(r, f.port, port);
    put(r, f.pattern, pattern);
    put(r, f.duration_ms, duration_ms);
    return r;
}

} // namespace

Result<LedControllerConfig> parse_led_controller_reply(ReportBytes b) {
    // Must precede the loop: get indexes the bytes without a length check of its own.
    if (b.size() < kReplyMinLen) return too_short();
    const PortColumns& f = kInReply;
    std::vector<LedPortConfig> ports(kLedPortCount);
    for (std::size_t k = 0; k < kLedPortCount; ++k) {
        ports[k].enabled = get(b, f.enabled[k]);
        ports[k].led_count = get(b, f.led_count[k]);
        ports[k].reversed = get(b, f.reversed[k]);
        ports[k].brightness = get(b, f.brightness[k]);
    }
    return LedControllerConfig{normalize_led_ports(ports)};
}

namespace families {

constinit const FamilyCodec led_controller{
    .kind = CodecKind::led_controller,
    .read = requested_config(kReplyMinLen),
    .parse_reply = &config_of<parse_led_controller_reply>,
    .encode = &encode_record<&DeviceConfig::as_led_controller, encode>,
    .commit = &plain_commit,
    .led_test = &test_report,
};

} // namespace families
} // namespace tessard::device
