/*
 * Makes random tokens as hexadecimal text and turns such text back into bytes or into a digest.
 * tokenDigest decodes through tokenBytes first, so malformed text never reaches the hash, and
 * hexText spells both results.
 */
#include "auth/tokens.hpp"

#include <sodium.h>

namespace tally::auth {

std::string hexText(std::span<const unsigned char> bytes) {
  // sodium_bin2hex also writes a terminating zero, so 32 bytes need room for 65 characters;
  // pop_back then drops the zero.
  std::string text(2 * bytes.size() + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), bytes.data(), bytes.size());
  text.pop_back();
  return text;
}

std::string newToken() {
  TokenBytes bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string token = hexText(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  return token;
}

std::optional<TokenBytes> tokenBytes(std::string_view token) {
  TokenBytes bytes{};
  std::size_t length = 0;
  const char* end = nullptr;
  if (token.size() != 2 * kTokenBytes ||
      sodium_hex2bin(bytes.data(), bytes.size(), token.data(), token.size(), nullptr, &length, &end) != 0 ||
      length != kTokenBytes || end != token.data() + token.size()) {
    return std::nullopt;
  }
  return bytes;
}

std::optional<std::string> tokenDigest(std::string_view token) {
  std::optional<TokenBytes> bytes = tokenBytes(token);
  if (!bytes) return std::nullopt;
  std::array<unsigned char, crypto_generichash_BYTES> digest{};
  // Hashing the decoded bytes, without a key, gives one digest for a token in either letter case.
  crypto_generichash(digest.data(), digest.size(), bytes->data(), bytes->size(), nullptr, 0);
  sodium_memzero(bytes->data(), bytes->size());
  return hexText(digest);
}

}  // namespace tally::auth
