// Named fields of HID reports, and the adapters that turn a family's typed parsers and encoders
// into the functions of its FamilyCodec. The families' layout tables are made of these fields;
// nothing else reads or writes a report byte by its offset. For the families' own sources.
#pragma once

#include "daemon/src/device/families/family_codec.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace tessard::device::fields {

// An unsigned value at a byte offset, little-endian over sizeof(T) bytes.
template <class T>
struct At {
    std::size_t at;
};
using U8 = At<std::uint8_t>;
using U16 = At<std::uint16_t>;
using U32 = At<std::uint32_t>;
using U64 = At<std::uint64_t>;
// One byte read as "not 0", written as 0 or 1.
struct Flag {
    std::size_t at;
};
// Curve points, one byte each.
struct Points {
    std::size_t at;
    std::size_t count;
};

template <class T>
constexpr std::size_t width(At<T>) {
    return sizeof(T);
}
constexpr std::size_t width(Flag) { return 1; }
constexpr std::size_t width(Points f) { return f.count; }

// The same field in each of a row of blocks: block i's field starts at first.at + stride * i.
template <class F>
struct Column {
    F first;
    std::size_t stride;

    constexpr F operator[](std::size_t i) const {
        F f = first;
        f.at += stride * i;
        return f;
    }
};

// Whether `b` is long enough to hold the whole field.
template <class F>
constexpr bool holds(ReportBytes b, F f) {
    return b.size() >= f.at + width(f);
}

inline std::uint8_t get(ReportBytes b, U8 f) { return b[f.at]; }
inline std::uint16_t get(ReportBytes b, U16 f) { return static_cast<std::uint16_t>(b[f.at] | (b[f.at + 1] << 8)); }
inline std::uint32_t get(ReportBytes b, U32 f) {
    return static_cast<std::uint32_t>(get(b, U16{f.at})) | (static_cast<std::uint32_t>(get(b, U16{f.at + 2})) << 16);
}
inline std::uint64_t get(ReportBytes b, U64 f) {
    return static_cast<std::uint64_t>(get(b, U32{f.at})) | (static_cast<std::uint64_t>(get(b, U32{f.at + 4})) << 32);
}
inline bool get(ReportBytes b, Flag f) { return b[f.at] != 0; }
inline std::vector<std::uint32_t> get(ReportBytes b, Points f) {
    const auto first = b.begin() + static_cast<std::ptrdiff_t>(f.at);
    return std::vector<std::uint32_t>(first, first + static_cast<std::ptrdiff_t>(f.count));
}

// Writes keep the low bytes of the value that fit the field.
template <class T>
void put(Report& r, At<T> f, std::uint64_t v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) r[f.at + i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
}
inline void put(Report& r, Flag f, bool v) { r[f.at] = v ? 1 : 0; }
// At most f.count points; returns the offset after the last one written.
inline std::size_t put(Report& r, Points f, const std::vector<std::uint32_t>& points) {
    const std::size_t n = std::min(points.size(), f.count);
    for (std::size_t i = 0; i < n; ++i) put(r, U8{f.at + i}, points[i]);
    return f.at + n;
}

// A report of `len` zero bytes that starts with `head` (report id, command, ...).
inline Report make_report(std::size_t len, std::initializer_list<std::uint8_t> head) {
    Report r(len, 0);
    std::copy(head.begin(), head.end(), r.begin());
    return r;
}

// The devices take 12-bit analogue-output values.
inline std::uint32_t dac12(std::uint32_t v) { return std::min<std::uint32_t>(v, 4095); }

inline Error too_short() { return Error("device: config reply too short"); }

// ---- Adapters for FamilyCodec --------------------------------------------------------------

// A typed reply parser as FamilyCodec::parse_reply.
template <auto parse>
Result<DeviceConfig> config_of(ReportBytes reply) {
    auto parsed = parse(reply);
    if (!parsed) return std::move(parsed).error();
    return DeviceConfig(std::move(parsed).value());
}

// A typed input parser as InputFormat::parse. Every polled report passes here: give it the
// family's parser as an inline function of internal linkage, so that it is inlined (an exported
// one cannot be, in code built position-independent).
template <auto parse>
std::optional<InputSample> sample_of(ReportBytes report) {
    if (auto parsed = parse(report)) return InputSample(*parsed);
    return std::nullopt;
}

// An encoder of one record as FamilyCodec::encode: `record` is the DeviceConfig accessor of its
// variant (&DeviceConfig::as_pedals), whose error names the family expected and the one given.
template <auto record, auto encode>
Result<std::vector<Report>> encode_record(const DeviceConfig& config) {
    auto r = (config.*record)();
    if (!r) return std::move(r).error();
    return encode(**r);
}

// The commit 03 05, whatever the configuration.
inline std::optional<Report> plain_commit(const DeviceConfig&) {
    return make_report(kCommitReportLen, {kOutputReportId, kCommitCommand});
}

} // namespace tessard::device::fields
