// Version texts: the three fixed patterns (PCRE2), the clean-version rule, the scan of "--version" output
// and the package-file rule. The UTF-8 repair is written here by hand: none of the libraries in use
// replaces invalid sequences the way the probes need (one U+FFFD per maximal invalid subpart).
#include <array>
#include <cctype>
#include <memory>
#include <vector>

// Reduces free text to a bare version string. cli_text strips terminal escape sequences, matches
// line by line against line_pattern and passes the captured part to clean_version; package_version
// checks the package's name against the agent's row and ends in clean_version too, so both apply
// the same length and digit rules. The compiled patterns are shared, while match data belongs to a
// single call. The width must be defined before pcre2.h is included, as the header picks its
// function names from it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "common/unicode.hpp"
#include "local/versions/versions.hpp"

namespace versions {
namespace {

class Pattern {
 public:
  explicit Pattern(const char* text) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_DOLLAR_ENDONLY makes $ match only at the very end, not before a final newline. A
    // pattern that fails to compile leaves code_ null, and find then answers none.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
  }
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The start and end of the first match at or after `from`, with capture group 1 (empty when unset).
  struct Match {
    std::size_t start = 0, end = 0;
    std::optional<std::string_view> group1;
  };
  // group1 points into subject, so the caller must keep that text alive while it uses the match.
  std::optional<Match> find(std::string_view subject, std::size_t from = 0) const {
    if (code_ == nullptr) return std::nullopt;
    // Fresh match data for each call is what lets several threads use one Pattern at once.
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    if (!data) return std::nullopt;
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from, 0,
                         data.get(), nullptr);
    // Negative covers both no match and an error, such as a subject that is not valid UTF-8.
    if (rc < 0) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    Match m{ov[0], ov[1], std::nullopt};
    // rc is one more than the highest group that was set, so it is above 1 only when a group took
    // part in the match.
    if (rc > 1 && ov[2] != PCRE2_UNSET) m.group1 = subject.substr(ov[2], ov[3] - ov[2]);
    return m;
  }

 private:
  pcre2_code* code_ = nullptr;
};

// Built once on first use (thread-safe static initialisation), read concurrently afterwards.
const Pattern& version_pattern() {
  static const Pattern p(R"(^[vV]?([0-9]+(?:\.[0-9]+){1,3}(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?)$)");
  return p;
}
const Pattern& ansi_pattern() {
  static const Pattern p(R"(\x1b\[[0-?]*[ -/]*[@-~])");
  return p;
}
const Pattern& line_pattern() {
  static const Pattern p(
      R"((?i)^(?:(?:codex(?:-cli)?|claude(?:\s+code)?|kimi(?:[-\s]code)?|dsh|deepseek[-\s]harness)(?:,?\s+version)?\s*[:=]?\s+|version\s*[:=]?\s+)?([vV]?[0-9]+(?:\.[0-9]+){1,3}(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?)(?:\s+\((?:claude code|codex|kimi code|deepseek harness)\))?$)");
  return p;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts are needed because tolower is undefined for negative values other than EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

struct PackageNames {
  std::string_view agent_id;
  std::vector<std::string_view> names;
};

const std::vector<PackageNames>& package_names() {
  static const std::vector<PackageNames> table = {
      {"codex-desktop", {"codex", "codex-desktop", "openai-codex-electron", "@openai/codex-desktop"}},
      {"claude-desktop", {"claude", "claude-desktop", "@anthropic-ai/claude-desktop"}},
      {"workbuddy", {"workbuddy", "@tencent/workbuddy"}},
      {"deepseek-harness", {"deepseek harness", "deepseek-harness", "dsh-desktop", "@deepseek/harness-desktop"}},
  };
  return table;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) { return common::utf8_lossy(bytes); }

std::optional<std::string> clean_version(std::string_view text) {
  text = common::trim_white_space_and_bom(text);
  // Measured after trimming, so surrounding blanks do not count towards the limit.
  if (text.size() > 128) return std::nullopt;
  auto m = version_pattern().find(text);
  if (!m || !m->group1) return std::nullopt;
  std::string_view v = *m->group1;
  // "v1.2.3" has become "1.2.3" by now; "0.0.0" holds no digit from 1 to 9 and is refused.
  if (v.find_first_of("123456789") == std::string_view::npos) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> cli_text(std::string_view output) {
  const std::string repaired = utf8_lossy(output);
  std::string text;
  text.reserve(repaired.size());
  const auto& ansi = ansi_pattern();
  std::size_t at = 0;
  // An escape sequence has at least three bytes, so at moves forward with each match and the loop
  // ends. "ESC[1mcodex 1.2.3ESC[0m" leaves "codex 1.2.3".
  while (at <= repaired.size()) {
    auto m = ansi.find(repaired, at);
    if (!m) break;
    text.append(repaired, at, m->start - at);
    at = m->end;
  }
  if (at < repaired.size()) text.append(repaired, at);

  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // On the last line nl is npos: the line above took all that was left, and rest becomes empty
    // to end the loop.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = common::trim_white_space_and_bom(line);
    // The whole line must fit: "codex-cli 1.2.3" captures "1.2.3", while "update to 1.2.3
    // available" matches nothing.
    auto m = line_pattern().find(line);
    if (m && m->group1) {
      if (auto v = clean_version(*m->group1)) return v;
    }
  }
  return std::nullopt;
}

std::optional<std::string> package_version(std::string_view agent_id, const Json& package) {
  if (!package.is_object()) return std::nullopt;
  const std::vector<std::string_view>* names = nullptr;
  for (const auto& row : package_names()) {
    if (row.agent_id == agent_id) names = &row.names;
  }
  // An agent without a row has no accepted names, so none of its package files yields a version.
  if (names == nullptr) return std::nullopt;
  for (const char* key : {"name", "productName"}) {
    auto it = package.find(key);
    if (it == package.end() || !it->is_string()) continue;
    const auto& value = it->get_ref<const std::string&>();
    for (auto accepted : *names) {
      if (!ascii_iequal(value, accepted)) continue;
      auto version = package.find("version");
      // The first matching name settles the answer: without a usable version it is none, and
      // productName is not tried after name.
      if (version == package.end() || !version->is_string()) return std::nullopt;
      return clean_version(version->get_ref<const std::string&>());
    }
  }
  return std::nullopt;
}

}  // namespace versions
