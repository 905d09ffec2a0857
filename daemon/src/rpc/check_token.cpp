/*
 * Compares the first "authorization" entry with the session token and gives a missing, malformed
 * or different value the same status, so the answer does not tell which it was.
 */
#include "daemon/src/rpc/check_token.h"

#include <sodium.h>

namespace tessard::rpc {

namespace {

bool visible(std::string_view v) {
    for (unsigned char c : v) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

bool token_matches(const Metadata& metadata, std::string_view token) {
    for (const auto& [name, value] : metadata) {
        if (name != "authorization") continue;
        // Only the first entry counts.
        if (!visible(value) || value.size() != token.size()) return false;
        // sodium_memcmp reads token.size() bytes from both sides, which the length test above
        // makes valid.
        return token.empty() || sodium_memcmp(value.data(), token.data(), token.size()) == 0;
    }
    return false;
}

} // namespace

std::optional<GrpcStatus> check_token(const Metadata& metadata, std::string_view session_token) {
    if (token_matches(metadata, session_token)) return std::nullopt;
    return GrpcStatus{kUnauthenticated, std::string(kTokenRefusalText), {}};
}

} // namespace tessard::rpc
