/*
 * Tests the cookie by which a browser is known again at login. Issuing takes the cookies the
 * browser sent and returns a new value: a fresh entry for the name, followed by the older entries
 * that still count, joined by dots. Recognising finds the entry for a name in such values, so
 * tests feed one issued value into the next call. Expiry follows a calendar clock that the tests
 * move, and a second LoginDevices object plays an earlier process.
 */
#include "auth/login_devices.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tally::auth {
namespace {

using namespace std::chrono_literals;

// Calendar time that moves only when a test moves it.
struct FakeWallClock {
  std::chrono::system_clock::time_point now{std::chrono::sys_days(std::chrono::year(2030) / 1 / 1)};
  base::WallClock clock() {
    return [this] { return now; };
  }
};

constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Keeps empty pieces, so "a..b" gives three and an empty string gives one; the size checks would
// notice a stray dot.
std::vector<std::string> split(const std::string& value) {
  std::vector<std::string> pieces;
  for (std::size_t from = 0;;) {
    const std::size_t dot = value.find('.', from);
    // At the last piece dot is npos, and the huge count that results is cut by substr to the end
    // of the string.
    pieces.push_back(value.substr(from, dot - from));
    if (dot == std::string::npos) return pieces;
    from = dot + 1;
  }
}

class LoginDevicesTest : public ::testing::Test {
 protected:
  std::optional<std::string> recognise(const std::string& cookie, std::string_view name) {
    const std::string_view cookies[] = {cookie};
    return devices_.recognise(cookies, name);
  }
  std::string issue(const std::string& cookie, std::string_view name) {
    const std::string_view cookies[] = {cookie};
    return devices_.issue(cookies, name);
  }

  FakeWallClock time_;
  // Entries last 365 days and a value holds at most eight of them. time_ has to be declared first,
  // as its clock is passed in here.
  LoginDevices devices_{DeviceOptions{365 * 24h, 8}, time_.clock()};
};

TEST_F(LoginDevicesTest, AnEntryIsForItsNameOnly) {
  const std::string entry = issue("", "alice");
  // 80 characters of 6 bits carry 60 bytes with no padding.
  EXPECT_EQ(entry.size(), 80u) << entry;
  EXPECT_EQ(entry.find_first_not_of(kBase64Url), std::string::npos) << "safe in a cookie as it is: " << entry;
  EXPECT_EQ(recognise(entry, "alice"), entry);
  for (const char* other : {"Alice", "bob", "alice ", "alic", ""}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(recognise(entry, other));
  }
  // Name and time are the same as before, so the difference cannot come from either.
  EXPECT_NE(issue("", "alice"), entry) << "each login gets an entry of its own";
}

TEST_F(LoginDevicesTest, AnAlteredEntryIsNone) {
  const std::string entry = issue("", "alice");
  for (std::size_t at = 0; at < entry.size(); ++at) {
    std::string altered = entry;
    // The next letter of the alphabet: a change of one to six bits in one
    // byte or two, wherever they are (key id, expiry, nonce or tag).
    altered[at] = kBase64Url[(kBase64Url.find(entry[at]) + 1) % kBase64Url.size()];
    ASSERT_FALSE(recognise(altered, "alice")) << "character " << at;
  }
  // Rewrites the entry in the standard base64 alphabet, where + and / take the place of - and _.
  const std::string standard = [&] {
    std::string s = entry;
    std::replace(s.begin(), s.end(), '-', '+');
    std::replace(s.begin(), s.end(), '_', '/');
    return s;
  }();
  struct Case {
    const char* name;
    std::string value;
  };
  // An entry may happen to contain neither - nor _; its other spelling would then be the entry
  // itself and be recognised, so "none" is tried instead.
  const Case cases[] = {
      {"cut short", entry.substr(0, 79)},
      {"one character more", entry + "A"},
      {"padded", entry + "=="},
      {"with a blank", entry + " "},
      {"empty", ""},
      {"only separators", "..."},
      {"the same bytes in another spelling", standard == entry ? std::string("none") : standard},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(recognise(c.value, "alice"));
  }
}

TEST_F(LoginDevicesTest, AnEntryOfAnotherProcessIsNone) {
  LoginDevices earlier{DeviceOptions{}, time_.clock()};
  const std::string_view none[] = {""};
  const std::string entry = earlier.issue(none, "alice");
  // Shows that the entry is good where it was made, so the refusal below is due to the other
  // object.
  ASSERT_TRUE(earlier.recognise(std::vector<std::string_view>{entry}, "alice"));
  EXPECT_FALSE(recognise(entry, "alice"));
}

TEST_F(LoginDevicesTest, AnEntryHoldsForItsLifetime) {
  const std::string entry = issue("", "alice");
  // One second short of 365 days still counts; at exactly 365 days the entry has expired.
  time_.now += 365 * 24h - 1s;
  EXPECT_TRUE(recognise(entry, "alice"));
  time_.now += 1s;
  EXPECT_FALSE(recognise(entry, "alice"));
}

// A family's computer: each who signs in with it keeps an entry.
TEST_F(LoginDevicesTest, ABrowserKeepsAnEntryForEachOfTheLastNames) {
  const std::string alice = issue("", "alice");
  const std::string both = issue(alice, "bob");
  EXPECT_EQ(split(both).size(), 2u) << both;
  EXPECT_TRUE(recognise(both, "alice"));
  EXPECT_TRUE(recognise(both, "bob"));

  const std::string again = issue(both, "alice");
  const std::vector<std::string> pieces = split(again);
  ASSERT_EQ(pieces.size(), 2u) << "alice's entry gave way to her new one: " << again;
  EXPECT_EQ(pieces[0], *recognise(again, "alice")) << "the newest first";
  EXPECT_EQ(std::count(pieces.begin(), pieces.end(), alice), 0);
  // Bob's entry is carried over unchanged, not issued anew.
  EXPECT_EQ(recognise(again, "bob"), recognise(both, "bob"));

  std::string value;
  // Each round passes on the value so far. Ten names against room for eight push out user0 and
  // user1.
  for (int i = 0; i < 10; ++i) value = issue(value, "user" + std::to_string(i));
  EXPECT_EQ(split(value).size(), 8u);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recognise(value, "user" + std::to_string(i)).has_value(), i >= 2) << "the oldest two gave way";
  }
}

TEST_F(LoginDevicesTest, ANewValueKeepsOnlyEntriesThatStillCount) {
  LoginDevices earlier{DeviceOptions{}, time_.clock()};
  const std::string_view none[] = {""};
  const std::string stale = earlier.issue(none, "carol");
  const std::string expiring = issue("", "dave");
  time_.now += 200 * 24h;
  const std::string alice = issue("", "alice");
  // Dave's entry is now 400 days old and expired, Alice's is 200 days old and still counts.
  time_.now += 200 * 24h;
  // Mixes a foreign entry, an expired one, junk, an empty piece and Alice's entry twice; only
  // Bob's new entry and one of Alice's may remain.
  const std::string value = issue(stale + "." + expiring + ".junk.." + alice + "." + alice, "bob");
  const std::vector<std::string> pieces = split(value);
  ASSERT_EQ(pieces.size(), 2u) << value;
  EXPECT_EQ(pieces[1], alice) << "once, and nothing of an earlier process, an expired entry or junk";
  EXPECT_TRUE(recognise(value, "bob"));
}

TEST_F(LoginDevicesTest, EntriesAreFoundAcrossSeveralCookies) {
  const std::string alice = issue("", "alice");
  const std::string bob = issue("", "bob");
  const std::string_view cookies[] = {"junk", alice, bob};
  EXPECT_EQ(devices_.recognise(cookies, "bob"), bob);
  const std::vector<std::string> pieces = split(devices_.issue(cookies, "carol"));
  // Carol's new entry and the two good ones; "junk" is dropped without hiding those behind it.
  EXPECT_EQ(pieces.size(), 3u);
}

TEST(DeviceCookieTest, TheCookieIsHttpOnlyStrictLongLivedAndOnlyForLogin) {
  const LoginDevices devices;
  // 31536000 seconds are 365 days, the default lifetime.
  EXPECT_EQ(devices.cookie("abc", CookiePolicy{}),
            "tally_device=abc; Max-Age=31536000; HttpOnly; SameSite=Strict; Path=/login");
  EXPECT_EQ(devices.cookie("abc", CookiePolicy{true}),
            "tally_device=abc; Max-Age=31536000; HttpOnly; SameSite=Strict; Path=/login; Secure");
}

}  // namespace
}  // namespace tally::auth
