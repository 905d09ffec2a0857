/*
 * Carries out device I/O and encoding by looking up a codec kind's entry with family_codec(), or a
 * layout's with input_format(), and calling the hook found there; an empty hook or null format
 * means the feature is absent. Configuration reads go through exchange_reply(), which writes the
 * request and waits for a report that takes() accepts. config_from_reply() applies the same test
 * to a report already in hand, so both agree on what counts as a reply. No state is kept between
 * calls.
 */
#include "daemon/src/device/codec.h"

#include "daemon/src/device/families/families.h"
#include "daemon/src/device/families/report_fields.h"

#include <algorithm>
#include <string>

namespace tessard::device {
namespace {

using namespace fields;

// Whether the exchange takes `report` as its reply.
bool takes(const ConfigExchange& exchange, ReportBytes report) {
    // The minimum is raised to 1 so that an empty read is refused before report[0] is touched,
    // even for an exchange whose reply_min_len is 0.
    return report.size() >= std::max<std::size_t>(exchange.reply_min_len, 1) && report[0] == exchange.reply_id;
}

// The exchange's request, then reads until a reply it takes; a copy of exactly its bytes.
Result<Report> exchange_reply(HidHandle& handle, const ConfigExchange& exchange, Clock& clock) {
    // An exchange with an empty request only listens. Otherwise the request is zero-padded to
    // kFullReportLen and must not be longer than that, because std::copy does not check the room.
    if (!exchange.request.empty()) {
        Report request(kFullReportLen, 0);
        std::copy(exchange.request.begin(), exchange.request.end(), request.begin());
        if (auto w = handle.write(request); !w) return std::move(w).error();
    }
    std::array<std::uint8_t, kMaxReportLen> buffer{};
    const auto start = clock.now();
    // Skipped reports do not restart the limit. It is tested only between reads, so with a limit
    // of 300 ms a read begun at 299 ms still runs, and a matching reply it returns is accepted.
    while (clock.now() - start < exchange.limit) {
        auto n = handle.read(buffer, exchange.read_ms);
        if (!n) return std::move(n).error();
        const ReportBytes got(buffer.data(), std::min(*n, buffer.size()));
        if (takes(exchange, got)) return Report(got.begin(), got.end());
    }
    return Error(std::string(exchange.timeout_error));
}

constexpr std::uint8_t kCalibrationCommand = 0x07;
constexpr std::uint8_t kStartCalibration = 0x07;
constexpr std::uint8_t kUpdateModeReportId = 0x02;

} // namespace

// ---- Configuration reads -------------------------------------------------------------------

Result<Report> request_config_report(HidHandle& handle, std::size_t min_len, Clock& clock) {
    // takes() compares with >=, hence the + 1: for min_len 10 an 11-byte reply passes and a
    // 10-byte one is skipped.
    return exchange_reply(handle, requested_config(min_len + 1), clock);
}

Result<DeviceConfig> read_config(CodecKind kind, HidHandle& handle, Clock& clock) {
    const FamilyCodec& family = family_codec(kind);
    if (!family.has_config()) return Error("this device has no config to read");
    auto reply = exchange_reply(handle, family.read, clock);
    if (!reply) return std::move(reply).error();
    // A reply with the right id and length can still fail to parse; that error is returned and the
    // exchange is not repeated.
    return family.parse_reply(*reply);
}

std::optional<DeviceConfig> config_from_reply(CodecKind kind, ReportBytes reply) {
    const FamilyCodec& family = family_codec(kind);
    if (!family.has_config() || !takes(family.read, reply)) return std::nullopt;
    // A parse error becomes none as well, so callers cannot tell a malformed reply from one that
    // read_config would skip.
    auto config = family.parse_reply(reply);
    if (!config) return std::nullopt;
    return std::move(config).value();
}

// ---- Command reports -----------------------------------------------------------------------

Report start_calibration_report() {
    return make_report(kFullReportLen, {kOutputReportId, kCalibrationCommand, kStartCalibration});
}

Report stop_calibration_report() { return make_report(kFullReportLen, {kOutputReportId, kCommitCommand}); }

Report enter_update_mode_report() {
    return make_report(kFullReportLen, {kUpdateModeReportId, kUpdateModeGuard[0], kUpdateModeGuard[1]});
}

Status send_start_calibration(HidHandle& handle) { return handle.write(start_calibration_report()); }
Status send_stop_calibration(HidHandle& handle) { return handle.write(stop_calibration_report()); }
Status send_enter_update_mode(HidHandle& handle) { return handle.write(enter_update_mode_report()); }

std::optional<Report> encode_test_haptics(CodecKind kind, std::uint8_t channel, std::uint8_t frequency,
                                          std::uint8_t amplitude, std::uint16_t duration_ms) {
    const FamilyCodec& family = family_codec(kind);
    if (!family.haptics_test) return std::nullopt;
    return family.haptics_test(channel, frequency, amplitude, duration_ms);
}

std::optional<Report> encode_test_leds(CodecKind kind, std::uint8_t port, std::uint8_t pattern,
                                       std::uint16_t duration_ms) {
    const FamilyCodec& family = family_codec(kind);
    if (!family.led_test) return std::nullopt;
    return family.led_test(port, pattern, duration_ms);
}

// ---- Configuration writes ------------------------------------------------------------------

Result<std::vector<Report>> encode_config(CodecKind kind, const DeviceConfig& config) {
    const FamilyCodec& family = family_codec(kind);
    if (!family.encode) return Error("this device has no config to write");
    return family.encode(config);
}

std::optional<Report> encode_commit(CodecKind kind, const DeviceConfig& config) {
    const FamilyCodec& family = family_codec(kind);
    // None can arise twice: here when the family has no commit hook, and below when the hook
    // itself declines this configuration.
    if (!family.commit) return std::nullopt;
    return family.commit(config);
}

// ---- Input reports -------------------------------------------------------------------------

std::optional<InputSample> parse_input(InputLayout layout, ReportBytes report) {
    const InputFormat* format = input_format(layout);
    if (!format) return std::nullopt;
    return format->parse(report);
}

Result<std::optional<InputSample>> read_input(HidHandle& handle, InputLayout layout, std::int32_t timeout_ms) {
    const InputFormat* format = input_format(layout);
    std::array<std::uint8_t, kMaxReportLen> buffer{};
    std::optional<InputSample> candidate;
    // Only the bytes of this read count, never the tail of an earlier, longer one.
    auto bytes = [&](std::size_t n) { return ReportBytes(buffer.data(), std::min(n, buffer.size())); };

    // Only this read may wait. A layout without a format still reads and drains the queue, then
    // yields an empty optional, not an error.
    auto first = handle.read(buffer, timeout_ms);
    if (!first) return std::move(first).error();
    if (*first > 0 && format) candidate = format->parse(bytes(*first));

    // Drain whatever is queued without waiting; the newest report that parses wins.
    for (;;) {
        auto n = handle.read(buffer, 0);
        if (!n) return std::move(n).error();
        if (*n == 0) break;
        if (!format) continue;
        // A report that does not parse leaves the candidate alone: with valid A, valid B and a too
        // short C queued, the result is B.
        if (auto s = format->parse(bytes(*n))) candidate = *s;
    }
    return candidate;
}

} // namespace tessard::device
