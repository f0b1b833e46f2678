/*
 * Tests password hashing first and then the verifier built on it. The free functions make,
 * recognise and verify hashes and compare plain passwords; the verifier picks the comparison by
 * the form of the stored value and limits how many verifications run at once. Several tests
 * replace its hash check with their own function, to record the calls or to hold threads inside.
 * The cheapest cost keeps the tests quick, except where the default cost is what is tested.
 */
#include "auth/passwords.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tally::auth {
namespace {

using namespace std::string_literals;

TEST(PasswordHashTest, AHashVerifiesItsPasswordAndNothingElse) {
  const std::string hash = hashPassword("correct horse", cheapestCostForTesting());
  EXPECT_TRUE(isPasswordHash(hash)) << hash;
  EXPECT_TRUE(verifyHash(hash, "correct horse"));
  for (const char* other : {"Correct horse", "correct horse ", "correct hors", "", "$argon2id$"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(verifyHash(hash, other));
  }
  // Equal passwords give different strings, so stored hashes cannot be compared with each other;
  // verification takes the salt from the hash.
  EXPECT_NE(hashPassword("correct horse", cheapestCostForTesting()), hash) << "each hash has a fresh salt";
}

TEST(PasswordHashTest, StoredHashesUseArgon2idAtInteractiveCost) {
  const std::string hash = hashPassword("pw");
  // rfind with position 0 is a test for a prefix. The memory is given in KiB, so 65536 is 64 MiB,
  // with two passes and one lane. The parameters are part of each hash, which lets hashes made at
  // another cost still verify.
  EXPECT_EQ(hash.rfind("$argon2id$v=19$m=65536,t=2,p=1$", 0), 0u) << hash;
  EXPECT_TRUE(verifyHash(hash, "pw"));
}

TEST(PasswordHashTest, PasswordsWithAnyBytesHash) {
  // The s suffix keeps the text after the NUL; as a plain C string it would end at "nul", the very
  // guess that must fail below.
  const std::string odd = "nul\0inside and \xff\xfe bytes"s;
  const std::string hash = hashPassword(odd, cheapestCostForTesting());
  EXPECT_TRUE(verifyHash(hash, odd));
  EXPECT_FALSE(verifyHash(hash, "nul"));
}

TEST(PasswordHashTest, AMalformedHashMatchesNothing) {
  // A hash that cannot be parsed has to give false, not an exception. An empty hash does not even
  // match an empty password, unlike an empty plain password.
  for (const char* bad : {"$argon2id$", "$argon2id$v=19$m=8,t=1,p=1$garbage", "$argon2i$nonsense", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(verifyHash(bad, ""));
    EXPECT_FALSE(verifyHash(bad, "garbage"));
  }
}

TEST(PasswordHashTest, OnlyHashStringsCountAsHashes) {
  struct Case {
    const char* stored;
    bool hash;
  };
  // Only the argon2id and argon2i prefixes count, in lower case and with the leading dollar sign.
  // Everything else, including other kinds of hash, is reported as no hash.
  const Case cases[] = {
      {"$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA", true},
      {"$argon2i$v=19$m=4096,t=3,p=1$c2FsdA$aGFzaA", true},
      {"$argon2d$v=19$m=4096,t=3,p=1$c2FsdA$aGFzaA", false},
      {"$2b$12$abcdefghijklmnopqrstuv", false},
      {"argon2id$v=19", false},
      {"$ARGON2ID$", false},
      {"", false},
      {"hunter2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(isPasswordHash(c.stored), c.hash);
  }
}

TEST(PlainPasswordTest, MatchesExactlyTheSameBytes) {
  struct Case {
    std::string stored;
    std::string given;
    bool same;
  };
  // Prefixes must fail whichever side is shorter, and the bytes after a NUL count: a comparison
  // that stopped there would call the rows with a NUL equal.
  const Case cases[] = {
      {"hunter2", "hunter2", true},
      {"", "", true},
      {"hunter2", "Hunter2", false},
      {"hunter2", "hunter", false},
      {"hunter", "hunter2", false},
      {"hunter2", "hunter2 ", false},
      {"", "x", false},
      {"a\0b"s, "a\0c"s, false},
      {"a\0b"s, "a"s, false},
      {"a\0b"s, "a\0b"s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.stored + "' vs '" + c.given + "'");
    EXPECT_EQ(samePlainPassword(c.stored, c.given), c.same);
  }
}

// Watches the verifier's calls of its hash check.
struct VerifyCalls {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> calls;

  VerifierOptions options(std::size_t concurrent = 4) {
    VerifierOptions o;
    o.concurrent = concurrent;
    o.cost = cheapestCostForTesting();
    // The function points back to this object, so the recorder must be declared before the
    // verifier that uses it.
    o.verifyForTesting = [this](std::string_view hash, std::string_view given) {
      {
        // The lock covers only the recording and is released before the slow verification, so
        // parallel checks still overlap.
        const std::lock_guard lock(mutex);
        calls.emplace_back(hash, given);
      }
      return verifyHash(hash, given);
    };
    return o;
  }
};

TEST(PasswordVerifierTest, ChecksHashedAndPlainPasswords) {
  PasswordVerifier verifier(VerifierOptions{2, cheapestCostForTesting()});
  const std::string hash = hashPassword("pw", cheapestCostForTesting());
  EXPECT_TRUE(verifier.check(hash, "pw"));
  EXPECT_FALSE(verifier.check(hash, "PW"));
  EXPECT_TRUE(verifier.check("pw", "pw")) << "a plain password from an older database still works";
  EXPECT_FALSE(verifier.check("pw", "PW"));
  EXPECT_TRUE(verifier.check("", ""));
  EXPECT_FALSE(verifier.check("", "pw"));
}

TEST(PasswordVerifierTest, EveryCheckRunsExactlyOneHashVerification) {
  VerifyCalls watch;
  PasswordVerifier verifier(watch.options());
  const std::string stored = hashPassword("pw", cheapestCostForTesting());

  EXPECT_TRUE(verifier.check(stored, "pw"));
  ASSERT_EQ(watch.calls.size(), 1u);
  EXPECT_EQ(watch.calls[0].first, stored) << "a hash is verified itself";

  EXPECT_TRUE(verifier.check("plain", "plain"));
  ASSERT_EQ(watch.calls.size(), 2u);
  // A plain password and a missing row cost one verification just as a hash does, so the time of
  // an answer does not tell them apart. The same dummy serves both.
  const std::string dummy = watch.calls[1].first;
  EXPECT_TRUE(isPasswordHash(dummy)) << "a plain password costs a dummy verification";
  EXPECT_NE(dummy, stored);

  verifier.checkNothing("guess");
  verifier.checkNothing("another guess");
  ASSERT_EQ(watch.calls.size(), 4u);
  EXPECT_EQ(watch.calls[2], std::make_pair(dummy, std::string("guess")))
      << "a name without a row is verified against the same dummy hash";
  EXPECT_EQ(watch.calls[3].first, dummy);
}

TEST(PasswordVerifierTest, TheDummyHashMatchesNoGuess) {
  VerifyCalls watch;
  PasswordVerifier verifier(watch.options());
  for (const char* guess : {"", "password", "dummy"}) verifier.checkNothing(guess);
  // Verifies the recorded pairs directly, so the result does not depend on what checkNothing
  // reports.
  for (const auto& [hash, given] : watch.calls) {
    SCOPED_TRACE(given);
    EXPECT_FALSE(verifyHash(hash, given));
  }
}

TEST(PasswordVerifierTest, AtMostTheAllowedNumberVerifyAtOnce) {
  constexpr std::size_t kAllowed = 2;
  constexpr int kThreads = 6;
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  int most = 0;
  int arrived = 0;
  bool open = false;

  VerifierOptions o;
  o.concurrent = kAllowed;
  o.cost = cheapestCostForTesting();
  o.verifyForTesting = [&](std::string_view, std::string_view) {
    std::unique_lock lock(mutex);
    // Counted under the lock, so most is the true peak. The wait below gives the lock up, which
    // lets further threads come in and be counted while this one stays inside.
    most = std::max(most, ++inside);
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    --inside;
    return false;
  };
  PasswordVerifier verifier(o);

  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      {
        const std::lock_guard lock(mutex);
        // Counted before the verifier is called, so a thread that has arrived may not have reached
        // a slot yet.
        ++arrived;
        changed.notify_all();
      }
      verifier.checkNothing("x");
    });
  }
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return arrived == kThreads && inside >= static_cast<int>(kAllowed); });
    // Let the others reach the slots before the gate opens.
    lock.unlock();
    // Gives a third thread the chance to enter if the limit did not hold. Slow scheduling can hide
    // such a thread but cannot fail the test wrongly, since two are already inside.
    for (int i = 0; i < 100; ++i) std::this_thread::yield();
    lock.lock();
    // Set under the mutex, so no waiting thread can check the gate and then miss the notification.
    // Threads that enter later find it open and pass straight through.
    open = true;
    changed.notify_all();
  }
  // After the joins no thread writes most any more, so it can be read without the lock.
  for (auto& t : threads) t.join();
  EXPECT_EQ(most, static_cast<int>(kAllowed));
}

TEST(PasswordVerifierTest, RefusesToAllowNoVerificationAtAll) {
  // With no slot at all, every check would wait for ever, so the constructor refuses.
  EXPECT_THROW(PasswordVerifier(VerifierOptions{0, cheapestCostForTesting()}), std::invalid_argument);
}

}  // namespace
}  // namespace tally::auth
