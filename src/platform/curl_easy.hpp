#pragma once
// The mechanics every HTTPS exchange of the program shares on libcurl: the one process-wide start of the
// library, header lists, close-on-exec sockets, the parsing of status and header lines, and the options
// that hold for every request (https only, no redirects, time limits, peer and host verified). Which roots
// a request trusts and whether it goes through a proxy are the caller's decision.
#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform::curl {

// Starts libcurl once per process; every later call answers the code of that first start.
CURLcode global_init();

// A libcurl string list (request headers, connect-to entries), freed with the object.
struct Slist {
  curl_slist* list = nullptr;
  Slist() = default;
  Slist(const Slist&) = delete;
  Slist& operator=(const Slist&) = delete;
  ~Slist() { curl_slist_free_all(list); }
  // False when libcurl could not append (the list stays as it was).
  bool add(const std::string& line);
};

// CURLOPT_OPENSOCKETFUNCTION: sockets of the program are not inherited by child processes.
curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address);

// The status of a status line ("HTTP/1.1 200 OK" gives 200); 0 when the line has no code after a space.
long status_of(std::string_view line);

// The value of a header line whose name is lower_name (lower case, with its colon) in any case, without the
// blanks around it and the line end; none for another header.
std::optional<std::string_view> header_value(std::string_view line, std::string_view lower_name);

struct Basics {
  const char* url = nullptr;
  const char* user_agent = nullptr;
  long connect_timeout_ms = 0;
  long timeout_ms = 0;
};
// The options of every request: the address, no signals, the user agent, https only (redirects are not
// followed), the time limits, peer and host verified, close-on-exec sockets. False when libcurl refused one.
bool set_basics(CURL* handle, const Basics& basics);

// Trusts only the PEM roots of the blob: the built-in file and folder of the system's libcurl are switched
// off. The blob and its bytes must outlive the transfer.
bool trust_only(CURL* handle, curl_blob* roots);

// No proxy, whatever the environment names.
bool no_proxy(CURL* handle);

}  // namespace platform::curl
