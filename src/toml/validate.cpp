// The judgement of the TOML reader of libtomlplusplus: whether a text is TOML, and its message when not.
#include <toml++/toml.h>

#include <fmt/format.h>

#include "toml/validate.hpp"

namespace ztoml::detail {

std::optional<std::string> reader_error(std::string_view text) {
  try {
    (void)toml::parse(text);
    return std::nullopt;
  } catch (const toml::parse_error& error) {
    const auto& where = error.source().begin;
    return fmt::format("{} at line {}, column {}", error.description(), where.line, where.column);
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

}  // namespace ztoml::detail
