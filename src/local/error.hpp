#pragma once
// The local error text "code: message", the required-key rule and the empty plan statistics, shared by
// every part of the local change engine and the client integrations.
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace local {

using common::Json;
using common::Result;

// "code: underlying", where underlying is the text of the error that caused it (a system, JSON, TOML,
// YAML or SQLite message, or a fixed sentence).
std::string error(std::string_view code, std::string_view underlying);
// "code: <strerror> (os error N)" for an error number, the form of system errors.
std::string os_error(std::string_view code, int errnum);
// The system's description of an error number: "<message> (os error N)".
std::string os_error_text(int errnum);

// The value of key when it is a string holding at least one non-White_Space character (returned
// unchanged); otherwise "invalid_input: <key> is required".
Result<std::string> required(const Json& object, std::string_view key);

// {"candidateSessions":0,"changedFiles":0,"scannedFiles":0,"skippedFiles":0,"sqliteRows":0}
Json empty_stats();

}  // namespace local
