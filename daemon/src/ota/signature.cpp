#include "daemon/src/ota/signature.h"

#include "daemon/src/ota/version.h"

#include <sodium.h>

#include <mutex>

#ifndef TESSARD_RELEASE_PUBLIC_KEY
#error "TESSARD_RELEASE_PUBLIC_KEY must be defined by the build"
#endif

namespace tessard::ota {

namespace {

std::mutex key_mutex;
std::optional<PublicKey> key_override;

void init_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) std::abort(); // no usable random source or CPU setup: nothing can be verified
    });
}

int b64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The group order L, little-endian.
constexpr unsigned char kGroupOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

bool scalar_reduced(const unsigned char* s) {
    for (int i = 31; i >= 0; --i) {
        if (s[i] < kGroupOrder[i]) return true;
        if (s[i] > kGroupOrder[i]) return false;
    }
    return false; // equal to L
}

} // namespace

std::optional<PublicKey> public_key_from_hex(std::string_view hex) {
    if (hex.size() != 64) return std::nullopt;
    PublicKey key{};
    for (size_t i = 0; i < 32; ++i) {
        auto hi = parse_hex_u16(hex.substr(2 * i, 1));
        auto lo = parse_hex_u16(hex.substr(2 * i + 1, 1));
        if (!hi || !lo || hex[2 * i] == '+' || hex[2 * i + 1] == '+') return std::nullopt;
        key[i] = static_cast<unsigned char>(*hi * 16 + *lo);
    }
    return key;
}

PublicKey built_in_release_public_key() {
    static const PublicKey key = [] {
        auto k = public_key_from_hex(TESSARD_RELEASE_PUBLIC_KEY);
        return k ? *k : PublicKey{}; // the build checks the setting; an all-zero key verifies nothing
    }();
    return key;
}

PublicKey release_public_key() {
    std::lock_guard lock(key_mutex);
    return key_override ? *key_override : built_in_release_public_key();
}

ScopedReleaseKey::ScopedReleaseKey(const PublicKey& key) {
    std::lock_guard lock(key_mutex);
    previous_ = key_override;
    key_override = key;
}

ScopedReleaseKey::~ScopedReleaseKey() {
    std::lock_guard lock(key_mutex);
    key_override = previous_;
}

Result<std::string> decode_base64_canonical(std::string_view text) {
    if (text.size() % 4 != 0) return Error("invalid length " + std::to_string(text.size()) + " (not a multiple of 4)");
    size_t pad = 0;
    if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    unsigned acc = 0;
    int bits = 0;
    size_t data_len = text.size() - pad;
    for (size_t i = 0; i < data_len; ++i) {
        int v = b64_value(static_cast<unsigned char>(text[i]));
        if (v < 0) return Error("invalid symbol at offset " + std::to_string(i));
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Leftover bits carry no data and must be zero.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return Error("invalid last symbol at offset " + std::to_string(data_len - 1));
    return out;
}

Status verify_signature_with_key(std::string_view data, std::string_view signature_text, const PublicKey& key) {
    init_sodium();
    if (crypto_core_ed25519_is_valid_point(key.data()) != 1) return Error("invalid Ed25519 public key");

    auto decoded = decode_base64_canonical(trim_unicode_space(signature_text));
    if (!decoded) return std::move(decoded).error().context("decode signature base64");
    const std::string& sig = *decoded;
    if (sig.size() != crypto_sign_BYTES) return Error("signature must be 64 bytes");

    const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig.data());
    if (!scalar_reduced(sig_bytes + 32)) return Error("invalid signature: scalar S is not below the group order");
    if (crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                    key.data()) != 0)
        return Error("invalid signature: Ed25519 verification failed");
    return {};
}

Status verify_signature(std::string_view data, std::string_view signature_text) {
    return verify_signature_with_key(data, signature_text, release_public_key());
}

} // namespace tessard::ota
