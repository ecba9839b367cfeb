/*
 * Compares paths component by component and converts between paths and text, working on the
 * spelling alone and not on the file system. Both comparisons split through the same helper, so
 * "." and ".." count as ordinary components.
 */
#include "common/path.hpp"

#include <vector>

#include "common/unicode.hpp"

namespace common {
namespace {

std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    std::string s = c.string();
    if (s.empty()) continue;  // the trailing "" of "a/b/"
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

bool same_components(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto p = components(path), q = components(prefix);
  // Keeps p[i] below in range; an empty prefix gets through and matches any path.
  if (q.size() > p.size()) return false;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

std::optional<std::string> path_text(const fs::path& path) {
  const std::string& s = path.native();
  // A NUL would cut the path short wherever it is passed on as a C string.
  if (s.find('\0') != std::string::npos || !is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<fs::path> text_path(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return fs::path(std::string(text));
}

}  // namespace common
