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

// Passing an error on unchanged, in the manner of the usual TRY / ASSIGN_OR_RETURN helpers. Where a caller
// adds context to the error, it keeps the explicit `if (!x) return common::fail(...)` instead.
//
//   ZEPTU_TRY(write_file(path, text));                    // a Result<void> (or any Result whose value is unused)
//   ZEPTU_ASSIGN_OR_RETURN(auto text, read_file(path));   // declares `text` from a Result<T>'s value
//   ZEPTU_ASSIGN_OR_RETURN(existing, read_file(path));    // assigns to a variable declared before
#define ZEPTU_TRY(expr)                                                                        \
  do {                                                                                         \
    auto&& zeptu_try_result_ = (expr);                                                         \
    if (!zeptu_try_result_) return ::common::fail(zeptu_try_result_.error());                  \
  } while (0)

#define ZEPTU_RESULT_CONCAT_INNER_(a, b) a##b
#define ZEPTU_RESULT_CONCAT_(a, b) ZEPTU_RESULT_CONCAT_INNER_(a, b)
#define ZEPTU_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)                     \
  auto tmp = (expr);                                                     \
  if (!tmp) return ::common::fail(std::move(tmp).error());               \
  lhs = std::move(*tmp)
#define ZEPTU_ASSIGN_OR_RETURN(lhs, expr) \
  ZEPTU_ASSIGN_OR_RETURN_IMPL_(ZEPTU_RESULT_CONCAT_(zeptu_result_, __LINE__), lhs, expr)
