#pragma once
// Internal to the toml module: the verdict of the TOML reader on a text.
#include <optional>
#include <string>
#include <string_view>

namespace ztoml::detail {

// None when the reader accepts the text, else its message with the line and column of the fault.
std::optional<std::string> reader_error(std::string_view text);

}  // namespace ztoml::detail
