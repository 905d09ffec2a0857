// Request decoding and reply encoding for the call layer: the project's wire reader and writer
// (exact decode texts), with plain protobuf parsing as a stand-in while they are not built.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <google/protobuf/message.h>

#include "daemon/src/common/result.h"

#if __has_include("daemon/src/rpc/wire_reader.h") && __has_include("daemon/src/rpc/wire_writer.h")
#include "daemon/src/rpc/wire_reader.h"
#include "daemon/src/rpc/wire_writer.h"
#define TESSARD_RPC_HAVE_WIRE_CODEC 1
#endif

namespace tessard::rpc::codec {

inline Status decode(std::span<const uint8_t> payload, google::protobuf::Message& out) {
#ifdef TESSARD_RPC_HAVE_WIRE_CODEC
    return tessard::wire::decode_message(payload, out);
#else
    if (!out.ParseFromArray(payload.data(), int(payload.size())))
        return Error("failed to decode Protobuf message: invalid message");
    return {};
#endif
}

inline std::string encode(const google::protobuf::Message& message) {
#ifdef TESSARD_RPC_HAVE_WIRE_CODEC
    return tessard::wire::encode_message(message);
#else
    return message.SerializeAsString();
#endif
}

} // namespace tessard::rpc::codec
