/*
 * Copies bytes between two descriptors in one of two ways. copy_stream goes straight to
 * buffered_copy when a hasher is given, since a kernel copy never shows the bytes to the program;
 * otherwise it loops on copy_file_range and hands what is left to buffered_copy if the kernel
 * refuses. Both ways advance the descriptors' own positions, which lets the second carry on where
 * the first stopped.
 */
#include "local/storage/stream.hpp"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "local/error.hpp"

namespace storage {
namespace {

// Errors after which the same copy can still be done through a buffer.
bool kernel_copy_unsupported(int error) {
  // EBADF also arises when out is open for appending; a truly bad descriptor fails again in the
  // buffered loop and is reported there.
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EBADF ||
         error == ETXTBSY;
}

common::Result<std::uint64_t> buffered_copy(int in, int out, std::uint64_t left, std::string_view error_code,
                                            common::Sha256* hash) {
  std::vector<char> buffer(kStreamBuffer);
  std::uint64_t copied = 0;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    ssize_t n = ::read(in, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(local::os_error(error_code, errno));
    }
    if (n == 0) break;
    // Hashed once per read, outside the write loop, so a short write cannot feed the same bytes
    // twice.
    if (hash != nullptr) hash->update(buffer.data(), static_cast<std::size_t>(n));
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return common::fail(local::os_error(error_code, errno));
      }
      done += static_cast<std::size_t>(w);
    }
    copied += static_cast<std::uint64_t>(n);
    left -= static_cast<std::uint64_t>(n);
  }
  return copied;
}

}  // namespace

common::Result<std::uint64_t> copy_stream(int in, int out, std::optional<std::uint64_t> count,
                                          std::string_view error_code, common::Sha256* hash) {
  // Without a count the limit is 2^64 - 1, and the zero-length read ends the copy instead.
  std::uint64_t left = count.value_or(std::numeric_limits<std::uint64_t>::max());
  if (hash != nullptr) return buffered_copy(in, out, left, error_code, hash);
  std::uint64_t copied = 0;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30));
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!kernel_copy_unsupported(errno)) return common::fail(local::os_error(error_code, errno));
      // With a count of 100 and a refusal after 60 bytes, left is 40 here and the sum is again
      // 100.
      auto rest = buffered_copy(in, out, left, error_code, nullptr);
      if (!rest) return rest;
      return copied + *rest;
    }
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
    left -= static_cast<std::uint64_t>(n);
  }
  return copied;
}

}  // namespace storage
