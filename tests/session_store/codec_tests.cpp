/*
 * Pins down the text form in which a session is stored, in both directions. Encoding is strict
 * about what it writes: the token and a fixed set of user members, or an error when the text is
 * not valid UTF-8. Decoding is looser about the user value but strict about the document around
 * it, and reports what it refuses as corrupt. The last test sends one session through both.
 */
#include <gtest/gtest.h>

#include "session_store/keychain_store.hpp"

namespace {

using common::Json;
using session_store::decode;
using session_store::encode;
using session_store::SavedSession;
using session_store::StoreErrorKind;

TEST(StoredForm, EncodeKeepsTheKnownUserMembersInCompactSortedForm) {
  struct Case {
    const char* name;
    Json user;
    std::string expected;
  };
  // Values keep their JSON type, so 2.0 stays 2.0 and null is written, while an absent member
  // stays absent. The token t"1 is the same in each case and shows that quotes are escaped.
  const Case cases[] = {
      {"all members of any type, others dropped",
       Json{{"userId", 42}, {"email", "ann@example.com"}, {"nickname", nullptr}, {"personalAccountEnabled", false},
            {"status", 2.0}, {"roleType", Json::array({1})}, {"avatar", "x"}, {"token", "inner"}},
       R"({"token":"t\"1","user":{"email":"ann@example.com","nickname":null,"personalAccountEnabled":false,)"
       R"("roleType":[1],"status":2.0,"userId":42}})"},
      {"missing members are not invented", Json{{"email", "李@example.com"}},
       R"({"token":"t\"1","user":{"email":"李@example.com"}})"},
      {"user that is not an object", Json("ann"), R"({"token":"t\"1","user":{}})"},
      {"null user", Json(nullptr), R"({"token":"t\"1","user":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = encode(SavedSession{"t\"1", c.user});
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*encoded, c.expected);
  }
}

TEST(StoredForm, EncodeFailsOnTextThatIsNotUtf8) {
  // The byte C3 opens a two-byte UTF-8 sequence that never ends here, so the text cannot be
  // written as JSON.
  auto encoded = encode(SavedSession{"t", Json{{"userId", "\xc3"}}});
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error(), StoreErrorKind::Other);
}

TEST(StoredForm, Decode) {
  struct Case {
    const char* data;
    std::optional<SavedSession> expected;  // none: unreadable
  };
  // Member order, surrounding white space and extra top-level members do not matter, and the user
  // may be any JSON value. The token must be a text, and token and user must each appear exactly
  // once at the top level: a "token" inside the user is not a duplicate. Text after the closing
  // brace is refused.
  const Case cases[] = {
      {R"({"token":"abc","user":{"userId":"u"}})", SavedSession{"abc", Json{{"userId", "u"}}}},
      {R"({"user":"any value","token":"abc"})", SavedSession{"abc", Json("any value")}},
      {" {\"token\":\"abc\",\"user\":null,\"extra\":[1,2]} \n\t", SavedSession{"abc", Json(nullptr)}},
      {R"({"token":"abc","user":{"token":"x","user":"y"}})", SavedSession{"abc", Json{{"token", "x"}, {"user", "y"}}}},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {R"(["token","user"])", std::nullopt},
      {R"({"token":7,"user":{}})", std::nullopt},
      {R"({"token":null,"user":{}})", std::nullopt},
      {R"({"user":{}})", std::nullopt},
      {R"({"token":"abc"})", std::nullopt},
      {R"({"token":"abc","token":"def","user":{}})", std::nullopt},
      {R"({"token":"abc","user":{},"user":{}})", std::nullopt},
      {R"({"token":"abc","user":{}} x)", std::nullopt},
      {R"({"token":"abc","user":{}}{})", std::nullopt},
      {"{\"token\":\"a\xff\",\"user\":{}}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto decoded = decode(c.data);
    if (c.expected) {
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(*decoded, *c.expected);
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error(), StoreErrorKind::Corrupt);
    }
  }
}

TEST(StoredForm, DeeplyNestedUserIsRefusedWithoutCrashing) {
  // The brackets are balanced, so the depth of 100,000 is the reason to refuse, not the syntax. A
  // parser that recursed once per level could run out of stack here.
  std::string data = R"({"token":"abc","user":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto decoded = decode(data);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), StoreErrorKind::Corrupt);
}

TEST(StoredForm, RoundTrip) {
  // Only members that encoding keeps are used; with another one the decoded session would differ
  // from the original.
  SavedSession session{"tok", Json{{"userId", "u"}, {"email", "e@example.com"}, {"status", 1}}};
  auto decoded = decode(*encode(session));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, session);
}

}  // namespace
