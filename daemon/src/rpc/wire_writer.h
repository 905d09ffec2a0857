// The service's reply writer: encodes a generated message by its descriptor.
//
// - Fields in ascending number order; a oneof's held member stands where the oneof's lowest
//   number would stand (so a DevicePresence input member comes before `capabilities`).
// - Scalars are left out at their default (a double equal to 0.0, negative zero included, is left
//   out; NaN is written); a field with explicit presence is written whenever it is set, also at 0.
// - A set message field, each repeated message element and each repeated string element is
//   written even when empty; repeated numbers are packed, nothing for an empty list.
// - Enums are sign-extended to 64 bits; ill-formed UTF-8 in a string is written as U+FFFD.
// - Unknown fields held by the message are never written.
// Cannot fail; stateless and thread-safe.
#pragma once

#include <google/protobuf/message.h>

#include <string>

namespace tessard::rpc {

std::string encode_message(const google::protobuf::Message& msg);

} // namespace tessard::rpc
