#pragma once
// The request loop shared by the verbs: one JSON request per line on standard input, one answer line
// per request on standard output ({"ok": <value>} or {"error": "<text>"}), flushed at once. Blank lines
// are skipped. Answers 0 when standard input ends.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"
#include "verbs.hpp"

namespace driver {

using Handler = std::function<common::Result<common::Json>(const common::Json& request)>;
int serve_lines(const Handler& handler);

// The answer line of a result (compact JSON, no final newline).
std::string answer_line(const common::Result<common::Json>& result);

// Options of the form "--name value"; every name must be one of `known`. Answers the values, or an
// error text for an unknown name or a missing value.
common::Result<std::map<std::string, std::string>> parse_options(const Args& args,
                                                                 const std::vector<std::string>& known);

// Prints "zeptu-driver: <text>" on standard error and answers the exit status 2.
int usage_error(const std::string& text);

}  // namespace driver
