// The protocol pieces of one call, kept apart from the HTTP/2 plumbing: the
// length-prefixed message framing with its receive limit, "grpc-timeout", "grpc-message".
#pragma once

#include "daemon/src/rpc/grpc_status.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessard::rpc {

inline constexpr std::string_view kServicePrefix = "/tessard.v1.Tessard/";
inline constexpr size_t kReceiveLimit = 4194304;
inline constexpr std::string_view kTimeoutText = "Timeout expired";

// "grpc-timeout" value: 1 to 8 digits and one unit of H M S m u n. Anything else: none.
std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value);

// Percent-encoding of a "grpc-message" value: bytes outside 0x20..0x7E, and '%', become %XX.
std::string percent_encode(std::string_view text);

// The refusal of a request whose "grpc-encoding" is not identity (status 12 with
// "grpc-accept-encoding" "identity"); a value that is not UTF-8 is shown as its byte list.
GrpcStatus compression_refusal(std::string_view encoding);

// Appends one length-prefixed message (flag 0) to out; the two-part form frames `head` then
// `tail` as one message.
void append_frame(std::string& out, std::string_view message);
void append_frame(std::string& out, std::string_view head, std::string_view tail);

// Splits a request body into length-prefixed messages as its bytes arrive. The announced length
// is checked against the limit on the prefix, before anything of the message is buffered, so one
// request never costs more than the limit; the buffer grows with the bytes that came, never
// beyond the announced length, and a large one is given back once its message is through.
class MessageReader {
public:
    // Called for each whole message; a status fails the call.
    using OnMessage = std::function<std::optional<GrpcStatus>(std::span<const uint8_t>)>;

    explicit MessageReader(size_t limit = kReceiveLimit) : limit_(limit) {}

    // Feeds body bytes. After a failure every later byte is ignored and the failure is kept.
    std::optional<GrpcStatus> feed(std::span<const uint8_t> data, const OnMessage& on_message);

    // The body has ended: a message cut short or no message at all fails the call.
    std::optional<GrpcStatus> finish() const;

    size_t messages() const { return messages_; }
    bool failed() const { return failed_; }
    // Bytes of the message being collected: what an unfinished request holds here.
    size_t held() const { return in_message_ ? message_.size() : 0; }

private:
    size_t limit_;
    uint8_t prefix_[5] = {};
    size_t prefix_len_ = 0;
    size_t need_ = 0;       // bytes of the current message still missing
    bool in_message_ = false;
    std::string message_;   // the message being collected
    size_t messages_ = 0;
    bool failed_ = false;
};

} // namespace tessard::rpc
