/*
 * Turns raw input reports into typed samples. parse_input picks the parser for a layout and wraps
 * its result, and read_input feeds it from a handle: one read that may wait, then reads without
 * waiting until the queue is empty. Each parser checks the length before it touches a byte,
 * because the little-endian helpers do no checks of their own. Nothing is kept between calls.
 */
#include "daemon/src/device/input.h"

#include <algorithm>
#include <array>
#include <bit>

namespace tessard::device {
namespace {

// The caller must make sure that at + 1 is inside the report. Bytes 0x34, 0x12 give 0x1234.
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Each byte is widened before its shift, so a top byte of 0x80 or more does not land in the sign
// bit of an int.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::uint64_t le64(std::span<const std::uint8_t> b, std::size_t at) {
    // The upper half must be 64 bits wide before the shift, since shifting a 32-bit value by 32 is
    // undefined.
    return static_cast<std::uint64_t>(le32(b, at)) | (static_cast<std::uint64_t>(le32(b, at + 4)) << 32);
}

} // namespace

std::optional<PedalsInput> parse_pedals_input(std::span<const std::uint8_t> r) {
    // The last value ends at byte 12, yet 15 bytes are required. The id in byte 0 is not checked.
    if (r.size() < 15) return std::nullopt;
    return PedalsInput{le16(r, 1), le16(r, 3), le16(r, 5), le16(r, 7), le16(r, 9), le16(r, 11)};
}

std::optional<HandbrakeInput> parse_handbrake_input(std::span<const std::uint8_t> r) {
    if (r.size() < 6) return std::nullopt;
    // The raw value comes first in the report.
    return HandbrakeInput{r[1] != 0, le16(r, 4), le16(r, 2)};
}

std::optional<ButtonBoxInput> parse_button_box_input(std::span<const std::uint8_t> r) {
    if (r.size() < 5) return std::nullopt;
    return ButtonBoxInput{le32(r, 1)};
}

std::optional<WheelHubInput> parse_wheel_hub_input(std::span<const std::uint8_t> r) {
    if (r.size() < 13 || r[0] != 0x01) return std::nullopt;
    WheelHubInput in{le64(r, 1), le32(r, 9), 0, false, 0};
    if (r.size() >= 19) {
        in.mode = r[13];
        in.led_state = r[17] != 0;
        in.led_brightness = r[18];
    }
    return in;
}

std::optional<ShifterInput> parse_shifter_input(std::span<const std::uint8_t> r) {
    if (r.size() < 2) return std::nullopt;
    // Byte 0 already holds gear bits here, where the other layouts start their values at byte 1.
    const std::uint8_t bits = r[0];
    // Zero needs its own case: countr_zero of an 8-bit 0 is 8, which would give gear 9 instead of
    // neutral. Otherwise the lowest set bit decides, so 0x06 gives 1 + 1 = 2.
    const std::uint8_t gear = bits == 0 ? 0 : static_cast<std::uint8_t>(1 + std::countr_zero(bits));
    return ShifterInput{gear, (r[1] & 0x01) != 0, (r[1] & 0x02) != 0};
}

std::optional<InputSample> parse_input(InputLayout layout, std::span<const std::uint8_t> report) {
    auto wrap = [](const auto& parsed) -> std::optional<InputSample> {
        if (!parsed) return std::nullopt;
        return InputSample(*parsed);
    };
    switch (layout) {
    case InputLayout::pedals: return wrap(parse_pedals_input(report));
    case InputLayout::handbrake: return wrap(parse_handbrake_input(report));
    case InputLayout::button_box: return wrap(parse_button_box_input(report));
    case InputLayout::wheel_hub: return wrap(parse_wheel_hub_input(report));
    case InputLayout::shifter: return wrap(parse_shifter_input(report));
    // Leaves the switch for the empty result below. With no default label, the compiler can warn
    // when a new layout is not handled.
    case InputLayout::none: break;
    }
    return std::nullopt;
}

Result<std::optional<InputSample>> read_input(HidHandle& handle, InputLayout layout, std::int32_t timeout_ms) {
    std::array<std::uint8_t, kMaxReportLen> buffer{};
    std::optional<InputSample> candidate;

    auto first = handle.read(buffer, timeout_ms);
    if (!first) return std::move(first).error();
    // Only the bytes of this read count, never the tail of an earlier, longer one.
    auto bytes = [&](std::size_t n) { return std::span<const std::uint8_t>(buffer.data(), std::min(n, buffer.size())); };
    // A count of 0 means the wait ran out. That is not an error, and the queue is still drained
    // afterwards.
    if (*first > 0) candidate = parse_input(layout, bytes(*first));

    // Drain whatever is queued without waiting; the newest report that parses wins.
    for (;;) {
        auto n = handle.read(buffer, 0);
        // An error while draining discards a sample that was already parsed; the caller gets the
        // error alone.
        if (!n) return std::move(n).error();
        if (*n == 0) break;
        // A report that does not parse leaves the earlier candidate in place.
        if (auto s = parse_input(layout, bytes(*n))) candidate = *s;
    }
    // Empty when nothing arrived or nothing parsed, which is still a successful read.
    return candidate;
}

} // namespace tessard::device
