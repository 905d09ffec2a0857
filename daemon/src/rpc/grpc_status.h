// A gRPC status and call metadata as the call layer and the service exchange them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tessard::rpc {

// Header or trailer entries in arrival order; names are lower case as HTTP/2 carries them.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// Standard gRPC status codes used by this service.
enum StatusCode : int {
    kOk = 0,
    kCancelled = 1,
    kUnknown = 2,
    kNotFound = 5,
    kResourceExhausted = 8,
    kFailedPrecondition = 9,
    kOutOfRange = 11,
    kUnimplemented = 12,
    kInternal = 13,
    kUnavailable = 14,
    kUnauthenticated = 16,
};

// A failure answered to the client: code 0..16, message text, extra response headers.
struct GrpcStatus {
    int code = kUnknown;
    std::string message;
    Metadata metadata;

    bool operator==(const GrpcStatus&) const = default;
};

} // namespace tessard::rpc
