#pragma once
// Errors are values: every fallible function answers Result<T>, whose error is the system's own text.
#include <expected>
#include <string>
#include <utility>

namespace common {

template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for the error branch: `return common::fail("code: message");`
inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace common
