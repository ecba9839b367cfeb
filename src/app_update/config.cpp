/*
 * Assembles the update configuration from the caller's updater settings and two values fixed at
 * build time, the web site's host and the processor architecture; limits and timeouts keep the
 * defaults of `UpdateConfig`.
 */
#include "app_update/config.hpp"

#include "app_update/url.hpp"
#include "zeptu/build_settings.hpp"

namespace app_update {

std::string build_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "";
#endif
}

UpdateConfig make_update_config(std::vector<std::string> endpoints, std::string pubkey,
                                bool require_signed_version, std::string current_version) {
  UpdateConfig config;
  config.endpoints = std::move(endpoints);
  config.pubkey = std::move(pubkey);
  config.require_signed_version = require_signed_version;
  config.current_version = std::move(current_version);
  // If the origin does not parse, `site_host` stays empty and no error is raised.
  if (auto site = parse_url(zeptu::build::site_origin)) config.site_host = site->host;
  config.arch = build_architecture();
  return config;
}

}  // namespace app_update
