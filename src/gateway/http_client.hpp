#pragma once
// The HTTPS client of the service, on libcurl: one shared client per process (connections, DNS answers
// and TLS sessions shared between requests), user agent "ZeptuDesktop/1.0", redirects never followed,
// HTTPS only, no automatic retries, and server certificates checked against a fixed list of root
// authorities only (never the system's folders).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "gateway/routes.hpp"

namespace gateway {

// The Mozilla root set compiled into the library.
extern const std::string_view kPublicRootsPem;
extern const std::size_t kPublicRootsCount;

inline constexpr std::string_view kUserAgent = "ZeptuDesktop/1.0";

// The longest answer body read into memory. The service answers with small JSON documents (the longest,
// model lists and ticket conversations, stay far below a megabyte); a body past this is cut off.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{16} << 20;

struct HttpConfig {
  std::string origin;    // "https://host[:port]", no path, no trailing slash
  std::string root_pem;  // the only trusted root authorities
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{35'000};  // from sending to the end of the body
  std::chrono::milliseconds profile_timeout{6'000};  // replaces the total limit for `profile` (the restore)
  bool use_proxy = true;                            // false: never go through a proxy
  std::string user_agent{kUserAgent};
  // A longer body stops the transfer at once: the answer then has body_complete false.
  std::size_t max_body_bytes = kMaxAnswerBytes;
};

// The product's settings: the API origin of the build and the built-in roots.
HttpConfig default_http_config();

struct HttpRequest {
  Method method = Method::Get;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::optional<std::string> bearer;                         // "Authorization: Bearer …"
  std::optional<std::string> body;                           // POST body; none sends an empty POST
  std::optional<std::chrono::milliseconds> timeout;          // replaces the client's total limit
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::optional<std::string> retry_after;  // the raw text of the first Retry-After header
  std::string body;
  bool body_complete = true;  // false when the body could not be read to its end
};

// No response arrived: a time limit passed, or anything else (connection, TLS, refused request).
enum class TransportFailure { Timeout, Network };

// The query string of the pairs in application/x-www-form-urlencoded form (no leading "?").
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

class HttpClient {
 public:
  static common::Result<std::shared_ptr<HttpClient>> create(HttpConfig config);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpConfig& config() const { return config_; }
  // The origin followed directly by the path.
  std::string url(std::string_view path) const { return config_.origin + std::string(path); }

  // Sends the request once. Every POST goes out on a fresh connection, so a connection closed under a
  // reused one can never make libcurl send the same POST a second time. A bearer credential or header
  // value holding a control character is refused before anything is sent. An answer whose status is
  // `headers_only_status` ends with its headers: its body is not waited for (an empty body, body_complete
  // false).
  std::expected<HttpResponse, TransportFailure> send(const HttpRequest& request,
                                                     std::optional<std::uint16_t> headers_only_status = {}) const;

 private:
  struct Shared;
  explicit HttpClient(HttpConfig config, std::unique_ptr<Shared> shared);

  HttpConfig config_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace gateway
