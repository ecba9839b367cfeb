#pragma once
// A strict JSON acceptor for session-log lines: answers whether a text is exactly one JSON value, without
// building anything. Written here because the general JSON reader's acceptor runs at about 150 MB/s, which
// would dominate a scan of gigabytes of logs; this one skips plain string bytes eight at a time and accepts
// exactly what that reader accepts (see the differential tests).
#include <cstddef>
#include <string_view>

#include "common/json.hpp"

namespace history {

// True when text is one JSON value (RFC 8259) with optional whitespace around it: strings of valid UTF-8
// without raw control characters, paired surrogate escapes, numbers that are finite as doubles, and
// nesting at most max_depth deep.
bool accept_json(std::string_view text, std::size_t max_depth = common::kDefaultJsonDepth);

}  // namespace history
