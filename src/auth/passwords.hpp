#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>

namespace tally::auth {

// Makes libsodium ready for use. Cheap after the first call and safe from any
// thread. Throws std::runtime_error when the library cannot start.
void initSodium();

// What one argon2id hash costs: passes over the memory, and bytes of memory.
struct PasswordCost {
  std::uint64_t opsLimit = 0;
  std::size_t memLimit = 0;
};

// libsodium's interactive limits (2 passes over 64 MiB): what stored
// passwords are hashed with.
PasswordCost interactiveCost() noexcept;

// The cheapest hash libsodium makes, for tests, which hash many passwords;
// nothing in the programs uses it.
PasswordCost cheapestCostForTesting() noexcept;

// `password` hashed with argon2id and a fresh random salt, in libsodium's
// string form ("$argon2id$v=19$m=65536,t=2,p=1$...$..."), which carries the
// cost it was made with. Throws std::runtime_error when the memory for it
// cannot be had.
std::string hashPassword(std::string_view password, PasswordCost cost = interactiveCost());

// Whether a stored password is in libsodium's hash string form. Anything else
// is a password kept as plain text by an older database. (A plain password
// that itself begins with "$argon2id$" or "$argon2i$" is taken for a hash and
// no longer matches; `tally-admin user passwd` sets a new one.)
bool isPasswordHash(std::string_view stored) noexcept;

// Whether `given` hashes to `hash`. False as well for a malformed hash, and
// when the memory for the check cannot be had.
bool verifyHash(std::string_view hash, std::string_view given);

// Whether two plain passwords are the same bytes. No early exit on the first
// difference nor on a difference in length: both sides are hashed and the
// digests compared in constant time.
bool samePlainPassword(std::string_view stored, std::string_view given) noexcept;

struct VerifierOptions {
  // Verifications that run at once; further checks wait for a free slot.
  // Each argon2 verification holds the memory of its hash (64 MiB).
  std::size_t concurrent = 4;
  // The cost of the dummy hash, which should be that of the stored ones.
  PasswordCost cost = interactiveCost();
  // What a test runs for each hash verification instead of verifyHash, to
  // watch or hold the calls; empty in the programs.
  std::function<bool(std::string_view hash, std::string_view given)> verifyForTesting{};
};

// Checks the passwords of logins. Every check, whatever it finds, runs
// exactly one hash verification: against the stored hash, or against a dummy
// hash, made once on first need, when the stored password is plain text or
// the name has no readable row. So the time a login takes tells neither
// whether the name exists nor how its password is kept. Thread-safe.
class PasswordVerifier {
 public:
  // Throws std::invalid_argument when `concurrent` is 0, std::runtime_error
  // when libsodium cannot start. (A check throws std::runtime_error when the
  // dummy hash cannot be made; the next check tries again.)
  explicit PasswordVerifier(VerifierOptions options = {});
  PasswordVerifier(const PasswordVerifier&) = delete;
  PasswordVerifier& operator=(const PasswordVerifier&) = delete;

  // Whether `given` is the password that `stored` keeps: a hash (see
  // isPasswordHash) or a plain password.
  bool check(std::string_view stored, std::string_view given);

  // The work of a check for a login that has no stored password to check
  // against; there is nothing it could match.
  void checkNothing(std::string_view given);

 private:
  bool verifyInSlot(std::string_view hash, std::string_view given);
  const std::string& dummy();

  VerifierOptions options_;
  std::once_flag dummyMade_;
  std::string dummy_;
  std::counting_semaphore<> slots_;
};

}  // namespace tally::auth
