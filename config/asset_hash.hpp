#pragma once
// The path hash of the packaged asset table, shared by the build-time generator and the lookup.
#include <cstdint>
#include <string_view>

namespace app_config {

// FNV-1a over the path, started from the table's seed, then a splitmix64 finaliser so that every bit of
// the seed reaches the low bits used for the slot.
constexpr std::uint64_t asset_path_hash(std::uint64_t seed, std::string_view path) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  for (char c : path) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

}  // namespace app_config
