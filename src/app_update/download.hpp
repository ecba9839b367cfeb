#pragma once
// The download command: fetches the archive of the offered release into memory with progress messages,
// verifies its minisign signature and keeps it in the pending slot until the install.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "app_update/config.hpp"
#include "app_update/updates.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace app_update {

struct Progress {
  std::uint64_t received = 0;          // archive bytes received so far, the current piece included
  std::optional<std::uint64_t> total;  // the announced "Content-Length"
};

// {"received", "total"} in this order; total null when not announced.
common::OrderedJson progress_json(const Progress& progress);

// Sends one message to the page; a failure to send is the sink's own business and is ignored.
using ProgressSink = std::function<void(const Progress&)>;

// Which pieces produce a message: the first piece, any piece at least 120 ms after the last message,
// and the piece that completes an announced size.
class ProgressThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ProgressThrottle(Clock clock = [] { return std::chrono::steady_clock::now(); });
  // Counts one piece; answers the message to send, if any.
  std::optional<Progress> piece(std::uint64_t length, std::optional<std::uint64_t> total);

 private:
  Clock clock_;
  std::uint64_t received_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

inline constexpr std::chrono::milliseconds kProgressInterval{120};

// The download command for the offered `version`. Null on success (the archive is pending); an update
// message key in the error branch.
common::Result<void> download(Updates& updates, const UpdateConfig& config, std::string_view version,
                              const ProgressSink& progress);

}  // namespace app_update
