/*
 * Turns environment variables into start-up overrides for GUI tests: paths, window list, flags,
 * HTTP settings and update transport. Nothing is cached, so a change to the environment shows at
 * the next call, and restart_once makes such a change itself. The optional results keep three
 * cases apart: nothing asked for, a usable override, and a request that failed with an error text.
 */
#include "lib/support_hooks.hpp"

#ifdef ZEPTU_TEST_HOOKS
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/paths.hpp"

namespace app::test_hooks {

namespace {
// An empty variable counts as unset. The pointer refers to the environment's own storage, so copy
// the text before anything alters that variable.
const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}
}  // namespace

common::Result<void> install_platform() {
  const char* file = env("ZEPTU_TEST_PLATFORM");
  if (file == nullptr) return {};
  ZEPTU_ASSIGN_OR_RETURN(auto paths, platform::Paths::from_json_file(file));
  platform::install_paths(std::move(paths));
  return {};
}

void adjust_context(app_config::ApplicationContext& context) {
  if (const char* label = env("ZEPTU_TEST_OMIT_WINDOW")) {
    std::erase_if(context.windows, [&](const app_config::WindowConfig& w) { return w.label == label; });
  }
}

bool quit_after_setup() { return env("ZEPTU_TEST_QUIT_AFTER_SETUP") != nullptr; }

bool restart_once() {
  if (env("ZEPTU_TEST_RESTART_ONCE") == nullptr) return false;
  ::unsetenv("ZEPTU_TEST_RESTART_ONCE");
  return true;
}

bool memory_keychain() { return env("ZEPTU_TEST_MEMORY_KEYCHAIN") != nullptr; }

std::optional<common::Result<gateway::HttpConfig>> gateway_config() {
  const char* origin = env("ZEPTU_TEST_API_ORIGIN");
  const char* ca = env("ZEPTU_TEST_API_CA");
  if (origin == nullptr && ca == nullptr) return std::nullopt;
  // One variable without the other is an error rather than nullopt, so a half-configured test is
  // not mistaken for one that asked for no override.
  if (origin == nullptr || ca == nullptr) {
    return common::Result<gateway::HttpConfig>(common::fail("test origin and test root must be given together"));
  }
  std::ifstream in(ca, std::ios::binary);
  std::ostringstream pem;
  pem << in.rdbuf();
  if (!in && pem.str().empty()) {
    return common::Result<gateway::HttpConfig>(common::fail(std::string("cannot read the test root ") + ca));
  }
  // Starts from the default settings, so whatever is not overwritten below keeps its normal value.
  gateway::HttpConfig config = gateway::default_http_config();
  config.origin = origin;
  config.root_pem = pem.str();
  config.use_proxy = false;
  return common::Result<gateway::HttpConfig>(std::move(config));
}

std::optional<common::Result<app_update::TestTransport>> update_transport() {
  using Outcome = common::Result<app_update::TestTransport>;
  const char* ca = env("ZEPTU_TEST_UPDATE_CA");
  const char* connect = env("ZEPTU_TEST_UPDATE_CONNECT");
  if (ca == nullptr && connect == nullptr) return std::nullopt;
  if (ca == nullptr || connect == nullptr) return Outcome(common::fail("test update root and address must be given together"));
  std::ifstream in(ca, std::ios::binary);
  std::ostringstream pem;
  pem << in.rdbuf();
  // The text is empty both when the file did not open and when it holds nothing, so this one test
  // refuses both.
  if (pem.str().empty()) return Outcome(common::fail(std::string("cannot read the test update root ") + ca));
  return Outcome(app_update::TestTransport{pem.str(), {connect}});
}

std::optional<std::string> update_pubkey() {
  const char* key = env("ZEPTU_TEST_UPDATE_PUBKEY");
  if (key == nullptr) return std::nullopt;
  return std::string(key);
}

}  // namespace app::test_hooks
#endif
