#pragma once
// Internal to the toml module: the judgement of the TOML reader on a text, and the comparison of what it
// reads with the items of a document.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ztoml {
class Document;
}

namespace ztoml::detail {

// The tree the TOML reader read from a text (held opaquely, so that only validate.cpp sees the reader).
struct ReaderTree {
  std::shared_ptr<void> root;
};

// Reads a text with the TOML reader; its message with the line and column of the fault when it refuses.
common::Result<ReaderTree> read_with_reader(std::string_view text);

// None when the reader's tree holds exactly the items of the document (same keys, kinds and values;
// the written form and the order of keys do not count); else the dotted path of the first difference.
std::optional<std::string> first_difference(const ReaderTree& tree, const Document& doc);

}  // namespace ztoml::detail
