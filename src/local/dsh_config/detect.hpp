#pragma once
// Detection and download of the DeepSeek Harness: which profile patch the client card shows, whether it
// carries a route this application wrote with a stored key, which model and protocol it names, whether
// the desktop application or the command-line client is installed and startable, and its version.
// Nothing here writes.
#include <string_view>

#include "zeptu/build_settings.hpp"

#include "common/json.hpp"
#include "common/result.hpp"

namespace dsh_config {

using common::Result;

// The harness vendor's download page.
inline constexpr std::string_view kDownloadUrl = zeptu::build::harness_download_url;
// The command-line client.
inline constexpr std::string_view kCommand = "dsh";

// The detection record. Fails only when the home cannot be resolved; every failure to read or check the
// home-level patch, the shown profile or the credential file becomes the record's one warning.
Result<common::Json> detect(const common::Json& payload);

// Opens the download page unless "open" is false: {"agentId","opened","url"}.
Result<common::Json> download(const common::Json& payload);

}  // namespace dsh_config
