/*
 * Checks that new tokens are well formed and distinct, that a digest is repeatable and differs
 * from its token, and that malformed text yields neither bytes nor digest.
 */
#include "auth/tokens.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <set>
#include <string>

namespace tally::auth {
namespace {

TEST(Tokens, NewOnesAreSixtyFourDigitsAndTheirDigestIsAnotherValue) {
  // libsodium must be initialised before use; it returns 1 when that was already done, so only a
  // negative value is a failure.
  ASSERT_GE(sodium_init(), 0);
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string token = newToken();
    ASSERT_EQ(token.size(), 64u);
    EXPECT_TRUE(tokenBytes(token).has_value());
    const std::optional<std::string> digest = tokenDigest(token);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(digest->size(), 64u);
    EXPECT_NE(*digest, token);
    EXPECT_EQ(tokenDigest(token), digest) << "the same token, the same digest";
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Tokens, AnythingButSixtyFourHexadecimalDigitsIsNoToken) {
  const std::string good(64, 'a');
  // The last three are 64 characters long, so they fail by content and not by length.
  for (const std::string& bad :
       {std::string(), std::string(63, 'a'), std::string(65, 'a'), good.substr(0, 63) + "g",
        good.substr(0, 62) + " a", std::string(32, '\0') + std::string(32, 'a')}) {
    EXPECT_FALSE(tokenBytes(bad).has_value()) << bad.size();
    EXPECT_FALSE(tokenDigest(bad).has_value());
  }
  EXPECT_TRUE(tokenBytes(good).has_value());
}

}  // namespace
}  // namespace tally::auth
