/*
 * Reduces a failure to one message key by its kind and, for file errors, by the system error
 * number.
 */
#include "app_update/errors.hpp"

#include <cerrno>

namespace app_update {

std::string update_error(Failure failure) {
  switch (failure.kind) {
    case Failure::Kind::Signature:
      return std::string(kUpdateSignature);
    case Failure::Kind::Io:
      if (failure.error == EPERM || failure.error == EACCES) return std::string(kUpdatePermission);
      if (failure.error == ENOSPC) return std::string(kUpdateSpace);
      return std::string(kUpdateInstallError);
    case Failure::Kind::RollbackFailed:
      return std::string(kUpdateInstallError);
    case Failure::Kind::Other:
      // Falls to the network key, so a damaged archive or a bad manifest also answers
      // `updateNetwork`.
      break;
  }
  return std::string(kUpdateNetwork);
}

}  // namespace app_update
