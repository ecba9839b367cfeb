// The "gateway" and "session-restore" verbs: the service commands against a test origin that is trusted
// through a test root certificate, with the session kept by the in-memory secret-store backend unless
// "--keychain secret-service" is given. Proxies are never used.
#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "driver_io.hpp"
#include "gateway/http_client.hpp"
#include "gateway/request.hpp"
#include "gateway/session_state.hpp"
#include "platform/keychain.hpp"
#include "platform/keychain_memory.hpp"
#include "session_store/keychain_store.hpp"

namespace driver {
namespace {

namespace fs = std::filesystem;
using common::Json;
using common::Result;

Result<std::unique_ptr<gateway::Gateway>> open_gateway(const Args& args) {
  auto options = parse_options(args, {"data-dir", "origin", "ca", "keychain"});
  if (!options) return common::fail(options.error());
  auto get = [&](const char* name) -> std::string {
    auto it = options->find(name);
    return it == options->end() ? std::string() : it->second;
  };
  if (get("data-dir").empty() || get("origin").empty() || get("ca").empty())
    return common::fail("needs --data-dir DIR --origin URL --ca FILE");
  std::ifstream ca(get("ca"), std::ios::binary);
  if (!ca) return common::fail("cannot read --ca " + get("ca"));
  std::ostringstream pem;
  pem << ca.rdbuf();

  std::shared_ptr<platform::KeychainBackend> backend;
  std::string keychain = get("keychain");
  if (keychain.empty() || keychain == "memory") {
    backend = std::make_shared<platform::MemoryKeychain>();
  } else if (keychain == "secret-service") {
    backend = platform::secret_service_keychain();
  } else {
    return common::fail("--keychain must be memory or secret-service");
  }
  std::error_code ec;
  fs::path dir = fs::absolute(get("data-dir"), ec);
  if (ec) return common::fail("cannot use --data-dir " + get("data-dir"));
  fs::create_directories(dir, ec);

  gateway::HttpConfig config;
  config.origin = get("origin");
  config.root_pem = pem.str();
  config.use_proxy = false;
  auto client = gateway::HttpClient::create(std::move(config));
  if (!client) return common::fail(client.error());
  return std::make_unique<gateway::Gateway>(session_store::native_store(dir, std::move(backend)), std::move(*client));
}

// {"operation", "payload", "modelKey"}; or {"command": "session_restore"}, or
// {"command": "create_ticket_with_attachments", "body": text or absent, "headers": {name: value}}, or
// {"command": "peak_memory"}: the harness's peak resident size so far, in bytes.
Result<Json> handle_gateway(const Json& request, gateway::Gateway& g) {
  if (auto command = common::string_member(request, "command")) {
    if (*command == "session_restore") return gateway::session_restore(g);
    if (*command == "peak_memory") {
      rusage usage{};
      if (::getrusage(RUSAGE_SELF, &usage) != 0) return common::fail("cannot read the peak resident size");
      return Json(static_cast<std::int64_t>(usage.ru_maxrss) * 1024);  // the kernel counts in KiB
    }
    if (*command == "create_ticket_with_attachments") {
      gateway::HeaderList headers;
      if (const Json* h = common::member(request, "headers"); h && h->is_object())
        for (const auto& [name, value] : h->items())
          if (value.is_string()) headers.emplace_back(name, value.get<std::string>());
      return gateway::create_ticket_with_attachments(common::string_member(request, "body"), headers, g);
    }
    return common::fail("unknown command " + *command);
  }
  auto operation = common::string_member(request, "operation");
  if (!operation) return common::fail("operation is required");
  Json payload = Json::object();
  if (const Json* given = common::member(request, "payload"); given != nullptr) payload = *given;
  return gateway::request(*operation, payload, common::string_member(request, "modelKey"), g);
}

}  // namespace

int run_gateway(const Args& args) {
  auto g = open_gateway(args);
  if (!g) return usage_error("gateway " + g.error());
  return serve_lines([&](const Json& request) { return handle_gateway(request, **g); });
}

int run_session_restore(const Args& args) {
  auto g = open_gateway(args);
  if (!g) return usage_error("session-restore " + g.error());
  return serve_lines([&](const Json&) { return gateway::session_restore(**g); });
}

}  // namespace driver
