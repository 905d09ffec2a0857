/*
 * Turns the updater's argument list into typed values and formats ids and text for output. A
 * single left-to-right scan gathers paths and ids, calling the number parser on each id, and a
 * second step turns that result into full arguments only if all four paths are there. Bad ids and
 * unknown words never fail the parse; a missing path does. The functions share no mutable state,
 * so they can be called in any order.
 */
#include "base/updater_args.h"

#include <limits>

namespace tessard::updater {

std::optional<std::int32_t> parse_pid(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) return std::nullopt; // empty, or a sign alone
    // Accumulate as a negative number so that the minimum value fits.
    std::int64_t value = 0;
    const std::int64_t min = std::numeric_limits<std::int32_t>::min();
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 - (c - '0');
        // Checked after each digit, so value stays close to the 32-bit range and the 64-bit
        // arithmetic cannot overflow, however long the text is.
        if (value < min) return std::nullopt;
    }
    if (!negative) {
        value = -value;
        // "2147483648" gets past the check in the loop, as its negative is exactly the minimum,
        // and is refused here.
        if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

ScannedArgs scan_updater_args(const std::vector<std::string>& args) {
    ScannedArgs out;
    size_t i = 0;
    while (i < args.size()) {
        const std::string& a = args[i];
        std::optional<std::filesystem::path>* slot = nullptr;
        if (a == "--target") slot = &out.target;
        else if (a == "--source") slot = &out.source;
        else if (a == "--relaunch") slot = &out.relaunch;
        else if (a == "--state") slot = &out.state;

        if (slot) {
            if (i + 1 < args.size()) {
                *slot = std::filesystem::path(args[i + 1]);
                // Steps over the value too, so a value that looks like an option, as in "--target
                // --source", is not scanned again as one.
                i += 2;
            } else {
                // Last argument: no value, and no earlier one either.
                slot->reset();
                i += 1;
            }
        } else if (a == "--wait-pid") {
            ++i;
            // Stops with i on the next option, which the outer loop then handles. "-5" has a
            // single dash, so it is read as an id.
            while (i < args.size() && !(args[i].size() >= 2 && args[i].starts_with("--"))) {
                if (auto pid = parse_pid(args[i])) out.wait_pids.push_back(*pid);
                ++i;
            }
        } else {
            ++i;
        }
    }
    return out;
}

std::optional<UpdaterArgs> parse_updater_args(const std::vector<std::string>& args) {
    ScannedArgs s = scan_updater_args(args);
    if (!s.target || !s.source || !s.relaunch || !s.state) return std::nullopt;
    return UpdaterArgs{std::move(*s.target), std::move(*s.source), std::move(*s.relaunch),
                       std::move(*s.state), std::move(s.wait_pids)};
}

std::string format_pid_list(const std::vector<std::int32_t>& pids) {
    std::string s = "[";
    for (size_t i = 0; i < pids.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(pids[i]);
    }
    s += "]";
    return s;
}

std::string display_text(std::string_view in) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    // Unsigned, because a plain char may be signed and bytes from 0x80 up would then compare as
    // negative.
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const size_t n = in.size();
    size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // Length and the allowed range of the second byte (this rules out overlong forms,
        // surrogates and values above U+10FFFF).
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) { len = 3; lo = 0xA0; }
        else if (c >= 0xE1 && c <= 0xEC) len = 3;
        else if (c == 0xED) { len = 3; hi = 0x9F; }
        else if (c >= 0xEE && c <= 0xEF) len = 3;
        else if (c == 0xF0) { len = 4; lo = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) { len = 4; hi = 0x8F; }
        // Still 0 for a stray continuation byte (0x80 to 0xBF) and for 0xC0, 0xC1 and 0xF5 to
        // 0xFF, which start no valid sequence.
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // A broken sequence is replaced once, for its longest valid start.
        size_t k = 1;
        while (k < len && i + k < n) {
            unsigned char b = p[i + k];
            unsigned char blo = (k == 1) ? lo : 0x80, bhi = (k == 1) ? hi : 0xBF;
            if (b < blo || b > bhi) break;
            ++k;
        }
        if (k == len) out.append(in.substr(i, len));
        else out += kReplacement;
        // k is at least 1, so the loop always advances. For E2 82 41 it is 2: one replacement,
        // then 41 is read afresh as "A".
        i += k;
    }
    return out;
}

} // namespace tessard::updater
