#pragma once
// Redaction of configuration texts shown in previews, so that keys, tokens and passwords never reach the
// interface.
#include <string>
#include <string_view>

namespace storage {

// Every line whose lower-cased text holds "api_key", "apikey", "token", "secret", "password" or
// "authorization" is masked: `<text before the first "=">= "••••••••"`, else `<text before the first
// ":">: "••••••••"`, else `••••••••`. When such a line opens a multi-line string ("""/''') or an array or
// object that it does not close, every following line up to and including the closing one becomes
// `••••••••` too. Lines end at LF (a CR before it goes with it); the answer joins them with LF and has no
// final line feed.
std::string redact(std::string_view text);

}  // namespace storage
