/*
 * Draws the session token one character at a time from a supplied source of random words; the
 * version without arguments supplies libsodium's generator.
 */
#include "daemon/src/service/token.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace tessard::service {

std::string draw_session_token(const std::function<uint32_t()>& next_word) {
    std::string token;
    token.reserve(kTokenLength);
    while (token.size() < kTokenLength) {
        // The shift leaves 0 to 63: 0x04000000 gives index 1, 'B'.
        uint32_t index = next_word() >> 26;
        if (index >= 62) continue;
        token += kTokenAlphabet[index];
    }
    return token;
}

std::string draw_session_token() {
    if (sodium_init() < 0) {
        std::fputs("Error: the random generator cannot be initialised\n", stderr);
        std::fflush(stderr);
        // _Exit does not flush streams, hence the explicit flush.
        std::_Exit(1);
    }
    return draw_session_token([] { return randombytes_random(); });
}

} // namespace tessard::service
