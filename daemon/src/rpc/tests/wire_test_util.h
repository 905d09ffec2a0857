// Helpers shared by the wire reader and writer tests.
#pragma once

#include "proto/tessard.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessard::rpc::testing {

// "0A 05 33" or "0a0533" -> bytes.
inline std::vector<uint8_t> unhex(const std::string& hex) {
    // Builds the bytes two digits at a time; whitespace is skipped without touching `nibble`, so
    // it may stand anywhere, even inside a pair.
    std::vector<uint8_t> out;
    // -1 means no first digit is waiting, which leaves 0 free to be a real one.
    int nibble = -1;
    for (char c : hex) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        // 'A' and 'a' both give 10; 'g' gives 16 and is refused by the range check.
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                   : std::tolower(c) - 'a' + 10;
        if (v < 0 || v > 15) throw std::invalid_argument("bad hex: " + hex);
        if (nibble < 0) nibble = v;
        else { out.push_back(uint8_t(nibble * 16 + v)); nibble = -1; }
    }
    // A first digit without its partner is still waiting.
    if (nibble >= 0) throw std::invalid_argument("odd hex: " + hex);
    return out;
}

inline std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    // `unsigned char` matters: where plain char is signed, 0xFF would be negative and index before
    // the table.
    for (unsigned char b : bytes) {
        if (!s.empty()) s += ' ';
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// The space after each copy is harmless because unhex skips it; `n` of 0 or less gives an empty
// string.
inline std::string repeat(const std::string& hex_bytes, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += hex_bytes + " ";
    return s;
}

// A fresh message of tessard.v1.{type}.
inline std::unique_ptr<google::protobuf::Message> make(const std::string& type) {
    // Touch the generated file so its descriptors are registered.
    (void)tessard::v1::DeviceConfig::descriptor();
    const auto* desc = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
        "tessard.v1." + type);
    if (!desc) throw std::invalid_argument("no message " + type);
    // The prototype belongs to the factory; New() gives a separate, mutable message that the
    // caller owns.
    return std::unique_ptr<google::protobuf::Message>(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(desc)->New());
}

inline std::unique_ptr<google::protobuf::Message> parse_text(const std::string& type,
                                                             const std::string& text) {
    // A typo in a test's text throws here instead of yielding a half-filled message.
    auto m = make(type);
    if (!google::protobuf::TextFormat::ParseFromString(text, m.get()))
        throw std::invalid_argument("bad text for " + type + ": " + text);
    return m;
}

} // namespace tessard::rpc::testing
