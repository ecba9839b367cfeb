/*
 * Computes SHA-256 digests over an OpenSSL context that each hasher owns through a pointer. The
 * helpers for memory and for files follow the order the class needs: construct, update as often as
 * wanted, then final_hex once. A failed setup throws, while a file that cannot be opened or read
 * comes back as an error value.
 */
#include "common/sha256.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <openssl/evp.h>

#include "common/fd.hpp"

namespace common {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  // Freeing a null context does nothing, so this also holds when the constructor throws because no
  // context was made.
  ~State() { EVP_MD_CTX_free(ctx); }
};

namespace {

// The algorithm looked up once: given by name at each start, it is looked up again in the library's
// shared table (under its lock) for every hash, a cost of its own when thousands of small files are
// hashed side by side.
const EVP_MD* sha256_method() {
  // A function-local static is initialised once even under concurrent first calls; the fetched
  // method is kept for the life of the process.
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, sha256_method(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is unavailable");
  }
}
// Defaulted here and not in the header, because unique_ptr can destroy State only where the type
// is complete.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256 Sha256::copy() const {
  Sha256 twin;
  // Overwrites the fresh start made by the constructor; from here on the two hashers advance
  // independently.
  if (EVP_MD_CTX_copy_ex(twin.state_->ctx, state_->ctx) != 1) throw std::runtime_error("SHA-256 state cannot be copied");
  return twin;
}

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
void Sha256::update(const void* data, std::size_t size) {
  if (size > 0) EVP_DigestUpdate(state_->ctx, data, size);
}

std::string Sha256::final_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, digest, &len);
  return to_hex(digest, len);
}

std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    // High nibble first: 0xAF becomes "af".
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.final_hex();
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(std::strerror(errno));
  Sha256 h;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so the same read is tried again.
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) break;
    h.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return h.final_hex();
}

}  // namespace common
