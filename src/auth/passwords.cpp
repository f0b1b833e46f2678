#include "auth/passwords.hpp"

#include <sodium.h>

#include <array>
#include <stdexcept>

namespace tally::auth {

namespace {

constexpr std::string_view kArgon2id = "$argon2id$";
constexpr std::string_view kArgon2i = "$argon2i$";

// Holds one of the verifier's slots for as long as it lives.
class Slot {
 public:
  explicit Slot(std::counting_semaphore<>& slots) : slots_(slots) { slots_.acquire(); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { slots_.release(); }

 private:
  std::counting_semaphore<>& slots_;
};

using Digest = std::array<unsigned char, crypto_generichash_BYTES>;

Digest digestOf(std::string_view text) noexcept {
  Digest digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size(), nullptr, 0);
  return digest;
}

// A password nobody knows, so that the dummy hash matches nothing.
std::string randomSecret() {
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

void initSodium() {
  // sodium_init is itself safe to call again; the static keeps it to one
  // call and makes a failure stick.
  static const int status = sodium_init();
  if (status < 0) throw std::runtime_error("libsodium cannot be initialised");
}

PasswordCost interactiveCost() noexcept {
  return {crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE, crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE};
}

PasswordCost cheapestCostForTesting() noexcept {
  return {crypto_pwhash_argon2id_OPSLIMIT_MIN, crypto_pwhash_argon2id_MEMLIMIT_MIN};
}

std::string hashPassword(std::string_view password, PasswordCost cost) {
  initSodium();
  std::array<char, crypto_pwhash_argon2id_STRBYTES> out{};
  if (crypto_pwhash_argon2id_str(out.data(), password.data(), password.size(), cost.opsLimit,
                                 cost.memLimit) != 0) {
    throw std::runtime_error("not enough memory to hash a password");
  }
  return std::string(out.data());
}

bool isPasswordHash(std::string_view stored) noexcept {
  return stored.starts_with(kArgon2id) || stored.starts_with(kArgon2i);
}

bool verifyHash(std::string_view hash, std::string_view given) {
  initSodium();
  // libsodium reads the hash up to its terminating NUL.
  const std::string terminated(hash);
  return crypto_pwhash_str_verify(terminated.c_str(), given.data(), given.size()) == 0;
}

bool samePlainPassword(std::string_view stored, std::string_view given) noexcept {
  const Digest a = digestOf(stored);
  const Digest b = digestOf(given);
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

PasswordVerifier::PasswordVerifier(VerifierOptions options)
    : options_(std::move(options)), slots_(static_cast<std::ptrdiff_t>(options_.concurrent)) {
  if (options_.concurrent == 0)
    throw std::invalid_argument("at least one password verification must be allowed");
  initSodium();
}

const std::string& PasswordVerifier::dummy() {
  // Made on first need rather than at start-up: a hash takes as long as a
  // login, and the service should answer its first request at once.
  std::call_once(dummyMade_, [this] { dummy_ = hashPassword(randomSecret(), options_.cost); });
  return dummy_;
}

bool PasswordVerifier::check(std::string_view stored, std::string_view given) {
  if (isPasswordHash(stored)) return verifyInSlot(stored, given);
  verifyInSlot(dummy(), given);
  return samePlainPassword(stored, given);
}

void PasswordVerifier::checkNothing(std::string_view given) { verifyInSlot(dummy(), given); }

bool PasswordVerifier::verifyInSlot(std::string_view hash, std::string_view given) {
  const Slot slot(slots_);
  return options_.verifyForTesting ? options_.verifyForTesting(hash, given) : verifyHash(hash, given);
}

}  // namespace tally::auth
