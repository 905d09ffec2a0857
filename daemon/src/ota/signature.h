// Detached Ed25519 signatures over downloaded packages and firmware images, checked against the
// built-in release public key (a build setting, TESSARD_RELEASE_PUBLIC_KEY).
#pragma once

#include "base/result.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessard::ota {

using PublicKey = std::array<unsigned char, 32>;

// The key in force: the built-in release key, or a test key installed by ScopedReleaseKey.
PublicKey release_public_key();
PublicKey built_in_release_public_key();

// Checks `signature_text` (standard Base64 with canonical padding, trimmed of Unicode white
// space, exactly 64 bytes) over `data` by strict Ed25519 verification with the key in force.
// Errors, outermost: "decode signature base64" (over the decoder's error), "signature must be
// 64 bytes", "invalid signature: {why}".
Status verify_signature(std::string_view data, std::string_view signature_text);
Status verify_signature_with_key(std::string_view data, std::string_view signature_text, const PublicKey& key);

// The same check over data that arrives in pieces (a file read back block by block), none of
// which is kept: the same verdict and the same texts as verify_signature over the pieces joined.
class SignatureCheck {
public:
    explicit SignatureCheck(std::string_view signature_text);
    SignatureCheck(std::string_view signature_text, const PublicKey& key);
    SignatureCheck(SignatureCheck&&) noexcept;
    SignatureCheck& operator=(SignatureCheck&&) noexcept;
    ~SignatureCheck();

    void update(std::string_view piece);
    // The verdict over every piece given; call once.
    Status finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Strict standard-alphabet Base64 with canonical padding; the error describes the fault.
Result<std::string> decode_base64_canonical(std::string_view text);

// 64 hexadecimal digits to a key; none when malformed.
std::optional<PublicKey> public_key_from_hex(std::string_view hex);

// Replaces the release key for the lifetime of the object: for tests and test programs that sign
// with their own key pair. Not nestable across threads.
class ScopedReleaseKey {
public:
    explicit ScopedReleaseKey(const PublicKey& key);
    ~ScopedReleaseKey();
    ScopedReleaseKey(const ScopedReleaseKey&) = delete;
    ScopedReleaseKey& operator=(const ScopedReleaseKey&) = delete;

private:
    std::optional<PublicKey> previous_;
};

} // namespace tessard::ota
