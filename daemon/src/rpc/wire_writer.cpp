/*
 * Turns a protobuf message into wire bytes by walking its descriptor through reflection. put_body
 * puts the fields in order and passes them to put_field, which decides whether a field is written
 * and in which form, and which comes back to put_body through put_nested for a sub-message. The
 * helpers append to the string they are given and keep nothing between calls, so the order of the
 * calls is the order of the bytes. Since a length stands before its content, nested messages and
 * packed runs are first built in a string of their own.
 */
#include "daemon/src/rpc/wire_writer.h"

#include "daemon/src/rpc/wire_types.h"
#include "daemon/src/rpc/wire_utf8.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tessard::rpc {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using namespace wire;

// Seven bits go out at a time, lowest first, with the top bit set on every byte but the last: 1000
// gives E8 07. Zero skips the loop and still writes one 00 byte, which zero lengths rely on.
void put_varint(uint64_t v, std::string& out) {
    while (v >= 0x80) {
        out.push_back(char(uint8_t(v) | 0x80));
        v >>= 7;
    }
    out.push_back(char(v));
}

// Shifting gives little-endian output whatever the host's byte order. Bits above `width` bytes are
// dropped.
void put_fixed(uint64_t v, size_t width, std::string& out) {
    for (size_t i = 0; i < width; ++i) out.push_back(char(uint8_t(v >> (8 * i))));
}

// The wire type takes the low three bits below the field number: number 5 with wire type 2 gives
// (5 << 3) | 2 = 42, the byte 2A.
void put_key(const FieldDescriptor& f, uint32_t wt, std::string& out) {
    put_varint((uint64_t(uint32_t(f.number())) << 3) | wt, out);
}

// The raw wire value of one number (index < 0: the singular field).
uint64_t number_bits(const Message& m, const Reflection& r, const FieldDescriptor& f, int index) {
    const bool rep = index >= 0;
    switch (f.type()) {
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32:
        return rep ? r.GetRepeatedUInt32(m, &f, index) : r.GetUInt32(m, &f);
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64:
        return rep ? r.GetRepeatedUInt64(m, &f, index) : r.GetUInt64(m, &f);
    case FieldDescriptor::TYPE_INT32:
        // Widened through int64_t to keep the sign, so -1 becomes 64 one bits and a ten-byte
        // varint, the same bytes an int64 field would give.
        return uint64_t(int64_t(rep ? r.GetRepeatedInt32(m, &f, index) : r.GetInt32(m, &f)));
    case FieldDescriptor::TYPE_SFIXED32:
        return uint32_t(rep ? r.GetRepeatedInt32(m, &f, index) : r.GetInt32(m, &f));
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SFIXED64:
        return uint64_t(rep ? r.GetRepeatedInt64(m, &f, index) : r.GetInt64(m, &f));
    case FieldDescriptor::TYPE_SINT32: {
        const int32_t s = rep ? r.GetRepeatedInt32(m, &f, index) : r.GetInt32(m, &f);
        // Zigzag keeps small negative numbers short: s >> 31 is all ones for a negative s, so 3
        // becomes 6 and -3 becomes 5. The left shift is done unsigned to avoid signed overflow.
        return (uint32_t(s) << 1) ^ uint32_t(s >> 31);
    }
    case FieldDescriptor::TYPE_SINT64: {
        const int64_t s = rep ? r.GetRepeatedInt64(m, &f, index) : r.GetInt64(m, &f);
        return (uint64_t(s) << 1) ^ uint64_t(s >> 63);
    }
    case FieldDescriptor::TYPE_BOOL:
        return (rep ? r.GetRepeatedBool(m, &f, index) : r.GetBool(m, &f)) ? 1 : 0;
    case FieldDescriptor::TYPE_ENUM: // sign-extended, so a negative number takes ten bytes
        return uint64_t(int64_t(rep ? r.GetRepeatedEnumValue(m, &f, index) : r.GetEnumValue(m, &f)));
    case FieldDescriptor::TYPE_DOUBLE: {
        const double d = rep ? r.GetRepeatedDouble(m, &f, index) : r.GetDouble(m, &f);
        uint64_t bits;
        // Copies the bit pattern, where a cast would convert the number: 1.0 must give
        // 3FF0000000000000, not 1.
        std::memcpy(&bits, &d, sizeof bits);
        return bits;
    }
    case FieldDescriptor::TYPE_FLOAT: {
        const float x = rep ? r.GetRepeatedFloat(m, &f, index) : r.GetFloat(m, &f);
        uint32_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        return bits;
    }
    // Strings, bytes and messages end here; the callers branch them off before asking for a
    // number.
    default:
        return 0;
    }
}

// Whether a singular scalar without presence differs from its default. Doubles compare as
// numbers, so -0.0 counts as the default and NaN does not.
bool differs_from_default(const Message& m, const Reflection& r, const FieldDescriptor& f) {
    switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_DOUBLE:
        return r.GetDouble(m, &f) != 0.0;
    case FieldDescriptor::CPPTYPE_FLOAT:
        return r.GetFloat(m, &f) != 0.0f;
    case FieldDescriptor::CPPTYPE_STRING: {
        std::string scratch;
        return !r.GetStringReference(m, &f, &scratch).empty();
    }
    default:
        // For integers, bools and enums the raw bits are zero exactly when the value is zero.
        // Floating types are handled above because -0.0 has its sign bit set.
        return number_bits(m, r, f, -1) != 0;
    }
}

void put_number(uint64_t bits, uint32_t wt, std::string& out) {
    if (wt == kVarint)
        put_varint(bits, out);
    else
        put_fixed(bits, wt == kSixtyFourBit ? 8 : 4, out);
}

void put_text(const FieldDescriptor& f, const std::string& s, std::string& out) {
    put_key(f, kLengthDelimited, out);
    if (f.type() == FieldDescriptor::TYPE_STRING) {
        // The length is that of the repaired text, as a replacement character may differ in size
        // from the bytes it replaces. It must equal what append_repaired adds, or a reader would
        // lose its place in everything that follows.
        put_varint(utf8::repaired_size(s), out);
        utf8::append_repaired(s, out);
    } else {
        put_varint(s.size(), out);
        out.append(s);
    }
}

void put_body(const Message& m, std::string& out);

// An empty sub-message still gets its key and a zero length, which is how a reader learns that it
// is set.
void put_nested(const FieldDescriptor& f, const Message& sub, std::string& out) {
    std::string body;
    put_body(sub, body);
    put_key(f, kLengthDelimited, out);
    put_varint(body.size(), out);
    out.append(body);
}

void put_field(const Message& m, const Reflection& r, const FieldDescriptor& f, std::string& out) {
    const uint32_t wt = element_wire_type(f);
    if (f.is_repeated()) {
        const int n = r.FieldSize(m, &f);
        // Without this return the packed branch would write a key and a zero length for an empty
        // list.
        if (n == 0) return;
        if (f.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            for (int i = 0; i < n; ++i) put_nested(f, r.GetRepeatedMessage(m, &f, i), out);
        } else if (f.cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
            std::string scratch;
            for (int i = 0; i < n; ++i) put_text(f, r.GetRepeatedStringReference(m, &f, i, &scratch), out);
        } else if (f.is_packed()) {
            // One key covers the whole run and the elements carry none: values 1 and 200 in a
            // varint field numbered 5 give 2A 03 01 C8 01.
            std::string run;
            for (int i = 0; i < n; ++i) put_number(number_bits(m, r, f, i), wt, run);
            put_key(f, kLengthDelimited, out);
            put_varint(run.size(), out);
            out.append(run);
        } else {
            for (int i = 0; i < n; ++i) {
                put_key(f, wt, out);
                put_number(number_bits(m, r, f, i), wt, out);
            }
        }
        return;
    }
    // Messages, oneof members and explicitly optional scalars are written whenever set.
    const bool set = f.has_presence() ? r.HasField(m, &f) : differs_from_default(m, r, f);
    if (!set) return;
    if (f.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        put_nested(f, r.GetMessage(m, &f), out);
    } else if (f.cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
        // Reflection may build the string in `scratch` and return a reference to it, so `scratch`
        // has to outlive the put_text call.
        std::string scratch;
        put_text(f, r.GetStringReference(m, &f, &scratch), out);
    } else {
        put_key(f, wt, out);
        put_number(number_bits(m, r, f, -1), wt, out);
    }
}

void put_body(const Message& m, std::string& out) {
    const Descriptor* d = m.GetDescriptor();
    const Reflection* r = m.GetReflection();
    const int count = d->field_count();
    // Up to 32 fields are sorted in this stack array, and only larger messages allocate. `fields`
    // points into whichever is used, so `large` must not be resized after that.
    const FieldDescriptor* small[32];
    std::vector<const FieldDescriptor*> large;
    const FieldDescriptor** fields = small;
    if (count > 32) {
        large.resize(size_t(count));
        fields = large.data();
    }
    for (int i = 0; i < count; ++i) fields[i] = d->field(i);
    std::sort(fields, fields + count, [](auto* a, auto* b) { return a->number() < b->number(); });

    for (int i = 0; i < count; ++i) {
        const FieldDescriptor* f = fields[i];
        // The "real" variant leaves out the synthetic oneof behind a proto3 optional field, which
        // therefore takes the ordinary path below.
        if (const auto* oneof = f->real_containing_oneof()) {
            // The held member goes where the oneof's first (lowest-numbered) member stands.
            if (oneof->field_count() == 0) continue;
            const FieldDescriptor* lowest = oneof->field(0);
            for (int k = 1; k < oneof->field_count(); ++k)
                if (oneof->field(k)->number() < lowest->number()) lowest = oneof->field(k);
            // Passing over the other members keeps the held one from being written more than once.
            // With members 3 and 9, a plain field 5 and 9 held, the order is 9, then 5.
            if (f != lowest) continue;
            if (const FieldDescriptor* held = r->GetOneofFieldDescriptor(m, oneof))
                put_field(m, *r, *held, out);
            continue;
        }
        put_field(m, *r, *f, out);
    }
}

} // namespace

std::string encode_message(const google::protobuf::Message& msg) {
    std::string out;
    put_body(msg, out);
    return out;
}

} // namespace tessard::rpc
