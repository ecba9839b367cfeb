#pragma once
// The update check: whether a newer trusted release is offered on the feed, the `Offer` answer of the
// check command and the manual download of the offered disk image. Every call fetches the feed anew.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app_update/config.hpp"
#include "app_update/errors.hpp"
#include "app_update/url.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace app_update {

// One offered release, as the feed described it.
struct Release {
  std::string version;          // the offered version
  std::string current_version;  // the running version
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  Url download_url;       // the ".app.tar.gz" archive, already judged trusted
  std::string signature;  // Base64 of the archive's minisign signature file
  common::Json manifest;  // the whole manifest as received
  std::chrono::milliseconds download_timeout{0};
};

// The record as kept in the pending slot, and back.
common::Json release_to_json(const Release& release);
std::optional<Release> release_from_json(const common::Json& json);

// A newer release offered for this platform, nothing (no newer release, a 204 answer, no entry for this
// platform), or the failure as an update message key in the error branch.
common::Result<std::optional<Release>> available(const UpdateConfig& config);

// The `Offer` of a release: {"version", "currentVersion", "notes"} in this order.
common::OrderedJson offer_json(const Release& release);

// The check command: an `Offer`, or null; an update message key in the error branch.
common::Result<common::OrderedJson> check(const UpdateConfig& config);

// Opens a URL in the default browser; the error branch when it cannot.
using UrlOpener = std::function<common::Result<void>(const std::string& url)>;

// The manual download command: opens the disk image of the offered `version` in the default browser.
common::Result<void> manual(const UpdateConfig& config, std::string_view version, const UrlOpener& open_url);

// The feed endpoints with their placeholders replaced.
std::string expand_endpoint(std::string_view endpoint, const UpdateConfig& config);

}  // namespace app_update
