#include "gateway/http_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <array>
#include <mutex>

#include "common/unicode.hpp"
#include "zeptu/build_settings.hpp"

namespace gateway {
namespace {

std::once_flag g_curl_init;
CURLcode g_curl_init_code = CURLE_OK;

bool header_safe(std::string_view value) { return !common::has_control(value); }

bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char a = line[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

struct Exchange {
  std::size_t max_body = 0;
  std::uint16_t status = 0;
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
    auto space = line.find(' ');
    ex->status = 0;
    if (space != std::string_view::npos) {
      unsigned v = 0;
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) v = v * 10 + (line[i] - '0');
      ex->status = static_cast<std::uint16_t>(v);
    }
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    if (ex->status >= 200) ex->headers_done = true;
    return line.size();
  }
  constexpr std::string_view name = "retry-after:";
  if (!ex->retry_after && iequals_prefix(line, name)) {
    std::string_view value = line.substr(name.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    ex->retry_after = std::string(value);
  }
  return line.size();
}

// Sockets of the client are not inherited by child processes.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  // Answering less than was given makes libcurl stop the transfer.
  if (ex->max_body != 0 && ex->body.size() + length > ex->max_body) return 0;
  ex->body.append(data, length);
  return length;
}

struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

}  // namespace

struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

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
  std::call_once(g_curl_init, [] { g_curl_init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init_code != CURLE_OK) return common::fail(curl_easy_strerror(g_curl_init_code));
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

HttpClient::~HttpClient() = default;

std::expected<HttpResponse, TransportFailure> HttpClient::send(const HttpRequest& request) const {
  using std::unexpected;
  if (request.bearer && !header_safe(*request.bearer)) return unexpected(TransportFailure::Network);
  for (const auto& [name, value] : request.headers)
    if (!header_safe(name) || !header_safe(value)) return unexpected(TransportFailure::Network);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return unexpected(TransportFailure::Network);
  CURL* h = handle.get();
  Exchange exchange;
  exchange.max_body = config_.max_body_bytes;
  Slist headers;
  for (const auto& [name, value] : request.headers)
    if (!headers.add(name + ": " + value)) return unexpected(TransportFailure::Network);
  if (request.bearer && !headers.add("Authorization: Bearer " + *request.bearer))
    return unexpected(TransportFailure::Network);
  // No "Expect: 100-continue" round trip before a body.
  if (!headers.add("Expect:")) return unexpected(TransportFailure::Network);

  curl_blob roots{const_cast<char*>(config_.root_pem.data()), config_.root_pem.size(), CURL_BLOB_NOCOPY};
  auto timeout = request.timeout.value_or(config_.total_timeout);
  bool ok = true;
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK; };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_SHARE, shared_->share);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_USERAGENT, config_.user_agent.c_str());
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_CAINFO_BLOB, &roots);
  // Only the roots above: the built-in file and folder of the system's libcurl are switched off.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  if (!config_.use_proxy) {
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
  }
  set(CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  set(CURLOPT_HTTPHEADER, headers.list);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &exchange);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &exchange);
  if (request.method == Method::Post) {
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
