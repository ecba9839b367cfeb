#pragma once
// The update message keys, the one text with which every update command rejects, and the failures of the
// update machinery (feed, download, signature, install) with their translation into those keys. A
// failure's detail is for debugging only: it never reaches the web interface.
#include <exception>
#include <expected>
#include <string>
#include <string_view>

namespace app_update {

inline constexpr std::string_view kUpdateBusy = "updateBusy";
inline constexpr std::string_view kUpdateChanged = "updateChanged";
inline constexpr std::string_view kUpdateNetwork = "updateNetwork";
inline constexpr std::string_view kUpdateSignature = "updateSignature";
inline constexpr std::string_view kUpdatePermission = "updatePermission";
inline constexpr std::string_view kUpdateSpace = "updateSpace";
inline constexpr std::string_view kUpdateInstallError = "updateInstallError";
inline constexpr std::string_view kUpdateMoveApp = "updateMoveApp";

struct Failure {
  enum class Kind {
    Signature,       // undecodable signature, failed verification, wrong or missing signed version, bad key
    Io,              // a file operation failed with the system error `error`
    RollbackFailed,  // the install failed and the previous bundle could not be put back (detail: where it is)
    Other,           // feed, transport, status, manifest, URL, archive format, configuration
  };
  Kind kind = Kind::Other;
  int error = 0;  // errno of an Io failure
  std::string detail;

  static Failure signature(std::string detail) { return {Kind::Signature, 0, std::move(detail)}; }
  static Failure io(int error, std::string detail) { return {Kind::Io, error, std::move(detail)}; }
  static Failure rollback(std::string detail) { return {Kind::RollbackFailed, 0, std::move(detail)}; }
  static Failure other(std::string detail) { return {Kind::Other, 0, std::move(detail)}; }
};

// The update message key of a failure; the failure itself is dropped.
std::string update_error(Failure failure);

// Runs a command body so that no exception leaves it: one becomes the fallback key.
template <class F>
auto guarded(std::string_view fallback, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    return std::unexpected(std::string(fallback));
  }
}

}  // namespace app_update
