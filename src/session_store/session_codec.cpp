// The stored form of a saved session and the names of the store's failures.
#include <array>

#include "common/json.hpp"
#include "session_store/keychain_store.hpp"

namespace session_store {
namespace {

// The members of a user object that are kept in the secret store.
constexpr std::array<std::string_view, 6> kKeptUserMembers = {"userId", "email", "nickname",
                                                              "personalAccountEnabled", "status", "roleType"};

}  // namespace

// Turns a failure into a fixed text that stays valid for the whole program, since each result
// views a string literal.
std::string_view kind_name(StoreErrorKind kind) {
  switch (kind) {
    case StoreErrorKind::Locked: return "Locked";
    case StoreErrorKind::Access: return "Access";
    case StoreErrorKind::Corrupt: return "Corrupt";
    case StoreErrorKind::Other: return "Other";
  }
  // Reached only by a value outside the four enumerators, such as one cast from an integer.
  return "Other";
}

// Builds a new object instead of dumping the session, so a user of {"userId":7,"theme":"x"} is
// stored as {"userId":7}. A user that is not an object becomes {}, and a kept member that is
// absent stays absent. An exception becomes Other, so callers handle only the result.
StoreResult<std::string> encode(const SavedSession& session) {
  try {
    common::Json user = common::Json::object();
    if (session.user.is_object()) {
      for (std::string_view key : kKeptUserMembers) {
        auto it = session.user.find(key);
        if (it != session.user.end()) user[std::string(key)] = *it;
      }
    }
    common::Json stored = common::Json::object();
    stored["token"] = session.token;
    stored["user"] = std::move(user);
    auto text = common::to_compact(stored);
    if (!text) return std::unexpected(StoreErrorKind::Other);
    return std::move(*text);
  } catch (...) {
    return std::unexpected(StoreErrorKind::Other);
  }
}

StoreResult<SavedSession> decode(std::string_view data) {
  // Checked on the raw text, before the parser builds any nested value.
  if (common::json_nesting_depth(data) > common::kDefaultJsonDepth) return std::unexpected(StoreErrorKind::Corrupt);
  try {
    // The parser keeps the last of repeated members, so the top-level keys are counted while parsing.
    int tokens = 0;
    int users = 0;
    common::Json::parser_callback_t count = [&](int depth, common::Json::parse_event_t event, common::Json& parsed) {
      // Depth 1 means a key of the outermost object; a "token" inside the user has a greater depth
      // and is not counted. {"token":"a","token":"b","user":{}} gives tokens == 2 and is refused
      // as Corrupt.
      if (depth == 1 && event == common::Json::parse_event_t::key && parsed.is_string()) {
        const auto& key = parsed.get_ref<const std::string&>();
        if (key == "token") ++tokens;
        if (key == "user") ++users;
      }
      // Returning true keeps the parsed element; false would drop it from the result.
      return true;
    };
    common::Json value = common::Json::parse(data.begin(), data.end(), count, /*allow_exceptions=*/false);
    // With exceptions off, malformed text comes back as a discarded value, so that is tested
    // first.
    if (value.is_discarded() || !value.is_object() || tokens != 1 || users != 1)
      return std::unexpected(StoreErrorKind::Corrupt);
    auto token = value.find("token");
    auto user = value.find("user");
    if (token == value.end() || !token->is_string() || user == value.end())
      return std::unexpected(StoreErrorKind::Corrupt);
    return SavedSession{token->get<std::string>(), std::move(*user)};
  } catch (...) {
    return std::unexpected(StoreErrorKind::Corrupt);
  }
}

}  // namespace session_store
