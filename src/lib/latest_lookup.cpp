#include "lib/latest_lookup.hpp"

#include <array>

#include "common/unicode.hpp"
#include "gateway/http_client.hpp"
#include "local/latest/latest.hpp"
#include "zeptu/build_settings.hpp"

namespace latest {

namespace {

constexpr std::string_view kUserAgent = "ZeptuDesktop";
constexpr std::string_view kNetworkError = "network_error";

struct DocumentRow {
  std::string_view agent_id;
  ReleaseDocument document;
};

constexpr std::array<DocumentRow, 6> kDocuments{{
    {"codex-cli", {Registry::Npm, "/@openai/codex/latest"}},
    {"claude-cli", {Registry::Npm, "/@anthropic-ai/claude-code/latest"}},
    {"codex-desktop", {Registry::Homebrew, "/api/cask/codex-app.json"}},
    {"claude-desktop", {Registry::Homebrew, "/api/cask/claude.json"}},
    {"workbuddy", {Registry::Homebrew, "/api/cask/workbuddy-cn.json"}},
    {"deepseek-harness", {Registry::Homebrew, "/api/cask/deepseek-harness.json"}},
}};

}  // namespace

LookupConfig default_lookup_config() {
  LookupConfig config;
  config.npm_origin = zeptu::build::npm_registry;
  config.homebrew_origin = zeptu::build::homebrew_api;
  config.root_pem = std::string(gateway::kPublicRootsPem);
  return config;
}

std::optional<ReleaseDocument> release_document(std::string_view agent_id, bool cli_target) {
  // The harness's command-line tool publishes no document of its own.
  if (agent_id == "deepseek-harness" && cli_target) return std::nullopt;
  for (const auto& row : kDocuments) {
    if (row.agent_id == agent_id) return row.document;
  }
  return std::nullopt;
}

common::Result<common::Json> latest_agent_version(const common::Json& payload, const LookupConfig& config) {
  const auto agent_id = common::string_member(payload, "agentId");
  if (!agent_id || common::is_blank(*agent_id)) return common::fail("invalid_input: agentId is required");
  const auto target = common::string_member(payload, "versionTarget");
  const auto document = release_document(*agent_id, target && *target == "cli");
  if (!document) return common::Json(nullptr);

  gateway::HttpConfig http;
  http.origin = document->registry == Registry::Npm ? config.npm_origin : config.homebrew_origin;
  http.root_pem = config.root_pem;
  http.connect_timeout = config.limit;
  http.total_timeout = config.limit;
  http.use_proxy = config.use_proxy;
  http.user_agent = std::string(kUserAgent);
  http.max_body_bytes = config.max_body_bytes;
  // A new client for every lookup, so that a slow release server delays only its own answer.
  auto client = gateway::HttpClient::create(std::move(http));
  if (!client) return common::fail(std::string(kNetworkError));

  gateway::HttpRequest request;
  request.method = gateway::Method::Get;
  request.url = (*client)->url(document->path);
  auto response = (*client)->send(request);
  // Redirects are not followed: their answer is read like any other below 400.
  if (!response || response->status >= 400 || !response->body_complete) return common::fail(std::string(kNetworkError));
  auto parsed = common::parse_json(response->body);
  if (!parsed) return common::fail(std::string(kNetworkError));
  if (auto version = release(*parsed)) return common::Json(*version);
  return common::Json(nullptr);
}

}  // namespace latest
