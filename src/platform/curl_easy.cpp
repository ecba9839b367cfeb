/*
 * Configures libcurl handles and parses response lines for HTTPS transfers. The option setters
 * answer false when libcurl refuses a value, so a caller can give up before sending a request with
 * a protection missing. The parsers work on views and allocate nothing; a header value points into
 * the line passed in and lives only as long as that line's bytes.
 */
#include "platform/curl_easy.hpp"

#include <sys/socket.h>

#include <mutex>

namespace platform::curl {

CURLcode global_init() {
  // Concurrent first callers wait in call_once until the start has finished, so code is settled
  // before it is returned.
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code;
}

bool Slist::add(const std::string& line) {
  curl_slist* next = curl_slist_append(list, line.c_str());
  // On failure the old head stays in list, so the destructor still frees it.
  if (next == nullptr) return false;
  list = next;
  return true;
}

curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

long status_of(std::string_view line) {
  long status = 0;
  std::size_t space = line.find(' ');
  // The bound of 1000 keeps a long run of digits from overflowing: 20000 is read as far as 2000
  // and stops there.
  for (std::size_t i = space == std::string_view::npos ? line.size() : space + 1;
       i < line.size() && line[i] >= '0' && line[i] <= '9' && status < 1000; ++i)
    status = status * 10 + (line[i] - '0');
  return status;
}

std::optional<std::string_view> header_value(std::string_view line, std::string_view lower_name) {
  if (line.size() < lower_name.size()) return std::nullopt;
  for (std::size_t i = 0; i < lower_name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_name[i]) return std::nullopt;
  }
  std::string_view value = line.substr(lower_name.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() &&
         (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
    value.remove_suffix(1);
  return value;
}

bool set_basics(CURL* h, const Basics& basics) {
  bool ok = true;
  // After the first refusal ok short-circuits the remaining calls, so a false result can leave the
  // handle half configured.
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK; };
  set(CURLOPT_URL, basics.url);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_USERAGENT, basics.user_agent);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_CONNECTTIMEOUT_MS, basics.connect_timeout_ms);
  set(CURLOPT_TIMEOUT_MS, basics.timeout_ms);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_OPENSOCKETFUNCTION, &open_cloexec_socket);
  return ok;
}

bool trust_only(CURL* h, curl_blob* roots) {
  return curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, roots) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr)) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr)) == CURLE_OK;
}

bool no_proxy(CURL* h) {
  return curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK && curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK;
}

}  // namespace platform::curl
