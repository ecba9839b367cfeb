#pragma once
// The application context: the one immutable record the shell needs to start the application (identity,
// package information, the window, the security policy, the update settings, the packaged front-end, the
// default window icon and the allow-list of the shell's own page commands). Every value is fixed at build
// time; nothing is read from a file.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/assets.hpp"

namespace app_config {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  bool operator==(const SemVer&) const = default;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct BuildSettings {
  std::string front_end_dist;  // relative to the config folder
  std::string dev_url;         // parsed when the context is built
};

enum class TitleBarStyle { Visible, Transparent, Overlay };

struct WindowConfig {
  std::string label;
  std::string page;  // a page of the packaged front-end
  std::string title;
  double width = 0;  // inner size in logical pixels
  double height = 0;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool decorations = true;
  bool focus = true;
  bool shadow = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool center = false;
  bool always_on_top = false;
  bool file_drop = true;
  std::string theme;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool require_signed_version = true;
};

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::span<const unsigned char> rgba;  // four bytes a pixel, row by row
};

// One grant of a shell page command: the windows (glob patterns on the label) and the origin it applies to.
struct Grant {
  std::vector<std::string> windows;
  bool local_only = true;  // pages of the packaged front-end only
};

class AllowList {
 public:
  AllowList() = default;
  explicit AllowList(std::map<std::string, Grant, std::less<>> grants) : grants_(std::move(grants)) {}
  // True when the command is granted to a page of this window, loaded from the packaged front-end or not.
  bool allows(std::string_view command, std::string_view window_label, bool local_origin) const;
  bool contains(std::string_view command) const { return grants_.find(command) != grants_.end(); }
  const std::map<std::string, Grant, std::less<>>& grants() const { return grants_; }

 private:
  std::map<std::string, Grant, std::less<>> grants_;
};

struct ApplicationContext {
  std::string product_name;
  SemVer version;
  std::string version_text;
  std::string identifier;
  PackageInfo package;
  BuildSettings build;
  std::vector<WindowConfig> windows;
  std::string csp;
  bool asset_protocol_enabled = false;
  std::vector<std::string> bundle_icons;
  UpdaterConfig updater;
  AssetTable assets;
  RgbaImage default_icon;
  AllowList allow_list;

  const WindowConfig* window(std::string_view label) const;
};

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "connect-src ipc: http://ipc.localhost";

// Builds the context around the packaged asset table. Throws only on a broken build (a constant that does not
// parse); start-up turns that into its fixed failure line.
ApplicationContext build_application_context(AssetTable assets);

// Glob match of a window label against a grant pattern ("*" any run, "?" one character).
bool glob_match(std::string_view pattern, std::string_view text);

// Parses "MAJOR.MINOR.PATCH" (no pre-release); nothing on a malformed text.
std::optional<SemVer> parse_semver(std::string_view text);

// The granted shell page commands (generated grant set; see allow_list.cpp).
AllowList build_allow_list();

// The default window icon (raw RGBA pixels of icons/icon.png, embedded at build time).
RgbaImage default_window_icon();

}  // namespace app_config
