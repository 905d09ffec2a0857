/*
 * Pins down the exact bytes encode_message produces, since several rows differ from what the stock
 * serializer would give. The table test parses each row's text form, encodes it, compares it with
 * the expected hex and then feeds the bytes to decode_message, so writer and reader are checked
 * against each other. A second table covers the repair of ill-formed UTF-8. The single tests cover
 * cases that are easier to build through the generated setters or parser: negative zero, NaN,
 * undeclared fields and a long nested run.
 */
#include "daemon/src/rpc/wire_writer.h"

#include "daemon/src/rpc/tests/wire_test_util.h"
#include "daemon/src/rpc/wire_reader.h"
#include "proto/tessard.pb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessard::rpc {
namespace {

using testing::hex;
using testing::parse_text;
using testing::unhex;

// One row of the table. `type` is the bare message name, which make() puts after "tessard.v1.".
// `name` becomes part of the test's name, so it must be unique in the table and hold just letters,
// digits and underscores.
struct WriteCase {
    const char* name;
    const char* type;
    std::string text;     // the message in text form
    std::string expected; // hex
    // False where the expected order is not field-number order. In handbrake_presence_order key 3A
    // (field 7) comes before 32 (field 6), while the stock serializer would write 6 first. Such
    // rows still have to read back, because the reader takes fields in any order.
    bool same_as_stock = true; // the stock serializer gives the same bytes
};

// gtest finds this overload by argument type and prints the row's name on failure instead of
// dumping the struct.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class WriteTable : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteTable, WritesExactBytesAndReadsBack) {
    const WriteCase& c = GetParam();
    // The text's field order is lost here, as the message only stores values. That is why
    // all_fields_in_number_order can list its fields backwards and still expect 08, 10, 18 and so
    // on.
    const auto msg = parse_text(c.type, c.text);
    const std::string bytes = encode_message(*msg);
    const auto want = unhex(c.expected);
    // Both sides pass through hex, so a mismatch shows readable bytes and the table's spacing has
    // no effect. In wheel_hub_member, 22 is field 4 with wire type 2 (4 * 8 + 2), 06 the body
    // length, and 08 01 10 01 18 05 three varint fields.
    EXPECT_EQ(hex(bytes), hex(std::string(want.begin(), want.end())));

    auto back = testing::make(c.type);
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    // ASSERT stops the test here, since a failed decode clears the message and the comparison
    // below would only add noise.
    ASSERT_TRUE(decode_message({p, bytes.size()}, *back).ok());
    // The text form shows a field with explicit presence even when it is zero. A `max_force: 0`
    // that got lost on the way would therefore differ from the original, though its value reads
    // the same.
    EXPECT_EQ(back->ShortDebugString(), msg->ShortDebugString());

    if (c.same_as_stock) {
        EXPECT_EQ(hex(msg->SerializeAsString()), hex(bytes));
    }
}

// clang-format off
const WriteCase kWriteCases[] = {
    {"get_info_reply", "GetInfoResponse", "daemon_version: '3.1.4' protocol_version: 10",
     "0A 05 33 2E 31 2E 34 10 0A"},
    {"wheel_hub_member", "DeviceConfig", "wheel_hub { mode: 1 led_state: true led_brightness: 5 }",
     "22 06 08 01 10 01 18 05"},
    {"pedal_channel_max_force_zero", "PedalChannel",
     "bottom_dz: 5 filter_level: 20 max_force: 0 output_curve: [0, 20, 40, 60, 80, 100]",
     "10 05 18 14 20 00 3A 06 00 14 28 3C 50 64"},
    {"pedal_channel_in_config", "DeviceConfig",
     "pedals { brake { bottom_dz: 5 filter_level: 20 max_force: 0 output_curve: [0, 20, 40, 60, 80, 100] } }",
     "0A 10 12 0E 10 05 18 14 20 00 3A 06 00 14 28 3C 50 64"},
    {"pedal_channel_max_force_unset", "PedalChannel",
     "bottom_dz: 5 filter_level: 20 output_curve: [0, 20, 40, 60, 80, 100]",
     "10 05 18 14 3A 06 00 14 28 3C 50 64"},
    {"all_fields_in_number_order", "PedalChannel",
     "output_curve: [1] output_curve_preset: 2 max_force: 3 filter_level: 4 bottom_dz: 5 top_dz: 6",
     "08 06 10 05 18 04 20 03 30 02 3A 01 01"},
    {"config_set_empty", "ConfigReply", "config { }", "12 00"},
    {"member_set_empty", "DeviceConfig", "led_controller { }", "32 00"},
    {"empty_element_written", "LedControllerConfig",
     "ports { } ports { enabled: true led_count: 40 brightness: 255 }",
     "0A 00 0A 07 08 01 10 28 20 FF 01"},
    {"handbrake_dac_empty", "HandbrakeConfig", "max_force: 1 dac { }", "08 01 3A 00"},
    {"negative_enum_ten_bytes", "HapticsChannel", "actuator: -1",
     "18 FF FF FF FF FF FF FF FF FF 01"},
    {"undeclared_enum_number", "DacChannel", "source: 9 val_max: 1", "08 09 28 01"},
    {"packed_zeros_written", "ButtonBoxConfig", "colors: [0, 0, 16777215] slot_index: 255",
     "12 06 00 00 FF FF FF 07 18 FF 01"},
    {"empty_list_not_written", "ButtonBoxConfig", "brightness: 50", "08 32"},

    // --- live devices
    {"first_tick_no_devices", "DeviceUpdate", "tick: 1", "08 01"},
    {"handbrake_presence_order", "DevicePresence",
     "model_id: 'h' group: 'handbrake' display_name: 'H' connected: true "
     "handbrake { value: 1 } capabilities { } firmware_version: 5",
     "0A 01 68 12 09 68 61 6E 64 62 72 61 6B 65 1A 01 48 20 01 3A 02 08 01 32 00 58 05", false},
    {"button_box_no_buttons", "DevicePresence", "button_box { } capabilities { }", "42 00 32 00", false},
    {"shifter_neutral", "DevicePresence", "shifter { } capabilities { }", "52 00 32 00", false},
    {"pedals_input_before_capabilities", "DevicePresence",
     "connected: true pedals { throttle: 65535 } capabilities { channels: 3 }",
     "20 01 2A 04 08 FF FF 03 32 02 08 03"},
    {"zero_capabilities", "DevicePresence", "model_id: 'x' capabilities { }", "0A 01 78 32 00"},
    {"gone_device", "DevicePresence",
     "model_id: 'x' group: 'haptics' capabilities { bridge_channel_mask: 48 } firmware_version: 258",
     "0A 01 78 12 07 68 61 70 74 69 63 73 32 02 30 30 58 82 02"},
    {"update_with_two_devices", "DeviceUpdate",
     "tick: 300 devices { model_id: 'a' capabilities { } } devices { }",
     "08 AC 02 12 05 0A 01 61 32 00 12 00"},
    {"buttons_low_bit_63", "WheelHubInput", "buttons_low: 9223372036854775808 buttons_high: 1",
     "08 80 80 80 80 80 80 80 80 80 01 10 01"},

    // --- profiles and commands
    {"device_ref", "DeviceRef", "model_id: 'ab'", "0A 02 61 62"},
    {"profile_ref", "ProfileRef", "model_id: 'a' name: 'b'", "0A 01 61 12 01 62"},
    {"config_reply_empty", "ConfigReply", "", ""},
    {"config_reply_full", "ConfigReply",
     "present: true config { wheel_hub { mode: 1 led_state: true led_brightness: 5 } } active_profile: 'A'",
     "08 01 12 08 22 06 08 01 10 01 18 05 1A 01 41"},
    {"profile_list_empty_name", "ProfileList", "names: ['a', '']", "0A 01 61 0A 00"},
    {"profile_list_default", "ProfileList", "names: 'Default Profile'",
     "0A 0F 44 65 66 61 75 6C 74 20 50 72 6F 66 69 6C 65"},
    {"command_ok", "CommandReply", "ok: true", "08 01"},
    {"command_error", "CommandReply", "error: 'x'", "12 01 78"},
    {"test_haptics", "TestHapticsRequest",
     "model_id: 'a' channel: 2 frequency: 30 amplitude: 100 duration_ms: 2000",
     "0A 01 61 10 02 18 1E 20 64 28 D0 0F"},
    {"test_leds_start", "TestLedsRequest", "model_id: 'a' port: 1 pattern: 3 duration_ms: 10000",
     "0A 01 61 10 01 18 03 20 90 4E"},
    {"test_leds_stop", "TestLedsRequest", "model_id: 'a' port: 1 pattern: 3 duration_ms: 0",
     "0A 01 61 10 01 18 03"},

    // --- updates, firmware, device access
    {"update_progress", "UpdateProgress", "stage: DOWNLOADING progress: 0.5 message: 'x'",
     "08 01 11 00 00 00 00 00 00 E0 3F 1A 01 78"},
    {"update_progress_defaults", "UpdateProgress", "stage: CHECKING progress: 0", ""},
    {"firmware_success", "FirmwareProgress", "stage: SUCCESS progress: 1",
     "08 07 11 00 00 00 00 00 00 F0 3F"},
    {"firmware_info", "FirmwareInfo", "model_id: 'ab' current_version: 261 in_bootloader: true",
     "0A 02 61 62 18 85 02 30 01"},
    {"firmware_info_in_reply", "FirmwareStatusReply",
     "devices { model_id: 'ab' current_version: 261 in_bootloader: true }",
     "0A 09 0A 02 61 62 18 85 02 30 01"},
    {"firmware_reply_default_element", "FirmwareStatusReply", "devices { }", "0A 00"},
    {"firmware_reply_empty", "FirmwareStatusReply", "", ""},
    {"update_status", "UpdateStatus",
     "available: true current_version: '3.1.4' changelog: ['', 'b']",
     "08 01 12 05 33 2E 31 2E 34 22 00 22 01 62"},
    {"device_access_status", "DeviceAccessStatus", "enabled: true", "10 01"},
    {"device_access_result", "DeviceAccessResult",
     "error: 'device access management only applies on Linux'",
     "12 2E 64 65 76 69 63 65 20 61 63 63 65 73 73 20 6D 61 6E 61 67 65 6D 65 6E 74 20 6F 6E 6C 79 "
     "20 61 70 70 6C 69 65 73 20 6F 6E 20 4C 69 6E 75 78"},
    {"text_with_em_dash", "CommandReply",
     "error: 'no update staged \\342\\200\\224 run DownloadUpdate first'",
     "12 2D 6E 6F 20 75 70 64 61 74 65 20 73 74 61 67 65 64 20 E2 80 94 20 72 75 6E 20 44 6F 77 6E 6C "
     "6F 61 64 55 70 64 61 74 65 20 66 69 72 73 74"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Wire, WriteTable, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The test for a default double has to be numeric, not bitwise. -0.0 has its sign bit set yet
// equals 0.0, so it is left out; NaN equals nothing, zero included, so it must be written.
TEST(WireWriter, DoublesCompareAsNumbers) {
    tessard::v1::UpdateProgress p;
    p.set_progress(-0.0);
    EXPECT_EQ(encode_message(p), "") << "negative zero is the default";

    p.set_progress(std::numeric_limits<double>::quiet_NaN());
    const std::string nan = encode_message(p);
    // One key byte plus the eight bytes of a double.
    ASSERT_EQ(nan.size(), 9u);
    // 0x11 is 2 * 8 + 1: field 2, 64-bit wire type.
    EXPECT_EQ(uint8_t(nan[0]), 0x11);
    tessard::v1::UpdateProgress back;
    ASSERT_TRUE(decode_message({reinterpret_cast<const uint8_t*>(nan.data()), nan.size()}, back).ok());
    // NaN is unequal even to itself, so EXPECT_EQ could not be used here.
    EXPECT_TRUE(std::isnan(back.progress()));

    tessard::v1::FirmwareProgress f;
    f.set_stage(tessard::v1::FirmwareProgress::ERASING);
    f.set_progress(-0.0);
    // The stage is still written as field 1 with value 4; dropping the negative zero affects that
    // field alone.
    EXPECT_EQ(hex(encode_message(f)), "08 04");
}

// One row of the repair table. `expected` covers the text alone, as the test checks the key and
// length bytes in front of it separately.
struct Utf8Case {
    const char* name;
    std::string text;
    std::string expected; // hex of the written text
};

void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class Utf8Repair : public ::testing::TestWithParam<Utf8Case> {};

// Reply texts come from devices and files; bad bytes must not break the reply, so every
// ill-formed part becomes one U+FFFD (EF BF BD).
TEST_P(Utf8Repair, IllFormedPartsBecomeReplacementCharacters) {
    // display_name is the one field set, so the output is exactly a key byte, a length byte and
    // the text.
    const auto& c = GetParam();
    tessard::v1::DevicePresence p;
    p.set_display_name(c.text);
    const std::string bytes = encode_message(p);
    const auto want = unhex(c.expected);
    // Guards the two index reads and the substr(2) below, which need at least two bytes.
    ASSERT_GE(bytes.size(), 2u);
    // 0x1A is 3 * 8 + 2: field 3, length-delimited.
    EXPECT_EQ(uint8_t(bytes[0]), 0x1A);
    // Comparing a single byte works while each expected text stays under 128 bytes; a longer row
    // would need a two-byte length. For lone_byte the input has 3 bytes but the length must be 5,
    // because FF grows into EF BF BD.
    EXPECT_EQ(uint8_t(bytes[1]), want.size()) << "length counts the repaired text";
    EXPECT_EQ(hex(bytes.substr(2)), hex(std::string(want.begin(), want.end())));

    // What goes out always reads back.
    tessard::v1::DevicePresence back;
    // decode_message refuses a string field that is not valid UTF-8, so this fails if a bad byte
    // slips through.
    EXPECT_TRUE(decode_message({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, back).ok());
}

// One replacement stands for the longest prefix that could still have become a character. E2 82
// followed by 'a' is one such prefix, so it gives one. In ED A0 80 the second byte is already out
// of range after ED, so ED, A0 and 80 are each replaced, giving three. C0 can never start a
// character. The literal "a\xFF" "b" is split because a hex escape would otherwise take the 'b' as
// another digit.
INSTANTIATE_TEST_SUITE_P(
    Wire, Utf8Repair,
    ::testing::Values(
        Utf8Case{"valid_kept", "a\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80", "61 C3 A9 E2 80 94 F0 9F 98 80"},
        Utf8Case{"lone_byte", "a\xFF" "b", "61 EF BF BD 62"},
        Utf8Case{"continuation_alone", "\x80", "EF BF BD"},
        Utf8Case{"truncated_three_byte", "\xE2\x82" "a", "EF BF BD 61"},
        Utf8Case{"truncated_four_byte_at_end", "x\xF0\x9F\x98", "78 EF BF BD"},
        Utf8Case{"surrogate", "\xED\xA0\x80", "EF BF BD EF BF BD EF BF BD"},
        Utf8Case{"overlong", "\xC0\xAF", "EF BF BD EF BF BD"},
        Utf8Case{"above_max", "\xF4\x90\x80\x80", "EF BF BD EF BF BD EF BF BD EF BF BD"}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers a repeated string field and a singular one in the same message. Each single bad byte
// becomes three, so both lengths must be 03, not 01.
TEST(WireWriter, RepeatedStringsAreRepairedToo) {
    tessard::v1::ProfileList l;
    l.add_names("\xFF");
    // C3 opens a two-byte character, but the text ends before the second byte.
    l.set_active("\xC3");
    EXPECT_EQ(hex(encode_message(l)), "0A 03 EF BF BD 12 03 EF BF BD");
}

TEST(WireWriter, UnknownFieldsAreNeverWritten) {
    tessard::v1::CommandReply r;
    // 0x50 is 10 * 8 + 0, field 10 as a varint, and 07 is its value.
    const std::string in = "\x08\x01\x50\x07"; // ok plus an undeclared field 10
    ASSERT_TRUE(r.ParseFromString(in));
    // Proves that the stock parser kept field 10. Without this check the test could pass merely
    // because there was nothing to drop.
    ASSERT_FALSE(r.GetReflection()->GetUnknownFields(r).empty());
    EXPECT_EQ(hex(encode_message(r)), "08 01");
}

TEST(WireWriter, NestedLengthsAboveOneByte) {
    tessard::v1::DeviceConfig c;
    auto* colors = c.mutable_button_box();
    // 0xFFFFFF has 24 bits and a varint byte carries 7, so each colour takes four bytes: FF FF FF
    // 07.
    for (int i = 0; i < 29; ++i) colors->add_colors(0xFFFFFF);
    const std::string bytes = encode_message(c);
    // 29 colours of 4 bytes: run 116, body 118 (one-byte key and length), member length 118.
    EXPECT_EQ(hex(bytes.substr(0, 4)), "1A 76 12 74");
    // The member's own key and length byte, then its 118-byte body.
    EXPECT_EQ(bytes.size(), 2u + 118u);
    EXPECT_EQ(bytes, c.SerializeAsString());
}

} // namespace
} // namespace tessard::rpc
