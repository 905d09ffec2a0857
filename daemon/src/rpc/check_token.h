// The session-token check in front of every call under "/tessard.v1.Tessard/".
#pragma once

#include "daemon/src/rpc/grpc_status.h"

#include <optional>
#include <string_view>

namespace tessard::rpc {

inline constexpr std::string_view kTokenRefusalText = "invalid or missing token";

// Passes (none) when the first "authorization" entry is visible text (tab, 0x20..0x7E) and equals
// the token byte for byte; otherwise status 16. Compares in constant time; logs nothing.
std::optional<GrpcStatus> check_token(const Metadata& metadata, std::string_view session_token);

} // namespace tessard::rpc
