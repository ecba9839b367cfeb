#pragma once
// The harness's connection data: the `zeptu` route in profile item "llm-pi-ai" at
// `config.providers.zeptu` (protocol, service address, models, and the name under which the key is
// stored), and the credential file ".credentials.yaml" whose `refs` mapping holds the key. Computes the
// route from a connection payload, recognises a route this application wrote, puts it into a patch, reads
// or creates the credential document and sets the key in it. Nothing here writes a file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local/dsh_config/profile.hpp"
#include "yaml/value.hpp"

namespace dsh_config {

inline constexpr std::string_view kKeyReference = "ZEPTU_DSH_API_KEY";
inline constexpr const char* kCredentialFile = ".credentials.yaml";

// The base URL that a protocol's route carries: the API origin with "/v1" for the OpenAI protocols, the
// origin alone for "anthropic-messages"; none for any other name.
std::optional<std::string> base_url(std::string_view protocol);

// The new zeptu route for the payload's protocol, model, models and modelLabels, starting from an earlier
// route that this application wrote (pass one only when `owned` accepts it).
Result<zyaml::Value> update_provider(const std::optional<zyaml::Value>& earlier, const common::Json& payload);
// True when the route carries exactly the protocol, address and key reference that this application writes.
bool owned(const zyaml::Value& route);
// The new text of the patch with the route at item "llm-pi-ai" `config.providers.zeptu`.
Result<std::string> set_provider(const Profile& profile, const zyaml::Value& route);
// The item "llm-pi-ai" that set_provider puts into the patch: the current one (or a new one) with the route.
Result<zyaml::Value> provider_item(const Profile& profile, const zyaml::Value& route);

// The credential document of the text: a new one (version 1, empty refs and records) for a blank text.
Result<zyaml::Value> credential_document(std::string_view text);
// The new text of the credential file with refs.ZEPTU_DSH_API_KEY set to the key; the text unchanged when
// it already holds that key.
Result<std::string> put_credential(std::string_view text, zyaml::Value document, const std::string& api_key);
// Whether the profile's "credentials" item has `disabled` set to true.
Result<bool> credential_disabled(const zyaml::Sequence& items);
// The "credentials" item that the headless profile needs: `disabled` false, then `id`.
Result<zyaml::Value> headless_credentials_patch();

// The bytes of a file inside the harness home (checked to lie in it), or none when it does not exist.
Result<std::optional<std::string>> read(const fs::path& home, const fs::path& path);

}  // namespace dsh_config
