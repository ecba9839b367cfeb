// Release documents, with a semantic-version parser and ordering of our own (written by hand: no Debian
// library offers one for C++).
#include "local/latest/latest.hpp"

#include <limits>

#include "local/versions/versions.hpp"

namespace latest {
namespace {

// An empty text is not a number, which is how an empty piece, as in "1..2", gets rejected by
// number.
bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// ASCII letters, digits and hyphens only. Refusing an empty text makes "1.0.0-" and "1.0.0-a..b"
// fail in parse_semver.
bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Reads a decimal number that must fit in max_bits, from 1 to 64; none for a sign, a blank, an
// empty text or a value too large. 64 is handled apart because shifting a 64-bit value by 64 is
// undefined.
std::optional<std::uint64_t> number(std::string_view s, unsigned max_bits) {
  if (!is_digits(s)) return std::nullopt;
  const std::uint64_t limit = max_bits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << max_bits) - 1;
  std::uint64_t v = 0;
  for (char c : s) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps. With 32 bits the limit is 4294967295: at v =
    // 429496729 a digit 5 still passes, as (limit - 5) / 10 is 429496729, while a digit 6 gives
    // 429496728 and fails.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Empty pieces are kept, so "1..2" gives three pieces and an empty text gives one empty piece. The
// pieces are views into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Numeric identifiers rank below alphanumeric ones; numbers by value (equal values by their text, so that
// only identical identifiers compare equal), others by their bytes.
int compare_identifier(const std::string& a, const std::string& b) {
  bool na = is_digits(a), nb = is_digits(b);
  if (na && nb) {
    // Compared as text because an identifier may have more digits than any integer type holds.
    // Without leading zeros the longer number is the greater: "9" is below "10" by length. "007"
    // and "7" tie here and are separated by the full text below, "007" first.
    std::string_view ta = a, tb = b;
    while (ta.size() > 1 && ta.front() == '0') ta.remove_prefix(1);
    while (tb.size() > 1 && tb.front() == '0') tb.remove_prefix(1);
    if (ta.size() != tb.size()) return ta.size() < tb.size() ? -1 : 1;
    if (int c = ta.compare(tb); c != 0) return c < 0 ? -1 : 1;
  } else if (na != nb) {
    return na ? -1 : 1;
  }
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The first differing identifier decides; when one list is the start of the other, the shorter
// ranks lower, so "alpha" is below "alpha.1".
int compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (int c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Folder names that parse_semver refuses, such as "v1.2.3", are passed over. Pre-releases take
// part, so "2.0.0-beta" wins over "1.9.0". The name is returned as listed.
std::optional<std::string> from_listing(const Json& items) {
  std::optional<SemVer> best;
  std::string best_name;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    auto type = item.find("type");
    auto name = item.find("name");
    if (type == item.end() || *type != Json("dir") || name == item.end() || !name->is_string()) continue;
    const auto& text = name->get_ref<const std::string&>();
    auto v = parse_semver(text);
    if (!v) continue;
    if (!best || compare(*v, *best) >= 0) {
      best = std::move(v);
      best_name = text;
    }
  }
  if (!best) return std::nullopt;
  return best_name;
}

// Follows the keys downwards and gives null as soon as a step is not an object or lacks the key.
// The result points into value, which must stay alive and unchanged while it is used.
const Json* at_path(const Json& value, std::initializer_list<const char*> keys) {
  const Json* cur = &value;
  for (const char* key : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// Pieces that are not 32-bit numbers are left out rather than counted as zero: "26.x.5" gives {26,
// 5}. Keys compare element by element, so 26.10 ranks above 26.9, which a text comparison would
// reverse.
std::vector<std::uint32_t> ordering_key(std::string_view version) {
  std::vector<std::uint32_t> key;
  for (auto part : split(version, '.')) {
    if (auto n = number(part, 32)) key.push_back(static_cast<std::uint32_t>(*n));
  }
  return key;
}

std::optional<std::string> from_catalogue(const Json& availabilities) {
  static constexpr std::string_view kPrefix = "OpenAI.Codex_";
  static constexpr std::string_view kSuffix = "_x64__2p2nqsd0c76g0";
  std::optional<std::string> best;
  std::vector<std::uint32_t> best_key;
  for (const auto& availability : availabilities) {
    const Json* packages = at_path(availability, {"Sku", "Properties", "Packages"});
    if (packages == nullptr || !packages->is_array()) continue;
    for (const auto& package : *packages) {
      const Json* name = at_path(package, {"PackageFullName"});
      if (name == nullptr || !name->is_string()) continue;
      std::string_view text = name->get_ref<const std::string&>();
      // The length test keeps prefix and suffix from overlapping: a text whose single underscore
      // ends the one and starts the other has 31 characters, while the two need 13 + 19 = 32.
      // Without it the subtraction in the next statement would wrap around.
      if (text.size() < kPrefix.size() + kSuffix.size() || !text.starts_with(kPrefix) || !text.ends_with(kSuffix)) continue;
      auto version = versions::clean_version(text.substr(kPrefix.size(), text.size() - kPrefix.size() - kSuffix.size()));
      if (!version) continue;
      auto key = ordering_key(*version);
      if (!best || !(key < best_key)) {  // later candidates win ties
        best = std::move(version);
        best_key = std::move(key);
      }
    }
  }
  return best;
}

}  // namespace

// Cuts from the right-hand parts inwards. The '+' goes first because build identifiers may contain
// '-', and the first '-' then starts the pre-release, which may contain more of them.
// "1.2.3-rc.1+b-7" gives build {"b-7"}, pre {"rc", "1"} and the core 1.2.3.
std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.')) {
      if (!is_identifier(id)) return std::nullopt;
      v.build.emplace_back(id);
    }
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      // A numeric pre-release identifier may be "0" but not "01"; "01a" passes because it is not
      // all digits. Build identifiers have no such rule, so "+007" is accepted.
      if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id.front() == '0')) return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    if (core[i].size() > 1 && core[i].front() == '0') return std::nullopt;
    auto n = number(core[i], 64);
    if (!n) return std::nullopt;
    *fields[i] = *n;
  }
  return v;
}

int compare(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A release ranks above its pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  // Both lists are empty or both are filled by now. That matters because compare_lists would rank
  // a release, with its empty list, below its pre-releases.
  if (int c = compare_lists(a.pre, b.pre); c != 0) return c;
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_lists(a.build, b.build);
}

// The document's shape picks the reader, and the choice is final: once the catalogue array is
// present, its answer stands even when it is none, and a "version" key is not consulted.
std::optional<std::string> release(const Json& document) {
  if (document.is_array()) return from_listing(document);
  const Json* availabilities = at_path(document, {"Product", "DisplaySkuAvailabilities"});
  if (availabilities != nullptr && availabilities->is_array()) return from_catalogue(*availabilities);
  const Json* version = at_path(document, {"version"});
  if (version == nullptr || !version->is_string()) return std::nullopt;
  std::string_view text = version->get_ref<const std::string&>();
  // Only the part before the first comma counts: "4.5.6,789" passes "4.5.6" on. Without a comma,
  // find returns npos and substr takes the whole text.
  return versions::clean_version(text.substr(0, text.find(',')));
}

}  // namespace latest
