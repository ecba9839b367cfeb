#pragma once
// URL parsing for update addresses, after the WHATWG URL Standard's rules for the special schemes
// (http, https, ws, wss, ftp): surrounding blanks trimmed, tabs and newlines removed, back-slashes taken as
// slashes, domain names lower-cased, IPv4 hosts in every numeric form recognised, a port equal to the
// scheme's default dropped, dot segments resolved and the path, query and fragment percent-encoded. No
// library on this system parses by that standard, hence this small parser. Not supported (answered as a
// parse failure): other schemes and host names with non-ASCII characters (international domain names).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace app_update {

struct Url {
  std::string scheme;    // lower-case, without ":"
  std::string username;  // percent-encoded; empty when none
  std::string password;  // percent-encoded; empty when none
  std::string host;      // domain lower-cased, IPv4 dotted-decimal, IPv6 in brackets
  bool host_is_ip = false;
  std::optional<std::uint16_t> port;    // none when absent or equal to the scheme's default
  std::string path;                     // serialised, begins with "/"
  std::optional<std::string> query;     // without "?"; present (possibly empty) when the URL had a "?"
  std::optional<std::string> fragment;  // without "#"; present (possibly empty) when the URL had a "#"

  std::string href() const;
};

common::Result<Url> parse_url(std::string_view text);

}  // namespace app_update
