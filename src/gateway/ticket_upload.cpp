#include <algorithm>

#include "gateway/error.hpp"
#include "gateway/request.hpp"

namespace gateway {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool boundary_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\'' || c == '+' ||
         c == '-' || c == '.' || c == '_';
}

}  // namespace

common::Result<HttpRequest> ticket_upload_request(const HttpClient& client, const std::string& token,
                                                  const HeaderList& headers, const std::optional<std::string>& body) {
  const std::string* boundary = nullptr;
  for (const auto& [name, value] : headers)
    if (same_name(name, "x-zeptu-boundary")) {
      boundary = &value;
      break;
    }
  if (boundary == nullptr || boundary->empty() || boundary->size() > 70 ||
      !std::all_of(boundary->begin(), boundary->end(), [](char c) { return boundary_char(static_cast<unsigned char>(c)); }))
    return common::fail(error("400", "Invalid attachment form boundary"));
  if (!body) return common::fail(error("400", "Missing attachment form data"));
  const Route& r = **route("ticketCreate");
  HttpRequest http;
  http.method = r.method;
  http.url = client.url(r.path);
  http.headers.emplace_back("Accept", "application/json");
  http.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + *boundary);
  http.bearer = token;
  http.body = *body;
  return http;
}

common::Result<common::Json> create_ticket_with_attachments(const std::optional<std::string>& body,
                                                            const HeaderList& headers, Gateway& gateway) {
  ZEPTU_ASSIGN_OR_RETURN(const SessionNote note, gateway.begin_request("ticketCreate"));
  if (!note.token) return common::fail(error("401", "Login required", 401));
  const auto& client = gateway.client();
  if (!client) return common::fail(error("network_error", "Cannot connect to Zeptu"));
  ZEPTU_ASSIGN_OR_RETURN(const HttpRequest http, ticket_upload_request(*client, *note.token, headers, body));
  auto data = send_request(http, "ticketCreate", AuthKind::SessionRequired, gateway, note.generation);
  if (data) return data;
  const std::vector<std::string> secrets = {*note.token};
  return common::fail(redact_error(data.error(), secrets));
}

}  // namespace gateway
