#pragma once

#include "auth/cookies.hpp"
#include "base/clock.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tally::auth {

// The cookie by which a browser shows the names it has signed in as.
inline constexpr std::string_view kDeviceCookie = "tally_device";

struct DeviceOptions {
  std::chrono::seconds lifetime{std::chrono::days(365)};  // how long an entry holds
  std::size_t names = 8;  // entries a browser keeps: the last names that signed in with it
};

// Device cookies, so that a name that strangers have held off stays open to
// the browsers its owner signs in with (LoginLimiter counts their attempts
// apart). A browser that signs in as a name is handed an entry for it: an
// expiry, a random nonce and a tag over both and the name, made with a key
// of this process (crypto_auth). A browser shared by several people keeps
// an entry for each of the last few names. The key lives as long as the
// process: after a restart every entry is unknown, and the next login hands
// out a new one. Holds no state but the key; thread-safe.
class LoginDevices {
 public:
  // Throws std::invalid_argument for no names or no lifetime,
  // std::runtime_error when libsodium cannot start.
  explicit LoginDevices(DeviceOptions options = {}, base::WallClock now = base::systemNow);
  ~LoginDevices();
  LoginDevices(const LoginDevices&) = delete;
  LoginDevices& operator=(const LoginDevices&) = delete;

  // The entry that this process made for exactly `name` and that has not
  // expired, among the values of the request's device cookies: what the
  // attempts of this browser for `name` are counted by. Nothing when there
  // is none; an entry that is malformed, altered, expired, for another name
  // or made by an earlier process counts as none.
  std::optional<std::string> recognise(std::span<const std::string_view> cookies,
                                       std::string_view name) const;

  // The device cookie's value for a browser that has just signed in as
  // `name`: a fresh entry for `name`, then the browser's entries (from
  // `cookies`) that this process made for other names and that have not
  // expired, in their order, up to `names` entries in all.
  std::string issue(std::span<const std::string_view> cookies, std::string_view name) const;

  // The Set-Cookie value that hands `value` to the browser: HttpOnly,
  // SameSite=Strict, sent to /login only, kept for the entries' lifetime.
  std::string cookie(std::string_view value, CookiePolicy policy) const;

 private:
  static constexpr std::size_t kKeyBytes = 32;  // crypto_auth's key and tag
  using Tag = std::array<unsigned char, 32>;
  struct Entry;

  // The entry `text` holds, when it is one of this process's that has not expired.
  std::optional<Entry> parse(std::string_view text) const;
  Tag tag(const Entry& entry, std::string_view name) const;
  bool isFor(const Entry& entry, std::string_view name) const;
  static std::string encode(const Entry& entry);
  // The entries of `cookies` as sent, at most `names` of them looked at.
  std::vector<std::string_view> entries(std::span<const std::string_view> cookies) const;

  DeviceOptions options_;
  base::WallClock now_;
  std::array<unsigned char, kKeyBytes> key_{};
  std::array<unsigned char, 4> keyId_{};  // tells this process's entries from an earlier one's
};

}  // namespace tally::auth
