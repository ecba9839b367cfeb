/*
 * Runs one blocking GET per fetch call and hands the body on piece by piece instead of storing it.
 * An Exchange on fetch's stack links the two libcurl callbacks: on_header records the status and
 * announced size, which on_body needs before it accepts a piece. A callback can only abort the
 * transfer, so fetch reads the Exchange and the status afterwards to tell why it ended. The sink
 * may already have received pieces when fetch reports a failure, so callers must drop them then.
 */
#include "app_update/transport.hpp"

#include <algorithm>
#include <memory>

#include "platform/curl_easy.hpp"

namespace app_update {
namespace {

// State of one transfer. received never exceeds max_bytes, which keeps the subtraction in on_body
// from wrapping.
struct Exchange {
  long status = 0;
  std::optional<std::uint64_t> announced;
  std::size_t received = 0;
  std::size_t max_bytes = 0;
  bool too_large = false;
  const PieceSink* sink = nullptr;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response begins (an interim answer came first): forget what the earlier one said.
    ex->announced.reset();
    ex->status = platform::curl::status_of(line);
    return line.size();
  }
  if (auto value = platform::curl::header_value(line, "content-length:")) {
    std::uint64_t n = 0;
    // Any number of 19 digits fits in 64 bits. For longer values n may wrap, but ok is already
    // false and n is dropped.
    bool ok = !value->empty() && value->size() <= 19;
    for (char c : *value) {
      if (c < '0' || c > '9') ok = false;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (ok) ex->announced = n;
  }
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t length = size * count;
  // Stops the transfer at the first body piece of a 404, say; fetch still returns that status as a
  // normal result.
  if (ex->status < 200 || ex->status > 299) return CURL_WRITEFUNC_ERROR;
  // Compares with the room left, since adding first could overflow. With a cap of 1048576 and
  // 1048000 bytes received, 576 more pass and 577 do not.
  if (length > ex->max_bytes - ex->received) {
    ex->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  ex->received += length;
  if (ex->sink != nullptr && *ex->sink) (*ex->sink)(std::string_view(data, length), ex->announced);
  return length;
}

}  // namespace

std::expected<long, Failure> fetch(const FetchRequest& request, const PieceSink& on_piece) {
  const CURLcode init = platform::curl::global_init();
  if (init != CURLE_OK) return std::unexpected(Failure::other(curl_easy_strerror(init)));

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return std::unexpected(Failure::other("cannot create an HTTPS request"));
  CURL* h = handle.get();
  Exchange exchange;
  exchange.max_bytes = request.max_bytes;
  exchange.sink = &on_piece;
  platform::curl::Slist connect_to;
  const TestTransport* test = request.transport && *request.transport ? &**request.transport : nullptr;
  curl_blob roots{};

  bool ok = platform::curl::set_basics(
      h, {.url = request.url.c_str(),
          .user_agent = "ZeptuDesktop/1.0",
          .connect_timeout_ms =
              static_cast<long>(std::min<std::chrono::milliseconds::rep>(request.timeout.count(), 15'000)),
          .timeout_ms = static_cast<long>(request.timeout.count())});
  // After the first failure the remaining options are skipped, so the single check of ok before
  // the transfer covers them all.
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK;
  };
  if (test != nullptr) {
    // CURL_BLOB_NOCOPY makes libcurl read the caller's certificate bytes in place, so the test
    // settings must stay unchanged until the transfer ends.
    roots = curl_blob{const_cast<char*>(test->ca_pem.data()), test->ca_pem.size(), CURL_BLOB_NOCOPY};
    ok = ok && platform::curl::trust_only(h, &roots) && platform::curl::no_proxy(h);
    for (const auto& entry : test->connect_to) ok = ok && connect_to.add(entry);
    if (connect_to.list != nullptr) set(CURLOPT_CONNECT_TO, connect_to.list);
  }
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &exchange);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &exchange);
  set(CURLOPT_HTTPGET, 1L);
  if (!ok) return std::unexpected(Failure::other("cannot configure the HTTPS request"));

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The order of these checks matters: an abort by on_body also makes rc an error, so the cap and
  // the status must be looked at before rc. Status 0 means that no response arrived, which leaves
  // rc to explain it.
  if (exchange.too_large) return std::unexpected(Failure::other("the answer is larger than allowed"));
  if (status != 0 && (status < 200 || status > 299)) return status;  // body not read
  if (rc != CURLE_OK) return std::unexpected(Failure::other(curl_easy_strerror(rc)));
  return status;
}

}  // namespace app_update
