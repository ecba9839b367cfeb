#pragma once
// The latest published version of a client for the local operation "agent_latest_version": the npm
// registry's latest-version document of a command-line client or the Homebrew cask document of a desktop
// application, fetched over HTTPS with the user agent "ZeptuDesktop", one time limit for the whole exchange,
// no redirects and the built-in public roots, then read with latest::release.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace latest {

// Where and how the documents are fetched. The product's values come from the build settings; tests pass
// their own origins and roots in code.
struct LookupConfig {
  std::string npm_origin;       // "https://host[:port]" (a registry may add a path)
  std::string homebrew_origin;  // "https://host[:port]"
  std::string root_pem;         // the only trusted root authorities
  std::chrono::milliseconds limit{6'000};  // connecting, sending, waiting and reading the whole body
  bool use_proxy = true;
  std::size_t max_body_bytes = 4u << 20;   // a longer document is a network failure
};

// The product's lookup: the build's npm registry and Homebrew API origins and the built-in roots.
LookupConfig default_lookup_config();

enum class Registry { Npm, Homebrew };

struct ReleaseDocument {
  Registry registry;
  std::string_view path;
};

// The document of a client (agentId compared exactly); none for a client without one (Kimi Code, the
// harness's command-line tool, any other identifier).
std::optional<ReleaseDocument> release_document(std::string_view agent_id, bool cli_target);

// The answer of "agent_latest_version": the version text, or null when the client has no document or the
// document holds no usable version. Errors: "invalid_input: agentId is required", "network_error".
// Blocks for at most the configured limit.
common::Result<common::Json> latest_agent_version(const common::Json& payload, const LookupConfig& config);

}  // namespace latest
