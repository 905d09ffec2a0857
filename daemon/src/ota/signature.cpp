#include "daemon/src/ota/signature.h"

#include "daemon/src/ota/version.h"

#include <sodium.h>

#include <cstring>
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

// Ed25519 verification with the message hashed as it comes: R and A open the hash
// SHA-512(R || A || M), and the signature holds when [S]B - [h]A encodes to exactly R. The key
// and R must be points of the prime-order group (neither of small order nor with a torsion part)
// and S below the group order, which is what the one-shot verification accepts for such keys.
struct SignatureCheck::State {
    std::optional<Error> refused; // known before any data: the key or the signature's form
    unsigned char sig[crypto_sign_BYTES] = {};
    PublicKey key{};
    crypto_hash_sha512_state hash{};
};

SignatureCheck::SignatureCheck(std::string_view signature_text)
    : SignatureCheck(signature_text, release_public_key()) {}

SignatureCheck::SignatureCheck(std::string_view signature_text, const PublicKey& key)
    : state_(std::make_unique<State>()) {
    init_sodium();
    State& s = *state_;
    s.key = key;
    crypto_hash_sha512_init(&s.hash);
    if (crypto_core_ed25519_is_valid_point(key.data()) != 1) {
        s.refused = Error("invalid Ed25519 public key");
        return;
    }
    auto decoded = decode_base64_canonical(trim_unicode_space(signature_text));
    if (!decoded) {
        s.refused = std::move(decoded).error().context("decode signature base64");
        return;
    }
    if (decoded->size() != crypto_sign_BYTES) {
        s.refused = Error("signature must be 64 bytes");
        return;
    }
    std::memcpy(s.sig, decoded->data(), crypto_sign_BYTES);
    if (!scalar_reduced(s.sig + 32)) {
        s.refused = Error("invalid signature: scalar S is not below the group order");
        return;
    }
    crypto_hash_sha512_update(&s.hash, s.sig, 32);
    crypto_hash_sha512_update(&s.hash, key.data(), key.size());
}

SignatureCheck::SignatureCheck(SignatureCheck&&) noexcept = default;
SignatureCheck& SignatureCheck::operator=(SignatureCheck&&) noexcept = default;
SignatureCheck::~SignatureCheck() = default;

void SignatureCheck::update(std::string_view piece) {
    State& s = *state_;
    if (s.refused) return;
    crypto_hash_sha512_update(&s.hash, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
}

Status SignatureCheck::finish() {
    State& s = *state_;
    if (s.refused) return *s.refused;
    unsigned char wide[crypto_hash_sha512_BYTES], h[crypto_core_ed25519_SCALARBYTES];
    crypto_hash_sha512_final(&s.hash, wide);
    crypto_core_ed25519_scalar_reduce(h, wide);
    const unsigned char* r = s.sig;
    const unsigned char* big_s = s.sig + 32;
    unsigned char sb[32], ha[32], back[32];
    // Each step refuses what the one-shot verification refuses: an R of small order or outside
    // the group, and (with negligible chance for a real signature) an S or h that gives the
    // neutral point.
    const bool holds = crypto_core_ed25519_is_valid_point(r) == 1 &&
                       crypto_scalarmult_ed25519_base_noclamp(sb, big_s) == 0 &&
                       crypto_scalarmult_ed25519_noclamp(ha, h, s.key.data()) == 0 &&
                       crypto_core_ed25519_sub(back, sb, ha) == 0 && std::memcmp(back, r, 32) == 0;
    if (!holds) return Error("invalid signature: Ed25519 verification failed");
    return {};
}

Status verify_signature_with_key(std::string_view data, std::string_view signature_text, const PublicKey& key) {
    SignatureCheck check(signature_text, key);
    check.update(data);
    return check.finish();
}

Status verify_signature(std::string_view data, std::string_view signature_text) {
    return verify_signature_with_key(data, signature_text, release_public_key());
}

} // namespace tessard::ota
