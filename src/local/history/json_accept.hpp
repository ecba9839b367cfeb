#pragma once
// A strict JSON acceptor for session-log lines: answers whether a text is exactly one JSON value, without
// building anything. Written here because the general JSON reader's acceptor runs at about 150 MB/s, which
// would dominate a scan of gigabytes of logs; this one skips plain string bytes eight at a time and accepts
// exactly what that reader accepts (see the differential tests).
#include <cstddef>
#include <optional>
#include <string_view>

#include "common/json.hpp"

namespace history {

// True when text is one JSON value (RFC 8259) with optional whitespace around it: strings of valid UTF-8
// without raw control characters, paired surrogate escapes, numbers that are finite as doubles, and
// nesting at most max_depth deep.
bool accept_json(std::string_view text, std::size_t max_depth = common::kDefaultJsonDepth);

// The fields of a session record, noted while the line is accepted, as the tree reader would read them
// (the last of two equal keys wins): the top-level "type", whether the top-level "payload" is an object,
// and that object's own "model_provider". Views into the text; a value is absent when it is missing or
// not a string. A key of those two levels, or a value of those fields, written with an escape is not
// decoded: `unsure` is set, and only a tree can tell.
struct RecordFields {
  bool unsure = false;
  std::optional<std::string_view> type;
  bool payload_object = false;
  std::optional<std::string_view> provider;
};

// accept_json, noting the record's fields on the way; they mean something only when it answers true.
bool accept_json(std::string_view text, RecordFields& fields, std::size_t max_depth = common::kDefaultJsonDepth);

}  // namespace history
