#include "common/fd.hpp"

#include <fcntl.h>

#include <cerrno>

namespace common {

std::expected<RegularFile, OpenFault> open_regular_file(const std::filesystem::path& path, FollowLinks follow) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (follow == FollowLinks::no) flags |= O_NOFOLLOW;
  RegularFile file;
  for (;;) {
    file.fd.reset(::open(path.c_str(), flags));
    if (file.fd || errno != EINTR) break;
  }
  if (!file.fd) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::unexpected(OpenFault{OpenFault::missing, err});
    if (err == ELOOP && follow == FollowLinks::no) return std::unexpected(OpenFault{OpenFault::symlink, err});
    // A FIFO or device that cannot be opened this way (ENXIO: a FIFO's write end, a socket) is not a file.
    if (err == ENXIO || err == EOPNOTSUPP) return std::unexpected(OpenFault{OpenFault::not_regular, err});
    return std::unexpected(OpenFault{OpenFault::failed, err});
  }
  if (::fstat(file.fd.get(), &file.status) != 0) return std::unexpected(OpenFault{OpenFault::failed, errno});
  if (!S_ISREG(file.status.st_mode)) return std::unexpected(OpenFault{OpenFault::not_regular, 0});
  return file;
}

}  // namespace common
