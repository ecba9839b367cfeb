#pragma once
// SHA-256 through OpenSSL's EVP interface, as lower-case hexadecimal text.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace common {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // A second hasher that has taken in the same bytes as this one.
  Sha256 copy() const;

  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);
  // Lower-case hexadecimal digest; the object is spent afterwards.
  std::string final_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view bytes);
std::string to_hex(const unsigned char* data, std::size_t size);

// Hash of a whole file, read through a fixed buffer (the file is never loaded whole).
Result<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace common
