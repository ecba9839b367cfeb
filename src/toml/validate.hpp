#pragma once
// Internal to the toml module: the judgement of the TOML reader on a text, and the check that it reads
// the text as the document's index of items says.
//
// The check compares fingerprints: a sum, over every table, array and value, of a 128-bit hash of its
// path, kind and value (keys in any order, the written form not counted). Each side is summed up while
// only it is held, so the document's index and the reader's tree of a large text never fill memory at
// the same time; two trees that differ anywhere give different sums but for a chance of about 2^-128.
#include <cstdint>
#include <string_view>

#include "common/result.hpp"

namespace ztoml {
class Document;
}

namespace ztoml::detail {

struct Fingerprint {
  std::uint64_t a = 0, b = 0, count = 0;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// The fingerprint of what the TOML reader reads from a text; its message with the line and column of
// the fault when it refuses the text.
common::Result<Fingerprint> read_with_reader(std::string_view text);

// The fingerprint of the document's items.
Fingerprint fingerprint(const Document& doc);

}  // namespace ztoml::detail
