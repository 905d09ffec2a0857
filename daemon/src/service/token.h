// The session token: the service's only access control, drawn afresh at every start.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tessard::service {

inline constexpr char kTokenAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr size_t kTokenLength = 32;

// 32 characters from the 62-character alphabet, each from the top six bits of a 32-bit word;
// words whose index would be 62 or 63 are drawn again so every character is equally likely.
std::string draw_session_token(const std::function<uint32_t()>& next_word);

// The same with libsodium's generator (seeded from the operating system). Aborts start-up when
// the generator cannot be initialised.
std::string draw_session_token();

} // namespace tessard::service
