/*
 * Decides whether a published version is newer than the running one, and offers helpers for
 * trimming, hex parsing and hex output. parse_semver checks the text and splits it into numbers,
 * pre-release and build identifiers, which compare then orders part by part. When either text does
 * not parse, the decision falls back to whether the two differ. Trimming decodes UTF-8 from both
 * ends, and parse_hex_u16 relies on it before reading digits.
 */
#include "daemon/src/ota/version.h"

#include <vector>

namespace tessard::ota {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty pieces are kept: "1..2" gives three parts and an empty text gives one. That is how
// valid_identifiers comes to reject "1.2.3-" and "1.2.3+".
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// The identifiers are views into the parsed text, so that text must outlive this object.
struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string_view> pre;
    std::vector<std::string_view> build;
};

std::optional<std::uint64_t> parse_core_number(std::string_view s) {
    if (!all_digits(s)) return std::nullopt;
    if (s.size() > 1 && s[0] == '0') return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v never wraps. With v at 1844674407370955161, a next digit
        // of 5 still fits and gives UINT64_MAX, while 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

bool valid_identifiers(const std::vector<std::string_view>& ids, bool pre_release) {
    for (auto id : ids) {
        if (id.empty()) return false;
        for (char c : id)
            if (!is_ident_char(c)) return false;
        // Leading zeros are refused only in numeric pre-release identifiers: "1.0.0-01" fails,
        // while "1.0.0+01" parses.
        if (pre_release && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
    }
    return true;
}

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    std::string_view rest = text;
    // The build part is cut off first because it may contain hyphens: "1.2.3+a-b" has no
    // pre-release. The first hyphen left then starts the pre-release, which may hold more of them.
    size_t plus = rest.find('+');
    if (plus != std::string_view::npos) {
        v.build = split_dots(rest.substr(plus + 1));
        if (!valid_identifiers(v.build, false)) return std::nullopt;
        rest = rest.substr(0, plus);
    }
    size_t hyphen = rest.find('-');
    if (hyphen != std::string_view::npos) {
        v.pre = split_dots(rest.substr(hyphen + 1));
        if (!valid_identifiers(v.pre, true)) return std::nullopt;
        rest = rest.substr(0, hyphen);
    }
    auto core = split_dots(rest);
    if (core.size() != 3) return std::nullopt;
    auto a = parse_core_number(core[0]), b = parse_core_number(core[1]), c = parse_core_number(core[2]);
    if (!a || !b || !c) return std::nullopt;
    v.major = *a;
    v.minor = *b;
    v.patch = *c;
    return v;
}

// Numeric texts of any length compared by value.
int compare_numeric(std::string_view a, std::string_view b) {
    while (a.size() > 1 && a[0] == '0') a.remove_prefix(1);
    while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
    // With leading zeros gone, the longer text is the larger number, and equal lengths compare
    // correctly as text. Nothing is converted, so length cannot cause overflow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The first differing pair decides. Numbers compare by value and order before identifiers with
// letters or hyphens, which compare as bytes.
int compare_identifiers(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                        bool shorter_numeric_text_first) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        bool an = all_digits(a[i]), bn = all_digits(b[i]);
        int c;
        if (an && bn) {
            c = compare_numeric(a[i], b[i]);
            // Build identifiers may have leading zeros, so equal values can differ in text; the
            // shorter goes first, "1" before "01".
            if (c == 0 && shorter_numeric_text_first && a[i].size() != b[i].size())
                c = a[i].size() < b[i].size() ? -1 : 1;
        } else if (an != bn) {
            c = an ? -1 : 1;
        } else {
            int r = a[i].compare(b[i]);
            c = r < 0 ? -1 : (r > 0 ? 1 : 0);
        }
        if (c != 0) return c;
    }
    // When all shared identifiers are equal, the shorter list goes first: "alpha" before
    // "alpha.1".
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

int compare(const SemVer& a, const SemVer& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // A pre-release orders before its release.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    if (int c = compare_identifiers(a.pre, b.pre, false)) return c;
    // Build identifiers break the remaining tie, so 1.0.0+2 orders after 1.0.0+1, and both after
    // plain 1.0.0.
    return compare_identifiers(a.build, b.build, true);
}

// Decodes one UTF-8 code point starting at s[i]; 0 length on malformed input.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    len = 0;
    if (c < 0x80) { len = 1; return c; }
    size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    // The mask keeps the payload bits of the lead byte. For E2 80 83, n is 3 and the mask 0x0F
    // leaves 2; the two following bytes extend it to 0x2003.
    char32_t cp = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    len = n;
    return cp;
}

// Includes the no-break space 0xA0 but not the zero-width space 0x200B, as the range ends at
// 0x200A.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

} // namespace

// "1.10.0" is newer than "1.9.0" because the numbers are compared. In the fallback there is no
// order, so any other text counts as newer.
bool is_newer_version_than(std::string_view published, std::string_view current) {
    auto p = parse_semver(published);
    auto c = parse_semver(current);
    if (p && c) return compare(*p, *c) > 0;
    return published != current;
}

bool is_newer_version(std::string_view published) { return is_newer_version_than(published, APP_VERSION); }

// The result is a view into the caller's buffer, and malformed UTF-8 at either end stops the
// trimming there.
std::string_view trim_unicode_space(std::string_view text) {
    // Leading side: decode forwards.
    size_t start = 0;
    while (start < text.size()) {
        size_t len;
        char32_t cp = decode_at(text, start, len);
        if (len == 0 || !is_unicode_space(cp)) break;
        start += len;
    }
    text.remove_prefix(start);
    // Trailing side: find the start byte of the last code point and decode it.
    while (!text.empty()) {
        size_t i = text.size() - 1;
        while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80 && text.size() - i < 4) --i;
        size_t len;
        char32_t cp = decode_at(text, i, len);
        // The decoded code point must end exactly at the end of the text; otherwise a stray
        // continuation byte after a space would be trimmed as part of it.
        if (len == 0 || i + len != text.size() || !is_unicode_space(cp)) break;
        text.remove_suffix(len);
    }
    return text;
}

std::optional<std::uint16_t> parse_hex_u16(std::string_view text) {
    std::string_view s = trim_unicode_space(text);
    while (s.size() >= 2 && s[0] == '0' && s[1] == 'x') s.remove_prefix(2);
    // Runs after the prefix is stripped, so a bare "0x" is refused as empty. A minus before digits
    // is refused by the loop, as it is no hex digit.
    if (s.empty() || s == "+" || s == "-") return std::nullopt;
    if (s[0] == '+') s.remove_prefix(1);
    std::uint32_t value = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(d);
        // Checking after each digit keeps value below 2^20, so it cannot overflow however long the
        // text is, and leading zeros do no harm: "00001F" gives 31.
        if (value > 0xFFFF) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// Writes the high half of each byte first, so 0xAF becomes "af". The bytes must be unsigned, since
// a negative char would index outside the digit table.
std::string hex_lower(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::string hex_lower(std::string_view bytes) {
    return hex_lower(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

} // namespace tessard::ota
