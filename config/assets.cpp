/*
 * Looks up packaged files by path and unpacks them on demand. A path goes through find, which
 * hashes it to a slot and follows the slot to an entry, then through read, which cuts the entry's
 * stream out of the blob and passes it to brotli_decompress; get joins the two. No unpacked copy
 * is kept, so each get decompresses again. content_type stands apart and works on the text of the
 * path alone.
 */
#include "config/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace app_config {

const AssetEntry* AssetTable::find(std::string_view path) const {
  if (slots_.empty()) return nullptr;
  // The mask acts as a modulo only while the slot count is a power of two: with 8 slots, a hash of
  // 29 gives 29 & 7 = 5.
  const std::uint64_t slot = asset_path_hash(seed_, path) & (slots_.size() - 1);
  const std::int32_t index = slots_[slot];
  if (index < 0 || static_cast<std::size_t>(index) >= entries_.size()) return nullptr;
  const AssetEntry& entry = entries_[static_cast<std::size_t>(index)];
  // A path outside the table can still land on an occupied slot, so the stored key has the last
  // word.
  return entry.path == path ? &entry : nullptr;
}

common::Result<std::string> AssetTable::read(const AssetEntry& entry) const {
  // The offset counts from this table's blob_; an entry of another table would cut out the wrong
  // bytes.
  const std::string_view stream(reinterpret_cast<const char*>(blob_) + entry.offset, entry.stored);
  return brotli_decompress(stream, entry.size);
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
  const AssetEntry* entry = find(path);
  if (entry == nullptr) return std::nullopt;
  auto bytes = read(*entry);
  // A corrupt entry looks like a missing path here; only read reports the error.
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::span<const CspHash> AssetTable::page_hashes(std::string_view page) const {
  for (const PageHashes& p : pages_) {
    if (p.page == page) return p.hashes;
  }
  return {};
}

std::string_view content_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"md", "text/markdown"},
      {"txt", "text/plain"},
      {"wasm", "application/wasm"},
  }};
  const std::size_t slash = path.rfind('/');
  // Only the last segment counts, so the dot in "/v1.2/readme" starts no extension.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [key, type] : kTypes) {
    if (key == ext) return type;
  }
  return "application/octet-stream";
}

common::Result<std::string> brotli_decompress(std::string_view stream, std::size_t expected_size) {
  std::string out(expected_size, '\0');
  std::size_t out_size = expected_size;
  // A zero-length file still has a one-byte stream; the decoder wants a non-null output buffer.
  char dummy = 0;
  const auto result = BrotliDecoderDecompress(stream.size(), reinterpret_cast<const std::uint8_t*>(stream.data()),
                                              &out_size,
                                              reinterpret_cast<std::uint8_t*>(expected_size ? out.data() : &dummy));
  // out_size goes in as capacity and comes back as bytes written: a stream longer than recorded
  // fails in the decoder, a shorter one fails the size comparison.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != expected_size) {
    return common::fail("asset_corrupt: a packaged file does not decompress to its recorded size");
  }
  return out;
}

}  // namespace app_config
