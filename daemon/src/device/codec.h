// The configuration codec of every device family: reading a device's configuration, the
// reports that set it and make it permanent, and the one-shot command reports.
//
// Report bytes: byte 0 is the report id; output reports use id 0x03 (the wheel hub's 0x02),
// configuration replies arrive as input reports with id 0x02, the wheel hub's state as its input
// report with id 0x01. Multi-byte values are little-endian; unnamed bytes are 0.
//
// Pure functions (parsers, encoders) take and return plain bytes; only the read procedures and
// the send_* functions do I/O, on the handle they are given, with time limits taken from the
// given Clock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "base/clock.h"
#include "daemon/src/device/catalogue.h"
#include "daemon/src/device/config.h"
#include "daemon/src/device/hid_backend.h"

namespace tessard::device {

using Report = std::vector<std::uint8_t>;

// Report lengths.
inline constexpr std::size_t kPedalReportLen = 53;   // pedal axis, pedal DAC and handbrake reports
inline constexpr std::size_t kCommitReportLen = 53;  // the commit 03 05
inline constexpr std::size_t kHapticsReportLen = 54; // haptics configuration and test
inline constexpr std::size_t kFullReportLen = 64;    // every other report

// Report ids.
inline constexpr std::uint8_t kOutputReportId = 0x03;
inline constexpr std::uint8_t kWheelHubOutputReportId = 0x02;
inline constexpr std::uint8_t kConfigReplyReportId = 0x02;
inline constexpr std::uint8_t kWheelHubStateReportId = 0x01;

// Bytes 1 and 2 of the enter-update-mode report (02 5A A5). Chosen so that no wheel hub
// command byte (01..03) can be mistaken for it; the bootloader entry checks both bytes.
inline constexpr std::array<std::uint8_t, 2> kUpdateModeGuard{0x5A, 0xA5};

// Pedal channel ids in axis reports.
inline constexpr std::uint8_t kThrottleChannelId = 1;
inline constexpr std::uint8_t kBrakeChannelId = 2;
inline constexpr std::uint8_t kClutchChannelId = 3;

// Defaults of a DAC block missing from a short pedals reply.
inline constexpr std::uint32_t kMissingDacValMin = 1474;
inline constexpr std::uint32_t kMissingDacValMax = 3521;

// Time limits of the configuration reads. The check comes before each read, so a wait can
// last one read time-out longer than its limit.
inline constexpr std::chrono::milliseconds kConfigReplyLimit{300};
inline constexpr std::int32_t kConfigReplyReadMs = 20;
inline constexpr std::chrono::milliseconds kSlowReplyLimit{500}; // button box, wheel hub
inline constexpr std::int32_t kSlowReplyReadMs = 50;

// ---- Configuration reads -------------------------------------------------------------------

// Writes the request 03 04 and returns a copy of exactly the bytes of the first reply with id
// 0x02 longer than `min_len`; other reports are skipped. "device: no config report within
// 300ms" when none arrives in time; HID errors unchanged.
Result<Report> request_config_report(HidHandle& handle, std::size_t min_len, Clock& clock);

// Reads a device's configuration. For the wheel hub `handle` must carry its input reports (its
// settings come from them); for the others it is the handle the device answers requests on.
Result<DeviceConfig> read_config(CodecKind kind, HidHandle& handle, Clock& clock);

// Reply parsers. Each fails with "device: config reply too short" below its minimum length
// (pedals 31, handbrake 11, handbrake_dac 21, LED controller 17, haptics 53, button box 2).
Result<PedalsConfig> parse_pedals_reply(std::span<const std::uint8_t> reply, bool with_dac);
Result<HandbrakeConfig> parse_handbrake(std::span<const std::uint8_t> reply); // dac none
Result<HandbrakeConfig> parse_handbrake_dac(std::span<const std::uint8_t> reply); // dac present
Result<LedControllerConfig> parse_led_controller_reply(std::span<const std::uint8_t> reply);
Result<HapticsConfig> parse_haptics_reply(std::span<const std::uint8_t> reply);
// Slot from byte 1; brightness 30 and 29 colours (148, 0, 211): the device's colours are never
// read back.
Result<ButtonBoxConfig> parse_button_box_reply(std::span<const std::uint8_t> reply);
// From a wheel hub input report of at least 19 bytes with id 1, else none; mode outside 1..9
// reads as 1, brightness 0 as 1 and above 5 as 5.
std::optional<WheelHubConfig> parse_wheel_hub_state(std::span<const std::uint8_t> report);

// ---- Command reports -----------------------------------------------------------------------

Report start_calibration_report(); // 64 bytes 03 07 07
Report stop_calibration_report();  // 64 bytes 03 05 (the commit's bytes, but 64 long)
Report enter_update_mode_report(); // 64 bytes 02 + kUpdateModeGuard

Status send_start_calibration(HidHandle& handle);
Status send_stop_calibration(HidHandle& handle);
Status send_enter_update_mode(HidHandle& handle);

// 54 bytes 03 06 channel frequency min(amplitude, 100) duration; none unless kind is haptics.
std::optional<Report> encode_test_haptics(CodecKind kind, std::uint8_t channel, std::uint8_t frequency,
                                          std::uint8_t amplitude, std::uint16_t duration_ms);
// 64 bytes 03 06 port pattern duration; none unless kind is led_controller.
std::optional<Report> encode_test_leds(CodecKind kind, std::uint8_t port, std::uint8_t pattern,
                                       std::uint16_t duration_ms);

// ---- Configuration writes ------------------------------------------------------------------

// The output reports that set `config` on a device of `kind`, in write order. Fails with
// "expected pedals config, got Handbrake" (and the like) when the family does not match the
// kind, and with "this device has no config to write" for the shifter.
Result<std::vector<Report>> encode_config(CodecKind kind, const DeviceConfig& config);

// The report that makes a written configuration permanent, or none: none for the shifter, for
// a button box at slot 255, and for a configuration of another family (button box, wheel hub).
std::optional<Report> encode_commit(CodecKind kind, const DeviceConfig& config);

// One 53-byte axis report (channel 1 throttle, 2 brake, 3 clutch).
Report encode_pedal_channel(std::uint8_t channel_id, const PedalChannel& channel);
// One 53-byte handbrake report, the analogue output included or left at 0.
Report encode_handbrake(const HandbrakeConfig& config, bool with_dac);

} // namespace tessard::device
