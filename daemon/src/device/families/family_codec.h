// What a device family gives the codec: one FamilyCodec per CodecKind it serves and one
// InputFormat per InputLayout it sends, defined in the family's own module
// (families/<family>.cpp) with its report layouts as tables and listed once in families.h. The
// codec and the supervisor reach a family only through family_codec() and input_format()
// (families.h), never by naming it.
//
// Report bytes: byte 0 is the report id; output reports use id 0x03 (the wheel hub's 0x02),
// configuration replies arrive as input reports with id 0x02. Multi-byte values are
// little-endian; unnamed bytes are 0.
#pragma once

#include "base/clock.h"
#include "base/result.h"
#include "daemon/src/device/catalogue_enums.h"
#include "daemon/src/device/config.h"
#include "daemon/src/device/hid_backend.h"
#include "daemon/src/device/input.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tessard::device {

using Report = std::vector<std::uint8_t>;
using ReportBytes = std::span<const std::uint8_t>;

// What the families share.
inline constexpr std::uint8_t kOutputReportId = 0x03;
inline constexpr std::uint8_t kConfigReplyReportId = 0x02;
inline constexpr std::size_t kFullReportLen = 64;   // requests, and most other reports
inline constexpr std::size_t kCommitReportLen = 53; // the commit 03 05
inline constexpr std::uint8_t kConfigRequestCommand = 0x04;
inline constexpr std::uint8_t kCommitCommand = 0x05;

// Time limits of the configuration reads. The check comes before each read, so a wait can
// last one read time-out longer than its limit.
inline constexpr std::chrono::milliseconds kConfigReplyLimit{300};
inline constexpr std::int32_t kConfigReplyReadMs = 20;
inline constexpr std::chrono::milliseconds kSlowReplyLimit{500}; // devices that answer slowly
inline constexpr std::int32_t kSlowReplyReadMs = 50;

// How a family's configuration is fetched: an optional request, then reads until a report with
// `reply_id` and at least `reply_min_len` bytes arrives (others are skipped) or `limit` passes.
struct ConfigExchange {
    std::span<const std::uint8_t> request{}; // head of a 64-byte request; empty: nothing is written
    std::uint8_t reply_id = kConfigReplyReportId;
    std::size_t reply_min_len = 0;
    std::chrono::milliseconds limit = kConfigReplyLimit;
    std::int32_t read_ms = kConfigReplyReadMs;
    std::string_view timeout_error = "device: no config report within 300ms";
};

inline constexpr std::uint8_t kConfigRequest[] = {kOutputReportId, kConfigRequestCommand};

// The request 03 04 and a reply of at least `min_len` bytes with id 0x02, within 300 ms.
constexpr ConfigExchange requested_config(std::size_t min_len) {
    return ConfigExchange{.request = kConfigRequest, .reply_min_len = min_len};
}

// How the reports of one input layout become samples. A report too short or failing the
// layout's id check gives none.
struct InputFormat {
    InputLayout layout;
    std::optional<InputSample> (*parse)(ReportBytes report);
};

// Everything the service does with the reports of one codec kind. A null function means the
// family has no such thing (the shifter has no configuration, most families no test report).
struct FamilyCodec {
    CodecKind kind;

    // Reading the configuration: the exchange, then the reply it took made into a record.
    ConfigExchange read{};
    Result<DeviceConfig> (*parse_reply)(ReportBytes reply) = nullptr;
    bool read_on_input_handle = false; // the settings come with the input reports

    // Writing it: the reports in write order (or the family mismatch error) and the commit.
    Result<std::vector<Report>> (*encode)(const DeviceConfig& config) = nullptr;
    std::optional<Report> (*commit)(const DeviceConfig& config) = nullptr;
    // A saving write waits this long before each report after the first and before the commit.
    std::chrono::milliseconds save_gap{0};
    // For a device that reports only part of its settings: at connection the stored profile is
    // written to it without commit, completed with what the device did report.
    DeviceConfig (*complete_stored)(DeviceConfig stored, const DeviceConfig& read) = nullptr;

    // One-shot test reports.
    Report (*haptics_test)(std::uint8_t channel, std::uint8_t frequency, std::uint8_t amplitude,
                           std::uint16_t duration_ms) = nullptr;
    Report (*led_test)(std::uint8_t port, std::uint8_t pattern, std::uint16_t duration_ms) = nullptr;

    bool has_config() const { return parse_reply != nullptr; }
};

} // namespace tessard::device
