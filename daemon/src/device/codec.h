// The HID codec: a device's configuration read, the reports that set it and make it permanent,
// the one-shot command reports, and input reports made into InputSample. Each codec kind's bytes
// live in its family's module (families/<family>.h); these functions find it with family_codec()
// and input_format() (families/families.h).
//
// Pure functions (parsers, encoders) take and return plain bytes; only the read procedures and
// the send_* functions do I/O, on the handle they are given, with time limits taken from the
// given Clock.
#pragma once

#include "base/clock.h"
#include "base/result.h"
#include "daemon/src/device/catalogue.h"
#include "daemon/src/device/config.h"
#include "daemon/src/device/families/family_codec.h"
#include "daemon/src/device/hid_backend.h"
#include "daemon/src/device/input.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tessard::device {

// Bytes 1 and 2 of the enter-update-mode report (02 5A A5). Chosen so that no wheel hub
// command byte (01..03) can be mistaken for it; the bootloader entry checks both bytes.
inline constexpr std::array<std::uint8_t, 2> kUpdateModeGuard{0x5A, 0xA5};

// ---- Configuration reads -------------------------------------------------------------------

// Writes the request 03 04 and returns a copy of exactly the bytes of the first reply with id
// 0x02 longer than `min_len`; other reports are skipped. "device: no config report within
// 300ms" when none arrives in time; HID errors unchanged.
Result<Report> request_config_report(HidHandle& handle, std::size_t min_len, Clock& clock);

// Reads a device's configuration with its family's exchange: "this device has no config to
// read" for the shifter. For the wheel hub `handle` must carry its input reports (its settings
// come from them); for the others it is the handle the device answers requests on.
Result<DeviceConfig> read_config(CodecKind kind, HidHandle& handle, Clock& clock);

// What read_config would make of `reply`: none when it would skip the report (id, length) or
// the family has no configuration.
std::optional<DeviceConfig> config_from_reply(CodecKind kind, std::span<const std::uint8_t> reply);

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

// The output reports that set `config` on a device of `kind`, in write order. Fails with the
// family's mismatch error ("expected pedals config, got WheelHub") for a configuration of another
// family, and with "this device has no config to write" for the shifter.
Result<std::vector<Report>> encode_config(CodecKind kind, const DeviceConfig& config);

// The report that makes a written configuration permanent, or none: none for the shifter, for
// a button box at slot 255, and for a configuration of another family (button box, wheel hub).
std::optional<Report> encode_commit(CodecKind kind, const DeviceConfig& config);

// ---- Input reports -------------------------------------------------------------------------

// The sample of one report (exactly the bytes one read returned) in `layout`; none for a report
// too short or failing the layout's id check, and always for InputLayout::none. Allocates
// nothing.
std::optional<InputSample> parse_input(InputLayout layout, std::span<const std::uint8_t> report);

// Reads the device's newest input: one read waiting at most `timeout_ms`, then reads with
// time-out 0 until the queue is empty. The sample of the newest report that parses wins;
// reports that do not parse are skipped. Any read error is returned and the candidate is lost.
// Reads into a stack buffer, so polling a device costs no allocation per report.
Result<std::optional<InputSample>> read_input(HidHandle& handle, InputLayout layout, std::int32_t timeout_ms);

} // namespace tessard::device
