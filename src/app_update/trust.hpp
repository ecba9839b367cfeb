#pragma once
// The trust rule for download addresses: an artefact of one release is trusted only on the web site's own
// host, over https, without port, credentials, query or fragment, in the release's folder
// "/downloads/connect/<channel>/<version>/" and with one of the allowed file-name suffixes.
#include <span>
#include <string>
#include <string_view>

#include "app_update/url.hpp"

namespace app_update {

inline constexpr std::string_view kChannel = "mac";
inline constexpr std::string_view kArchiveSuffix = ".app.tar.gz";
inline constexpr std::string_view kDiskImageSuffix = ".dmg";

// `site_host` is the host name of the service's web site (lower-case).
bool trusted_artifact(const Url& url, std::string_view version, std::string_view channel,
                      std::span<const std::string_view> suffixes, std::string_view site_host);

}  // namespace app_update
