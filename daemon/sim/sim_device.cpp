/*
 * Models the devices at the level of report bytes: an output report is matched against tables,
 * then changes settings, is logged or brings a reply. Input goes the other way, from a sample
 * through encode_input into a bounded queue that collect_input drains. Settings are kept twice:
 * reports change live_, store_settings copies it to saved_, and a power cycle or the end of update
 * mode loads saved_ back. Update mode stops traffic both ways until leave_update_mode. Methods
 * that touch changing state take mutex_, while the _locked helpers, reply_of and input_report_of
 * expect the caller to hold it.
 */
#include "daemon/sim/sim_device.h"

#include <algorithm>

namespace tessard::sim {
namespace {

using device::CodecKind;
using device::InputLayout;

constexpr std::uint8_t kOutputId = 0x03;    // every output report but the wheel hub's
constexpr std::uint8_t kHubOutputId = 0x02; // the wheel hub's output reports
// The same number as the hub's output id, without a clash: HID numbers input and output reports
// separately.
constexpr std::uint8_t kReplyId = 0x02;     // configuration replies
constexpr std::uint8_t kHubStateId = 0x01;  // the wheel hub's input report
constexpr std::chrono::milliseconds kHubStreamPeriod{20};

// Configuration replies are as long as each family's reply layout: the pedals' ends with ten
// spare bytes before the analogue-output blocks, the handbrake's with four before its DAC.
constexpr std::size_t kPedalsReplyLength = 39;
constexpr std::size_t kPedalsDacReplyLength = 60; // three 7-byte blocks from byte 39
// The last plain field is byte 10 and the spare bytes are 11 to 14, which makes 15. The analogue
// output adds bytes 15 to 20, which makes 21.
constexpr std::size_t kHandbrakeReplyLength = 15;
constexpr std::size_t kHandbrakeDacReplyLength = 21;
// The id and four bytes for each of four ports: 1 + 4 * 4.
constexpr std::size_t kLedReplyLength = 17;
constexpr std::size_t kHapticsReplyLength = 53;
constexpr std::size_t kButtonBoxReplyLength = 2;
// reply_of builds each reply in a buffer of this size and cuts it afterwards, so the fixed offsets
// there must stay below 64. The highest in use is 59, in the third analogue-output block.
constexpr std::size_t kLongestReport = 64;

// What an output report asks of the device.
enum class Cmd {
    unknown,
    // Kept apart from unknown because the two are logged in different lists: a known command of
    // the wrong length here, anything unrecognised there.
    malformed,
    update_mode,
    config_request,
    commit,
    start_calibration,
    stop_calibration,
    pedal_axis,
    pedal_dac,
    handbrake,
    box_read,
    box_slot,
    box_colors,
    led_port,
    haptics,
    test,
    hub_mode,
    hub_brightness,
    hub_led,
};

// Outside 0..255, so no real byte can equal it; this is why the marker is an int.
constexpr int kAnyMarker = -1;

// One report the device knows: id, command byte, byte 2 when it must hold a marker, length.
struct Known {
    std::uint8_t id, command;
    int marker;
    std::size_t length;
    Cmd what;
};

// The bootloader entry, 02 5a a5: a guard no wheel hub command (02 01..03) can be taken for.
constexpr Known kUpdateReports[] = {{0x02, 0x5A, 0xA5, 64, Cmd::update_mode}};
// On models that calibrate, 03 05 is two commands told apart by length alone: 64 bytes stop the
// calibration, 53 bytes commit. On a family whose commit is 53 bytes but whose model has no
// calibration, the 64-byte form is malformed.
constexpr Known kCalibrationReports[] = {
    {kOutputId, 0x07, 0x07, 64, Cmd::start_calibration},
    {kOutputId, 0x05, kAnyMarker, 64, Cmd::stop_calibration}, // the commit's bytes, 64 long
};
// The DAC pedal set knows one report more: the last.
constexpr Known kPedalReports[] = {
    {kOutputId, 0x01, kAnyMarker, 53, Cmd::pedal_axis}, {kOutputId, 0x02, kAnyMarker, 53, Cmd::pedal_axis},
    {kOutputId, 0x03, kAnyMarker, 53, Cmd::pedal_axis}, {kOutputId, 0x04, kAnyMarker, 64, Cmd::config_request},
    {kOutputId, 0x05, kAnyMarker, 53, Cmd::commit},     {kOutputId, 0x06, kAnyMarker, 53, Cmd::pedal_dac},
};
constexpr Known kHandbrakeReports[] = {
    {kOutputId, 0x02, kAnyMarker, 53, Cmd::handbrake},
    {kOutputId, 0x04, kAnyMarker, 64, Cmd::config_request},
    {kOutputId, 0x05, kAnyMarker, 53, Cmd::commit},
};
// No commit among these: on this family choosing a slot is what commits.
constexpr Known kButtonBoxReports[] = {
    {kOutputId, 0x01, 0x52, 64, Cmd::box_read},         {kOutputId, 0x02, 0x53, 64, Cmd::box_slot},
    {kOutputId, 0x03, kAnyMarker, 64, Cmd::box_colors}, {kOutputId, 0x04, kAnyMarker, 64, Cmd::box_colors},
    {kOutputId, 0x05, kAnyMarker, 64, Cmd::box_colors},
};
constexpr Known kLedReports[] = {
    {kOutputId, 0x01, kAnyMarker, 64, Cmd::led_port},
    {kOutputId, 0x04, kAnyMarker, 64, Cmd::config_request},
    {kOutputId, 0x05, kAnyMarker, 53, Cmd::commit},
    {kOutputId, 0x06, kAnyMarker, 64, Cmd::test},
};
constexpr Known kHapticsReports[] = {
    {kOutputId, 0x02, kAnyMarker, 54, Cmd::haptics},
    {kOutputId, 0x04, kAnyMarker, 64, Cmd::config_request},
    {kOutputId, 0x05, kAnyMarker, 53, Cmd::commit},
    {kOutputId, 0x06, kAnyMarker, 54, Cmd::test},
};
// No request for the settings either: the hub shows them in its input report.
constexpr Known kHubReports[] = {
    {kHubOutputId, 0x01, kAnyMarker, 64, Cmd::hub_mode},
    {kHubOutputId, 0x02, kAnyMarker, 64, Cmd::hub_brightness},
    {kHubOutputId, 0x03, kAnyMarker, 64, Cmd::hub_led},
};

std::span<const Known> family_reports(CodecKind codec) {
    switch (codec) {
    // Leaves out the last row, so plain pedals treat 03 06 as unknown. A new row must go before
    // the analogue-output one and raise this count.
    case CodecKind::pedals: return std::span(kPedalReports).first(5);
    case CodecKind::pedals_dac: return kPedalReports;
    case CodecKind::handbrake:
    case CodecKind::handbrake_dac: return kHandbrakeReports;
    case CodecKind::button_box: return kButtonBoxReports;
    case CodecKind::led_controller: return kLedReports;
    case CodecKind::haptics: return kHapticsReports;
    case CodecKind::wheel_hub: return kHubReports;
    case CodecKind::shifter: break;
    }
    return {};
}

// A report is known by its id and command (and marker, where byte 2 is there to hold it); a
// known report of a length the device does not take is malformed.
Cmd classify(const device::DeviceModel& model, std::span<const std::uint8_t> r) {
    // Id and command must both be there to look anything up.
    if (r.size() < 2) return Cmd::unknown;
    const std::span<const Known> tables[] = {
        model.dfu ? std::span<const Known>(kUpdateReports) : std::span<const Known>{},
        model.supports_calibration ? std::span<const Known>(kCalibrationReports) : std::span<const Known>{},
        family_reports(model.codec),
    };
    // A wrong length does not end the search, because a later row may take it. A 53-byte 03 05 on
    // calibrating pedals first meets the 64-byte stop row and sets this, then finds the commit row
    // and returns that.
    bool known = false;
    for (const auto& table : tables) {
        for (const Known& k : table) {
            if (r[0] != k.id || r[1] != k.command) continue;
            // A wrong marker makes the row not match at all, while a report too short to hold one
            // can still match and end as malformed. For the button box, 03 01 52 in 64 bytes is a
            // read, 03 01 00 is unknown, and 03 01 alone is malformed.
            if (k.marker != kAnyMarker && r.size() > 2 && r[2] != k.marker) continue;
            if (r.size() == k.length) return k.what;
            known = true;
        }
    }
    return known ? Cmd::malformed : Cmd::unknown;
}

// Low byte first: 50 46 gives 0x50 + 0x46 * 256 = 18000. There is no bounds check; callers rely on
// classify having matched the exact length.
std::uint16_t le16(std::span<const std::uint8_t> r, std::size_t at) {
    return static_cast<std::uint16_t>(r[at] | (r[at + 1] << 8));
}

// The reverse of le16 for any width up to 8, beyond which the shift would exceed 64 bits. The
// bytes must already exist in r.
void put_le(Bytes& r, std::size_t at, std::uint64_t v, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) r[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_curve(Bytes& r, std::size_t at, const std::array<std::uint8_t, 6>& curve) {
    std::copy(curve.begin(), curve.end(), r.begin() + static_cast<std::ptrdiff_t>(at));
}

std::array<std::uint8_t, 6> curve_at(std::span<const std::uint8_t> r, std::size_t at) {
    std::array<std::uint8_t, 6> c{};
    std::copy_n(r.begin() + static_cast<std::ptrdiff_t>(at), c.size(), c.begin());
    return c;
}

// The reports a device is set up with at the factory: the catalogue's defaults as the device
// takes them. Pedals: dead zones 5, filter 20, the curve 0..100 in steps of 20, brake force
// 18000 (50 46); analogue outputs on, 1474..3521 (c2 05, c1 0d). Handbrake: trigger 5, dead
// zone 5, filter 20, force 5; analogue output on, 1370..3273 (5a 05, c9 0c).
std::vector<Bytes> factory_reports(CodecKind codec) {
    std::vector<Bytes> out;
    // Pads with zeros to the full length, which must be the one in the command's table row. With
    // any other length the report would count as malformed and the default would never be set.
    auto add = [&](std::initializer_list<std::uint8_t> head, std::size_t length) {
        out.emplace_back(head);
        out.back().resize(length, 0);
    };
    switch (codec) {
    case CodecKind::pedals:
    case CodecKind::pedals_dac:
        add({0x03, 0x01, 0x05, 0x05, 0x14, 0x00, 0x14, 0x28, 0x3c, 0x50, 0x64}, 53);
        add({0x03, 0x02, 0x05, 0x14, 0x00, 0x14, 0x28, 0x3c, 0x50, 0x64, 0x50, 0x46}, 53);
        add({0x03, 0x03, 0x05, 0x05, 0x14, 0x00, 0x14, 0x28, 0x3c, 0x50, 0x64}, 53);
        if (codec == CodecKind::pedals_dac) {
            add({0x03, 0x06, 0x00, 0x00, 0x01, 0x00, 0xc2, 0x05, 0xc1, 0x0d}, 53);
            add({0x03, 0x06, 0x01, 0x01, 0x01, 0x00, 0xc2, 0x05, 0xc1, 0x0d}, 53);
            add({0x03, 0x06, 0x02, 0x02, 0x01, 0x00, 0xc2, 0x05, 0xc1, 0x0d}, 53);
        }
        add({0x03, 0x05}, 53);
        break;
    case CodecKind::handbrake:
        add({0x03, 0x02, 0x05, 0x05, 0x14, 0x00, 0x14, 0x28, 0x3c, 0x50, 0x64, 0x05}, 53);
        add({0x03, 0x05}, 53);
        break;
    case CodecKind::handbrake_dac:
        // Bytes 12 to 15 are a gap; the analogue output starts at byte 16 with its enable flag.
        add({0x03, 0x02, 0x05, 0x05, 0x14, 0x00, 0x14, 0x28, 0x3c, 0x50, 0x64, 0x05,
             0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x5a, 0x05, 0xc9, 0x0c}, 53);
        add({0x03, 0x05}, 53);
        break;
    case CodecKind::button_box:
        // Colour (148, 0, 211) at brightness 30, 2c 00 3f, on every light; the default profile.
        for (std::uint8_t command : {0x03, 0x04, 0x05}) {
            add({0x03, command}, 64);
            // The third report carries nine lights, the others ten: 29 in all.
            for (std::size_t j = 0; j < (command == 0x05 ? 9u : 10u); ++j) {
                // Brightness is already worked into the bytes: 148 * 30 / 100 is 44 (2c) and 211 *
                // 30 / 100 is 63 (3f). Green, at 3 + 3 * j, keeps the zero of the padding.
                out.back()[2 + 3 * j] = 0x2c;
                out.back()[4 + 3 * j] = 0x3f;
            }
        }
        // After the colours, since this is the report that commits them.
        add({0x03, 0x02, 0x53, 0xff}, 64);
        break;
    case CodecKind::led_controller:
        // Every port on, 40 LEDs, not reversed, brightness 255.
        for (std::uint8_t port = 0; port < 4; ++port) add({0x03, 0x01, port, 0x01, 0x28, 0x00, 0xff}, 64);
        add({0x03, 0x05}, 53);
        break;
    case CodecKind::haptics:
        // Amplitude 100 everywhere; channels 5 and 6 a linear motor and a transducer.
        add({0x03, 0x02, 0x00, 0x64, 0x00, 0x64, 0x00, 0x64, 0x00, 0x64, 0x00, 0x64, 0x00, 0x64,
             0x00, 0x00, 0x00, 0x00, 0x01, 0x02}, 54);
        add({0x03, 0x05}, 53);
        break;
    case CodecKind::wheel_hub:
        // Brightness 5, LEDs on, mode 1.
        add({0x02, 0x02, 0x05}, 64);
        add({0x02, 0x03, 0x01}, 64);
        // Mode comes last because it is the one hub report that commits; the two before it only
        // change live settings.
        add({0x02, 0x01, 0x01}, 64);
        break;
    case CodecKind::shifter: break;
    }
    return out;
}

std::size_t reply_length(CodecKind codec) {
    switch (codec) {
    case CodecKind::pedals: return kPedalsReplyLength;
    case CodecKind::pedals_dac: return kPedalsDacReplyLength;
    case CodecKind::handbrake: return kHandbrakeReplyLength;
    case CodecKind::handbrake_dac: return kHandbrakeDacReplyLength;
    case CodecKind::button_box: return kButtonBoxReplyLength;
    case CodecKind::led_controller: return kLedReplyLength;
    case CodecKind::haptics: return kHapticsReplyLength;
    // Zero, as neither has a configuration reply. config_reply answers for them in other ways.
    case CodecKind::wheel_hub:
    case CodecKind::shifter: break;
    }
    return 0;
}

} // namespace

// The defaults go through the same decoding as the host's reports, so both follow one set of byte
// rules. No lock is needed, as no other thread can know the object yet.
SimDevice::SimDevice(device::DeviceModel model) : model_(std::move(model)) {
    if (model_.input_layout == InputLayout::wheel_hub) stream_period_ = kHubStreamPeriod;
    // input_ stays empty for a model without input, which later turns off its streaming and makes
    // its input report empty.
    switch (model_.input_layout) {
    case InputLayout::pedals: input_ = device::InputSample(device::PedalsInput{}); break;
    case InputLayout::handbrake: input_ = device::InputSample(device::HandbrakeInput{}); break;
    case InputLayout::button_box: input_ = device::InputSample(device::ButtonBoxInput{}); break;
    case InputLayout::wheel_hub: input_ = device::InputSample(device::WheelHubInput{}); break;
    case InputLayout::shifter: input_ = device::InputSample(device::ShifterInput{}); break;
    case InputLayout::none: break;
    }
    for (const Bytes& r : factory_reports(model_.codec)) receive_locked(r);
    // Makes the factory state the stored one, so a power cycle before any commit comes back to it.
    saved_ = live_;
    // Only after the replay, so that the log starts with the host's first report and not with the
    // factory's.
    log_ = SimCommandLog{};
}

// ---- Output reports --------------------------------------------------------------------------

std::vector<Bytes> SimDevice::receive(std::span<const std::uint8_t> report) {
    std::lock_guard lock(mutex_);
    return receive_locked(report);
}

// Reads only model_, hence no lock. Update mode is not considered: a report that receive would
// merely ignore then can still be malformed here.
bool SimDevice::malformed(std::span<const std::uint8_t> report) const {
    return classify(model_, report) == Cmd::malformed;
}

// Beyond this switch the fixed offsets need no bounds checks, because classify returned a command
// only for a report of exactly its table length. Indexes taken from the bytes themselves are
// another matter and are checked below.
std::vector<Bytes> SimDevice::receive_locked(std::span<const std::uint8_t> r) {
    std::vector<Bytes> replies;
    auto ignore = [&] { log_.ignored.emplace_back(r.begin(), r.end()); };
    // In update mode nothing is decoded; every report lands in the ignored list.
    const Cmd command = update_mode_ ? Cmd::unknown : classify(model_, r);
    const bool dac = model_.codec == CodecKind::pedals_dac || model_.codec == CodecKind::handbrake_dac;
    switch (command) {
    case Cmd::unknown: ignore(); break;
    case Cmd::malformed: log_.malformed.emplace_back(r.begin(), r.end()); break;
    // Input still waiting is dropped, and queue_locked accepts no more until the mode is left.
    case Cmd::update_mode:
        update_mode_ = true;
        calibrating_ = false;
        queue_.clear();
        break;
    case Cmd::config_request:
    // Answers from the live settings, so a host reads back what it has written even before a
    // commit. For the button box that is the slot alone; the colours are not in the reply.
    case Cmd::box_read: replies.push_back(reply_of(live_)); break;
    case Cmd::commit: commit_locked(); break;
    case Cmd::start_calibration:
        calibrating_ = true;
        ++log_.calibration_starts;
        break;
    case Cmd::stop_calibration:
        calibrating_ = false;
        ++log_.calibration_stops;
        break;
    case Cmd::pedal_axis: {
        // Commands 01, 02, 03 become axes 0, 1, 2: throttle, brake, clutch, the order reply_of
        // unpacks them in.
        SimSettings::Axis& a = live_.pedals.axes[r[1] - 1u];
        if (r[1] == 0x02) {
            // The brake: no top dead zone; its force follows the curve.
            a.bottom_dz = r[2];
            a.filter = r[3];
            a.curve = curve_at(r, 4);
            live_.pedals.brake_force = le16(r, 10);
        } else {
            a.top_dz = r[2];
            a.bottom_dz = r[3];
            a.filter = r[4];
            a.curve = curve_at(r, 5);
        }
        break;
    }
    case Cmd::pedal_dac:
        // Byte 2 picks the output, and one past the end is ignored although the length was right.
        // For example, 03 06 01 01 01 00 c2 05 c1 0d sets output 1: source 1, on, not inverted,
        // from 0x05c2 = 1474 to 0x0dc1 = 3521.
        if (r[2] >= live_.pedals.dac.size()) ignore();
        else live_.pedals.dac[r[2]] = SimSettings::Dac{r[3], r[4] != 0, r[5] != 0, le16(r, 6), le16(r, 8)};
        break;
    case Cmd::handbrake: {
        SimSettings::Handbrake& h = live_.handbrake;
        h.button_trigger = r[2];
        h.bottom_dz = r[3];
        h.filter = r[4];
        h.curve = curve_at(r, 5);
        h.max_force = r[11];
        // Both handbrakes take the same 53-byte report, but the plain one does not look at these
        // bytes. The report names no source, so it is set to 0.
        if (dac) h.dac = SimSettings::Dac{0, r[16] != 0, r[17] != 0, le16(r, 18), le16(r, 20)};
        break;
    }
    case Cmd::box_slot:
        // Byte 2 is the marker 53, so the slot follows it in byte 3.
        live_.button_box.slot = r[3];
        commit_locked();
        break;
    case Cmd::box_colors: {
        // 03 03, 03 04, 03 05: lights 0-9, 10-19, 20-28, three bytes each from byte 2.
        const std::size_t first = (r[1] - 0x03u) * 10;
        // For 03 05 the first light is 20 and the count 9, so the last is light 28, read from
        // bytes 26 to 28. A tenth would run past the 29 lights.
        const std::size_t count = r[1] == 0x05 ? 9 : 10;
        for (std::size_t j = 0; j < count; ++j)
            live_.button_box.colors[first + j] = SimSettings::Rgb{r[2 + 3 * j], r[3 + 3 * j], r[4 + 3 * j]};
        break;
    }
    case Cmd::led_port:
        if (r[2] >= live_.led_ports.size()) ignore();
        else live_.led_ports[r[2]] = SimSettings::Port{r[3] != 0, r[4], r[5] != 0, r[6]};
        break;
    case Cmd::haptics:
        // The fields lie in separate runs, not channel by channel: amplitudes in every second byte
        // from 3, then actuators from 14, intensities from 20 and fans from 26. The second channel
        // (i = 1) thus takes bytes 5, 15, 21 and 27.
        for (std::size_t i = 0; i < live_.haptics.size(); ++i)
            live_.haptics[i] = SimSettings::Channel{r[3 + 2 * i], r[14 + i], r[20 + i], r[26 + i]};
        break;
    // Logged in full, with no change to the settings.
    case Cmd::test: log_.tests.emplace_back(r.begin(), r.end()); break;
    case Cmd::hub_mode:
        live_.wheel_hub.mode = r[2];
        commit_locked();
        break;
    case Cmd::hub_brightness: live_.wheel_hub.brightness = r[2]; break;
    case Cmd::hub_led: live_.wheel_hub.led = r[2]; break;
    }
    return replies;
}

// A reply has no command byte, so where one report holds a whole family's settings the fields sit
// one byte earlier than there: the handbrake's trigger is byte 2 on the way in and byte 1 here.
// The pedals have their own offsets, as three axes share one reply.
Bytes SimDevice::reply_of(const SimSettings& s) const {
    Bytes r(kLongestReport, 0);
    r[0] = kReplyId;
    switch (model_.codec) {
    case CodecKind::pedals:
    case CodecKind::pedals_dac: {
        const auto& [throttle, brake, clutch] = s.pedals.axes;
        r[1] = throttle.top_dz;
        r[2] = throttle.bottom_dz;
        r[3] = throttle.filter;
        put_curve(r, 4, throttle.curve);
        r[10] = brake.bottom_dz;
        r[11] = brake.filter;
        put_curve(r, 12, brake.curve);
        put_le(r, 18, s.pedals.brake_force, 2);
        r[20] = clutch.top_dz;
        r[21] = clutch.bottom_dz;
        r[22] = clutch.filter;
        put_curve(r, 23, clutch.curve);
        // The codec test in the loop condition skips the blocks for plain pedals. They start at
        // 39, 46 and 53, and the last one ends at byte 59.
        for (std::size_t i = 0; model_.codec == CodecKind::pedals_dac && i < 3; ++i) {
            const SimSettings::Dac& d = s.pedals.dac[i];
            const std::size_t base = 39 + 7 * i;
            r[base] = d.source;
            r[base + 1] = d.enable;
            r[base + 2] = d.invert;
            put_le(r, base + 3, d.val_min, 2);
            put_le(r, base + 5, d.val_max, 2);
        }
        break;
    }
    case CodecKind::handbrake:
    case CodecKind::handbrake_dac: {
        const SimSettings::Handbrake& h = s.handbrake;
        r[1] = h.button_trigger;
        r[2] = h.bottom_dz;
        r[3] = h.filter;
        put_curve(r, 4, h.curve);
        r[10] = h.max_force;
        if (model_.codec == CodecKind::handbrake_dac) {
            r[15] = h.dac.enable;
            r[16] = h.dac.invert;
            put_le(r, 17, h.dac.val_min, 2);
            put_le(r, 19, h.dac.val_max, 2);
        }
        break;
    }
    case CodecKind::button_box: r[1] = s.button_box.slot; break;
    case CodecKind::led_controller:
        for (std::size_t k = 0; k < s.led_ports.size(); ++k) {
            const SimSettings::Port& p = s.led_ports[k];
            r[1 + 4 * k] = p.enabled;
            r[2 + 4 * k] = p.led_count;
            r[3 + 4 * k] = p.reversed;
            r[4 + 4 * k] = p.brightness;
        }
        break;
    case CodecKind::haptics:
        for (std::size_t i = 0; i < s.haptics.size(); ++i) {
            r[2 + 2 * i] = s.haptics[i].amplitude;
            r[13 + i] = s.haptics[i].actuator;
            r[19 + i] = s.haptics[i].intensity;
            r[25 + i] = s.haptics[i].fan;
        }
        break;
    case CodecKind::wheel_hub:
    case CodecKind::shifter: break;
    }
    // A length set through set_reply_length wins over the family's own. A shorter one cuts off
    // fields, and one above 64 adds zeros.
    r.resize(reply_length_.value_or(reply_length(model_.codec)), 0);
    return r;
}

// ---- Input -----------------------------------------------------------------------------------

Result<Bytes> SimDevice::encode_input(InputLayout layout, const device::InputSample& sample) {
    auto mismatch = [&] { return Error("sim: input sample does not fit layout " + std::string(device::to_string(layout))); };
    switch (layout) {
    case InputLayout::pedals: {
        const auto* p = sample.get_if<device::PedalsInput>();
        if (!p) return mismatch();
        // The id and six 16-bit values fill 13 bytes; the last two stay zero.
        Bytes r(15, 0);
        r[0] = 0x01;
        const std::uint16_t v[6] = {p->throttle, p->brake, p->clutch, p->throttle_raw, p->brake_raw, p->clutch_raw};
        for (std::size_t i = 0; i < 6; ++i) put_le(r, 1 + 2 * i, v[i], 2);
        return r;
    }
    case InputLayout::handbrake: {
        const auto* h = sample.get_if<device::HandbrakeInput>();
        if (!h) return mismatch();
        Bytes r(6, 0);
        r[0] = 0x01;
        r[1] = h->button;
        // The raw value comes before the processed one here, the reverse of the pedals.
        put_le(r, 2, h->value_raw, 2);
        put_le(r, 4, h->value, 2);
        return r;
    }
    case InputLayout::button_box: {
        const auto* b = sample.get_if<device::ButtonBoxInput>();
        if (!b) return mismatch();
        Bytes r(5, 0);
        r[0] = 0x01;
        put_le(r, 1, b->buttons, 4);
        return r;
    }
    case InputLayout::wheel_hub: {
        const auto* w = sample.get_if<device::WheelHubInput>();
        if (!w) return mismatch();
        Bytes r(kLongestReport, 0);
        r[0] = kHubStateId;
        // Eight and four bytes of buttons fill bytes 1 to 12, with the mode straight after. Bytes
        // 14 to 16 stay zero.
        put_le(r, 1, w->buttons_low, 8);
        put_le(r, 9, w->buttons_high, 4);
        r[13] = w->mode;
        r[17] = w->led_state;
        r[18] = w->led_brightness;
        return r;
    }
    case InputLayout::shifter: {
        const auto* s = sample.get_if<device::ShifterInput>();
        if (!s) return mismatch();
        // Byte 0 has room for eight gears, so a ninth must be refused before the shift loses it.
        // Gear 3 gives 04, neutral gives 00, and both buttons together give 03 in byte 1.
        if (s->gear > 8) return Error("sim: shifter gear above 8");
        // No report id: byte 0 is one bit per gear.
        return Bytes{static_cast<std::uint8_t>(s->gear == 0 ? 0 : 1u << (s->gear - 1)),
                     static_cast<std::uint8_t>((s->button_a ? 1 : 0) | (s->button_b ? 2 : 0))};
    }
    case InputLayout::none: break;
    }
    return Error("sim: this device has no input reports");
}

// The settings are a parameter so that the hub's report can be built from the live or the stored
// ones. The sample is copied first, so the stored input is not changed by it.
Bytes SimDevice::input_report_of(const SimSettings& s) const {
    if (!input_) return {};
    device::InputSample sample = *input_;
    if (auto* w = std::get_if<device::WheelHubInput>(&sample.value)) {
        // The hub reports its own settings beside its buttons.
        w->mode = s.wheel_hub.mode;
        w->led_state = s.wheel_hub.led != 0;
        w->led_brightness = s.wheel_hub.brightness;
    }
    auto r = encode_input(model_.input_layout, sample);
    return r ? std::move(r).value() : Bytes{};
}

Bytes SimDevice::input_report() const {
    std::lock_guard lock(mutex_);
    return input_report_of(live_);
}

Status SimDevice::set_input(const device::InputSample& sample) {
    std::lock_guard lock(mutex_);
    // Encoded before anything is stored: a sample of the wrong kind returns its error and leaves
    // input, settings and queue as they were.
    auto report = encode_input(model_.input_layout, sample);
    if (!report) return std::move(report).error();
    input_ = sample;
    // All three hub settings are replaced at once, so a caller who only means to press a button
    // has to pass the current ones along.
    if (const auto* w = sample.get_if<device::WheelHubInput>()) {
        // Turning the hub's own mode knob or light buttons changes its settings.
        live_.wheel_hub = SimSettings::WheelHub{w->mode, w->led_state, w->led_brightness};
    }
    queue_locked(std::move(report).value());
    return {};
}

// Takes the bytes as they are, without a check against the layout. The stored sample does not
// change, so input_report still shows the earlier one.
void SimDevice::queue_input(Bytes report) {
    std::lock_guard lock(mutex_);
    queue_locked(std::move(report));
}

void SimDevice::queue_locked(Bytes report) {
    if (update_mode_) return;
    // When the queue is full the oldest report goes, so a slow reader gets the newest input.
    if (queue_.size() >= kInputQueueMax) queue_.pop_front();
    queue_.push_back(std::move(report));
}

// Step times count from start, and the script begins at its first step. Reports already queued
// from an earlier script stay.
void SimDevice::set_script(InputScript script, TimePoint start) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
    script_start_ = start;
    script_next_ = 0;
}

void SimDevice::set_stream_period(std::optional<std::chrono::milliseconds> period) {
    std::lock_guard lock(mutex_);
    stream_period_ = period;
    // Forgetting the last time makes the next collect_input send a report at once. An empty period
    // stops the stream.
    last_stream_.reset();
}

// Time moves only through now: nothing is produced between calls, and each call catches up on what
// has become due. Reports are appended to out, which is not cleared.
void SimDevice::collect_input(TimePoint now, std::vector<Bytes>& out) {
    std::lock_guard lock(mutex_);
    if (update_mode_) return;
    // Scripted steps that are due, in order; a repeating script that fell far behind skips
    // whole rounds rather than flooding the queue.
    for (int guard = 0; guard < 4 * static_cast<int>(kInputQueueMax); ++guard) {
        if (script_next_ >= script_.steps.size()) {
            // Besides ending scripts that do not repeat, this keeps a zero period from the
            // division below and an empty step list from being indexed.
            if (!script_.repeat_every || script_.repeat_every->count() <= 0 || script_.steps.empty()) break;
            const auto cycle = *script_.repeat_every;
            // Steps may be done early, but the next round waits for the full period.
            if (now < script_start_ + cycle) break;
            script_start_ += cycle;
            // With a period of 100, a start of 0 and now at 350, the line above moves the start to
            // 100. It is then 250 behind, so two whole rounds are skipped and the steps play from
            // 300.
            if (now - script_start_ >= cycle) script_start_ += ((now - script_start_) / cycle) * cycle;
            script_next_ = 0;
        }
        const auto& step = script_.steps[script_next_];
        // A step not yet due also holds back those after it, so steps must be listed in time
        // order.
        if (script_start_ + step.at > now) break;
        // Copied, not moved, since a repeating script needs the step again.
        queue_locked(step.report);
        ++script_next_;
    }
    // At most one streamed report per call, however late. The next period counts from this call,
    // so missed reports are not made up.
    if (stream_period_ && input_ && (!last_stream_ || now - *last_stream_ >= *stream_period_)) {
        queue_locked(input_report_of(live_));
        last_stream_ = now;
    }
    while (!queue_.empty()) {
        out.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
}

// ---- Settings --------------------------------------------------------------------------------

SimSettings SimDevice::settings() const {
    std::lock_guard lock(mutex_);
    return live_;
}

SimSettings SimDevice::saved_settings() const {
    std::lock_guard lock(mutex_);
    return saved_;
}

Bytes SimDevice::config_reply() const {
    std::lock_guard lock(mutex_);
    // The hub's input report stands for its configuration reply, because that is where its
    // settings can be read.
    if (model_.codec == CodecKind::wheel_hub) return input_report_of(live_);
    return model_.codec == CodecKind::shifter ? Bytes{} : reply_of(live_);
}

// The same bytes as config_reply, but from the stored settings. The two differ while the live
// settings hold changes not yet stored.
Bytes SimDevice::saved_config_reply() const {
    std::lock_guard lock(mutex_);
    if (model_.codec == CodecKind::wheel_hub) return input_report_of(saved_);
    return model_.codec == CodecKind::shifter ? Bytes{} : reply_of(saved_);
}

void SimDevice::set_reply_length(std::optional<std::size_t> length) {
    std::lock_guard lock(mutex_);
    reply_length_ = length;
}

// Stores directly, with no commit report and no entry in the log.
void SimDevice::store_settings() {
    std::lock_guard lock(mutex_);
    saved_ = live_;
}

// Changes that were not stored are lost. The input sample, script, release number, log and update
// mode are left alone, so this does not bring a device out of its bootloader.
void SimDevice::power_cycle() {
    std::lock_guard lock(mutex_);
    live_ = saved_;
    queue_.clear();
    calibrating_ = false;
    last_stream_.reset();
}

std::uint16_t SimDevice::release_number() const {
    std::lock_guard lock(mutex_);
    return release_;
}

void SimDevice::set_release_number(std::uint16_t bcd) {
    std::lock_guard lock(mutex_);
    release_ = bcd;
}

bool SimDevice::in_update_mode() const {
    std::lock_guard lock(mutex_);
    return update_mode_;
}

// Without a release the old number stays. The queue needs no clearing, as it was emptied on entry
// and nothing could be added since.
void SimDevice::leave_update_mode(std::optional<std::uint16_t> release) {
    std::lock_guard lock(mutex_);
    update_mode_ = false;
    if (release) release_ = *release;
    live_ = saved_; // the device restarts from its stored settings
    last_stream_.reset();
}

bool SimDevice::calibrating() const {
    std::lock_guard lock(mutex_);
    return calibrating_;
}

// A copy, like the settings getters return: it can be read without the lock, and later reports do
// not show up in it.
SimCommandLog SimDevice::commands() const {
    std::lock_guard lock(mutex_);
    return log_;
}

} // namespace tessard::sim
