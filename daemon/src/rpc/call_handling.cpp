/*
 * Turns the text and bytes of a call into checked values and back, with protocol faults returned
 * as GrpcStatus values for the caller to answer with. Only MessageReader keeps state: feed
 * alternates between gathering a five-byte prefix and gathering the payload it announces, either
 * of which may be split over several chunks, and runs the callback inline for each whole message.
 * Once the body has ended, finish reads that same state to tell a complete body from a cut one.
 */
#include "daemon/src/rpc/call_handling.h"

#include <algorithm>
#include <cstring>

namespace tessard::rpc {

std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value) {
    // One to eight digits and the unit, so n is at most 99999999 and the loop below cannot
    // overflow.
    if (value.size() < 2 || value.size() > 9) return std::nullopt;
    int64_t n = 0;
    for (char c : value.substr(0, value.size() - 1)) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    using namespace std::chrono;
    // 99999999 hours does not fit in nanoseconds; such a deadline never comes in practice.
    constexpr int64_t cap_s = int64_t(100) * 365 * 24 * 3600;
    // Floating point, because 99999999 hours are about 3.6e20 ns and an int64_t ends near 9.2e18.
    // The cap of 3153600000 s is about 3.2e18 ns and fits. "5M" gives 5 * 60 / 1 = 300 s.
    auto capped = [&](int64_t per_s_num, int64_t per_s_den) -> nanoseconds {
        // n * num / den seconds, capped
        long double secs = (long double)n * per_s_num / per_s_den;
        if (secs > cap_s) return duration_cast<nanoseconds>(seconds(cap_s));
        return nanoseconds(int64_t(secs * 1e9L));
    };
    switch (value.back()) {
    case 'H': return capped(3600, 1);
    case 'M': return capped(60, 1);
    case 'S': return capped(1, 1);
    // From here no cap is needed: 99999999 ms are about 1e14 ns. Case matters, "5m" is
    // milliseconds and "5M" minutes.
    case 'm': return milliseconds(n);
    case 'u': return microseconds(n);
    case 'n': return nanoseconds(n);
    default: return std::nullopt;
    }
}

std::string percent_encode(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, so c >> 4 stays within 0..15 for bytes from 0x80 up. A newline becomes "%0A".
    for (unsigned char c : text) {
        if (c >= 0x20 && c <= 0x7E && c != '%') {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

namespace {

// The request buffer's first size; one that grew beyond it is given back after its message.
constexpr size_t kFirstBuffer = 8192;

bool is_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        size_t len;
        uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            unsigned char d = s[i + k];
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and values past the Unicode range fail although their bit
        // patterns fit: C0 80 decodes to 0, below the 0x80 a two-byte form must reach.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

} // namespace

GrpcStatus compression_refusal(std::string_view encoding) {
    std::string shown;
    if (is_utf8(encoding)) {
        shown = encoding;
    } else {
        shown = "[";
        for (size_t i = 0; i < encoding.size(); ++i) {
            if (i) shown += ", ";
            // Through unsigned char first, so the byte FF is shown as 255 and not as a
            // sign-extended number.
            shown += std::to_string(unsigned((unsigned char)encoding[i]));
        }
        shown += "]";
    }
    return GrpcStatus{kUnimplemented,
                      "Content is compressed with `" + shown + "` which isn't supported",
                      {{"grpc-accept-encoding", "identity"}}};
}

void append_frame(std::string& out, std::string_view message) { append_frame(out, message, {}); }

void append_frame(std::string& out, std::string_view head, std::string_view tail) {
    // Big-endian, so 300 bytes give the prefix 00 00 00 01 2C. The sum is cut to 32 bits; callers
    // must keep head and tail together below 4 GiB.
    uint32_t n = uint32_t(head.size() + tail.size());
    char prefix[5] = {0, char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    out.append(prefix, 5);
    out.append(head);
    out.append(tail);
}

std::optional<GrpcStatus> MessageReader::feed(std::span<const uint8_t> data, const OnMessage& on_message) {
    // None here does not mean success: the status is returned once, by the chunk that caused it,
    // and failed() tells afterwards.
    if (failed_) return std::nullopt;
    size_t i = 0;
    while (i < data.size()) {
        if (!in_message_) {
            // Takes only what the prefix still lacks: with 3 bytes held from an earlier chunk, at
            // most 2 more.
            size_t take = std::min(data.size() - i, size_t(5) - prefix_len_);
            std::memcpy(prefix_ + prefix_len_, data.data() + i, take);
            prefix_len_ += take;
            i += take;
            if (prefix_len_ < 5) break;
            uint8_t flag = prefix_[0];
            uint32_t len = (uint32_t(prefix_[1]) << 24) | (uint32_t(prefix_[2]) << 16) |
                           (uint32_t(prefix_[3]) << 8) | uint32_t(prefix_[4]);
            if (flag == 1) {
                failed_ = true;
                return GrpcStatus{kInternal,
                                  "protocol error: received message with compressed-flag but no "
                                  "grpc-encoding was specified",
                                  {}};
            }
            if (flag != 0) {
                failed_ = true;
                return GrpcStatus{kInternal,
                                  "protocol error: received message with invalid compression flag: " +
                                      std::to_string(flag) +
                                      " (valid flags are 0 and 1), while sending request",
                                  {}};
            }
            if (len > limit_) {
                failed_ = true;
                return GrpcStatus{kOutOfRange,
                                  "Error, decoded message length too large: found " +
                                      std::to_string(len) + " bytes, the limit is: " +
                                      std::to_string(limit_) + " bytes",
                                  {}};
            }
            in_message_ = true;
            need_ = len;
            message_.clear();
            if (message_.capacity() < kFirstBuffer) message_.reserve(kFirstBuffer);
        }
        // Reached in the same pass as the prefix: an empty message takes 0 bytes and is delivered
        // now, even when its prefix ended the chunk and the loop would not turn again.
        size_t take = std::min(data.size() - i, need_);
        // size() + need_ is the announced length throughout. With a capacity of 8192 filled and
        // 10000 announced, the next byte reserves min(10000, 16384) = 10000.
        if (message_.size() + take > message_.capacity()) {
            // Doubling, but never past the announced length.
            const size_t grown = std::max(message_.size() + take, 2 * message_.capacity());
            message_.reserve(std::min(message_.size() + need_, grown));
        }
        message_.append(reinterpret_cast<const char*>(data.data() + i), take);
        i += take;
        need_ -= take;
        if (need_ > 0) break;
        in_message_ = false;
        prefix_len_ = 0;
        // Counted before the callback, since Connection::on_data recognises the first message by
        // messages() == 1.
        ++messages_;
        // The span points into message_ and is valid only during the callback; the buffer is
        // reused or freed afterwards.
        auto st = on_message(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message_.data()), message_.size()));
        if (message_.capacity() > kFirstBuffer) std::string().swap(message_);
        if (st) {
            failed_ = true;
            return st;
        }
    }
    return std::nullopt;
}

std::optional<GrpcStatus> MessageReader::finish() const {
    // A body of two bytes leaves prefix_len_ at 2 and counts as cut short; an empty one reaches
    // the next test.
    if (in_message_ || prefix_len_ > 0) return GrpcStatus{kInternal, "Unexpected EOF decoding stream.", {}};
    if (messages_ == 0) return GrpcStatus{kInternal, "Missing request message.", {}};
    return std::nullopt;
}

} // namespace tessard::rpc
