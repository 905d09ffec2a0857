/*
 * Checks how decode_message turns protobuf wire bytes into messages, down to the exact error text.
 * The bulk is a table whose rows hold a message type, a hex payload and either the expected text
 * form or the expected error, all run through one parameterized test. For accepted input that test
 * also compares the result with protobuf's own parser. The separate tests after the table cover
 * what a row cannot express: reuse of a message that already holds data, presence and enum numbers
 * through the generated accessors, the complete status text, and a very large list.
 */
#include "daemon/src/rpc/wire_reader.h"

#include "daemon/src/rpc/tests/wire_test_util.h"
#include "proto/tessard.pb.h"

#include <gtest/gtest.h>

namespace tessard::rpc {
namespace {

using testing::make;
using testing::parse_text;
using testing::repeat;
using testing::unhex;

// Put in front of each row's error before the comparison, so rows hold only the part that differs.
const std::string kPrefix = "failed to decode Protobuf message: ";

// One row of the table. A non-empty `error` makes it a failure case, and `expected` is then not
// looked at. Rows that leave out the last value get an empty `error` and must decode.
struct ReadCase {
    // Also becomes the gtest parameter name, so it must be unique in the table and consist of
    // ASCII letters, digits and underscores.
    const char* name;
    const char* type;     // message type in tessard.v1
    // A key byte is the field number times 8 plus the wire type. In "22 06 08 01 10 01 18 05", 22
    // is field 4 with wire type 2 (length-delimited) and 06 is its length. The six bytes inside
    // are three varint fields: 1 is 1, 2 is 1 and 3 is 5. That gives wheel_hub with mode 1,
    // led_state true and led_brightness 5.
    std::string payload;  // hex
    std::string expected; // text form of the decoded message, when `error` is empty
    // The chain of fields runs from the innermost outwards. In "12 06 0A 04 22 02 0A 00" the key
    // 12 opens config, 0A pedals and 22 dac, and the last 0A gives source wire type 2 where a
    // varint belongs. The text thus starts with DacChannel.source and ends with
    // ApplyConfigRequest.config. A oneof member appears under the name of its oneof, so pedals
    // shows as DeviceConfig.kind.
    std::string error = {}; // text after the prefix
};

// gtest finds this by argument-dependent lookup and uses it to print a parameter, so a failure
// shows the case name rather than a dump of the struct's bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Has no state of its own; it only ties the rows to the test body, and each row runs as a separate
// test.
class ReadTable : public ::testing::TestWithParam<ReadCase> {};

// Takes one row through decoding and then down one of two paths. The failure path returns early,
// so the comparison with the stock parser runs for accepted input only.
TEST_P(ReadTable, DecodesOrFailsWithExactText) {
    const ReadCase& c = GetParam();
    const auto bytes = unhex(c.payload);
    // The type is picked by name at run time, which lets one test body serve rows of different
    // message types. Everything after this works through the generic message interface and
    // reflection.
    auto msg = make(c.type);
    // Nesting is limited here. A top-level message may hold 100 nested groups and fails at 101.
    // Each enclosing message uses up one level, so inside config 99 groups pass and 100 fail.
    // Inside a pedal channel, which sits three messages down, the last count that passes is 97. A
    // field within a group needs a level too: it passes inside the 99th group and fails inside the
    // 100th.
    const Status st = decode_message(bytes, *msg);
    if (!c.error.empty()) {
        ASSERT_FALSE(st.ok()) << "decoded as " << msg->ShortDebugString();
        // The whole text is compared, so a changed word or a changed order in the field chain
        // fails the row. Running out of bytes has more than one wording. A group that is never
        // closed, such as "0B 08 01", fails while the next key is read and reports an invalid
        // varint. A fixed-size value or a length that claims more than is left reports a buffer
        // underflow.
        EXPECT_EQ(st.error().message(), kPrefix + c.error);
        // A size of 0 shows that fields read before the fault were dropped as well, not just the
        // faulty one.
        EXPECT_EQ(msg->ByteSizeLong(), 0u) << "a failed read leaves nothing behind";
        return;
    }
    // Integers wider than their field are cut to the low bits, not refused. In "20 85 80 80 80 10"
    // the varint is 5 plus 16 times 2^28, that is 2^32 + 5, and its low 32 bits give intensity 5.
    ASSERT_TRUE(st.ok()) << st.error().message();
    // Text form shows presence: set empty messages and a max_force set to 0 appear in it.
    EXPECT_EQ(msg->ShortDebugString(), parse_text(c.type, c.expected)->ShortDebugString());
    // Undeclared fields must be dropped, not stored. This looks at the top-level message only; a
    // stored field deeper down would show in the text form compared above.
    EXPECT_TRUE(msg->GetReflection()->GetUnknownFields(*msg).empty());

    // On input it accepts, the reader agrees with the stock parser (minus unknown fields).
    auto stock = make(c.type);
    // Parses the same bytes into a fresh message, so nothing decoded above can influence the
    // comparison.
    ASSERT_TRUE(stock->ParseFromArray(bytes.data(), int(bytes.size())));
    // The stock parser keeps undeclared fields. This removes them at every depth, without which
    // the skip cases would differ here.
    stock->DiscardUnknownFields();
    // Covers the merge rules too. When the same oneof member comes twice, the second is merged
    // into the first, but a different member in between discards it. In "0A 02 0A 00 12 00 0A 02
    // 12 00" the pedals with a throttle give way to a handbrake, so the final pedals hold only a
    // brake.
    EXPECT_EQ(msg->ShortDebugString(), stock->ShortDebugString());
}

// clang-format off
const ReadCase kCases[] = {
    // --- configuration messages
    {"wheel_hub_member", "DeviceConfig", "22 06 08 01 10 01 18 05",
     "wheel_hub { mode: 1 led_state: true led_brightness: 5 }"},
    {"brake_with_max_force_zero", "DeviceConfig",
     "0A 10 12 0E 10 05 18 14 20 00 3A 06 00 14 28 3C 50 64",
     "pedals { brake { bottom_dz: 5 filter_level: 20 max_force: 0 output_curve: [0, 20, 40, 60, 80, 100] } }"},
    {"max_force_absent", "PedalChannel", "10 05 18 14 3A 06 00 14 28 3C 50 64",
     "bottom_dz: 5 filter_level: 20 output_curve: [0, 20, 40, 60, 80, 100]"},
    {"max_force_last_value_wins", "PedalChannel", "20 05 20 00", "max_force: 0"},
    {"config_set_without_member", "ConfigReply", "12 00", "config { }"},
    {"two_ports_first_empty", "LedControllerConfig", "0A 00 0A 07 08 01 10 28 20 FF 01",
     "ports { } ports { enabled: true led_count: 40 brightness: 255 }"},
    {"repeated_message_appends", "PedalsConfig", "22 02 08 01 22 00 22 02 10 01",
     "dac { source: DAC_SOURCE_BRAKE } dac { } dac { enable: true }"},
    {"undeclared_enum_number_kept", "DacChannel", "08 07 10 01", "source: 7 enable: true"},
    {"negative_enum_ten_bytes", "HapticsChannel", "18 FF FF FF FF FF FF FF FF FF 01", "actuator: -1"},
    {"enum_cut_to_32_bits", "HapticsChannel", "20 85 80 80 80 10", "intensity: 5"},
    {"output_curve_unpacked", "PedalChannel", "38 00 38 14 38 28", "output_curve: [0, 20, 40]"},
    {"output_curve_packed", "PedalChannel", "3A 03 00 14 28", "output_curve: [0, 20, 40]"},
    {"packed_then_single", "PedalChannel", "3A 02 00 14 38 28", "output_curve: [0, 20, 40]"},
    {"single_then_two_runs", "ButtonBoxConfig", "10 05 12 01 06 12 00 12 02 07 08",
     "colors: [5, 6, 7, 8]"},
    {"packed_elements_cut_to_32_bits", "ButtonBoxConfig", "12 05 85 80 80 80 10", "colors: [5]"},
    {"uint32_cut_to_low_bits", "WheelHubConfig", "08 85 80 80 80 10", "mode: 5"},
    {"bool_two_is_true", "WheelHubConfig", "10 02", "led_state: true"},
    {"scalar_last_wins", "WheelHubConfig", "08 01 18 02 08 09", "mode: 9 led_brightness: 2"},
    {"oneof_last_member_wins", "DeviceConfig", "0A 02 0A 00 12 02 08 01",
     "handbrake { max_force: 1 }"},
    {"oneof_member_twice_merges", "DeviceConfig", "0A 04 0A 02 08 01 0A 02 12 00",
     "pedals { throttle { top_dz: 1 } brake { } }"},
    {"oneof_switch_back_starts_fresh", "DeviceConfig", "0A 02 0A 00 12 00 0A 02 12 00",
     "pedals { brake { } }"},
    {"singular_message_twice_merges", "PedalsConfig", "12 02 08 03 12 04 18 09 38 01",
     "brake { top_dz: 3 filter_level: 9 output_curve: 1 }"},
    {"merge_appends_repeated", "HandbrakeConfig", "32 01 01 3A 02 08 01 32 01 02 3A 02 10 01",
     "output_curve: [1, 2] dac { enable: true invert: true }"},
    {"device_config_field_7_and_up_dropped", "DeviceConfig", "38 01 42 01 00 49 00 00 00 00 00 00 00 00",
     ""},
    {"haptics_field_1_varint", "HapticsChannel", "08 05 10 07", "amplitude: 7"},
    {"haptics_field_1_fixed64", "HapticsChannel", "09 01 02 03 04 05 06 07 08 10 07", "amplitude: 7"},
    {"haptics_field_1_fixed32", "HapticsChannel", "0D 01 02 03 04 10 07", "amplitude: 7"},
    {"haptics_field_1_delimited", "HapticsChannel", "0A 02 FF FF 10 07", "amplitude: 7"},
    {"haptics_field_1_group", "HapticsChannel", "0B 08 01 12 01 FF 0B 0C 0C 10 07", "amplitude: 7"},
    {"pedal_field_5_dropped", "PedalChannel", "28 09 2A 00 10 02", "bottom_dz: 2"},
    {"ten_byte_varint_top_bit", "WheelHubInput", "08 80 80 80 80 80 80 80 80 80 01",
     "buttons_low: 9223372036854775808"},
    {"empty_apply_config", "ApplyConfigRequest", "", ""},

    // --- profile and command requests
    {"device_ref", "DeviceRef", "0A 02 61 62", "model_id: 'ab'"},
    {"device_ref_undeclared_skipped", "DeviceRef", "10 05", ""},
    {"profile_ref_any_order", "ProfileRef", "12 01 62 0A 01 61", "model_id: 'a' name: 'b'"},
    {"profile_ref_last_string_wins", "ProfileRef", "0A 01 61 0A 01 62", "model_id: 'b'"},
    {"apply_config_empty_config", "ApplyConfigRequest", "0A 01 61 12 00 18 01",
     "model_id: 'a' config { } save: true"},
    {"apply_config_save_two", "ApplyConfigRequest", "0A 01 61 18 02", "model_id: 'a' save: true"},
    {"save_profile", "SaveProfileRequest", "0A 01 61 12 01 62 1A 02 2A 00",
     "model_id: 'a' name: 'b' config { haptics { } }"},
    {"test_haptics", "TestHapticsRequest", "0A 01 61 10 02 18 1E 20 64 28 D0 0F",
     "model_id: 'a' channel: 2 frequency: 30 amplitude: 100 duration_ms: 2000"},
    {"test_haptics_wide_values", "TestHapticsRequest", "20 AC 02 28 F0 A2 04",
     "amplitude: 300 duration_ms: 70000"},
    {"test_leds", "TestLedsRequest", "0A 01 61 10 01 18 03 20 90 4E",
     "model_id: 'a' port: 1 pattern: 3 duration_ms: 10000"},
    {"test_leds_port_above_32_bits", "TestLedsRequest", "10 85 80 80 80 10", "port: 5"},
    {"subscribe_page_twice", "SubscribeRequest", "0A 01 61 0A 03 61 70 70", "page: 'app'"},
    {"subscribe_multibyte_utf8", "SubscribeRequest", "0A 07 C3 A9 E2 80 94 F0 9F",
     "", "SubscribeRequest.page: invalid string value: data is not UTF-8 encoded"},
    {"subscribe_valid_multibyte", "SubscribeRequest", "0A 09 C3 A9 E2 80 94 F0 9F 98 80",
     "page: '\\303\\251\\342\\200\\224\\360\\237\\230\\200'"},
    {"firmware_request", "StartDeviceFirmwareUpdateRequest", "0A 02 61 62", "model_id: 'ab'"},
    {"firmware_request_last_wins", "StartDeviceFirmwareUpdateRequest", "0A 01 61 0A 01 62", "model_id: 'b'"},
    {"firmware_request_skips_field_2", "StartDeviceFirmwareUpdateRequest", "10 05 0A 01 61", "model_id: 'a'"},

    // --- requests without fields: every well-formed field is skipped
    {"get_info_empty", "GetInfoRequest", "", ""},
    {"get_info_all_wire_types", "GetInfoRequest",
     "08 01 11 01 02 03 04 05 06 07 08 1A 02 00 00 23 08 01 2B 2C 24 2D 01 02 03 04 F8 FF FF FF 0F 00", ""},
    {"check_for_update_varint", "CheckForUpdateRequest", "08 01", ""},
    {"start_update_varint", "StartUpdateRequest", "08 01", ""},
    {"apply_update_varint", "ApplyUpdateRequest", "08 01", ""},
    {"firmware_status_varint", "FirmwareStatusRequest", "08 01", ""},
    {"device_access_varint", "DeviceAccessRequest", "08 01", ""},

    // --- key faults: no entry for the message they occur in
    {"single_80", "ApplyConfigRequest", "80", "", "invalid varint"},
    {"single_00", "ApplyConfigRequest", "00", "", "invalid tag value: 0"},
    {"single_07", "ApplyConfigRequest", "07", "", "invalid wire type value: 7"},
    {"wire_type_6", "GetInfoRequest", "0E", "", "invalid wire type value: 6"},
    {"tag_zero_fieldless", "GetInfoRequest", "00", "", "invalid tag value: 0"},
    {"key_above_32_bits", "DeviceRef", "80 80 80 80 10", "", "invalid key value: 4294967296"},
    {"key_ten_bytes", "DeviceRef", "80 80 80 80 80 80 80 80 80 01", "",
     "invalid key value: 9223372036854775808"},
    {"varint_eleven_bytes", "WheelHubConfig", "08 FF FF FF FF FF FF FF FF FF FF 01", "",
     "WheelHubConfig.mode: invalid varint"},
    {"varint_tenth_byte_above_1", "WheelHubConfig", "08 80 80 80 80 80 80 80 80 80 02", "",
     "WheelHubConfig.mode: invalid varint"},
    {"varint_cut_off", "TestLedsRequest", "20 90", "", "TestLedsRequest.duration_ms: invalid varint"},
    {"key_fault_inside_config", "ApplyConfigRequest", "12 01 00", "",
     "ApplyConfigRequest.config: invalid tag value: 0"},

    // --- wire type mismatch, with the chain of enclosing fields
    {"dac_source_delimited", "ApplyConfigRequest", "12 06 0A 04 22 02 0A 00", "",
     "DacChannel.source: PedalsConfig.dac: DeviceConfig.kind: ApplyConfigRequest.config: "
     "invalid wire type: LengthDelimited (expected Varint)"},
    {"pedals_member_varint", "ApplyConfigRequest", "12 02 08 00", "",
     "DeviceConfig.kind: ApplyConfigRequest.config: invalid wire type: Varint (expected LengthDelimited)"},
    {"duration_ms_delimited", "TestLedsRequest", "22 00", "",
     "TestLedsRequest.duration_ms: invalid wire type: LengthDelimited (expected Varint)"},
    {"model_id_varint", "StartDeviceFirmwareUpdateRequest", "08 01", "",
     "StartDeviceFirmwareUpdateRequest.model_id: invalid wire type: Varint (expected LengthDelimited)"},
    {"output_curve_fixed64", "PedalChannel", "39 00 00 00 00 00 00 00 00", "",
     "PedalChannel.output_curve: invalid wire type: SixtyFourBit (expected Varint)"},
    {"bool_fixed32", "CommandReply", "0D 01 00 00 00", "",
     "CommandReply.ok: invalid wire type: ThirtyTwoBit (expected Varint)"},
    {"double_as_varint", "UpdateProgress", "10 01", "",
     "UpdateProgress.progress: invalid wire type: Varint (expected SixtyFourBit)"},
    {"string_start_group", "DeviceRef", "0B 0C", "",
     "DeviceRef.model_id: invalid wire type: StartGroup (expected LengthDelimited)"},
    {"max_force_end_group", "PedalChannel", "24", "",
     "PedalChannel.max_force: invalid wire type: EndGroup (expected Varint)"},

    // --- lengths and ranges
    {"member_longer_than_config", "ApplyConfigRequest", "12 02 22 04 08 01 10 01", "",
     "DeviceConfig.kind: ApplyConfigRequest.config: buffer underflow"},
    {"config_longer_than_payload", "ApplyConfigRequest", "12 05 22 00", "",
     "ApplyConfigRequest.config: buffer underflow"},
    {"string_longer_than_payload", "DeviceRef", "0A 05 61", "", "DeviceRef.model_id: buffer underflow"},
    {"string_longer_than_message", "FirmwareStatusReply", "0A 03 0A 05 61 62 63 64 65", "",
     "FirmwareInfo.model_id: FirmwareStatusReply.devices: buffer underflow"},
    {"length_past_message", "FirmwareStatusReply", "0A 02 0A 80 01", "",
     "FirmwareStatusReply.devices: delimited length exceeded"},
    {"packed_run_too_long", "PedalChannel", "3A 05 00", "", "PedalChannel.output_curve: buffer underflow"},
    {"last_field_past_member", "ApplyConfigRequest", "12 04 22 02 08 96 01", "",
     "DeviceConfig.kind: ApplyConfigRequest.config: delimited length exceeded"},
    {"key_past_config", "ApplyConfigRequest", "12 01 80 01", "",
     "ApplyConfigRequest.config: delimited length exceeded"},
    {"packed_element_past_run", "PedalChannel", "3A 01 96 01", "",
     "PedalChannel.output_curve: delimited length exceeded"},
    {"undeclared_delimited_too_long", "DeviceRef", "12 05 00", "", "buffer underflow"},
    {"undeclared_fixed64_short", "DeviceRef", "11 00 00", "", "buffer underflow"},
    {"undeclared_fixed32_short", "GetInfoRequest", "15 00 00 00", "", "buffer underflow"},
    {"undeclared_fixed_past_config", "ApplyConfigRequest", "12 02 3D 00 00 00 00", "",
     "ApplyConfigRequest.config: buffer underflow"},
    {"undeclared_too_long_in_config", "ApplyConfigRequest", "12 02 3A 05", "",
     "ApplyConfigRequest.config: buffer underflow"},

    // --- strings
    {"page_not_utf8", "SubscribeRequest", "0A 01 FF", "",
     "SubscribeRequest.page: invalid string value: data is not UTF-8 encoded"},
    {"page_surrogate", "SubscribeRequest", "0A 03 ED A0 80", "",
     "SubscribeRequest.page: invalid string value: data is not UTF-8 encoded"},
    {"page_overlong", "SubscribeRequest", "0A 02 C0 80", "",
     "SubscribeRequest.page: invalid string value: data is not UTF-8 encoded"},
    {"page_above_max_code_point", "SubscribeRequest", "0A 04 F4 90 80 80", "",
     "SubscribeRequest.page: invalid string value: data is not UTF-8 encoded"},
    {"profile_name_not_utf8", "SaveProfileRequest", "0A 01 61 12 02 C3 28", "",
     "SaveProfileRequest.name: invalid string value: data is not UTF-8 encoded"},

    // --- groups in undeclared fields
    {"end_group_without_start", "DeviceRef", "14", "", "unexpected end group tag"},
    {"end_group_other_number", "GetInfoRequest", "0B 14", "", "unexpected end group tag"},
    {"group_unterminated", "GetInfoRequest", "0B 08 01", "", "invalid varint"},
    {"group_unterminated_in_config", "ApplyConfigRequest", "12 01 3B", "",
     "ApplyConfigRequest.config: invalid varint"},
    {"group_runs_past_config", "ApplyConfigRequest", "12 03 3B 08 01 3C", "",
     "ApplyConfigRequest.config: delimited length exceeded"},
    {"group_bad_inner_key", "GetInfoRequest", "0B 00 0C", "", "invalid tag value: 0"},
    {"group_inner_underflow", "DeviceRef", "13 0A 05 14", "", "buffer underflow"},
    {"end_group_in_fieldless", "FirmwareStatusRequest", "0C", "", "unexpected end group tag"},

    // --- the nesting budget: the top level has 100, each nested message one less
    {"groups_100_deep", "GetInfoRequest", repeat("0B", 100) + repeat("0C", 100), ""},
    {"groups_101_deep", "GetInfoRequest", repeat("0B", 101) + repeat("0C", 101), "",
     "recursion limit reached"},
    {"field_inside_100th_group", "DeviceRef", repeat("13", 100) + "10 01" + repeat("14", 100), "",
     "recursion limit reached"},
    {"field_inside_99th_group", "DeviceRef", repeat("13", 99) + "10 01" + repeat("14", 99), ""},
    {"groups_99_deep_in_config", "ApplyConfigRequest",
     "12 C6 01 " + repeat("3B", 99) + repeat("3C", 99), "config { }"},
    {"groups_100_deep_in_config", "ApplyConfigRequest",
     "12 C8 01 " + repeat("3B", 100) + repeat("3C", 100), "",
     "ApplyConfigRequest.config: recursion limit reached"},
    {"groups_97_deep_in_channel_ok", "ApplyConfigRequest",
     "12 C8 01 0A C5 01 0A C2 01 " + repeat("2B", 97) + repeat("2C", 97), "config { pedals { throttle { } } }"},
    {"groups_98_deep_in_channel", "ApplyConfigRequest",
     "12 CA 01 0A C7 01 0A C4 01 " + repeat("2B", 98) + repeat("2C", 98), "",
     "PedalsConfig.throttle: DeviceConfig.kind: ApplyConfigRequest.config: recursion limit reached"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Wire, ReadTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs two reads on one message object: a good one that must replace the old content and a bad one
// that must leave the message empty.
TEST(WireReader, StartsFromDefaultsAndClearsOnFailure) {
    tessard::v1::ApplyConfigRequest req;
    req.set_model_id("old");
    // Old values in a string and in a nested message, so that a read that merged into the message
    // would be noticed.
    req.mutable_config()->mutable_wheel_hub()->set_mode(3);

    // Field 3 as varint 1, which sets save and nothing else. The model id and config set above are
    // missing from the payload and must fall back to their defaults.
    const auto ok = unhex("18 01");
    ASSERT_TRUE(decode_message(ok, req).ok());
    EXPECT_EQ(req.model_id(), "");
    EXPECT_FALSE(req.has_config());
    EXPECT_TRUE(req.save());

    // The first three bytes are a valid model id "a". The config that follows holds field 1 as a
    // varint where a length-delimited value belongs, so the failure comes after a field has
    // already been read.
    const auto bad = unhex("0A 01 61 12 02 08 00");
    ASSERT_FALSE(decode_message(bad, req).ok());
    EXPECT_EQ(req.model_id(), "");
    // save was true from the successful read before, so this shows that a failed read also clears
    // what the message held earlier.
    EXPECT_FALSE(req.save());
}

// Checks through the typed accessors what the table sees only as text.
TEST(WireReader, OpenEnumsAndPresenceThroughGeneratedAccessors) {
    tessard::v1::HapticsChannel ch;
    // Key 18 is field 3, followed by a ten-byte varint with all 64 bits set, which is how protobuf
    // encodes a negative enum number such as -1. Key 28 is field 5 with 2A, that is 42.
    const auto b = unhex("18 FF FF FF FF FF FF FF FF FF 01 28 2A");
    ASSERT_TRUE(decode_message(b, ch).ok());
    // The cast compares the raw number, so the check does not need an enumerator with that value.
    EXPECT_EQ(int(ch.actuator()), -1);
    EXPECT_EQ(int(ch.fan()), 42);

    tessard::v1::PedalChannel pc;
    // Field 4 sent explicitly as 0. The field tracks presence, so a sent zero must stay
    // distinguishable from a field that was not sent.
    const auto with = unhex("20 00");
    ASSERT_TRUE(decode_message(with, pc).ok());
    EXPECT_TRUE(pc.has_max_force());
    EXPECT_EQ(pc.max_force(), 0u);
    // An empty payload is a valid message with no fields set. Reading it into the same object must
    // therefore take back the presence recorded just before.
    ASSERT_TRUE(decode_message({}, pc).ok());
    EXPECT_FALSE(pc.has_max_force());
}

// Compares the complete text, prefix included, as a literal, so a wrong kPrefix cannot hide a
// fault here.
TEST(WireReader, ErrorMessageIsTheWholeStatusText) {
    tessard::v1::ApplyConfigRequest req;
    // Key 12 opens config with a length of 2, which holds just the bytes 22 04. The inner member
    // claims four bytes, but config has none left. The four bytes that do follow in the payload
    // lie outside config and must not be borrowed.
    const auto b = unhex("12 02 22 04 08 01 10 01");
    const Status st = decode_message(b, req);
    ASSERT_FALSE(st.ok());
    // The chain stops at the oneof because the member's own fields were never reached. A varint
    // that itself crosses the end of its message is worded differently, as a delimited length
    // exceeded.
    EXPECT_EQ(st.error().message(),
              "failed to decode Protobuf message: DeviceConfig.kind: ApplyConfigRequest.config: buffer underflow");
    // full() must add nothing to message(), so both give the same text to whoever reports the
    // error.
    EXPECT_EQ(st.error().full(), st.error().message());
}

TEST(WireReader, NoLimitsOfItsOwn) {
    // No limits of the reader's own: only the payload bounds a string or a list.
    tessard::v1::ButtonBoxConfig box;
    // Key 12 is field 2, length-delimited. The length 80 80 04 is a varint with 7 bits per byte,
    // lowest first, so it equals 4 times 2^14, or 65536. None of these bytes is zero, so building
    // the string from a literal does not cut it short.
    std::string payload = "\x12\x80\x80\x04"; // packed run of 65536 bytes
    // Each 01 is a complete one-byte varint, so the number of bytes equals the number of colors
    // expected below.
    payload.append(65536, '\x01');
    const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
    // Passes a pointer and a size into the string's own buffer, so payload must stay alive and
    // unchanged during the call.
    ASSERT_TRUE(decode_message({p, payload.size()}, box).ok());
    EXPECT_EQ(box.colors_size(), 65536);
}

} // namespace
} // namespace tessard::rpc
