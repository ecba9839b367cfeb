#include "app_update/transport.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace app_update {
namespace {

struct Exchange {
  long status = 0;
  std::optional<std::uint64_t> announced;
  std::size_t received = 0;
  std::size_t max_bytes = 0;
  bool too_large = false;
  const PieceSink* sink = nullptr;
};

bool header_is(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response begins (an interim answer came first): forget what the earlier one said.
    ex->announced.reset();
    ex->status = 0;
    std::size_t space = line.find(' ');
    for (std::size_t i = space == std::string_view::npos ? line.size() : space + 1;
         i < line.size() && line[i] >= '0' && line[i] <= '9' && ex->status < 1000; ++i)
      ex->status = ex->status * 10 + (line[i] - '0');
    return line.size();
  }
  constexpr std::string_view name = "content-length:";
  if (header_is(line, name)) {
    std::string_view value = line.substr(name.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() &&
           (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    std::uint64_t n = 0;
    bool ok = !value.empty() && value.size() <= 19;
    for (char c : value) {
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
  if (ex->status < 200 || ex->status > 299) return CURL_WRITEFUNC_ERROR;
  if (length > ex->max_bytes - ex->received) {
    ex->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  ex->received += length;
  if (ex->sink != nullptr && *ex->sink) (*ex->sink)(std::string_view(data, length), ex->announced);
  return length;
}

curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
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

std::expected<long, Failure> fetch(const FetchRequest& request, const PieceSink& on_piece) {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return std::unexpected(Failure::other(curl_easy_strerror(init)));

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return std::unexpected(Failure::other("cannot create an HTTPS request"));
  CURL* h = handle.get();
  Exchange exchange;
  exchange.max_bytes = request.max_bytes;
  exchange.sink = &on_piece;
  Slist connect_to;
  const TestTransport* test = request.transport && *request.transport ? &**request.transport : nullptr;
  curl_blob roots{};

  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK;
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_USERAGENT, "ZeptuDesktop/1.0");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::min<std::chrono::milliseconds::rep>(request.timeout.count(), 15'000)));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (test != nullptr) {
    roots = curl_blob{const_cast<char*>(test->ca_pem.data()), test->ca_pem.size(), CURL_BLOB_NOCOPY};
    set(CURLOPT_CAINFO_BLOB, &roots);
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
    for (const auto& entry : test->connect_to) ok = ok && connect_to.add(entry);
    if (connect_to.list != nullptr) set(CURLOPT_CONNECT_TO, connect_to.list);
  }
  set(CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &exchange);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &exchange);
  set(CURLOPT_HTTPGET, 1L);
  if (!ok) return std::unexpected(Failure::other("cannot configure the HTTPS request"));

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (exchange.too_large) return std::unexpected(Failure::other("the answer is larger than allowed"));
  if (status != 0 && (status < 200 || status > 299)) return status;  // body not read
  if (rc != CURLE_OK) return std::unexpected(Failure::other(curl_easy_strerror(rc)));
  return status;
}

}  // namespace app_update
