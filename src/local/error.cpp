#include "local/error.hpp"

#include <fmt/format.h>

#include <cstring>

#include "common/unicode.hpp"

namespace local {

std::string error(std::string_view code, std::string_view underlying) {
  return fmt::format("{}: {}", code, underlying);
}

std::string os_error_text(int errnum) { return fmt::format("{} (os error {})", std::strerror(errnum), errnum); }

std::string os_error(std::string_view code, int errnum) { return error(code, os_error_text(errnum)); }

Result<std::string> required(const Json& object, std::string_view key) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) {
      const auto& text = it->get_ref<const std::string&>();
      if (!common::is_blank(text)) return text;
    }
  }
  return common::fail(fmt::format("invalid_input: {} is required", key));
}

Json empty_stats() {
  return Json{{"scannedFiles", 0u}, {"candidateSessions", 0u}, {"changedFiles", 0u}, {"sqliteRows", 0u},
              {"skippedFiles", 0u}};
}

}  // namespace local
