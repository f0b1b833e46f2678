#include "api/account/sign_in_links.hpp"
#include "auth/login_devices.hpp"
#include "auth/login_limiter.hpp"
#include "support/manage_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tally::api {
namespace {

using testing::Answer;
using testing::ApiHandler;

// A cost that no hash can be made with: a redemption that hashed its new
// password would fail with it instead of answering.
constexpr auth::PasswordCost kNoHash{0, 0};

class SignInLinkTest : public testing::ManageTest {
 protected:
  std::string linkFor(std::int64_t uid) {
    store::WriteTransaction transaction(db_);
    std::string token = issueSignInLink(transaction, uid);
    transaction.commit();
    return token;
  }
  Answer redeem(const std::string& token, auth::PasswordCost cost) {
    const ApiHandler handler = [this, cost](web::Context& c, store::Database& db) {
      redeemSignInLink(c, db, auth_, cost);
    };
    return post(handler, R"({"token":")" + token + R"(","password":"a new password"})", {});
  }

  auth::LoginLimiter limiter_;
  auth::PasswordVerifier passwords_{auth::VerifierOptions{1, auth::cheapestCostForTesting()}};
  auth::LoginDevices devices_;
  Auth auth_{sessions_, limiter_, passwords_, devices_, {}};
};

// A made-up or spent token is refused on a lookup, before the password is
// hashed, so a flood of them costs reads, not a hash each.
TEST_F(SignInLinkTest, ATokenThatIsNoGoodLinkIsRefusedBeforeAnyHash) {
  const std::string spent = linkFor(2);
  ASSERT_EQ(redeem(spent, auth::cheapestCostForTesting()).status, 200);
  const std::string replaced = linkFor(3);
  linkFor(3);  // the newer link of sam's makes the older one stop working
  const std::string before = snapshot();
  for (const std::string& token : {std::string(64, 'a'), spent, replaced}) {
    SCOPED_TRACE(token);
    const Answer a = redeem(token, kNoHash);
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(a.body.find("\"field\": \"token\""), std::string::npos) << a.body;
  }
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace tally::api
