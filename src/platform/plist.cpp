/*
 * Finds one key in the top-level dictionary of a property list and turns its scalar value into
 * text. The file reader gathers a bounded number of bytes and hands them to the in-memory lookup,
 * which can also be called directly. That lookup checks size and shape, has libplist build the
 * tree, finds the key and passes its node to the converter. Each failure ends the path early as an
 * error result, and no state is kept between calls.
 */
#include "platform/plist.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <plist/plist.h>

#include "common/fd.hpp"

namespace platform {
namespace {

// Lets a unique_ptr free the whole tree on every return path. libplist's plist_t is itself a void
// pointer, hence the void element type.
struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};

// Seconds since 2001-01-01T00:00:00Z, the epoch of property-list dates.
std::string date_text(std::int32_t seconds) {
  constexpr std::time_t kEpoch2001 = 978307200;
  // Negative values reach back before 2001: -1 gives "2000-12-31T23:59:59Z", and 86400 gives
  // "2001-01-02T00:00:00Z".
  std::time_t t = kEpoch2001 + seconds;
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return {};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string base64(const char* bytes, std::uint64_t length) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. Five bytes need 4 * 2 + 1 = 9; the call returns 8, and the resize
  // below drops the NUL.
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes),
                          static_cast<int>(length));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

common::Result<std::string> raw_value(plist_t value) {
  switch (plist_get_node_type(value)) {
    case PLIST_STRING: {
      // Read in place with its length: the copying reader asserts that the text holds no NUL, and a
      // crafted bundle's UTF-16 string can hold one. Such a string is no value of this system's keys.
      std::uint64_t length = 0;
      const char* text = plist_get_string_ptr(value, &length);
      if (text == nullptr) return std::string();
      const std::string_view view(text, static_cast<std::size_t>(length));
      if (view.find('\0') != std::string_view::npos) return common::fail("property list string holds a NUL character");
      return std::string(view);
    }
    case PLIST_BOOLEAN: {
      std::uint8_t flag = 0;
      plist_get_bool_val(value, &flag);
      return std::string(flag != 0 ? "true" : "false");
    }
    case PLIST_UINT: {
      // Stored as 64 bits; written in the file as a signed number.
      std::uint64_t number = 0;
      plist_get_uint_val(value, &number);
      // The cast brings negative numbers back: a stored 0xFFFFFFFFFFFFFFFF is written as "-1".
      return fmt::format("{}", static_cast<std::int64_t>(number));
    }
    case PLIST_REAL: {
      double number = 0;
      plist_get_real_val(value, &number);
      return fmt::format("{}", number);
    }
    case PLIST_DATE: {
      std::int32_t seconds = 0, micros = 0;
      // The microseconds are read only because the call delivers them; the text stops at whole
      // seconds.
      plist_get_date_val(value, &seconds, &micros);
      return date_text(seconds);
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      std::uint64_t length = 0;
      plist_get_data_val(value, &bytes, &length);
      // libplist hands over an allocated copy of the data, so it is encoded first and then freed
      // here.
      std::string out = base64(bytes, length);
      std::free(bytes);
      return out;
    }
    // Arrays and dictionaries end here, as does any other node type without a case above.
    default:
      return common::fail("property list value is not a scalar");
  }
}

}  // namespace

common::Result<std::string> plist_value_of(std::string_view bytes, std::string_view key) {
  // Comes first so that the shape check has bounded work and the size fits the 32-bit length
  // passed to libplist.
  if (bytes.size() > kMaxPlistBytes) return common::fail("property list is too large");
  ZEPTU_TRY(check_plist_shape(bytes));
  plist_t parsed = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &parsed);
  // Owns the tree from here on. The node found below is borrowed from it, so the text must be
  // copied out before this function returns.
  std::unique_ptr<void, PlistFree> root(parsed);
  if (!root) return common::fail("property list cannot be parsed");
  if (plist_get_node_type(parsed) != PLIST_DICT) return common::fail("property list has no top-level dictionary");
  // A string_view need not end in NUL, but the lookup takes a C string. A key with a NUL inside
  // would be cut short there and could match another key, so it is refused.
  const std::string name(key);
  if (name.find('\0') != std::string::npos) return common::fail("property list has no such key");
  plist_t value = plist_dict_get_item(parsed, name.c_str());
  if (value == nullptr) return common::fail("property list has no such key");
  return raw_value(value);
}

common::Result<std::string> plist_value(const std::filesystem::path& file, std::string_view key) {
  // A FIFO in place of the file cannot stall the caller; only regular files are read.
  auto opened = common::open_regular_file(file, common::FollowLinks::yes);
  if (!opened) {
    if (opened.error().kind == common::OpenFault::not_regular) return common::fail("property list is not a regular file");
    return common::fail(std::strerror(opened.error().error));
  }
  const common::UniqueFd& fd = opened->fd;
  const struct stat& st = opened->status;
  // Turns away an oversized file before any of it is read. The loop below checks again, because
  // the file can grow after its status was taken.
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxPlistBytes) return common::fail("property list is too large");
  std::string bytes;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(std::strerror(errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // Checked after each block, so the buffer passes the limit by at most 8192 bytes before the
    // read is given up.
    if (bytes.size() > kMaxPlistBytes) return common::fail("property list is too large");
  }
  return plist_value_of(bytes, key);
}

}  // namespace platform
