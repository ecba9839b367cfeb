#pragma once
// WorkBuddy's "models.json" as this system reads and writes it: the document (an object whose "models"
// holds the model list, or a bare array that is the list), entry identifiers, the configured gateway
// entry, the connection edit and the output form. Pure transformations of JSON values; nothing here
// touches a file.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace workbuddy {

using common::Json;
using common::Result;

// The five capability fields carried over verbatim from the entries a connection replaces.
inline constexpr std::string_view kCapabilityFields[] = {"contextWindow", "maxInputTokens", "maxOutputTokens",
                                                         "supportsImages", "supportsToolCall"};
// The key that marks an entry as managed by this application (its value is the application identifier).
inline constexpr std::string_view kProviderMark = "zeptuConnectProviderId";

// The gateway's chat-completions address: the API origin followed by "/v1/chat/completions".
std::string gateway_url();
// The application identifier, the value of the managed mark.
std::string_view provider_id();

// Bytes (none: the file does not exist) to a document. Empty, blank, byte-order marks only and null read
// as an empty object. Errors: "invalid_config: WorkBuddy models.json must use UTF-8", "… contains invalid
// JSON", "… must be an object or array".
// With `numbers`, every number keeps the text it was read with when the document is written by
// output_bytes with the same object: the preview and the restore merge write the document back, while
// detection only looks at it.
Result<Json> parse_document(const std::optional<std::string>& bytes, common::ExactNumbers* numbers = nullptr);

// The model list of a document: the array itself, or "models" of an object (absent or null: empty).
// "invalid_config: WorkBuddy models must be an array" for another "models"; a document that is neither an
// object nor an array has an empty list.
Result<Json> model_list(const Json& document);

// The document's allow-list: "availableModels" of an object when it is an array.
const Json* allow_list(const Json& document);

// An entry's "id" when it is a string, trimmed of White_Space (possibly empty); none otherwise.
std::optional<std::string> model_id(const Json& entry);

// True when the entry's mark is exactly the application identifier.
bool is_managed(const Json& entry);

// The configured gateway entry of a model list: the first managed entry that passes the test, else the
// first entry that passes, else none. The test: a non-empty identifier, admitted by a non-empty
// allow-list, the gateway URL and a non-blank API key.
std::optional<Json> configured_entry(const Json& models, const Json* allow);

// The connection edit, in place: the selected models become managed entries at the end of the list
// (capability fields of the entries they replace carried over), managed entries of models no longer
// selected leave, and a non-empty allow-list follows. On error the document may be half changed: edit a
// copy.
Result<void> edit(Json& document, const std::vector<std::string>& models, const std::string& api_key);

// The output form: pretty JSON with two-space indentation and sorted keys, then one line feed.
Result<std::string> output_bytes(const Json& document, const common::ExactNumbers* numbers = nullptr);

}  // namespace workbuddy
