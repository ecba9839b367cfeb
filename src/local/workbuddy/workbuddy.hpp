#pragma once
// The WorkBuddy client family: the five client operations on a local command payload. WorkBuddy is a
// desktop assistant only (no command-line client) that keeps its chat models in "models.json" in its home.
// Nothing here writes the client's file: the preview registers a plan that the store applies.
#include <string_view>

#include "zeptu/build_settings.hpp"

#include "common/json.hpp"
#include "common/result.hpp"

namespace workbuddy {

using common::Json;
using common::Result;

inline constexpr std::string_view kAgentId = "workbuddy";
inline constexpr std::string_view kConfigFile = "models.json";
// WorkBuddy's download page on its vendor's site.
inline constexpr std::string_view kDownloadUrl = zeptu::build::workbuddy_download_url;
// Largest "models.json" a connection writes (the line feed counted).
inline constexpr std::size_t kMaxDocumentBytes = 4 * 1024 * 1024;

// The detection record: configuration path and state, the configured gateway model, the installed
// application and its version. Fails only when the home, the path check or the read fails; a document
// that does not parse becomes the record's one warning.
Result<Json> detect(const Json& payload);

// Plans the connection of "models.json" to the gateway and registers it: the PlanPreview as JSON.
Result<Json> preview(const Json& payload);

// Opens the installed application: {"agentId","installPath","launched"}.
Result<Json> launch(const Json& payload);

// Three checks over the detection record: {"agentId","checks","detection","home","ok"}.
Result<Json> diagnose(const Json& payload);

// Opens the download page unless "open" is false: {"agentId","opened","url"}.
Result<Json> download(const Json& payload);

}  // namespace workbuddy
