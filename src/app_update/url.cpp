/*
 * Turns an absolute URL into a normal form whose parts can be compared as plain text, much as
 * browsers do. parse_url cleans the input and then cuts scheme, authority, path, query and
 * fragment off the front of one shrinking view. The host goes through parse_host, which sends
 * names that end in a number to parse_ipv4; the other text parts go through encode_into, each with
 * its own character set. The first part that is not acceptable ends the parse with a failure, and
 * Url::href joins the parts again.
 */
#include "app_update/url.hpp"

#include <vector>

namespace app_update {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_slash(char c) { return c == '/' || c == '\\'; }

// Returns -1 for anything that is not a hex digit. ipv4_number also uses it for decimal and octal
// digits and then compares the result with the radix.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = to_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Doubles as the list of supported schemes: parse_url refuses a scheme that has no entry here.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

enum class EncodeSet { Userinfo, Path, SpecialQuery, Fragment };

// "%" is in none of the sets, so escapes already in the input stay as they are and are not encoded
// twice.
bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::Userinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
             c == ']' || c == '^' || c == '|';
  }
  return false;
}

// Works on bytes, so a character of two UTF-8 bytes such as C3 A9 becomes "%C3%A9". The unsigned
// loop variable keeps both table indexes between 0 and 15.
void encode_into(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (needs_encoding(c, set)) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// Decodes once, so "%2541" becomes "%41". An incomplete or malformed escape is copied unchanged;
// in a host its "%" is then refused as a forbidden character.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// One part of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal ("0x" prefix) form.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // Reached only for a bare "0x", which counts as zero.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = hex_value(c);
    // The radix applies to each digit, so "08" is not a number: its leading zero makes it octal.
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(digit);
    // The bound is 256 times the largest 32-bit number, far above any limit in parse_ipv4, so the
    // address is refused whatever digits follow. Stopping here keeps value from wrapping.
    if (value > 0xFFFFFFFFull * 256) return value;  // already too large; stop growing
  }
  return value;
}

// Returns at least one part, even for empty text, so callers may use back(). One trailing dot is
// ignored: "1.2.3.4." has four parts.
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// Looks at the last part only. "example.1" therefore counts as an address and fails in parse_ipv4
// instead of passing as a name.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  std::string_view last = parts.back();
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  if (digits) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         ipv4_number(last).has_value();
}

common::Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  // Must come before the limit loop, where 5 - numbers.size() would wrap for more than five parts.
  if (parts.size() > 4) return common::fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return common::fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return common::fail("invalid IPv4 address");
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return common::fail("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// Applied after percent-decoding, so an encoded delimiter such as "%2F" in a host is caught as
// well.
bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

common::Result<void> parse_host(std::string_view text, Url& url) {
  if (text.empty()) return common::fail("missing host");
  if (text.front() == '[') {
    // The shortest accepted form is "[::]", four characters. The brackets stay part of url.host.
    if (text.back() != ']' || text.size() < 4) return common::fail("invalid IPv6 address");
    std::string host = "[";
    for (char c : text.substr(1, text.size() - 2)) {
      if (hex_value(c) < 0 && c != ':' && c != '.') return common::fail("invalid IPv6 address");
      host.push_back(to_lower(c));
    }
    url.host = host + "]";
    url.host_is_ip = true;
    return {};
  }
  // Decoding comes before the character checks and the lower-casing, so "ex%41mple" ends up as
  // "example".
  std::string domain = percent_decode(text);
  for (char& c : domain) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return common::fail("international host names are not supported");
    if (forbidden_domain_char(u)) return common::fail("forbidden character in the host");
    c = to_lower(c);
  }
  if (domain.empty()) return common::fail("missing host");
  // Rewriting to four decimal parts gives the spellings of one address the same host text, and
  // host_is_ip lets trusted_artifact refuse them.
  if (ends_in_number(domain)) {
    ZEPTU_ASSIGN_OR_RETURN(url.host, parse_ipv4(domain));
    url.host_is_ip = true;
    return {};
  }
  url.host = std::move(domain);
  return {};
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// The encoded spellings count as well; otherwise "%2e%2e" would remain in the path as an ordinary
// segment. The longest spelling has six characters, hence the size test.
bool double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string lower;
  for (char c : s) lower.push_back(to_lower(c));
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

}  // namespace

// The port appears only when it is not the scheme's default. An empty query or fragment that is
// present still writes its "?" or "#", since presence and emptiness are kept apart.
std::string Url::href() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

common::Result<Url> parse_url(std::string_view raw) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  // Tabs and line breaks are dropped everywhere, even inside the host. All later views point into
  // this copy, so it must live until the function ends.
  std::string input;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  std::string_view s = input;

  Url url;
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(s[0]))
    return common::fail("not an absolute URL");
  for (char c : s.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
      return common::fail("invalid scheme");
    url.scheme.push_back(to_lower(c));
  }
  auto fallback_port = default_port(url.scheme);
  if (!fallback_port) return common::fail("unsupported scheme");
  s.remove_prefix(colon + 1);
  while (!s.empty() && is_slash(s.front())) s.remove_prefix(1);

  std::size_t authority_end = 0;
  while (authority_end < s.size() && !is_slash(s[authority_end]) && s[authority_end] != '?' &&
         s[authority_end] != '#')
    ++authority_end;
  std::string_view authority = s.substr(0, authority_end);
  s.remove_prefix(authority_end);

  // The last "@" ends the user information: in "a@b@host" the host is "host" and the user name
  // becomes "a%40b".
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    std::size_t split = userinfo.find(':');
    std::string_view user = userinfo.substr(0, split);
    // Earlier "@" signs belong to the user information.
    encode_into(url.username, user, EncodeSet::Userinfo);
    if (split != std::string_view::npos)
      encode_into(url.password, userinfo.substr(split + 1), EncodeSet::Userinfo);
    if (authority.empty()) return common::fail("missing host");
  }

  std::string_view host = authority, port;
  bool has_port = false;
  // A bracketed address contains colons itself, so the port may be looked for only after the
  // closing bracket.
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return common::fail("invalid IPv6 address");
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return common::fail("invalid host");
      port = rest.substr(1);
      has_port = true;
    }
  } else if (std::size_t c = authority.find(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
    has_port = true;
  }
  ZEPTU_TRY(parse_host(host, url));
  // A colon with no digits after it, as in "host:", counts as no port.
  if (has_port && !port.empty()) {
    std::uint32_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) return common::fail("invalid port");
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checked after each digit, so value stays below 655360 and cannot overflow however long the
      // port is.
      if (value > 65535) return common::fail("invalid port");
    }
    if (value != *fallback_port) url.port = static_cast<std::uint16_t>(value);
  }

  // Path: segments separated by "/" or "\" up to the query or fragment.
  std::size_t path_end = 0;
  while (path_end < s.size() && s[path_end] != '?' && s[path_end] != '#') ++path_end;
  std::string_view path = s.substr(0, path_end);
  s.remove_prefix(path_end);
  // Only one leading slash is removed, so a second one yields an empty first segment and is
  // preserved.
  if (!path.empty() && is_slash(path.front())) path.remove_prefix(1);
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < path.size() && !is_slash(path[end])) ++end;
    std::string_view segment = path.substr(start, end - start);
    bool last = end >= path.size();
    // "/a/b/../c" gives "/a/c", and ".." at the top removes nothing. A dot segment at the very end
    // leaves an empty segment, so "/a/b/.." becomes "/a/" with its final slash.
    if (double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      encode_into(encoded, segment, EncodeSet::Path);
      segments.push_back(std::move(encoded));
    }
    if (last) break;
    start = end + 1;
  }
  for (const auto& segment : segments) url.path += "/" + segment;

  if (!s.empty() && s.front() == '?') {
    // For "?q=1#top" the "#" is at index 4, so three characters from index 1 are taken, and the
    // rest from "#" on is left for the fragment.
    std::size_t hash = s.find('#');
    std::string query;
    encode_into(query, s.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1),
                EncodeSet::SpecialQuery);
    // Set even when nothing follows the "?", so callers can tell an empty query from none.
    url.query = std::move(query);
    s.remove_prefix(hash == std::string_view::npos ? s.size() : hash);
  }
  // The rest belongs to the fragment, including any further "?" or "#".
  if (!s.empty() && s.front() == '#') {
    std::string fragment;
    encode_into(fragment, s.substr(1), EncodeSet::Fragment);
    url.fragment = std::move(fragment);
  }
  return url;
}

}  // namespace app_update
