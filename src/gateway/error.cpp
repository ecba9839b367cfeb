/*
 * Builds the error texts and takes secrets out of them; redact_error parses a text, runs
 * redact_text over the strings inside and writes it again through write_error, the same writer
 * error uses.
 */
#include "gateway/error.hpp"

namespace gateway {

std::string write_error(const common::Json& object) { return common::to_compact_lossy(object); }

std::string error(std::string_view code, std::string_view message, std::optional<std::uint16_t> status) {
  common::Json object = common::Json::object();
  object["code"] = std::string(code);
  object["message"] = std::string(message);
  object["status"] = status ? common::Json(*status) : common::Json(nullptr);
  return write_error(object);
}

std::string redact_text(std::string text, std::span<const std::string> secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, from)) {
      out.append(text, from, at - from);
      out.append(kRedacted);
      from = at + secret.size();
    }
    // Empty secrets were skipped, so a match always moves from past 0; zero means nothing was
    // found and the text stays as it is. With secret "aa", "aaa" becomes "[REDACTED]a".
    if (from == 0) continue;
    out.append(text, from, std::string::npos);
    text = std::move(out);
  }
  return text;
}

namespace {

void redact_strings(common::Json& value, std::span<const std::string> secrets) {
  if (value.is_string()) {
    value = redact_text(value.get<std::string>(), secrets);
  } else if (value.is_structured()) {
    // Iterating an object yields its values, so key names are left alone at every depth.
    for (auto& item : value) redact_strings(item, secrets);
  }
}

}  // namespace

std::string redact_error(std::string_view text, std::span<const std::string> secrets) {
  bool any = false;
  for (const auto& s : secrets) any = any || !s.empty();
  // Without a usable secret the text is returned byte for byte, not parsed and rewritten.
  if (!any) return std::string(text);
  auto parsed = common::parse_json(text);
  if (!parsed || !parsed->is_object()) return redact_text(std::string(text), secrets);
  redact_strings(*parsed, secrets);
  return write_error(*parsed);
}

}  // namespace gateway
