/*
 * Turns firmware bytes into the plain image to flash, decrypting them when they start with the
 * container magic and copying them otherwise. The header is parsed first, its key id then picks
 * one of two optional keys, and only after that does the decryption run, which parses the header
 * again so that it can also be called on its own. Key copies are wiped explicitly, while plaintext
 * sits in buffers that zero themselves when released. libsodium is initialised once per process,
 * just before the first decryption.
 */
#include "daemon/src/ota/fw_container.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tessard::ota {

// Written by firmware.cmake into the build folder: the two keys when the build was given a key
// file, nothing otherwise.
extern const bool fw_build_has_keys;
extern const unsigned char fw_build_keys[64];

namespace {

void ensure_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) std::abort(); // no usable random source: nothing here can work
    });
}

// Wipes the local key copy on every way out of the decryption, exceptions included.
struct KeyCopy {
    FirmwareKey bytes;
    explicit KeyCopy(const FirmwareKey& k) : bytes(k) {}
    ~KeyCopy() { secure_wipe(bytes.data(), bytes.size()); }
    KeyCopy(const KeyCopy&) = delete;
    KeyCopy& operator=(const KeyCopy&) = delete;
};

} // namespace

// The null and zero-length cases do nothing, so callers such as the allocator need no check of
// their own.
void secure_wipe(void* p, std::size_t n) {
    if (p && n) sodium_memzero(p, n);
}

std::string ContainerError::message() const {
    switch (kind) {
    case Kind::NotEncrypted: return "not an encrypted firmware image";
    case Kind::Truncated: return "encrypted firmware image is truncated";
    case Kind::UnsupportedVersion:
        return "firmware container format " + std::to_string(unsigned(version)) + " is newer than this build";
    case Kind::DecryptFailed: return "firmware image failed to decrypt";
    }
    // Reached only if `kind` holds a value outside the four enumerators.
    return "firmware image failed to decrypt";
}

bool is_encrypted_container(std::span<const std::uint8_t> bytes) {
    // The size test must come first, or memcmp would read past a shorter input. Three bytes "QNF"
    // therefore count as plain.
    return bytes.size() >= 4 && std::memcmp(bytes.data(), kContainerMagic.data(), 4) == 0;
}

std::variant<ContainerHeader, ContainerError> parse_container_header(std::span<const std::uint8_t> bytes) {
    using K = ContainerError::Kind;
    if (!is_encrypted_container(bytes)) return ContainerError{K::NotEncrypted};
    // Size is checked before the version, so a 10-byte input with the magic is Truncated whatever
    // its version byte. The later fixed offsets and the subtractions in decrypt_container rely on
    // this minimum.
    if (bytes.size() < kContainerMinSize) return ContainerError{K::Truncated};
    if (bytes[4] != 1) return ContainerError{K::UnsupportedVersion, bytes[4]};
    ContainerHeader h;
    h.format_version = 1;
    h.key_id = bytes[5];
    // The nonce fills bytes 6 to 29, up to the end of the 30-byte header.
    std::memcpy(h.nonce.data(), bytes.data() + 6, h.nonce.size());
    return h;
}

std::variant<WipedBytes, ContainerError> decrypt_container(const FirmwareKey& key, std::span<const std::uint8_t> bytes) {
    auto parsed = parse_container_header(bytes);
    if (auto* e = std::get_if<ContainerError>(&parsed)) return *e;
    const auto& header = std::get<ContainerHeader>(parsed);
    ensure_sodium();

    KeyCopy k(key);
    const std::size_t clen = bytes.size() - kContainerHeaderSize;
    // A 60-byte container gives clen 30 and 14 bytes of plaintext; the smallest, 46 bytes, gives
    // clen 16 and an empty buffer.
    WipedBytes plain(clen - kContainerTagSize);
    // An empty vector may return a null data(), so an empty image gets this byte as its output
    // address instead.
    unsigned char empty_out = 0;
    unsigned long long mlen = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        plain.empty() ? &empty_out : plain.data(), &mlen, nullptr, bytes.data() + kContainerHeaderSize, clen,
        bytes.data(), kContainerHeaderSize, header.nonce.data(), k.bytes.data());
    if (rc != 0) return ContainerError{ContainerError::Kind::DecryptFailed};
    plain.resize(std::size_t(mlen));
    return plain;
}

Error firmware_key_error(std::uint8_t key_id) {
    return Error("this firmware needs encryption key " + std::to_string(unsigned(key_id)) +
                 ", which this build of Tessard does not have \u2014 update Tessard");
}

bool build_has_firmware_keys() { return fw_build_has_keys; }

FirmwareKeys built_in_firmware_keys() {
    FirmwareKeys keys;
    // Both keys stay unset here, which later makes key ids 0 and 1 answer firmware_key_error.
    if (!fw_build_has_keys) return keys;
    FirmwareKey k0, k1;
    std::memcpy(k0.data(), fw_build_keys, 32);
    std::memcpy(k1.data(), fw_build_keys + 32, 32);
    keys.key0 = k0;
    keys.key1 = k1;
    // Only the local copies are wiped; the returned FirmwareKeys does not wipe itself, so the
    // caller has to, as prepare_firmware_image does.
    secure_wipe(k0.data(), k0.size());
    secure_wipe(k1.data(), k1.size());
    return keys;
}

Result<WipedBytes> prepare_firmware_image_with_keys(std::span<const std::uint8_t> bytes, bool manifest_encrypted,
                                                    const FirmwareKeys& keys) {
    if (is_encrypted_container(bytes)) {
        auto parsed = parse_container_header(bytes);
        if (auto* e = std::get_if<ContainerError>(&parsed)) return Error(e->message());
        std::uint8_t id = std::get<ContainerHeader>(parsed).key_id;
        // Points into `keys` rather than copying the key. Id 2 or higher gives null, and null and
        // an unset key end in the same error.
        const std::optional<FirmwareKey>* key = id == 0 ? &keys.key0 : id == 1 ? &keys.key1 : nullptr;
        if (!key || !key->has_value()) return firmware_key_error(id);
        auto out = decrypt_container(**key, bytes);
        if (auto* e = std::get_if<ContainerError>(&out)) return Error(e->message());
        // Moving hands over the decrypted buffer itself, without a second copy of the plaintext.
        return std::get<WipedBytes>(std::move(out));
    }
    if (manifest_encrypted) return Error("the manifest says this firmware is encrypted, but it is not");
    return WipedBytes(bytes.begin(), bytes.end());
}

Result<WipedBytes> prepare_firmware_image(std::span<const std::uint8_t> bytes, bool manifest_encrypted) {
    FirmwareKeys keys = built_in_firmware_keys();
    auto r = prepare_firmware_image_with_keys(bytes, manifest_encrypted, keys);
    if (keys.key0) secure_wipe(keys.key0->data(), 32);
    if (keys.key1) secure_wipe(keys.key1->data(), 32);
    return r;
}

} // namespace tessard::ota
