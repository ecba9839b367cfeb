/*
 * Decides whether a parsed address names a file directly inside one release's folder, refusing at
 * the first condition that fails. It relies on the normal form that parse_url gives: lower-case
 * scheme and host, dot segments resolved, a default port dropped and backslashes in the path
 * turned into slashes.
 */
#include "app_update/trust.hpp"

namespace app_update {

bool trusted_artifact(const Url& url, std::string_view version, std::string_view channel,
                      std::span<const std::string_view> suffixes, std::string_view site_host) {
  if (url.scheme != "https") return false;
  if (url.host.empty() || url.host_is_ip || site_host.empty() || url.host != site_host) return false;
  if (url.port) return false;
  if (!url.username.empty() || !url.password.empty()) return false;
  // An empty query counts too: parse_url sets it for a bare "?".
  if (url.query || url.fragment) return false;
  std::string prefix = "/downloads/connect/" + std::string(channel) + "/" + std::string(version) + "/";
  if (!url.path.starts_with(prefix)) return false;
  std::string name = url.path.substr(prefix.size());
  if (name.find('/') != std::string::npos) return false;
  std::string lower = name;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // parse_url keeps escapes in a path as written, so an encoded slash or backslash passes the
  // plain "/" test above. Only this test ignores case; the suffixes must match exactly.
  if (lower.find("%2f") != std::string::npos || lower.find("%5c") != std::string::npos) return false;
  for (auto suffix : suffixes)
    if (name.ends_with(suffix)) return true;
  return false;
}

}  // namespace app_update
