// Differential fuzz target: the wire reader against the stock parser. The first input byte picks
// the request type; the rest is the payload. The reader must never crash, and whatever it accepts
// the stock parser must accept (see may_hold_long_key) with the same fields (it also keeps unknown fields, which the
// reader drops). What the writer makes of it must read again to the same message and, where no
// known difference applies, equal the stock serializer's bytes.
#include "daemon/src/rpc/wire_reader.h"
#include "daemon/src/rpc/wire_writer.h"
#include "proto/tessard.pb.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

const google::protobuf::Message* const kTypes[] = {
    &tessard::v1::GetInfoRequest::default_instance(),
    &tessard::v1::SubscribeRequest::default_instance(),
    &tessard::v1::DeviceRef::default_instance(),
    &tessard::v1::ApplyConfigRequest::default_instance(),
    &tessard::v1::ProfileRef::default_instance(),
    &tessard::v1::SaveProfileRequest::default_instance(),
    &tessard::v1::TestHapticsRequest::default_instance(),
    &tessard::v1::TestLedsRequest::default_instance(),
    &tessard::v1::CheckForUpdateRequest::default_instance(),
    &tessard::v1::StartUpdateRequest::default_instance(),
    &tessard::v1::ApplyUpdateRequest::default_instance(),
    &tessard::v1::FirmwareStatusRequest::default_instance(),
    &tessard::v1::StartDeviceFirmwareUpdateRequest::default_instance(),
    &tessard::v1::DeviceAccessRequest::default_instance(),
    // Replies too, for the types the requests do not reach (double, uint64, oneof input).
    &tessard::v1::DeviceUpdate::default_instance(),
    &tessard::v1::UpdateProgress::default_instance(),
    &tessard::v1::FirmwareStatusReply::default_instance(),
    &tessard::v1::ConfigReply::default_instance(),
};

// The reader takes a key in up to ten varint bytes (only its value is limited); the stock parser
// refuses keys longer than five bytes. Such a key needs at least five bytes in a row with the top
// bit set, so only payloads without such a run must be accepted by both.
bool may_hold_long_key(std::span<const uint8_t> p) {
    int run = 0;
    for (uint8_t b : p) {
        run = (b & 0x80) ? run + 1 : 0;
        if (run >= 5) return true;
    }
    return false;
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "wire_reader_fuzz: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const auto* proto = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
    std::span<const uint8_t> payload(data + 1, size - 1);

    std::unique_ptr<google::protobuf::Message> ours(proto->New());
    const tessard::Status st = tessard::rpc::decode_message(payload, *ours);
    if (!st.ok()) {
        check(st.error().message().rfind("failed to decode Protobuf message: ", 0) == 0, "prefix");
        check(ours->ByteSizeLong() == 0, "failed read left fields behind");
        return 0;
    }

    std::unique_ptr<google::protobuf::Message> stock(proto->New());
    if (stock->ParseFromArray(payload.data(), int(payload.size()))) {
        stock->DiscardUnknownFields();
        check(stock->SerializeAsString() == ours->SerializeAsString(), "decoded fields differ");
    } else {
        check(may_hold_long_key(payload), "stock parser rejects accepted input");
    }

    const std::string again = tessard::rpc::encode_message(*ours);
    // The stock serializer differs only in the DevicePresence order and a -0.0 double.
    const auto* d = proto->GetDescriptor();
    if (d != tessard::v1::DeviceUpdate::descriptor() && d != tessard::v1::UpdateProgress::descriptor())
        check(again == ours->SerializeAsString(), "writer differs from the stock serializer");
    std::unique_ptr<google::protobuf::Message> back(proto->New());
    check(tessard::rpc::decode_message({reinterpret_cast<const uint8_t*>(again.data()), again.size()}, *back).ok(),
          "written message does not read back");
    check(back->SerializeAsString() == ours->SerializeAsString(), "round trip differs");
    return 0;
}
