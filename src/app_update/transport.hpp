#pragma once
// HTTPS GET for the update feed and archives, on libcurl: https only, redirects never followed (a
// redirect answer is an ordinary non-2xx status), one time limit for the whole exchange, a cap on the
// body size, sockets not inherited by child processes. Trust and proxies are the system's unless test
// transport settings are given.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app_update/config.hpp"
#include "app_update/errors.hpp"

namespace app_update {

struct FetchRequest {
  std::string url;
  std::chrono::milliseconds timeout{15'000};
  std::size_t max_bytes = 1u << 20;
  const std::optional<TestTransport>* transport = nullptr;
};

// Called for every piece of a 2xx body as it arrives, with the size that "Content-Length" announced
// (none when the header is missing or not a number). Bodies of other statuses are not read.
using PieceSink = std::function<void(std::string_view piece, std::optional<std::uint64_t> announced)>;

// The final status; a transport, TLS or time-out failure, or a body over the cap, is a failure.
std::expected<long, Failure> fetch(const FetchRequest& request, const PieceSink& on_piece);

}  // namespace app_update
