#pragma once
// The two routes by which a Codex client reaches the gateway, read and written in its "config.toml":
// - the API-key route: the built-in provider "openai" with "openai_base_url" moved to the gateway;
// - the login-preserving route: the managed custom provider "zeptu_connect" carrying the API key as a
//   bearer token, while the ChatGPT login stays in "auth.json".
// Used by the connection preview (writing) and the detection (reading).
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "toml/document.hpp"

namespace codex_route {

// The provider name of the managed route and its table's "name".
inline constexpr std::string_view kManagedProvider = "zeptu_connect";
inline constexpr std::string_view kManagedName = "Zeptu Connect";

// The trimmed text of a string item that is not blank; none for anything else (no item included).
std::optional<std::string> non_empty_str(const std::optional<ztoml::Item>& item);

// The string a key has in effect: when the root "profile" is a string naming an entry of "profiles" that
// holds the key, that entry's item decides, else the root item; a string gives its text, any other item
// none (without falling back to the root).
std::optional<std::string> effective(const ztoml::Document& document, std::string_view key);

// Whether model_providers.zeptu_connect is the managed provider: a table or inline table with exactly the
// keys name "Zeptu Connect", base_url the gateway base URL, wire_api "responses", requires_openai_auth
// true and a non-blank experimental_bearer_token string.
bool managed_provider(const ztoml::Document& document);

// Refuses an active profile that would override the route ("model_provider" other than "openai" or the
// managed "zeptu_connect", "openai_base_url" other than the gateway base URL, any non-blank
// "experimental_bearer_token"): "invalid_config: Active Codex profile \"name\" overrides <key>. Update
// the profile to use the Zeptu route before connecting."
common::Result<void> check_effective_route(const ztoml::Document& document);

// Writes the API-key route (preserve_login false) or the login-preserving route (true). Errors:
// "codex_provider_conflict: Existing zeptu_connect provider is not managed by Zeptu" and
// "codex_provider_conflict: Expected a model_providers table" (login-preserving route only), and the
// document's own edit errors.
common::Result<void> configure_provider(ztoml::Document& document, std::string_view api_key,
                                        bool preserve_login);

// Sets a key of the table at `table` (which must exist): appended when missing; a value item gets the
// new value with the old value's decoration; a standard table or array of tables is replaced.
common::Result<void> put_value(ztoml::Document& document, const ztoml::Path& table, std::string_view key,
                               const ztoml::Value& value);

}  // namespace codex_route
