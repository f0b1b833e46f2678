#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tally::auth {

// The secrets handed to browsers (session cookies, sign-in links): 32 random
// bytes, written as 64 lowercase hexadecimal digits. Only a digest of one is
// ever stored.
inline constexpr std::size_t kTokenBytes = 32;
using TokenBytes = std::array<unsigned char, kTokenBytes>;

// A new token from the system's random source. libsodium must be initialised.
std::string newToken();

// The bytes of `token` when it is exactly 64 hexadecimal digits; nothing for
// any other text.
std::optional<TokenBytes> tokenBytes(std::string_view token);

// The BLAKE2b digest (32 bytes) of a token's bytes, as 64 hexadecimal digits:
// what a table keeps instead of the token. Nothing for a malformed token.
std::optional<std::string> tokenDigest(std::string_view token);

// `bytes` as lowercase hexadecimal digits.
std::string hexText(std::span<const unsigned char> bytes);

}  // namespace tally::auth
