#include "local/storage/locks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "common/sha256.hpp"
#include "local/error.hpp"
#include "local/storage/paths.hpp"
#include "local/storage/stores.hpp"

namespace storage {
namespace {

constexpr std::string_view kBusy = "operation_busy: Another Zeptu process is changing this data directory";

// Length of the valid UTF-8 sequence at text[i], or 0 with `bad` set to the length of the maximal
// subpart that has to become one U+FFFD (at least 1).
std::size_t utf8_sequence(std::string_view text, std::size_t i, std::size_t& bad) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  bad = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead == 0xE0) length = 3, low = 0xA0;
  else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) length = 3;
  else if (lead == 0xED) length = 3, high = 0x9F;
  else if (lead == 0xF0) length = 4, low = 0x90;
  else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
  else if (lead == 0xF4) length = 4, high = 0x8F;
  else return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= text.size()) return 0;
    const unsigned char c = byte(i + k);
    const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
    if (c < lo || c > hi) return 0;
    bad = k + 1;
  }
  return length;
}

// The path's bytes as UTF-8 with every maximal invalid subsequence replaced by U+FFFD.
std::string lossy_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 1;
    std::size_t length = utf8_sequence(bytes, i, bad);
    if (length > 0) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append("\uFFFD");
      i += bad;
    }
  }
  return out;
}

std::string error_text(const std::error_code& ec) { return system_text(ec); }

}  // namespace

std::string home_lock_name(const fs::path& home) { return common::sha256_hex(lossy_text(home.native())) + ".lock"; }

common::Result<HomeLock> lock_home_in_store(const fs::path& home, const fs::path& store) {
  const fs::path folder = locks_dir(store);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return common::fail(local::error("backup_failed", error_text(ec)));
  if (::chmod(folder.c_str(), 0700) != 0) return common::fail(local::os_error("permission_denied", errno));

  fs::path path = folder / home_lock_name(home);
  common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return common::fail(local::os_error("lock_failed", errno));
  if (::fchmod(fd.get(), 0600) != 0) return common::fail(local::os_error("permission_denied", errno));
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return common::fail(std::string(kBusy));
  return HomeLock(std::move(path), std::move(fd));
}

common::Result<HomeLocks> lock_home(const fs::path& home, const fs::path& data_dir) {
  auto stores = backup_stores(data_dir);
  if (!stores) return common::fail(stores.error());
  HomeLocks held;
  held.reserve(stores->size());
  for (const auto& store : *stores) {
    auto lock = lock_home_in_store(home, store);
    if (!lock) return common::fail(lock.error());  // `held` is dropped: the earlier locks are released
    held.push_back(std::move(*lock));
  }
  return held;
}

}  // namespace storage
