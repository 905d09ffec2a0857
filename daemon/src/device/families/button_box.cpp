#include "daemon/src/device/families/button_box.h"

#include "daemon/src/device/families/report_fields.h"

#include <algorithm>
#include <chrono>

namespace tessard::device {
namespace {

using namespace fields;
using namespace std::chrono_literals;

// The configuration read: its own request 03 01 'R', a reply (id 0x02) of at least 2 bytes.
constexpr std::uint8_t kReadRequest[] = {kOutputReportId, 0x01, 0x52};
constexpr std::size_t kReplyMinLen = 2;
constexpr U8 kSlotInReply{1};

// The colours go in three 64-byte reports; colour j of a report in bytes 2 + 3j to 4 + 3j.
struct ColourReport {
    std::uint8_t command;
    std::size_t first_colour;
    std::size_t colours;
};
constexpr ColourReport kColourReports[] = {{0x03, 0, 10}, {0x04, 10, 10}, {0x05, 20, 9}};
constexpr Column<U8> kRed{U8{2}, 3};
constexpr Column<U8> kGreen{U8{3}, 3};
constexpr Column<U8> kBlue{U8{4}, 3};

// The commit stores the configuration in its slot: 03 02 'S' slot.
constexpr std::uint8_t kSaveCommand = 0x02;
constexpr std::uint8_t kSaveMarker = 0x53;
constexpr U8 kSlotInCommit{3};

// The device needs a pause between the reports of a saving write.
constexpr auto kSaveGap = 10ms;

// Input report: at least 5 bytes, byte 0 not checked.
constexpr std::size_t kInputMinLen = 5;
constexpr U32 kButtonsInInput{1};

// Colour scaling in single precision, truncated toward zero: brightness 53 turns 100 into 52.
std::uint8_t scale_component(std::uint8_t component, float factor) {
    const float v = static_cast<float>(component) * factor;
    return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

std::vector<Report> encode(const ButtonBoxConfig& c) {
    const float factor = static_cast<float>(std::min<std::uint32_t>(c.brightness, 100)) / 100.0f;
    std::vector<Report> out;
    out.reserve(std::size(kColourReports));
    for (const ColourReport& k : kColourReports) {
        Report r = make_report(kFullReportLen, {kOutputReportId, k.command});
        for (std::size_t j = 0; j < k.colours; ++j) {
            const std::size_t index = k.first_colour + j;
            const Rgb colour = index < c.colors.size() ? c.colors[index] : Rgb{};
            put(r, kRed[j], scale_component(colour.red, factor));
            put(r, kGreen[j], scale_component(colour.green, factor));
            put(r, kBlue[j], scale_component(colour.blue, factor));
        }
        out.push_back(std::move(r));
    }
    return out;
}

// None at slot 255 (the default profile) and for another family's configuration.
std::optional<Report> commit(const DeviceConfig& config) {
    const auto* c = config.get_if<ButtonBoxConfig>();
    if (!c || c->slot_index == kNoSlot) return std::nullopt;
    Report r = make_report(kFullReportLen, {kOutputReportId, kSaveCommand, kSaveMarker});
    put(r, kSlotInCommit, c->slot_index);
    return r;
}

// The stored colours go to the device in the slot it reported.
DeviceConfig complete_stored(DeviceConfig stored, const DeviceConfig& read) {
    if (auto* box = stored.get_if<ButtonBoxConfig>()) {
        if (auto from_device = read.as_button_box(); from_device.ok()) box->slot_index = (*from_device)->slot_index;
    }
    return stored;
}

} // namespace

Result<ButtonBoxConfig> parse_button_box_reply(ReportBytes b) {
    if (b.size() < kReplyMinLen) return too_short();
    ButtonBoxConfig c = ButtonBoxConfig::make_default();
    c.slot_index = get(b, kSlotInReply);
    return c;
}

namespace {

inline std::optional<ButtonBoxInput> input_of(ReportBytes r) {
    if (r.size() < kInputMinLen) return std::nullopt;
    return ButtonBoxInput{get(r, kButtonsInInput)};
}

} // namespace

std::optional<ButtonBoxInput> parse_button_box_input(ReportBytes r) { return input_of(r); }

namespace families {

constinit const InputFormat button_box_input{InputLayout::button_box, &sample_of<input_of>};

constinit const FamilyCodec button_box{
    .kind = CodecKind::button_box,
    .read = {.request = kReadRequest,
             .reply_min_len = kReplyMinLen,
             .limit = kSlowReplyLimit,
             .read_ms = kSlowReplyReadMs,
             .timeout_error = "button box: no config report within 500ms"},
    .parse_reply = &config_of<parse_button_box_reply>,
    .encode = &encode_record<&DeviceConfig::as_button_box, encode>,
    .commit = &commit,
    .save_gap = kSaveGap,
    .complete_stored = &complete_stored,
};

} // namespace families
} // namespace tessard::device
