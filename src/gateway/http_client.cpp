/*
 * Sends one HTTPS request through libcurl and turns the outcome into a response or a
 * TransportFailure. create sets up the share object for connections, DNS answers and TLS sessions;
 * each send makes its own easy handle, attaches the share and lets on_header and on_body fill an
 * Exchange on its stack. The callbacks can stop a transfer early, and send then still returns a
 * response if the headers were complete. The share is the state that sends have in common, guarded
 * by its lock callbacks.
 */
#include "gateway/http_client.hpp"

#include <array>
#include <mutex>

#include "common/unicode.hpp"
#include "platform/curl_easy.hpp"
#include "zeptu/build_settings.hpp"

namespace gateway {
namespace {

bool header_safe(std::string_view value) { return !common::has_control(value); }

struct Exchange {
  std::size_t max_body = 0;
  std::optional<std::uint16_t> headers_only_status;
  std::uint16_t status = 0;
  // Stays false through interim 1xx answers. send uses it to tell a cut-off answer, which is
  // returned, from no answer, which is a failure.
  bool headers_done = false;
  std::optional<std::string> retry_after;
  std::string body;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response begins (an interim 1xx answer came first): forget what the earlier one said.
    ex->headers_done = false;
    ex->retry_after.reset();
    ex->status = static_cast<std::uint16_t>(platform::curl::status_of(line));
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    // A 103 block ends with a blank line too, but leaves headers_done false, so the transfer goes
    // on to the final status.
    if (ex->status >= 200) ex->headers_done = true;
    // Answering less than was given makes libcurl stop the transfer before any of the body.
    if (ex->headers_done && ex->status == ex->headers_only_status) return 0;
    return line.size();
  }
  if (!ex->retry_after)
    if (auto value = platform::curl::header_value(line, "retry-after:")) ex->retry_after = std::string(*value);
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  // The body never grows past max_body, so the subtraction below cannot wrap. With a limit of 10
  // and 8 bytes held, a 3-byte chunk is refused whole and the 8 stay.
  const std::size_t length = size * count;
  // Answering less than was given makes libcurl stop the transfer.
  if (length > ex->max_body - ex->body.size()) return 0;
  ex->body.append(data, length);
  return length;
}

}  // namespace

// Lives on the heap because libcurl keeps its address as the callbacks' user pointer; moving the
// unique_ptr into the client leaves that address valid.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // The share goes first, while the mutexes its callbacks use still exist: members are destroyed
  // after this body. A failed curl_share_init leaves null here.
  ~Shared() {
    if (share != nullptr) curl_share_cleanup(share);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }
};

HttpConfig default_http_config() {
  HttpConfig config;
  config.origin = zeptu::build::api_origin;
  config.root_pem = std::string(kPublicRootsPem);
  return config;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static constexpr char hex[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view text) {
    for (unsigned char c : text) {
      // These bytes stay as they are; the rest is encoded byte by byte, so "a b~" gives "a+b%7E"
      // and a two-byte UTF-8 character gives two escapes.
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
          c == '.' || c == '_') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    encode(out, name);
    out.push_back('=');
    encode(out, value);
  }
  return out;
}

common::Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpConfig config) {
  if (CURLcode init = platform::curl::global_init(); init != CURLE_OK) return common::fail(curl_easy_strerror(init));
  if (!config.origin.starts_with("https://")) return common::fail("the service origin must be an https:// address");
  if (config.root_pem.empty()) return common::fail("no trusted root authorities");
  auto shared = std::make_unique<Shared>();
  shared->share = curl_share_init();
  if (shared->share == nullptr) return common::fail("cannot create the connection cache");
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  for (curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    CURLSHcode rc = curl_share_setopt(shared->share, CURLSHOPT_SHARE, data);
    if (rc != CURLSHE_OK) return common::fail(curl_share_strerror(rc));
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(config), std::move(shared)));
}

HttpClient::HttpClient(HttpConfig config, std::unique_ptr<Shared> shared)
    : config_(std::move(config)), shared_(std::move(shared)) {}

// Defined here because destroying the unique_ptr needs the complete Shared type, which the header
// only declares.
HttpClient::~HttpClient() = default;

std::expected<HttpResponse, TransportFailure> HttpClient::send(const HttpRequest& request,
                                                               std::optional<std::uint16_t> headers_only_status) const {
  using std::unexpected;
  // A line break in a value would end the header early and start another, so such a request is
  // refused before a handle exists.
  if (request.bearer && !header_safe(*request.bearer)) return unexpected(TransportFailure::Network);
  for (const auto& [name, value] : request.headers)
    if (!header_safe(name) || !header_safe(value)) return unexpected(TransportFailure::Network);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return unexpected(TransportFailure::Network);
  CURL* h = handle.get();
  Exchange exchange;
  exchange.max_body = config_.max_body_bytes;
  exchange.headers_only_status = headers_only_status;
  platform::curl::Slist headers;
  for (const auto& [name, value] : request.headers)
    if (!headers.add(name + ": " + value)) return unexpected(TransportFailure::Network);
  if (request.bearer && !headers.add("Authorization: Bearer " + *request.bearer))
    return unexpected(TransportFailure::Network);
  // No "Expect: 100-continue" round trip before a body.
  if (!headers.add("Expect:")) return unexpected(TransportFailure::Network);
  // A POST without a body claims no content type (libcurl would name a form body by default).
  if (request.method == Method::Post && !request.body && !headers.add("Content-Type:"))
    return unexpected(TransportFailure::Network);

  // With NOCOPY libcurl reads the certificates straight from config_, so that text must stay in
  // place until the transfer ends.
  curl_blob roots{const_cast<char*>(config_.root_pem.data()), config_.root_pem.size(), CURL_BLOB_NOCOPY};
  auto timeout = request.timeout.value_or(config_.total_timeout);
  bool ok = platform::curl::set_basics(h, {.url = request.url.c_str(),
                                           .user_agent = config_.user_agent.c_str(),
                                           .connect_timeout_ms = static_cast<long>(config_.connect_timeout.count()),
                                           .timeout_ms = static_cast<long>(timeout.count())});
  // Only the roots above: the built-in file and folder of the system's libcurl are switched off.
  ok = ok && platform::curl::trust_only(h, &roots);
  if (!config_.use_proxy) ok = ok && platform::curl::no_proxy(h);
  // After the first failed option the rest are skipped, and the single test of ok below stops the
  // request from going out half configured.
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK; };
  set(CURLOPT_SHARE, shared_->share);
  set(CURLOPT_HTTPHEADER, headers.list);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &exchange);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &exchange);
  if (request.method == Method::Post) {
    // libcurl does not copy POSTFIELDS, so the text must live until the transfer ends; the static
    // empty string covers a POST without a body.
    static const std::string kEmpty;
    const std::string& body = request.body ? *request.body : kEmpty;
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_POSTFIELDS, body.c_str());
    set(CURLOPT_FRESH_CONNECT, 1L);
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (!ok) return unexpected(TransportFailure::Network);

  CURLcode rc = curl_easy_perform(h);
  // An early stop from on_header or on_body also gives an error code here. With the headers
  // complete it falls through to a response; a timeout in mid-body does the same and keeps the
  // bytes received.
  if (rc != CURLE_OK && !exchange.headers_done)
    return unexpected(rc == CURLE_OPERATION_TIMEDOUT ? TransportFailure::Timeout : TransportFailure::Network);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  HttpResponse response;
  response.status = code > 0 && code <= 65535 ? static_cast<std::uint16_t>(code) : exchange.status;
  response.retry_after = std::move(exchange.retry_after);
  response.body = std::move(exchange.body);
  response.body_complete = rc == CURLE_OK;
  return response;
}

}  // namespace gateway
