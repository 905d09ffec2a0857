// Fuzz target for the firmware container. The input is read two ways:
// - as a downloaded image: the header checks, a decryption with the fuzz key and the image
//   preparation must answer without crashing and agree with each other;
// - as the firmware inside a container sealed here with the fuzz key: it must open to the same
//   bytes, and fail to open once any one byte of the container is changed.
#include "daemon/src/ota/fw_container.h"

#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

namespace {

using namespace tessard::ota;
using Bytes = std::vector<std::uint8_t>;

const FirmwareKey kKey = [] {
    FirmwareKey k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return k;
}();

void require(bool ok) {
    if (!ok) std::abort();
}

bool same(const WipedBytes& a, std::span<const std::uint8_t> b) { return std::ranges::equal(a, b); }

// Whatever the bytes are, the three readers answer and agree.
void read_as_image(std::span<const std::uint8_t> bytes) {
    const auto header = parse_container_header(bytes);
    const auto opened = decrypt_container(kKey, bytes);
    if (const auto* e = std::get_if<ContainerError>(&header)) {
        // The decryption checks the header first and gives the same answer.
        const auto* again = std::get_if<ContainerError>(&opened);
        require(again && *again == *e && !e->message().empty());
    } else if (const auto* plain = std::get_if<WipedBytes>(&opened)) {
        require(plain->size() == bytes.size() - kContainerMinSize);
    } else {
        require(std::get<ContainerError>(opened).kind == ContainerError::Kind::DecryptFailed);
    }

    const FirmwareKeys keys{kKey, kKey};
    for (bool manifest_encrypted : {false, true}) {
        const auto prepared = prepare_firmware_image_with_keys(bytes, manifest_encrypted, keys);
        if (!is_encrypted_container(bytes)) {
            // Plain bytes pass through as they are, unless the manifest says they are encrypted.
            require(bool(prepared) == !manifest_encrypted);
            if (prepared) require(same(*prepared, bytes));
        } else if (const auto* plain = std::get_if<WipedBytes>(&opened);
                   plain && std::get<ContainerHeader>(header).key_id <= 1) {
            require(prepared && *prepared == *plain);
        } else {
            require(!prepared);
        }
        if (!prepared) require(!prepared.error().message().empty());
    }
}

Bytes seal(std::span<const std::uint8_t> plain, std::uint8_t key_id) {
    Bytes out = {kContainerMagic[0], kContainerMagic[1], kContainerMagic[2], kContainerMagic[3], 1, key_id};
    out.resize(kContainerHeaderSize);
    crypto_generichash(out.data() + 6, 24, plain.data(), plain.size(), nullptr, 0);
    out.resize(kContainerHeaderSize + plain.size() + kContainerTagSize);
    unsigned long long clen = 0;
    require(crypto_aead_xchacha20poly1305_ietf_encrypt(
                out.data() + kContainerHeaderSize, &clen, plain.data(), plain.size(), out.data(),
                kContainerHeaderSize, nullptr, out.data() + 6, kKey.data()) == 0);
    return out;
}

// A container of the fuzz key opens to its firmware; one changed byte anywhere and it does not.
void read_as_firmware(std::span<const std::uint8_t> firmware) {
    Bytes sealed = seal(firmware, static_cast<std::uint8_t>(firmware.size() % 2));
    const auto opened = decrypt_container(kKey, sealed);
    const auto* plain = std::get_if<WipedBytes>(&opened);
    require(plain && same(*plain, firmware));
    read_as_image(sealed);

    const std::size_t at = firmware.empty() ? 0 : (firmware[0] * 131u + firmware.size()) % sealed.size();
    sealed[at] ^= 0x01;
    require(std::holds_alternative<ContainerError>(decrypt_container(kKey, sealed)));
    read_as_image(sealed);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = sodium_init() >= 0;
    require(ready);
    const std::span<const std::uint8_t> bytes(data, size);
    read_as_image(bytes);
    read_as_firmware(bytes);
    return 0;
}
