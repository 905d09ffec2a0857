// UTF-8 checks shared by the wire reader (rejects bad text) and writer (repairs it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessard::rpc::utf8 {

// Length of the well-formed sequence at the start of `s` (1..4), or 0 when it is ill-formed; then
// `bad` is the length of its longest well-formed prefix, at least 1 (one U+FFFD stands for it).
inline size_t sequence_length(std::string_view s, size_t& bad) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const size_t n = s.size();
    const uint8_t b0 = p[0];
    bad = 1;
    if (b0 < 0x80) return 1;
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;      // no overlong forms
        else if (b0 == 0xED) hi = 0x9F; // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;      // no overlong forms
        else if (b0 == 0xF4) hi = 0x8F; // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (size_t i = 1; i < need; ++i) {
        if (i >= n) return 0;
        const uint8_t b = p[i];
        const uint8_t l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) return 0;
        bad = i + 1;
    }
    return need;
}

inline bool valid(std::string_view s) {
    size_t i = 0, bad;
    while (i < s.size()) {
        // Plain ASCII runs are the common case.
        if (static_cast<uint8_t>(s[i]) < 0x80) { ++i; continue; }
        const size_t len = sequence_length(s.substr(i), bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// Appends `s` to `out` with every ill-formed part replaced by U+FFFD.
inline void append_repaired(std::string_view s, std::string& out) {
    size_t i = 0, bad;
    while (i < s.size()) {
        const size_t len = sequence_length(s.substr(i), bad);
        if (len) {
            out.append(s.data() + i, len);
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            i += bad;
        }
    }
}

// Byte length of `s` after append_repaired.
inline size_t repaired_size(std::string_view s) {
    size_t i = 0, bad, size = 0;
    while (i < s.size()) {
        const size_t len = sequence_length(s.substr(i), bad);
        if (len) { size += len; i += len; }
        else { size += 3; i += bad; }
    }
    return size;
}

} // namespace tessard::rpc::utf8
