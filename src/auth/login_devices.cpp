/*
 * Makes and reads the device cookie, whose value is a row of base64url entries joined by dots,
 * each sealed with a key drawn in the constructor. Both recognise and issue split the cookies with
 * entries and decode each piece with parse, which checks form, key id and expiry. The tag depends
 * on the name, so isFor checks it separately by computing it again. After construction nothing
 * here changes the object, and the const methods work on local copies.
 */
#include "auth/login_devices.hpp"

#include "auth/passwords.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace tally::auth {

namespace {

// The header writes these sizes as plain 32s, and isFor compares with crypto_verify_32, so another
// size in libsodium must stop the build.
static_assert(crypto_auth_KEYBYTES == 32 && crypto_auth_BYTES == 32);

// Has to equal the size of keyId_ in the header, or the comparison in parse and the assignment in
// issue do not compile.
constexpr std::size_t kIdBytes = 4;
constexpr std::size_t kNonceBytes = 16;
// Key id, expiry (seconds since 1970, big-endian), nonce, tag.
constexpr std::size_t kEntryBytes = kIdBytes + 8 + kNonceBytes + crypto_auth_BYTES;
constexpr int kBase64 = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
// Entries are joined with a character that base64url never holds.
constexpr char kSeparator = '.';
// Keeps this tag apart from any other use the key could be put to.
constexpr std::string_view kPurpose = "tally device entry";

std::int64_t secondsOf(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

}  // namespace

struct LoginDevices::Entry {
  std::array<unsigned char, kIdBytes> keyId{};
  std::int64_t expires = 0;
  std::array<unsigned char, kNonceBytes> nonce{};
  Tag tag{};

  // The layout is id at 0, expiry at 4, nonce at 12 and tag at 28, 60 bytes in all. The tag has to
  // stay last, because tag() authenticates everything before it by cutting off the end.
  std::array<unsigned char, kEntryBytes> bytes() const {
    std::array<unsigned char, kEntryBytes> out{};
    auto* at = std::copy(keyId.begin(), keyId.end(), out.begin());
    // Highest byte first: an expiry of 258 becomes six zero bytes, then 1 and 2.
    for (int shift = 56; shift >= 0; shift -= 8) *at++ = static_cast<unsigned char>(expires >> shift);
    at = std::copy(nonce.begin(), nonce.end(), at);
    std::copy(tag.begin(), tag.end(), at);
    return out;
  }

  // The inverse of bytes(): the fields must be read in the same order and widths, or entries
  // already handed out change meaning.
  static Entry of(const std::array<unsigned char, kEntryBytes>& in) {
    Entry e;
    const auto* at = in.begin();
    std::copy(at, at + kIdBytes, e.keyId.begin());
    at += kIdBytes;
    // Gathered unsigned, so that shifting a high first byte up cannot overflow a signed value.
    std::uint64_t expires = 0;
    for (int i = 0; i < 8; ++i) expires = (expires << 8) | *at++;
    e.expires = static_cast<std::int64_t>(expires);
    std::copy(at, at + kNonceBytes, e.nonce.begin());
    at += kNonceBytes;
    std::copy(at, at + crypto_auth_BYTES, e.tag.begin());
    return e;
  }
};

LoginDevices::LoginDevices(DeviceOptions options, base::WallClock now)
    : options_(options), now_(std::move(now)) {
  if (options_.names == 0 || options_.lifetime.count() <= 0) {
    throw std::invalid_argument("a device entry must be kept, and for some time");
  }
  // Has to come before the key and the key id are drawn, since both need libsodium's random
  // source.
  initSodium();
  crypto_auth_keygen(key_.data());
  randombytes_buf(keyId_.data(), keyId_.size());
}

// sodium_memzero is used because the compiler may drop an ordinary clearing of memory that is
// about to go away.
LoginDevices::~LoginDevices() { sodium_memzero(key_.data(), key_.size()); }

std::vector<std::string_view> LoginDevices::entries(std::span<const std::string_view> cookies) const {
  std::vector<std::string_view> found;
  for (std::string_view value : cookies) {
    // The limit runs across all the cookies together and counts malformed pieces too, which bounds
    // the decoding a long header can cause.
    while (!value.empty() && found.size() < options_.names) {
      const std::size_t end = value.find(kSeparator);
      // A separator at position 0 means an empty piece, which is skipped without using up the
      // limit: "a..b" gives "a" and "b".
      if (end != 0) found.push_back(value.substr(0, end));
      value = end == std::string_view::npos ? std::string_view() : value.substr(end + 1);
    }
  }
  return found;
}

std::optional<LoginDevices::Entry> LoginDevices::parse(std::string_view text) const {
  std::array<unsigned char, kEntryBytes> bytes{};
  std::size_t length = 0;
  // Only the one spelling of the bytes is taken (no padding, no spare bits,
  // nothing after them), so that an entry cannot pass as several devices.
  if (text.size() != sodium_base64_ENCODED_LEN(kEntryBytes, kBase64) - 1 ||
      sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        kBase64) != 0 ||
      length != kEntryBytes) {
    return std::nullopt;
  }
  Entry entry = Entry::of(bytes);
  // An entry whose expiry equals the current second is already over. The tag is not looked at
  // here, because that takes a name.
  if (entry.keyId != keyId_ || entry.expires <= secondsOf(now_())) return std::nullopt;
  return entry;
}

LoginDevices::Tag LoginDevices::tag(const Entry& entry, std::string_view name) const {
  // The tag covers every byte before it, then the name: fixed lengths first,
  // so that no two (entry, name) pairs make the same message.
  const auto bytes = entry.bytes();
  std::string message(kPurpose);
  message.push_back('\0');
  // Only the first 28 of the 60 bytes go in. The tag field is left out, so the result is the same
  // whether that field is still zero, as in issue, or filled, as in isFor.
  message.append(reinterpret_cast<const char*>(bytes.data()), kEntryBytes - crypto_auth_BYTES);
  message.append(name);
  Tag out{};
  crypto_auth(out.data(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
              key_.data());
  return out;
}

bool LoginDevices::isFor(const Entry& entry, std::string_view name) const {
  const Tag expected = tag(entry, name);
  // Compares in constant time, so that the time taken does not tell how many leading bytes of a
  // tag were right.
  return crypto_verify_32(expected.data(), entry.tag.data()) == 0;
}

std::string LoginDevices::encode(const Entry& entry) {
  const auto bytes = entry.bytes();
  // The encoded length counts the terminating NUL: 60 bytes give 80 characters, 81 with the NUL,
  // which pop_back removes once libsodium has written it.
  std::string text(sodium_base64_ENCODED_LEN(kEntryBytes, kBase64), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), kBase64);
  text.pop_back();
  return text;
}

std::optional<std::string> LoginDevices::recognise(std::span<const std::string_view> cookies,
                                                   std::string_view name) const {
  for (std::string_view text : entries(cookies)) {
    const std::optional<Entry> entry = parse(text);
    // Gives the text as the browser sent it, copied because the views belong to the caller's
    // cookies. It stays the same from request to request until the entry is replaced, so attempts
    // can be counted by it.
    if (entry && isFor(*entry, name)) return std::string(text);
  }
  return std::nullopt;
}

std::string LoginDevices::issue(std::span<const std::string_view> cookies, std::string_view name) const {
  Entry fresh;
  fresh.keyId = keyId_;
  fresh.expires = secondsOf(now_()) + options_.lifetime.count();
  randombytes_buf(fresh.nonce.data(), fresh.nonce.size());
  // The tag comes after the id, expiry and nonce are set, since it covers all three.
  fresh.tag = tag(fresh, name);
  std::string value = encode(fresh);
  std::vector<std::string_view> kept;
  for (std::string_view text : entries(cookies)) {
    // The fresh entry takes one place: with 8 names at most 7 others are kept, and with 1 none.
    if (kept.size() + 1 >= options_.names) break;
    const std::optional<Entry> entry = parse(text);
    // The name's own entry gives way to the fresh one.
    if (!entry || isFor(*entry, name) || std::find(kept.begin(), kept.end(), text) != kept.end()) continue;
    kept.push_back(text);
    value += kSeparator;
    value += text;
  }
  return value;
}

std::string LoginDevices::cookie(std::string_view value, CookiePolicy policy) const {
  return setCookie({.name = kDeviceCookie, .value = value, .path = "/login", .maxAge = options_.lifetime},
                   policy);
}

}  // namespace tally::auth
