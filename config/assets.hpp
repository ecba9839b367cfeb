#pragma once
// The packaged front-end: every file of the built web interface, embedded at build time as one Brotli
// stream per file, found through a perfect hash (one hash of the path, one comparison of the key).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "config/asset_hash.hpp"

namespace app_config {

struct AssetEntry {
  std::string_view path;      // absolute within the front-end, beginning with "/"
  std::uint64_t offset = 0;   // of the stored stream in the table's blob
  std::uint64_t stored = 0;   // bytes of the stored (compressed) stream
  std::uint64_t size = 0;     // bytes of the file itself
};

enum class CspHashKind { Script, Style };

struct CspHash {
  CspHashKind kind = CspHashKind::Script;
  std::string_view value;  // "'sha256-<base64>'"
};

struct PageHashes {
  std::string_view page;
  std::span<const CspHash> hashes;
};

class AssetTable {
 public:
  constexpr AssetTable() = default;
  constexpr AssetTable(std::uint64_t seed, std::span<const std::int32_t> slots, std::span<const AssetEntry> entries,
                       const unsigned char* blob, std::span<const CspHash> global, std::span<const PageHashes> pages)
      : seed_(seed), slots_(slots), entries_(entries), blob_(blob), global_(global), pages_(pages) {}

  // The entry stored for exactly this path, or null.
  const AssetEntry* find(std::string_view path) const;
  // The file's bytes (decompressed), or nothing when the path is not in the table.
  std::optional<std::string> get(std::string_view path) const;
  // Decompresses one entry of this table.
  common::Result<std::string> read(const AssetEntry& entry) const;

  std::span<const AssetEntry> entries() const { return entries_; }
  std::span<const CspHash> global_hashes() const { return global_; }
  // The hashes of the inline scripts and styles of one page; empty for a page that has none or is unknown.
  std::span<const CspHash> page_hashes(std::string_view page) const;
  std::span<const PageHashes> pages() const { return pages_; }
  std::uint64_t seed() const { return seed_; }

 private:
  std::uint64_t seed_ = 0;
  std::span<const std::int32_t> slots_;
  std::span<const AssetEntry> entries_;
  const unsigned char* blob_ = nullptr;
  std::span<const CspHash> global_;
  std::span<const PageHashes> pages_;
};

// The application's own front-end (the table generated from the built web interface; library zeptu_assets).
AssetTable packaged_assets();

// The media type under which the shell serves a path, by its extension (lower-cased).
std::string_view content_type(std::string_view path);

// Brotli decompression of one whole stream, bounded by the expected size.
common::Result<std::string> brotli_decompress(std::string_view stream, std::size_t expected_size);

}  // namespace app_config
