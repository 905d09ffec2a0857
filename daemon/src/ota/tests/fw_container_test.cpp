/*
 * Checks how encrypted firmware containers are recognised, parsed and decrypted, and that image
 * buffers are zeroed before their memory is released. seal() builds real containers with
 * libsodium, small helpers damage chosen bytes, and a table of cases runs the results through
 * prepare_firmware_image_with_keys with two test keys. Further tests call the header parser and
 * the decryption step directly, and try missing and built-in keys. The wipe test relies on global
 * operator new and delete being replaced for the whole program, and shares one tracked address
 * with them, so one allocation can be watched at a time.
 */
#include "daemon/src/ota/fw_container.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>
// The replaced global operator new/delete below use malloc/free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <new>

// A release hook for the wipe test: notes whether a chosen allocation is all zeros when freed.
namespace {
const void* g_tracked = nullptr;
std::size_t g_tracked_size = 0;
int g_tracked_result = 0; // 0 not released, 1 released zeroed, 2 released with data
// Call this while the buffer is still allocated, with its capacity rather than its size, so that
// spare bytes count too. It resets the result to 0, which keeps an earlier release from passing
// for this one.
void track_release(const void* p, std::size_t n) {
    g_tracked = p;
    g_tracked_size = n;
    g_tracked_result = 0;
}
int tracked_result() { return g_tracked_result; }
} // namespace

// malloc(0) may return null, which would be taken for exhausted memory here, so a request for zero
// bytes asks for one.
void* operator new(std::size_t n) {
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    // The bytes have to be read before free(), since afterwards the memory no longer belongs to
    // the program.
    if (p && p == g_tracked) {
        const auto* b = static_cast<const unsigned char*>(p);
        bool zero = true;
        for (std::size_t i = 0; i < g_tracked_size; ++i) zero = zero && b[i] == 0;
        g_tracked_result = zero ? 1 : 2;
        // Tracking ends with the first match, because malloc may hand out the same address again
        // and a later, unrelated release would overwrite the result.
        g_tracked = nullptr;
    }
    std::free(p);
}
// The sized form forwards to the one above, so a buffer is checked whichever form its allocator
// uses.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace tessard::ota {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives each byte a different value counting up from fill: key_of(0x10) runs 0x10, 0x11 and so on
// to 0x2F, and key_of(0x80) runs 0x80 to 0x9F, so the two test keys share no byte.
FirmwareKey key_of(std::uint8_t fill) {
    FirmwareKey k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = std::uint8_t(fill + i);
    return k;
}

const FirmwareKey kKey0 = key_of(0x10);
const FirmwareKey kKey1 = key_of(0x80);
// The position in this list is the key id that a container names in its header: id 0 selects
// kKey0, id 1 kKey1.
const FirmwareKeys kTestKeys{kKey0, kKey1};

// A container as the maker's tool writes it.
Bytes seal(const Bytes& plain, const FirmwareKey& key, std::uint8_t key_id = 0, std::uint8_t version = 1) {
    // The header is 30 bytes: magic at 0 to 3, version at 4, key id at 5, nonce at 6 to 29. It
    // must be complete before the encryption call, which takes all 30 bytes as associated data and
    // reads the nonce from offset 6. A header byte changed later therefore makes the tag check
    // fail.
    Bytes out = {'Q', 'N', 'F', 'W', version, key_id};
    for (int i = 0; i < 24; ++i) out.push_back(std::uint8_t(0xA0 + i));
    // The cipher appends its tag to the ciphertext, so an empty image still yields 16 bytes and a
    // container of 46.
    Bytes ct(plain.size() + kContainerTagSize);
    unsigned long long clen = 0;
    EXPECT_EQ(0, crypto_aead_xchacha20poly1305_ietf_encrypt(ct.data(), &clen, plain.data(), plain.size(), out.data(),
                                                            30, nullptr, out.data() + 6, key.data()));
    out.insert(out.end(), ct.begin(), ct.begin() + std::ptrdiff_t(clen));
    return out;
}

Bytes text(std::string s) { return Bytes(s.begin(), s.end()); }

struct Case {
    const char* name;
    Bytes bytes;
    bool encrypted_flag;
    std::string want; // error message, or "=" + expected plaintext
};

class PrepareTable : public ::testing::TestWithParam<Case> {};

TEST_P(PrepareTable, AnswersAsGiven) {
    const Case& c = GetParam();
    const Bytes before = c.bytes;
    auto r = prepare_firmware_image_with_keys(c.bytes, c.encrypted_flag, kTestKeys);
    EXPECT_EQ(c.bytes, before) << "the caller's bytes are never modified";
    // The "=" prefix tells an expected plaintext from an expected error, so a bare "=" means
    // success with an empty image.
    if (c.want.starts_with("=")) {
        ASSERT_TRUE(r.ok()) << r.error().full();
        EXPECT_EQ(std::string(r->begin(), r->end()), c.want.substr(1));
    } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.want);
        // A chain of one means the message reaches the caller without added context.
        EXPECT_EQ(r.error().chain().size(), 1u);
    }
}

// This helper and the next two take their bytes by value, so each case damages its own copy. The
// index must lie inside the container, as nothing checks it.
Bytes with(Bytes b, std::size_t at, std::uint8_t value) {
    b[at] = value;
    return b;
}
Bytes prefix(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}
Bytes flip(Bytes b, std::size_t at, std::uint8_t mask = 0x01) {
    b[at] ^= mask;
    return b;
}

const std::string kKey5 = "this firmware needs encryption key 5, which this build of Tessard does not have \u2014 update Tessard";
const Bytes kFirmware = text("firmware image bytes");

// The damaged cases pin the order of checks: magic, length, version, key id, then decryption. For
// example, version 2 with key id 7 answers with the version error, and key id 5 with a flipped
// ciphertext byte at 40 answers with the key error. The plaintext is 20 bytes, so ciphertext fills
// offsets 30 to 49 and the tag starts at 50; bad_tag flips offset 53. The wrong_magic text is
// longer than 46 bytes, so only its fourth byte can cause the refusal. The manifest flag matters
// only when the bytes are no container.
INSTANTIATE_TEST_SUITE_P(
    Container, PrepareTable,
    ::testing::Values(
        Case{"success_key0", seal(kFirmware, kKey0, 0), true, "=firmware image bytes"},
        Case{"success_key1", seal(kFirmware, kKey1, 1), true, "=firmware image bytes"},
        Case{"container_decrypted_even_if_manifest_says_plain", seal(kFirmware, kKey0, 0), false, "=firmware image bytes"},
        Case{"empty_image", seal({}, kKey0, 0), true, "="},
        Case{"plain_passes_through", text("abc"), false, "=abc"},
        Case{"plain_but_manifest_says_encrypted", text("abc"), true,
             "the manifest says this firmware is encrypted, but it is not"},
        Case{"wrong_magic", text("QNFX-and-a-lot-more-bytes-than-forty-six-bytes-here"), true,
             "the manifest says this firmware is encrypted, but it is not"},
        Case{"truncated_45", prefix(seal({}, kKey0), 45), true,
             "encrypted firmware image is truncated"},
        Case{"truncated_whatever_version", with(Bytes{'Q', 'N', 'F', 'W', 9, 0}, 4, 9), true,
             "encrypted firmware image is truncated"},
        Case{"version_0", with(seal(kFirmware, kKey0), 4, 0), true, "firmware container format 0 is newer than this build"},
        Case{"version_2", with(seal(kFirmware, kKey0), 4, 2), true, "firmware container format 2 is newer than this build"},
        Case{"version_before_key", with(with(seal(kFirmware, kKey0), 4, 2), 5, 7), true,
             "firmware container format 2 is newer than this build"},
        Case{"unknown_key_before_decryption", flip(with(seal(kFirmware, kKey0), 5, 5), 40), true, kKey5},
        Case{"key_255", with(seal(kFirmware, kKey0), 5, 255), true,
             "this firmware needs encryption key 255, which this build of Tessard does not have \u2014 update Tessard"},
        Case{"bad_tag", flip(seal(kFirmware, kKey0), 30 + kFirmware.size() + 3), true, "firmware image failed to decrypt"},
        Case{"ciphertext_bit", flip(seal(kFirmware, kKey0), 31), true, "firmware image failed to decrypt"},
        Case{"nonce_bit_is_authenticated", flip(seal(kFirmware, kKey0), 10, 0x80), true, "firmware image failed to decrypt"},
        Case{"key_id_switched_is_authenticated", with(seal(kFirmware, kKey0, 0), 5, 1), true,
             "firmware image failed to decrypt"},
        Case{"wrong_key", seal(kFirmware, key_of(0x33), 0), true, "firmware image failed to decrypt"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ContainerHeader, ParseChecksInOrder) {
    using K = ContainerError::Kind;
    // std::get throws if the parser accepted the header, so an unexpected success also fails the
    // test.
    auto err = [](const Bytes& b) { return std::get<ContainerError>(parse_container_header(b)); };
    EXPECT_EQ(err(text("QN")).kind, K::NotEncrypted);
    EXPECT_EQ(err(text("QN")).message(), "not an encrypted firmware image");
    // Four matching bytes are enough to count as a container, so this is a truncated one, while
    // "QN" above is not one at all.
    EXPECT_EQ(err(text("QNFW")).kind, K::Truncated);
    EXPECT_EQ(err(with(seal({}, kKey0), 4, 3)), (ContainerError{K::UnsupportedVersion, 3}));
    // The parser accepts key id 200, as it only reads the field; whether such a key exists is
    // decided later, when the image is prepared.
    auto h = std::get<ContainerHeader>(parse_container_header(with(seal({}, kKey0), 5, 200)));
    EXPECT_EQ(h.key_id, 200);
    EXPECT_EQ(h.format_version, 1);
    EXPECT_EQ(h.nonce[0], 0xA0);
    EXPECT_EQ(h.nonce[23], 0xA0 + 23);
    EXPECT_FALSE(is_encrypted_container(text("QNF")));
    EXPECT_TRUE(is_encrypted_container(text("QNFW")));
}

TEST(ContainerDecrypt, IgnoresKeyIdAndReportsNotEncryptedDirectly) {
    // The header names key 0 but the container was sealed with kKey1. Decryption works because
    // this function uses the key it is given; choosing by id is left to its caller.
    auto plain = std::get<WipedBytes>(decrypt_container(kKey1, seal(kFirmware, kKey1, 0)));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "firmware image bytes");
    EXPECT_EQ(std::get<ContainerError>(decrypt_container(kKey0, text("plain"))).kind,
              ContainerError::Kind::NotEncrypted);
}

TEST(ContainerKeys, MissingKeyAnswersKeyError) {
    // An empty slot must answer like an id outside the list, with the key error and not a failed
    // decryption.
    FirmwareKeys only1{std::nullopt, kKey1};
    auto r = prepare_firmware_image_with_keys(seal(kFirmware, kKey0, 0), true, only1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "this firmware needs encryption key 0, which this build of Tessard does not have \u2014 update Tessard");
    if (!build_has_firmware_keys()) {
        // A build made without the key file treats ids 0 and 1 like unknown ids.
        auto r1 = prepare_firmware_image(seal(kFirmware, kKey1, 1), true);
        ASSERT_FALSE(r1.ok());
        EXPECT_EQ(r1.error().message(),
                  "this firmware needs encryption key 1, which this build of Tessard does not have \u2014 update Tessard");
    }
}

#ifdef TESSARD_TEST_FIRMWARE_KEY_FILE
// A build made with the key file opens containers sealed with either of its keys.
TEST(ContainerKeys, BuiltInKeysFromTheKeyFile) {
    ASSERT_TRUE(build_has_firmware_keys());
    std::ifstream in(TESSARD_TEST_FIRMWARE_KEY_FILE);
    std::string line;
    std::vector<FirmwareKey> keys;
    while (std::getline(in, line) && keys.size() < 2) {
        // Lines too short to hold 64 hex digits are skipped, so the first two long enough become
        // keys 0 and 1, in file order.
        if (line.size() < 64) continue;
        FirmwareKey k;
        // Two hex digits make one byte: characters 0 and 1 give k[0], characters 62 and 63 give
        // k[31].
        for (std::size_t i = 0; i < 32; ++i) k[i] = std::uint8_t(std::stoi(line.substr(2 * i, 2), nullptr, 16));
        keys.push_back(k);
    }
    ASSERT_EQ(keys.size(), 2u);
    for (std::uint8_t id = 0; id < 2; ++id) {
        auto r = prepare_firmware_image(seal(kFirmware, keys[id], id), true);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(std::string(r->begin(), r->end()), "firmware image bytes");
    }
    // Sealed with the first key but labelled 1, so the second built-in key is tried and the tag
    // does not match.
    auto wrong = prepare_firmware_image(seal(kFirmware, keys[0], 1), true);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message(), "firmware image failed to decrypt");
}
#endif

// Every release of an image buffer (growth, destruction) finds its bytes already zero.
TEST(WipedBytesTest, MemoryIsZeroWhenReleased) {
    {
        WipedBytes image = {1, 2, 3, 4, 5, 6, 7, 8};
        track_release(image.data(), image.capacity());
        image.reserve(4096); // the old allocation goes back here
        EXPECT_EQ(tracked_result(), 1) << "old buffer released with non-zero bytes or not at all";
        // Refills the new buffer with non-zero bytes, so a zero result at the end of the scope
        // must come from the wipe.
        for (auto& b : image) b = 0xEE;
        track_release(image.data(), image.capacity());
    }
    EXPECT_EQ(tracked_result(), 1);
    auto r = prepare_firmware_image_with_keys(seal(kFirmware, kKey0, 0), true, kTestKeys);
    ASSERT_TRUE(r.ok());
    {
        WipedBytes moved = std::move(*r);
        // The address is taken after the move, so it belongs to the buffer that the end of this
        // scope releases.
        track_release(moved.data(), moved.capacity());
    }
    EXPECT_EQ(tracked_result(), 1);
}

} // namespace
} // namespace tessard::ota
