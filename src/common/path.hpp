#pragma once
// Path comparison by components (so "/a/b" is not inside "/a/bc"), and text conversion that refuses
// paths which cannot be carried as text.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace common {

namespace fs = std::filesystem;

// Equal component by component ("a//b/" equals "a/b").
bool same_components(const fs::path& a, const fs::path& b);
// True when every component of prefix starts path (a path starts with itself).
bool starts_with_components(const fs::path& path, const fs::path& prefix);

// The path as UTF-8 text; nothing when it is not valid UTF-8 or holds a NUL byte.
std::optional<std::string> path_text(const fs::path& path);
// A path from text; nothing when the text holds a NUL byte.
std::optional<fs::path> text_path(std::string_view text);

}  // namespace common
