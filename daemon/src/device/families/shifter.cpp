#include "daemon/src/device/families/shifter.h"

#include "daemon/src/device/families/report_fields.h"

#include <bit>

namespace tessard::device {
namespace {

using namespace fields;

// Input report: at least 2 bytes. The engaged gear is the lowest set bit of byte 0 (bit 0 gear
// 1), none set is neutral; byte 1 has button A in bit 0 and button B in bit 1.
constexpr std::size_t kInputMinLen = 2;
constexpr U8 kGearBits{0};
constexpr U8 kButtonBits{1};
constexpr std::uint8_t kButtonA = 0x01;
constexpr std::uint8_t kButtonB = 0x02;

inline std::optional<ShifterInput> input_of(ReportBytes r) {
    if (r.size() < kInputMinLen) return std::nullopt;
    const std::uint8_t gears = get(r, kGearBits);
    const std::uint8_t gear = gears == 0 ? 0 : static_cast<std::uint8_t>(1 + std::countr_zero(gears));
    const std::uint8_t buttons = get(r, kButtonBits);
    return ShifterInput{gear, (buttons & kButtonA) != 0, (buttons & kButtonB) != 0};
}

} // namespace

std::optional<ShifterInput> parse_shifter_input(ReportBytes r) { return input_of(r); }

namespace families {

constinit const InputFormat shifter_input{InputLayout::shifter, &sample_of<input_of>};

// Nothing to read or write: read_config and encode_config fail, and there is no commit.
constinit const FamilyCodec shifter{
    .kind = CodecKind::shifter,
};

} // namespace families
} // namespace tessard::device
