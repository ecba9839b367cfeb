/*
 * Asks the update feed for a manifest and turns it into a Release that is newer than the running
 * version and fits this platform. fetch_manifest tries the endpoints in order and read_manifest
 * validates an answer; available then applies the version, platform and URL checks. check cuts the
 * result down to what an offer shows, while manual runs available afresh and opens the disk
 * image's address instead. Nothing is remembered between calls: a caller that wants to keep a
 * Release can use release_to_json and release_from_json.
 */
#include "app_update/check.hpp"

#include <array>

#include "app_update/semver.hpp"
#include "app_update/signature.hpp"
#include "app_update/transport.hpp"
#include "app_update/trust.hpp"

namespace app_update {
namespace {

std::string key(std::string_view k) { return std::string(k); }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the placeholder
  // cannot loop forever. An empty search text would never end; the callers pass fixed
  // placeholders.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// What one manifest says, or why it cannot be used.
struct Manifest {
  // Without a leading "v"; this is the form later compared and offered.
  std::string version;
  Version parsed;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // The whole manifest, kept because manual reads the disk image's address from it later.
  common::Json document;
};

// Absent and null both give nothing and leave valid alone; a value of another type gives nothing
// and clears valid. The flag is never set back to true, so a caller can pass one flag through
// several reads and test it once.
std::optional<std::string> optional_text(const common::Json& object, std::string_view name, bool& valid) {
  const common::Json* value = common::member(object, name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    valid = false;
    return std::nullopt;
  }
  return value->get<std::string>();
}

std::expected<Manifest, Failure> read_manifest(const std::string& body) {
  auto document = common::parse_json(body, 64);
  if (!document || !document->is_object())
    return std::unexpected(Failure::other("the manifest is not a JSON object"));
  Manifest m;
  bool valid = true;
  auto version = optional_text(*document, "version", valid);
  // "name" is a fallback for a missing or null "version" only: a version given as a number has
  // already cleared valid, and a good name does not rescue it.
  if (!version) version = optional_text(*document, "name", valid);
  if (!valid || !version) return std::unexpected(Failure::other("the manifest names no version"));
  std::string_view text = *version;
  // Drops one prefix letter: "v1.4.0" becomes "1.4.0", while "vv1.4.0" keeps a "v" and goes to the
  // parser that way.
  if (text.starts_with('v')) text.remove_prefix(1);
  auto parsed = parse_version(text);
  if (!parsed) return std::unexpected(Failure::other("the manifest's version is not a semantic version"));
  m.version = std::string(text);
  m.parsed = *parsed;
  m.notes = optional_text(*document, "notes", valid);
  m.pub_date = optional_text(*document, "pub_date", valid);
  if (!valid) return std::unexpected(Failure::other("the manifest's notes or date are not text"));
  // Moved last, because the reads above still look into the document.
  m.document = std::move(*document);
  return m;
}

// The feed's manifest: nothing for a 204 answer. The first endpoint that gives a usable answer decides.
std::expected<std::optional<Manifest>, Failure> fetch_manifest(const UpdateConfig& config) {
  // Holds the latest failure; if every endpoint fails, the caller sees the reason of the last one
  // tried.
  Failure last = Failure::other("no update endpoint is configured");
  for (const auto& endpoint : config.endpoints) {
    std::string address = expand_endpoint(endpoint, config);
    auto url = parse_url(address);
    // Checked after the placeholders are filled in and before any request is sent.
    if (!url || url->scheme != "https") {
      last = Failure::other("the update endpoint does not use https");
      continue;
    }
    // Declared inside the loop so that pieces received from a failed endpoint do not end up in
    // front of the next one's answer.
    std::string body;
    FetchRequest request{url->href(), config.feed_timeout, config.max_manifest_bytes, &config.transport};
    auto status =
        fetch(request, [&](std::string_view piece, std::optional<std::uint64_t>) { body.append(piece); });
    if (!status) {
      last = status.error();
      continue;
    }
    // A 204 is a final answer, not a failure: the remaining endpoints are not asked.
    if (*status == 204) return std::optional<Manifest>();
    if (*status < 200 || *status > 299) {
      last = Failure::other("the update feed answered status " + std::to_string(*status));
      continue;
    }
    auto manifest = read_manifest(body);
    // An unusable manifest counts like a failed request, so the next endpoint gets its turn.
    if (!manifest) {
      last = manifest.error();
      continue;
    }
    return std::optional<Manifest>(std::move(*manifest));
  }
  return std::unexpected(last);
}

}  // namespace

// Fills in each occurrence of the three placeholders: with target "linux" and arch "x86_64",
// "/{{target}}/{{arch}}" becomes "/linux/x86_64". Other text in braces stays as it is.
std::string expand_endpoint(std::string_view endpoint, const UpdateConfig& config) {
  std::string out(endpoint);
  replace_all(out, "{{current_version}}", config.current_version);
  replace_all(out, "{{target}}", config.target);
  replace_all(out, "{{arch}}", config.arch);
  return out;
}

common::Json release_to_json(const Release& r) {
  common::Json j = common::Json::object();
  j["version"] = r.version;
  j["currentVersion"] = r.current_version;
  j["notes"] = r.notes ? common::Json(*r.notes) : common::Json();
  j["pubDate"] = r.pub_date ? common::Json(*r.pub_date) : common::Json();
  j["url"] = r.download_url.href();
  j["signature"] = r.signature;
  j["manifest"] = r.manifest;
  j["downloadTimeoutMs"] = r.download_timeout.count();
  return j;
}

// The counterpart of release_to_json. Version, current version, url, signature and an integer
// timeout are required, and the url must parse again; notes, date and manifest may be missing.
std::optional<Release> release_from_json(const common::Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto version = common::string_member(j, "version");
  auto current = common::string_member(j, "currentVersion");
  auto url = common::string_member(j, "url");
  auto signature = common::string_member(j, "signature");
  const common::Json* timeout = common::member(j, "downloadTimeoutMs");
  if (!version || !current || !url || !signature || timeout == nullptr || !timeout->is_number_integer())
    return std::nullopt;
  auto parsed = parse_url(*url);
  if (!parsed) return std::nullopt;
  Release r;
  r.version = *version;
  r.current_version = *current;
  r.notes = common::string_member(j, "notes");
  r.pub_date = common::string_member(j, "pubDate");
  r.download_url = std::move(*parsed);
  r.signature = *signature;
  if (const common::Json* m = common::member(j, "manifest")) r.manifest = *m;
  r.download_timeout = std::chrono::milliseconds(timeout->get<std::int64_t>());
  return r;
}

// Has three outcomes: a failure, an empty optional for "no update", and a release. Keep the last
// two apart from the first, since callers report them differently.
static common::Result<std::optional<Release>> available_unguarded(const UpdateConfig& config) {
  // Building the checker: everything it needs must be usable before the feed is asked.
  if (config.endpoints.empty()) return common::fail(update_error(Failure::other("no update endpoint")));
  if (auto key = decode_public_key(config.pubkey); !key) return common::fail(update_error(key.error()));
  auto current = parse_version(config.current_version);
  if (!current)
    return common::fail(update_error(Failure::other("the running version is not a semantic version")));
  if (config.arch.empty() || config.target.empty())
    return common::fail(update_error(Failure::other("no updates for this processor or system")));

  auto manifest = fetch_manifest(config);
  if (!manifest) return common::fail(update_error(manifest.error()));
  if (!*manifest) return std::optional<Release>();
  Manifest& m = **manifest;
  // Only a strictly newer version counts: a feed that names 1.4.0 offers nothing to a running
  // 1.4.0, and an older version causes no downgrade.
  if (compare(m.parsed, *current) != std::strong_ordering::greater) return std::optional<Release>();

  // The archive and signature of this platform; a manifest without platforms carries them at the top.
  const common::Json* entry = &m.document;
  // When "platforms" is present it alone decides: a missing key means no update, but a value of
  // the wrong type, null included, is a failure. There is no falling back to the top-level fields.
  if (const common::Json* platforms = common::member(m.document, "platforms")) {
    if (!platforms->is_object()) return common::fail(key(kUpdateNetwork));
    entry = common::member(*platforms, config.platform_key());
    if (entry == nullptr) return std::optional<Release>();  // nothing for this platform
    if (!entry->is_object()) return common::fail(key(kUpdateNetwork));
  }
  auto url_text = common::string_member(*entry, "url");
  auto signature = common::string_member(*entry, "signature");
  if (!url_text || !signature) return common::fail(key(kUpdateNetwork));
  auto url = parse_url(*url_text);
  if (!url) return common::fail(key(kUpdateNetwork));

  static constexpr std::array<std::string_view, 1> kArchive{kArchiveSuffix};
  // The check is tied to the manifest's own version, so an address that does not pass for that
  // version fails the call instead of being offered.
  if (!trusted_artifact(*url, m.version, kChannel, kArchive, config.site_host))
    return common::fail(key(kUpdateNetwork));

  Release release;
  release.version = m.version;
  release.current_version = config.current_version;
  release.notes = m.notes;
  release.pub_date = m.pub_date;
  release.download_url = std::move(*url);
  release.signature = std::move(*signature);
  // entry may point into this document, so every lookup through it has to come before this move.
  release.manifest = std::move(m.document);
  release.download_timeout = config.download_timeout;
  return std::optional<Release>(std::move(release));
}

common::Result<std::optional<Release>> available(const UpdateConfig& config) {
  return guarded(kUpdateNetwork, [&] { return available_unguarded(config); });
}

// Leaves out the address, signature and manifest that release_to_json writes.
common::OrderedJson offer_json(const Release& release) {
  common::OrderedJson offer = common::OrderedJson::object();
  offer["version"] = release.version;
  offer["currentVersion"] = release.current_version;
  offer["notes"] = release.notes ? common::OrderedJson(*release.notes) : common::OrderedJson();
  return offer;
}

common::Result<common::OrderedJson> check(const UpdateConfig& config) {
  return guarded(kUpdateNetwork, [&]() -> common::Result<common::OrderedJson> {
    ZEPTU_ASSIGN_OR_RETURN(const std::optional<Release> release, available(config));
    // No update is a successful, empty JSON value, distinct from an error.
    if (!release) return common::OrderedJson();
    return offer_json(*release);
  });
}

common::Result<void> manual(const UpdateConfig& config, std::string_view version, const UrlOpener& open_url) {
  return guarded(kUpdateNetwork, [&]() -> common::Result<void> {
    ZEPTU_ASSIGN_OR_RETURN(const std::optional<Release> release, available(config));
    // The feed is asked again, so its answer may differ from the offer the user saw: if 1.5.0 was
    // offered and the feed now names 1.5.1, or nothing newer, the call stops with kUpdateChanged.
    if (!release || release->version != version) return common::fail(key(kUpdateChanged));
    // Stays null if any step of platforms, this platform's entry or "dmg" is missing or not an
    // object, so the one test below covers them all. A manifest with top-level fields only
    // therefore has no manual download.
    const common::Json* value = nullptr;
    if (const common::Json* platforms = common::member(release->manifest, "platforms"))
      if (const common::Json* entry =
              platforms->is_object() ? common::member(*platforms, config.platform_key()) : nullptr)
        value = entry->is_object() ? common::member(*entry, "dmg") : nullptr;
    if (value == nullptr || !value->is_string()) return common::fail(key(kUpdateNetwork));
    auto url = parse_url(value->get<std::string>());
    if (!url) return common::fail(key(kUpdateNetwork));
    static constexpr std::array<std::string_view, 1> kDiskImage{kDiskImageSuffix};
    // available checked the archive's address only; the disk image has its own address and suffix
    // and needs its own check.
    if (!trusted_artifact(*url, version, kChannel, kDiskImage, config.site_host))
      return common::fail(key(kUpdateNetwork));
    // A missing opener and one that reports false end in the same failure.
    if (!open_url || !open_url(url->href())) return common::fail(key(kUpdateNetwork));
    return {};
  });
}

}  // namespace app_update
