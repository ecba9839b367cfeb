#pragma once
// Streamed copies between open files, for the writers that never load a large file whole: the line
// patches of the apply and the backup copies put back by the restore. The kernel copies the bytes where it
// can (copy_file_range); otherwise they go through a buffer.
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "common/sha256.hpp"

namespace storage {

// Read buffer of the fallback copy.
inline constexpr std::size_t kStreamBuffer = 64 * 1024;

// Copies from the current position of in to the current position of out: exactly count bytes, or every
// byte up to the end of in when count is none. Answers the number of bytes copied, which is smaller than
// count only when in ended first. A failure is "<error_code>: <system text>".
// With a hasher, every copied byte also goes through it (the bytes then pass through the buffer), so that
// a copy is checked in the same read that makes it.
common::Result<std::uint64_t> copy_stream(int in, int out, std::optional<std::uint64_t> count,
                                          std::string_view error_code, common::Sha256* hash = nullptr);

}  // namespace storage
