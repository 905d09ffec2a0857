// The service's request reader: decodes one gRPC message payload into a generated message,
// driven by its descriptor, with the service's own decoding rules and failure texts.
//
// - `out` is cleared first; on failure it is cleared again and the Error's message() is the
//   complete status text: "failed to decode Protobuf message: " + one "Message.field: " entry per
//   enclosing declared field (innermost first; a oneof member is named by its oneof) + the cause.
// - Declared fields must come with their type's wire type (a repeated number also packed or as
//   single elements); a singular message given twice merges, each repeated-message occurrence
//   appends, the last oneof member wins (a repeated member merges), enums keep undeclared numbers.
// - Undeclared fields (groups included) are skipped and dropped; nesting is limited to 100.
// - Every nested length must fit the bytes left in its enclosing range ("buffer underflow"); a
//   varint that runs past the end of its range fails with "delimited length exceeded".
// Stateless and thread-safe.
#pragma once

#include "base/result.h"

#include <google/protobuf/message.h>

#include <cstdint>
#include <span>

namespace tessard::rpc {

Status decode_message(std::span<const uint8_t> payload, google::protobuf::Message& out);

} // namespace tessard::rpc
