// Protobuf wire types, shared by the request reader and the reply writer.
#pragma once

#include <google/protobuf/descriptor.h>

#include <cstdint>

namespace tessard::rpc::wire {

enum WireType : uint32_t {
    kVarint = 0,
    kSixtyFourBit = 1,
    kLengthDelimited = 2,
    kStartGroup = 3,
    kEndGroup = 4,
    kThirtyTwoBit = 5,
};

// The wire type a single value of the field's type travels with.
inline uint32_t element_wire_type(const google::protobuf::FieldDescriptor& f) {
    using google::protobuf::FieldDescriptor;
    switch (f.type()) {
        case FieldDescriptor::TYPE_DOUBLE:
        case FieldDescriptor::TYPE_FIXED64:
        case FieldDescriptor::TYPE_SFIXED64: return kSixtyFourBit;
        case FieldDescriptor::TYPE_FLOAT:
        case FieldDescriptor::TYPE_FIXED32:
        case FieldDescriptor::TYPE_SFIXED32: return kThirtyTwoBit;
        case FieldDescriptor::TYPE_STRING:
        case FieldDescriptor::TYPE_BYTES:
        case FieldDescriptor::TYPE_MESSAGE: return kLengthDelimited;
        case FieldDescriptor::TYPE_GROUP: return kStartGroup;
        default: return kVarint;
    }
}

} // namespace tessard::rpc::wire
