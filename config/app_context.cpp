/*
 * Assembles the application context from built-in constants and the asset table passed in, and
 * answers lookups on it: which window has a label, and whether a page may call a command.
 * build_application_context checks the version and the development address before it fills any
 * field, and throws std::logic_error if either is malformed. AllowList::allows uses glob_match to
 * compare a window label with the patterns of a grant.
 */
#include "config/app_context.hpp"

#include <charconv>
#include <stdexcept>

#include "zeptu/build_settings.hpp"

namespace app_config {

namespace {

constexpr std::string_view kVersion = "0.1.46";
constexpr std::string_view kDevUrl = "http://127.0.0.1:1420/";

// A development address must be "http://host[:port]/...": enough for the one constant it checks.
bool valid_dev_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return false;
  std::string_view rest = url.substr(scheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  std::string_view authority = rest.substr(0, slash);
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit, so the end pointer must be compared too: "14x0"
    // would otherwise pass as 14.
    if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || value > 65535) return false;
    authority = authority.substr(0, colon);
  }
  // Catches ":1420/", where the text before the slash is not empty but no host is left once the
  // port is cut off.
  return !authority.empty();
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    // A zero must be the whole part: "0.1.46" passes, "01.2.3" does not.
    if (p == end || (*p == '0' && p + 1 != end && p[1] != '.')) return std::nullopt;  // no leading zeros
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    // A part too large for 64 bits is refused here through ec.
    if (ec != std::errc() || next == p) return std::nullopt;
    p = next;
  }
  if (p != end) return std::nullopt;
  return v;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes one more character and matching resumes just after it.
      // With "ma*n" and "main-n" the first "n" matches too early, so the star grows to "in-" and
      // the last "n" completes the match.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Refuses by default: an unknown command, a local-only grant called from elsewhere, or a grant
// whose window list is empty all give false.
bool AllowList::allows(std::string_view command, std::string_view window_label, bool local_origin) const {
  const auto it = grants_.find(command);
  if (it == grants_.end()) return false;
  if (it->second.local_only && !local_origin) return false;
  for (const std::string& pattern : it->second.windows) {
    if (glob_match(pattern, window_label)) return true;
  }
  return false;
}

// The pointer refers into the windows vector, so it is valid only while the context lives and that
// vector is unchanged.
const WindowConfig* ApplicationContext::window(std::string_view label) const {
  for (const WindowConfig& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

ApplicationContext build_application_context(AssetTable assets) {
  ApplicationContext ctx;
  const auto version = parse_semver(kVersion);
  if (!version) throw std::logic_error("the built-in version does not parse");
  if (!valid_dev_url(kDevUrl)) throw std::logic_error("the built-in development address does not parse");

  ctx.product_name = "Zeptu Connect";
  ctx.version = *version;
  ctx.version_text = std::string(kVersion);
  ctx.identifier = zeptu::build::app_identifier;
  ctx.package = PackageInfo{"Zeptu Connect", *version, "", "Zeptu desktop agent connection and history migration",
                            "zeptu-desktop"};
  ctx.build = BuildSettings{"../dist", std::string(kDevUrl)};

  WindowConfig main;
  // Must match the "main" pattern that build_allow_list puts in its grants; under another label
  // this window would be refused every command.
  main.label = "main";
  main.page = "index.html";
  main.title = "Zeptu";
  main.width = 980;
  main.height = 701;
  main.resizable = false;
  main.maximizable = false;
  main.visible = false;
  main.theme = "light";
  main.title_bar_style = TitleBarStyle::Overlay;
  main.hidden_title = true;
  ctx.windows.push_back(std::move(main));

  ctx.csp = std::string(kContentSecurityPolicy);
  ctx.asset_protocol_enabled = false;
  ctx.bundle_icons = {"icons/icon.png", "icons/icon.icns", "icons/icon.ico"};
  ctx.updater = UpdaterConfig{{std::string(zeptu::build::site_origin) + "/downloads/connect/mac/latest.json"},
                              zeptu::build::update_pubkey, true};
  ctx.assets = assets;
  ctx.default_icon = default_window_icon();
  ctx.allow_list = build_allow_list();
  return ctx;
}

}  // namespace app_config
