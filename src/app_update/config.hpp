#pragma once
// What the update commands are configured with: the updater settings of the application configuration
// (feed endpoints, minisign public key, whether signed versions are required), the running version, the
// web site's host that the trust rule admits, this build's platform and the time and size limits.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace app_update {

// Test-only transport settings, passed in code (never read from the environment). The product leaves
// them unset, and update requests then use the system's trust settings and proxy configuration.
struct TestTransport {
  std::string ca_pem;                   // the only trusted roots
  std::vector<std::string> connect_to;  // libcurl "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries
};

struct UpdateConfig {
  // Feed endpoints, tried in order. "{{current_version}}", "{{target}}" and "{{arch}}" are replaced by
  // the running version, the operating system name and the processor architecture of this build.
  std::vector<std::string> endpoints;
  std::string pubkey;  // standard Base64 of the minisign public-key file
  bool require_signed_version = true;
  std::string current_version;
  std::string site_host;  // the host name of the service's web site
  std::string target = "darwin";
  std::string arch;  // empty on an architecture that no update is published for
  std::chrono::milliseconds feed_timeout{15'000};
  std::chrono::milliseconds download_timeout{600'000};
  std::size_t max_manifest_bytes = 1u << 20;
  std::size_t max_archive_bytes = std::size_t{1} << 30;
  std::optional<TestTransport> transport;

  // The key of this build's entry under "platforms" in the manifest.
  std::string platform_key() const { return target + "-" + arch; }
};

// The processor architecture name of this build ("x86_64", "aarch64"), or empty.
std::string build_architecture();

// The product's configuration: the given updater settings and running version, the web site's host of
// the build settings and this build's platform.
UpdateConfig make_update_config(std::vector<std::string> endpoints, std::string pubkey,
                                bool require_signed_version, std::string current_version);

}  // namespace app_update
