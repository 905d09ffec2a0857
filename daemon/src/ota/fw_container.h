// The encrypted firmware container and the one call the firmware stream makes to turn a
// downloaded image into the bytes to flash.
//
// Layout: "QNFW" | format version (1) | key id | 24-byte nonce | ciphertext | 16-byte tag.
// The 30 header bytes are the associated data of an XChaCha20-Poly1305 decryption, so any change
// to them fails authentication. The tag is checked before any plaintext is released.
//
// The two decryption keys are build settings (TESSARD_FIRMWARE_KEY_FILE, a file kept outside the
// repository); a build without that file has no key, and key ids 0 and 1 then answer the same
// key error as unknown ids. Keys are never logged; every key copy is wiped after use.
#pragma once

#include "base/result.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tessard::ota {

// Overwrites `n` bytes at `p` with zeros in a way the optimiser keeps.
void secure_wipe(void* p, std::size_t n);

// An allocator that zeroes every byte of an allocation before releasing it.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) {
        secure_wipe(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const { return true; }
};

// A byte buffer whose memory is zeroed whenever it is released (also on growth and moves out).
using WipedBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

inline constexpr std::array<std::uint8_t, 4> kContainerMagic = {'Q', 'N', 'F', 'W'};
inline constexpr std::size_t kContainerHeaderSize = 30;
inline constexpr std::size_t kContainerTagSize = 16;
inline constexpr std::size_t kContainerMinSize = kContainerHeaderSize + kContainerTagSize; // 46

using FirmwareKey = std::array<std::uint8_t, 32>;

struct ContainerHeader {
    std::array<std::uint8_t, 24> nonce{};
    std::uint8_t format_version = 1;
    std::uint8_t key_id = 0;
};

struct ContainerError {
    enum class Kind { NotEncrypted, Truncated, UnsupportedVersion, DecryptFailed };
    Kind kind;
    std::uint8_t version = 0; // UnsupportedVersion only

    // "not an encrypted firmware image", "encrypted firmware image is truncated",
    // "firmware container format {version} is newer than this build", "firmware image failed to decrypt".
    std::string message() const;
    bool operator==(const ContainerError&) const = default;
};

// At least 4 bytes and the magic.
bool is_encrypted_container(std::span<const std::uint8_t> bytes);

// Checks, in order: magic (NotEncrypted), at least 46 bytes (Truncated), version 1
// (UnsupportedVersion). Any key id is accepted.
std::variant<ContainerHeader, ContainerError> parse_container_header(std::span<const std::uint8_t> bytes);

// Validates the header again and decrypts with `key` (the key id is not looked at). The result
// is the ciphertext length long; on a tag mismatch nothing is returned.
std::variant<WipedBytes, ContainerError> decrypt_container(const FirmwareKey& key, std::span<const std::uint8_t> bytes);

// "this firmware needs encryption key {id}, which this build of Tessard does not have — update Tessard".
Error firmware_key_error(std::uint8_t key_id);

// Decryption keys by key id; a missing one answers firmware_key_error.
struct FirmwareKeys {
    std::optional<FirmwareKey> key0;
    std::optional<FirmwareKey> key1;
};

// The keys this build was made with (none when it was made without the key file).
FirmwareKeys built_in_firmware_keys();
bool build_has_firmware_keys();

// The image to flash: a container is checked and decrypted (whatever `manifest_encrypted` says);
// plain bytes pass through as a copy unless the manifest says they are encrypted ("the manifest
// says this firmware is encrypted, but it is not"). Each error is a single message. The caller's
// bytes are never modified.
Result<WipedBytes> prepare_firmware_image(std::span<const std::uint8_t> bytes, bool manifest_encrypted);
Result<WipedBytes> prepare_firmware_image_with_keys(std::span<const std::uint8_t> bytes, bool manifest_encrypted,
                                                    const FirmwareKeys& keys);

} // namespace tessard::ota
