/*
 * Decodes a protobuf payload into a message by walking its bytes and storing values through
 * reflection. decode_message clears the output and starts a Decoder; read_message then reads one
 * key after another and hands declared fields to read_field and the rest to skip_field, with
 * nested messages recursing into read_message. The methods share one cursor, `p_`, which only
 * moves forward, while the `end` passed down marks the range being read. A failure records its
 * cause and returns false; as the calls unwind, each enclosing declared field adds its name to the
 * error text.
 */
#include "daemon/src/rpc/wire_reader.h"

#include "daemon/src/rpc/wire_types.h"
#include "daemon/src/rpc/wire_utf8.h"

#include <google/protobuf/descriptor.h>

#include <cstring>
#include <string>
#include <vector>

namespace tessard::rpc {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using namespace wire;

// A nested message gets one less than its parent. One 100 levels below the top can still be read
// with a budget of 0, but a message or undeclared field inside it fails.
constexpr int kTopLevelBudget = 100;

const char* wire_type_name(uint32_t wt) {
    static const char* const names[] = {"Varint",   "SixtyFourBit", "LengthDelimited",
                                        "StartGroup", "EndGroup",   "ThirtyTwoBit"};
    return wt < 6 ? names[wt] : "?";
}

// Goes by the type alone, not by the field's packed option, so packed and single elements are both
// accepted whichever way the field is declared.
bool is_packable(const FieldDescriptor& f) {
    return f.is_repeated() && f.cpp_type() != FieldDescriptor::CPPTYPE_STRING &&
           f.cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE;
}

// Serves a single payload: the cursor is never rewound, nor are the cause and entries reset. In
// every method `end` must lie within the payload and not before the cursor.
class Decoder {
public:
    Decoder(const uint8_t* begin, const uint8_t* end) : p_(begin), data_end_(end) {}

    // Reads fields until exactly `end` is reached.
    bool read_message(const uint8_t* end, Message& msg, int budget) {
        const Descriptor* desc = msg.GetDescriptor();
        const Reflection* refl = msg.GetReflection();
        // Successful reads never leave the cursor beyond `end`, so the loop stops exactly on it.
        // An empty range succeeds at once and leaves the message as it was.
        while (p_ < end) {
            uint32_t number, wt;
            // No field is known yet, so this message adds no entry. Clearing the mark lets the
            // enclosing message name the field that holds this one.
            if (!read_key(end, number, wt)) return range_failed();
            const FieldDescriptor* field = desc->FindFieldByNumber(int(number));
            // A declared group is treated like an undeclared field and its content dropped.
            if (!field || field->type() == FieldDescriptor::TYPE_GROUP) {
                if (!skip_field(end, number, wt, budget)) return range_failed();
                continue;
            }
            if (!read_field(end, msg, *refl, *field, wt, budget)) {
                // A field that ran past this message's range is the range's fault: only the
                // fields enclosing this message are named.
                if (!crossed_end_) {
                    // The synthetic oneof behind a proto3 `optional` field does not count as real,
                    // so such a field goes by its own name.
                    const auto* oneof = field->real_containing_oneof();
                    entries_.push_back(desc->name() + "." + (oneof ? oneof->name() : field->name()) + ": ");
                }
                return range_failed();
            }
        }
        return true;
    }

    // Entries already end in ": ". For a PedalChannel with bytes 3A 06 00, the run claims 6 bytes
    // where 1 is left, giving "failed to decode Protobuf message: PedalChannel.output_curve:
    // buffer underflow".
    std::string failure_text() const {
        std::string s = "failed to decode Protobuf message: ";
        for (const auto& e : entries_) s += e;
        s += cause_;
        return s;
    }

private:
    // Ends the effect of a crossed range at its own level, so the next read_message up names its
    // field again.
    bool range_failed() {
        crossed_end_ = false;
        return false;
    }

    bool fail(std::string cause) {
        cause_ = std::move(cause);
        return false;
    }

    // A varint may read on past `end` into the enclosing data; crossing `end` is then the field
    // reaching beyond its range.
    bool read_varint(const uint8_t* end, uint64_t& v) {
        v = 0;
        // Low groups come first: 96 01 is 0x16 + (1 << 7) = 150. Ten groups of 7 bits are enough
        // for 64.
        for (int i = 0; i < 10; ++i) {
            // Checked against the whole payload, not `end`: running out of data is an invalid
            // varint, while crossing a nested range is reported differently below.
            if (p_ >= data_end_) return fail("invalid varint");
            const uint8_t b = *p_++;
            // Nine bytes fill 63 bits, so the tenth may add only bit 63. A larger value would
            // overflow or ask for an eleventh byte.
            if (i == 9 && b > 1) return fail("invalid varint");
            v |= uint64_t(b & 0x7F) << (7 * i);
            if (!(b & 0x80)) {
                if (p_ > end) {
                    crossed_end_ = true;
                    return fail("delimited length exceeded");
                }
                return true;
            }
        }
        return fail("invalid varint");
    }

    bool read_key(const uint8_t* end, uint32_t& number, uint32_t& wt) {
        uint64_t key;
        if (!read_varint(end, key)) return false;
        // Refused before narrowing, as the casts below would silently drop the high bits. The
        // number then has at most 29 bits and fits the int used for the lookup.
        if (key > 0xFFFFFFFFull) return fail("invalid key value: " + std::to_string(key));
        // 0x1A, for example, splits into type 2 and number 3.
        wt = uint32_t(key & 7);
        if (wt > 5) return fail("invalid wire type value: " + std::to_string(wt));
        number = uint32_t(key >> 3);
        if (number == 0) return fail("invalid tag value: 0");
        return true;
    }

    // A length must fit the bytes left in the range it stands in.
    bool read_length(const uint8_t* end, size_t& len) {
        uint64_t v;
        if (!read_varint(end, v)) return false;
        // The cursor is not past `end` here, so the difference cannot be negative. Comparing in 64
        // bits keeps a huge length from wrapping before it is refused.
        if (v > uint64_t(end - p_)) return fail("buffer underflow");
        len = size_t(v);
        return true;
    }

    bool read_fixed(const uint8_t* end, size_t width, uint64_t& v) {
        if (size_t(end - p_) < width) return fail("buffer underflow");
        uint8_t bytes[8] = {};
        std::memcpy(bytes, p_, width);
        v = 0;
        // Builds the value from the last byte down, so the little-endian wire order is read
        // correctly on any host: 01 02 00 00 gives 0x0201. With a width of 4 the upper half stays
        // zero.
        for (size_t i = width; i-- > 0;) v = (v << 8) | bytes[i];
        p_ += width;
        return true;
    }

    bool skip_field(const uint8_t* end, uint32_t number, uint32_t wt, int budget) {
        // Tested before the type, so a budget of 0 refuses even a plain undeclared number.
        if (budget <= 0) return fail("recursion limit reached");
        uint64_t ignored;
        size_t len;
        switch (wt) {
        case kVarint:
            return read_varint(end, ignored);
        case kSixtyFourBit:
            return read_fixed(end, 8, ignored);
        case kThirtyTwoBit:
            return read_fixed(end, 4, ignored);
        case kLengthDelimited:
            if (!read_length(end, len)) return false;
            p_ += len;
            return true;
        case kStartGroup:
            // A group carries no length; only an end key with the same number closes it. Each
            // group nested inside costs one level of budget.
            for (;;) {
                uint32_t inner_number, inner_wt;
                if (!read_key(end, inner_number, inner_wt)) return false;
                if (inner_wt == kEndGroup) {
                    if (inner_number != number) return fail("unexpected end group tag");
                    return true;
                }
                if (!skip_field(end, inner_number, inner_wt, budget - 1)) return false;
            }
        default: // kEndGroup: closes no open group
            return fail("unexpected end group tag");
        }
    }

    bool read_field(const uint8_t* end, Message& msg, const Reflection& refl,
                    const FieldDescriptor& f, uint32_t wt, int budget) {
        const uint32_t expected = element_wire_type(f);
        if (wt != expected) {
            // A length-delimited run is the one accepted mismatch. Any other wrong wire type on a
            // declared field is an error, not a reason to skip the field.
            if (wt == kLengthDelimited && is_packable(f)) return read_packed(end, msg, refl, f);
            return fail(std::string("invalid wire type: ") + wire_type_name(wt) + " (expected " +
                        wire_type_name(expected) + ")");
        }
        switch (f.cpp_type()) {
        case FieldDescriptor::CPPTYPE_MESSAGE: {
            if (budget <= 0) return fail("recursion limit reached");
            size_t len;
            if (!read_length(end, len)) return false;
            // A repeated field gets a fresh element; a singular field or the held oneof member
            // merges; another oneof member replaces the held one (a failed read drops it all).
            Message* sub = f.is_repeated() ? refl.AddMessage(&msg, &f) : refl.MutableMessage(&msg, &f);
            // read_length has already moved the cursor to the body, so adding `len` gives the
            // nested range's end, which cannot exceed `end`.
            return read_message(p_ + len, *sub, budget - 1);
        }
        case FieldDescriptor::CPPTYPE_STRING: {
            size_t len;
            if (!read_length(end, len)) return false;
            std::string value(reinterpret_cast<const char*>(p_), len);
            p_ += len;
            // Only string fields must be UTF-8; bytes fields take any content.
            if (f.type() == FieldDescriptor::TYPE_STRING && !utf8::valid(value))
                return fail("invalid string value: data is not UTF-8 encoded");
            if (f.is_repeated()) refl.AddString(&msg, &f, std::move(value));
            else refl.SetString(&msg, &f, std::move(value));
            return true;
        }
        default:
            return read_scalar(end, msg, refl, f);
        }
    }

    bool read_packed(const uint8_t* end, Message& msg, const Reflection& refl,
                     const FieldDescriptor& f) {
        size_t len;
        if (!read_length(end, len)) return false;
        // The run has no element count, so elements are read until its end. 06 00 14 28 3C 50 64
        // appends 0, 20, 40, 60, 80 and 100; a length of 0 appends nothing.
        const uint8_t* run_end = p_ + len;
        while (p_ < run_end) {
            // An element past the end of the run fails the run, which is this field's.
            if (!read_scalar(run_end, msg, refl, f)) return range_failed();
        }
        return true;
    }

    // One number of the field's type, stored (or appended) through reflection.
    bool read_scalar(const uint8_t* end, Message& msg, const Reflection& refl,
                     const FieldDescriptor& f) {
        uint64_t v;
        const uint32_t wt = element_wire_type(f);
        if (wt == kVarint) {
            if (!read_varint(end, v)) return false;
        } else if (!read_fixed(end, wt == kSixtyFourBit ? 8 : 4, v)) {
            return false;
        }
        const bool rep = f.is_repeated();
        switch (f.type()) {
        case FieldDescriptor::TYPE_UINT32:
        case FieldDescriptor::TYPE_FIXED32:
            // A varint wider than 32 bits is not refused; its low 32 bits are kept.
            rep ? refl.AddUInt32(&msg, &f, uint32_t(v)) : refl.SetUInt32(&msg, &f, uint32_t(v));
            break;
        case FieldDescriptor::TYPE_UINT64:
        case FieldDescriptor::TYPE_FIXED64:
            rep ? refl.AddUInt64(&msg, &f, v) : refl.SetUInt64(&msg, &f, v);
            break;
        case FieldDescriptor::TYPE_INT32:
        case FieldDescriptor::TYPE_SFIXED32:
            // A negative int32 travels sign-extended in ten bytes, and its low 32 bits restore it.
            rep ? refl.AddInt32(&msg, &f, int32_t(uint32_t(v))) : refl.SetInt32(&msg, &f, int32_t(uint32_t(v)));
            break;
        case FieldDescriptor::TYPE_INT64:
        case FieldDescriptor::TYPE_SFIXED64:
            rep ? refl.AddInt64(&msg, &f, int64_t(v)) : refl.SetInt64(&msg, &f, int64_t(v));
            break;
        case FieldDescriptor::TYPE_SINT32: {
            const uint32_t u = uint32_t(v);
            // Zigzag: the low bit is the sign, and the second operand is all ones when it is set.
            // 3 gives 1 ^ 0xFFFFFFFF = -2, and 4 gives 2.
            const int32_t s = int32_t((u >> 1) ^ (~(u & 1) + 1));
            rep ? refl.AddInt32(&msg, &f, s) : refl.SetInt32(&msg, &f, s);
            break;
        }
        case FieldDescriptor::TYPE_SINT64: {
            const int64_t s = int64_t((v >> 1) ^ (~(v & 1) + 1));
            rep ? refl.AddInt64(&msg, &f, s) : refl.SetInt64(&msg, &f, s);
            break;
        }
        case FieldDescriptor::TYPE_BOOL:
            rep ? refl.AddBool(&msg, &f, v != 0) : refl.SetBool(&msg, &f, v != 0);
            break;
        case FieldDescriptor::TYPE_ENUM: // open: any 32-bit number is kept
            rep ? refl.AddEnumValue(&msg, &f, int32_t(uint32_t(v)))
                : refl.SetEnumValue(&msg, &f, int32_t(uint32_t(v)));
            break;
        case FieldDescriptor::TYPE_DOUBLE: {
            double d;
            // Copies the bit pattern, so NaN and negative zero survive; a cast would convert the
            // number instead.
            std::memcpy(&d, &v, sizeof d);
            rep ? refl.AddDouble(&msg, &f, d) : refl.SetDouble(&msg, &f, d);
            break;
        }
        case FieldDescriptor::TYPE_FLOAT: {
            const uint32_t u = uint32_t(v);
            float x;
            std::memcpy(&x, &u, sizeof x);
            rep ? refl.AddFloat(&msg, &f, x) : refl.SetFloat(&msg, &f, x);
            break;
        }
        default:
            // Only strings, bytes, messages and groups remain, and callers handle those before
            // getting here.
            break;
        }
        return true;
    }

    // Next unread byte, shared by all nesting levels.
    const uint8_t* p_;
    const uint8_t* const data_end_;
    bool crossed_end_ = false; // the failing varint ran past the end of its range
    std::string cause_;
    std::vector<std::string> entries_; // innermost first
};

} // namespace

Status decode_message(std::span<const uint8_t> payload, google::protobuf::Message& out) {
    // Reading merges into what the message holds, so old content would mix with the new.
    out.Clear();
    Decoder d(payload.data(), payload.data() + payload.size());
    if (!d.read_message(payload.data() + payload.size(), out, kTopLevelBudget)) {
        // Fields read before the failure are already stored; clearing keeps callers from seeing a
        // partial message.
        out.Clear();
        return Error(d.failure_text());
    }
    // An empty payload also ends here, as a valid message with all defaults.
    return {};
}

} // namespace tessard::rpc
