/*
 * Turns an offer of the feed into a verified archive held in memory for the install. `download`
 * keeps the pending slot locked from start to end: it asks the feed, streams the archive piece by
 * piece, checks the signature and only then fills the slot. `ProgressThrottle` counts the pieces
 * on the way and decides which of them reach the progress sink.
 */
#include "app_update/download.hpp"

#include "app_update/check.hpp"
#include "app_update/signature.hpp"
#include "app_update/transport.hpp"

namespace app_update {

common::OrderedJson progress_json(const Progress& progress) {
  common::OrderedJson j = common::OrderedJson::object();
  j["received"] = progress.received;
  j["total"] = progress.total ? common::OrderedJson(*progress.total) : common::OrderedJson();
  return j;
}

ProgressThrottle::ProgressThrottle(Clock clock) : clock_(std::move(clock)) {}

std::optional<Progress> ProgressThrottle::piece(std::uint64_t length, std::optional<std::uint64_t> total) {
  received_ += length;
  auto now = clock_();
  // `last_` moves only when a message goes out. Pieces at 0, 50 and 130 ms send at 0 and 130; the
  // bytes of the silent one are included in the next message.
  bool send = !last_ || now - *last_ >= kProgressInterval || (total && received_ == *total);
  if (!send) return std::nullopt;
  last_ = now;
  return Progress{received_, total};
}

common::Result<void> download(Updates& updates, const UpdateConfig& config, std::string_view version,
                              const ProgressSink& progress) {
  return guarded(kUpdateNetwork, [&]() -> common::Result<void> {
    auto slot = updates.pending.try_lock();
    if (!slot) return common::fail(std::string(kUpdateBusy));

    ZEPTU_ASSIGN_OR_RETURN(std::optional<Release> offered, available(config));
    if (!offered || offered->version != version) return common::fail(std::string(kUpdateChanged));
    Release& release = *offered;

    // The same version with the same signature is already pending, so the transfer is skipped.
    if (auto& held = slot->value(); held && held->version == version) {
      auto pending = release_from_json(held->release);
      if (pending && pending->signature == release.signature) return {};
    }
    // Emptied before the transfer, so a failed download leaves nothing pending and two archives
    // are not held at once.
    slot->value().reset();

    std::string archive;
    ProgressThrottle throttle;
    FetchRequest request{release.download_url.href(), release.download_timeout, config.max_archive_bytes,
                         &config.transport};
    auto status = fetch(request, [&](std::string_view piece, std::optional<std::uint64_t> total) {
      archive.append(piece);
      if (auto message = throttle.piece(piece.size(), total); message && progress) progress(*message);
    });
    if (!status) return common::fail(update_error(status.error()));
    if (*status < 200 || *status > 299)
      return common::fail(
          update_error(Failure::other("the download answered status " + std::to_string(*status))));

    auto key = decode_public_key(config.pubkey);
    if (!key) return common::fail(update_error(key.error()));
    auto verified =
        verify_signature(archive, release.signature, *key, release.version, config.require_signed_version);
    if (!verified) return common::fail(update_error(verified.error()));

    slot->value() = PendingUpdate{release.version, release_to_json(release), std::move(archive)};
    return {};
  });
}

}  // namespace app_update
