/*
 * Tests the Ed25519 signature check: the base64 form of a signature, the strictness of the
 * verification, the choice of key and the streamed variant. Keys and signatures are made here with
 * libsodium, then damaged in one chosen way per case, and the resulting error is compared. The
 * fixture uses a fixed key so that its signatures are the same in each run. The streamed check is
 * measured against libsodium's own one-shot verification, with fresh random keys and messages.
 */
#include "daemon/src/ota/signature.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <utility>
#include <vector>

namespace tessard::ota {
namespace {

struct TestKey {
    PublicKey pk{};
    unsigned char sk[crypto_sign_SECRETKEYBYTES]{};
    // sodium_init gives 1 when the library was already set up, so any value from 0 upwards is
    // good. It must come before the key is derived. The seed bytes are 1, 8, 15 and so on, which
    // makes the key pair the same each time.
    TestKey() {
        EXPECT_GE(sodium_init(), 0);
        unsigned char seed[crypto_sign_SEEDBYTES];
        for (size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
        crypto_sign_seed_keypair(pk.data(), sk, seed);
    }
    // Returns the 64 raw bytes, which may include zeros, so the string's length counts and not a
    // terminator.
    std::string sign_raw(std::string_view data) const {
        std::string sig(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
        return sig;
    }
};

// The length from libsodium includes a closing zero byte: 64 raw bytes need 88 characters and it
// reports 89. The last byte is cut off so that the text can be compared and extended.
std::string b64(std::string_view raw) {
    std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

class Signature : public ::testing::Test {
protected:
    TestKey key;
    std::string data = "release package bytes";
    Status check(std::string_view d, std::string_view text) { return verify_signature_with_key(d, text, key.pk); }
};

TEST_F(Signature, ValidAndTrimmed) {
    std::string sig = b64(key.sign_raw(data));
    EXPECT_TRUE(check(data, sig));
    EXPECT_TRUE(check(data, sig + "\n"));
    EXPECT_TRUE(check(data, "  " + sig + " \r\n"));
    // U+3000 and U+00A0 are white space outside ASCII, so trimming has to work on characters and
    // not on single bytes.
    EXPECT_TRUE(check(data, "\u3000" + sig + "\u00a0"));
    EXPECT_TRUE(check("", b64(key.sign_raw(""))));
}

TEST_F(Signature, DecodeAndLengthErrors) {
    // Find data whose signature text uses '+' or '/' so the URL-safe spelling differs.
    std::string d, sig;
    // Appends 0, 1, 2 and so on to the message until its signature suits. The key is fixed, so the
    // search stops at the same number in each run.
    for (int i = 0;; ++i) {
        d = data + std::to_string(i);
        sig = b64(key.sign_raw(d));
        if (sig.find_first_of("+/") != std::string::npos) break;
    }
    std::string url_safe = sig;
    for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    std::string unpadded = sig.substr(0, sig.find('='));
    std::string inner_space = sig.substr(0, 10) + " " + sig.substr(10);
    std::string bad_trailing_bits = sig;
    // 64 bytes end in "X==": the last data character carries 4 unused bits.
    ASSERT_EQ(sig.substr(sig.size() - 2), "==");
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The text has 88 characters and ends in two pads, so index 85 is the last one with data. Its
    // four spare bits are zero in a proper encoding. Setting the lowest, for instance Q (16) to R
    // (17), leaves the decoded bytes the same, and a strict decoder must still refuse it.
    char& last = bad_trailing_bits[sig.size() - 3];
    last = alphabet[alphabet.find(last) | 1];
    std::string extra_pad = sig + "====";

    // Two stages are told apart. Text that is not strict base64 fails to decode, such as a final
    // group with one data character, whose 6 bits cannot fill a byte. Text that decodes to 63, 65
    // or 0 bytes fails on its length.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {url_safe, "decode signature base64"},
        {unpadded, "decode signature base64"},
        {inner_space, "decode signature base64"},
        {bad_trailing_bits, "decode signature base64"},
        {extra_pad, "decode signature base64"},
        {sig.substr(0, 84) + "A===", "decode signature base64"},
        {b64(std::string(63, 'x')), "signature must be 64 bytes"},
        {b64(std::string(65, 'x')), "signature must be 64 bytes"},
        {"", "signature must be 64 bytes"},
        {"   ", "signature must be 64 bytes"},
    };
    for (const auto& c : cases) {
        auto st = check(d, c.text);
        ASSERT_FALSE(st) << c.text;
        EXPECT_EQ(st.error().message(), c.message) << c.text;
        // A decoding error carries the reason as a second link beneath the context.
        if (c.message == "decode signature base64") {
            EXPECT_EQ(st.error().chain().size(), 2u);
        }
    }
}

TEST_F(Signature, VerificationFailures) {
    std::string raw = key.sign_raw(data);
    std::string changed = data;
    // Turns the fourth letter of the message from e (0x65) into d (0x64).
    changed[3] ^= 0x01;

    // S + L encodes the same residue; strict verification refuses the unreduced scalar.
    static const unsigned char L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                        0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
    std::string unreduced = raw;
    unsigned carry = 0;
    // A signature is R in bytes 0 to 31 and the scalar S in bytes 32 to 63, lowest byte first, so
    // the addition runs upwards with a carry. If S began with 0x20, then 0x20 + 0xed = 0x10d would
    // store 0x0d and carry 1.
    for (int i = 0; i < 32; ++i) {
        unsigned v = static_cast<unsigned char>(raw[32 + i]) + L[i] + carry;
        unreduced[32 + i] = static_cast<char>(v & 0xFF);
        carry = v >> 8;
    }
    // S is below L and L is a little above 2^252, so the sum stays below 2^254 and fits into 32
    // bytes.
    ASSERT_EQ(carry, 0u);

    std::string small_order_r = raw;
    small_order_r[0] = 1; // the identity point
    for (int i = 1; i < 32; ++i) small_order_r[i] = 0;

    std::string flipped = raw;
    // Byte 40 lies in the scalar half, so R is left intact.
    flipped[40] ^= 0x10;

    struct Case {
        std::string data, sig;
    } cases[] = {{changed, raw}, {data, unreduced}, {data, small_order_r}, {data, flipped},
                 {data, std::string(64, '\0')}};
    for (const auto& c : cases) {
        // All of these are well formed as text and have the right length, so they pass the earlier
        // stages and fail in the verification itself.
        auto st = check(c.data, b64(c.sig));
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().message().starts_with("invalid signature: ")) << st.error().message();
    }
}

TEST_F(Signature, KeyInForce) {
    std::string sig = b64(key.sign_raw(data));
    EXPECT_FALSE(verify_signature(data, sig)); // the built-in release key did not sign it
    {
        // The replacement key is in force only inside this block. The check after it makes sure
        // the built-in key is back.
        ScopedReleaseKey scoped(key.pk);
        EXPECT_EQ(release_public_key(), key.pk);
        EXPECT_TRUE(verify_signature(data, sig));
    }
    EXPECT_EQ(release_public_key(), built_in_release_public_key());

    // A key that is no usable point fails without a context message.
    PublicKey identity{};
    // 1 followed by zeros encodes the identity point, which has small order and is refused as a
    // public key.
    identity[0] = 1;
    auto st = verify_signature_with_key(data, sig, identity);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().chain().size(), 1u);
}

// Reads two digits per byte. A last digit without a partner is dropped.
std::string from_hex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// The streamed check against the one-shot verification, over messages fed in pieces of many
// sizes: valid signatures, a bit of each signature byte changed, a changed message, and R
// replaced by points of small order (one spelt non-canonically) or given a torsion part.
TEST(SignatureCheckStreamed, AgreesWithTheOneShotVerification) {
    // No TestKey is constructed in this test, so the library has to be initialised here.
    ASSERT_GE(sodium_init(), 0);
    auto one_shot = [](std::string_view data, const std::string& sig, const PublicKey& pk) {
        return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                           pk.data()) == 0;
    };
    // The piece size must not be zero, or the loop would not advance. The last piece is cut short
    // by substr, and an empty message makes no update call at all, so finish has to cope with
    // that.
    auto streamed = [](std::string_view data, const std::string& sig, const PublicKey& pk, size_t piece) {
        SignatureCheck check(b64(sig), pk);
        for (size_t at = 0; at < data.size(); at += piece) check.update(data.substr(at, piece));
        return bool(check.finish());
    };
    const std::string small_order[] = {
        from_hex("0100000000000000000000000000000000000000000000000000000000000000"),
        from_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
        from_hex("0000000000000000000000000000000000000000000000000000000000000000"),
        from_hex("0000000000000000000000000000000000000000000000000000000000000080"),
        from_hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
        from_hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),
        from_hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), // p + 1
    };

    std::string data;
    // Message lengths run from 0 to 2231 bytes and piece sizes from 1 to 300. Pieces therefore end
    // at many different offsets within the 128-byte blocks of SHA-512, the hash that Ed25519 uses.
    for (int round = 0; round < 24; ++round) {
        PublicKey pk{};
        unsigned char sk[crypto_sign_SECRETKEYBYTES];
        crypto_sign_keypair(pk.data(), sk);
        data.resize(static_cast<size_t>(round) * 97);
        randombytes_buf(data.data(), data.size());
        std::string sig(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
        const size_t piece = 1 + static_cast<size_t>(round) * 13;

        std::vector<std::pair<std::string, std::string>> cases{{data, sig}}; // data, signature
        // Makes 64 signatures with one flipped bit each. The bit moves with the index, so byte 9
        // has bit 1 changed, and both halves of the signature are covered.
        for (size_t i = 0; i < sig.size(); ++i) {
            std::string changed = sig;
            changed[i] = static_cast<char>(changed[i] ^ (1 << (i % 8)));
            cases.emplace_back(data, changed);
        }
        // The first round has an empty message, which has no last byte to change.
        if (!data.empty()) {
            std::string changed = data;
            changed.back() = static_cast<char>(changed.back() ^ 0x01);
            cases.emplace_back(changed, sig);
        }
        // Only R is replaced; the scalar of the valid signature stays behind it.
        for (const std::string& r : small_order) cases.emplace_back(data, r + sig.substr(32));
        unsigned char torsioned[32];
        // The sum of the real R and a small-order point is again a point on the curve, so it is
        // not turned away for its encoding alone.
        ASSERT_EQ(crypto_core_ed25519_add(torsioned, reinterpret_cast<const unsigned char*>(sig.data()),
                                          reinterpret_cast<const unsigned char*>(small_order[4].data())),
                  0);
        cases.emplace_back(data, std::string(reinterpret_cast<char*>(torsioned), 32) + sig.substr(32));

        for (size_t c = 0; c < cases.size(); ++c) {
            const auto& [d, s] = cases[c];
            // What is required is the same answer as libsodium's, whatever that answer is for the
            // altered input.
            EXPECT_EQ(streamed(d, s, pk, piece), one_shot(d, s, pk)) << "round " << round << ", case " << c;
        }
        // Agreement alone would also hold if both sides refused everything, so the untouched
        // signature must be accepted outright.
        EXPECT_TRUE(streamed(data, sig, pk, piece)) << "round " << round;
    }
}

TEST(PublicKeyFromHex, Forms) {
    auto k = public_key_from_hex("1aa32d91f65dffdce13a9c765ef032cc13fe29c015061d0c268fc19a7453650f");
    ASSERT_TRUE(k);
    // Digits are taken in reading order: the first pair is byte 0 and the last pair byte 31.
    EXPECT_EQ((*k)[0], 0x1a);
    EXPECT_EQ((*k)[31], 0x0f);
    EXPECT_FALSE(public_key_from_hex("1aa3"));
    EXPECT_FALSE(public_key_from_hex(std::string(63, '0') + "g"));
    // This text has the right length of 64, but its last pair is "+1". A number parser would take
    // that as a signed 1, so each character has to be checked as a hex digit.
    EXPECT_FALSE(public_key_from_hex(std::string(62, '0') + "+1"));
}

} // namespace
} // namespace tessard::ota
