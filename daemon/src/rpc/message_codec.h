// Request decoding and reply encoding for the call layer: the project's wire reader and writer
// (exact decode texts).
#pragma once

#include "base/result.h"
#include "daemon/src/rpc/wire_reader.h"
#include "daemon/src/rpc/wire_writer.h"

#include <google/protobuf/message.h>

#include <cstdint>
#include <span>
#include <string>

namespace tessard::rpc::codec {

inline Status decode(std::span<const uint8_t> payload, google::protobuf::Message& out) {
    return tessard::rpc::decode_message(payload, out);
}

inline std::string encode(const google::protobuf::Message& message) {
    return tessard::rpc::encode_message(message);
}

} // namespace tessard::rpc::codec
