/*
 * Turns raw answers into data or an error text. decode_response tells HTTP failures, plain model
 * bodies and business envelopes apart, in that order, and takes over the body so the data can be
 * moved out. normalize_models brings several model list shapes into one, and the Retry-After
 * helpers filter a header value and add one to an error text. The functions keep no state.
 */
#include "gateway/decode.hpp"

#include <string>

#include "gateway/error.hpp"

namespace gateway {
namespace {

using common::Json;

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

const Json* error_member(const Json& body, std::string_view key) {
  const Json* e = common::member(body, "error");
  return e ? common::member(*e, key) : nullptr;
}

}  // namespace

common::Result<Json> decode_response(std::uint16_t status, Json body, bool model_endpoint) {
  if (!success(status)) {
    std::string message = "Zeptu request failed";
    // The presence of error.message decides the source, not its type: when it is there but is a
    // number, the default message stays and codeMsg is not consulted. The code below is chosen the
    // same way.
    if (const Json* m = error_member(body, "message")) {
      if (m->is_string()) message = m->get<std::string>();
    } else if (auto msg = common::string_member(body, "codeMsg")) {
      message = *msg;
    }
    std::string code = std::to_string(status);
    if (const Json* c = error_member(body, "code")) {
      if (c->is_string()) code = c->get<std::string>();
    } else if (auto text = common::string_member(body, "code")) {
      code = *text;
    }
    return common::fail(error(code, message, status));
  }
  if (model_endpoint) {
    if (!body.is_object()) return common::fail(error("contract_error", "Model API response must be an object", status));
    if (body.contains("error")) return common::fail(error("contract_error", "Model API returned an error payload", status));
    return body;
  }
  auto code = common::string_member(body, "code");
  if (!code) return common::fail(error("contract_error", "Missing business response code", status));
  // A successful HTTP status can still carry a business failure: with status 200 and code "B7",
  // the error gets code "B7" and status 200.
  if (*code != "200") {
    auto msg = common::string_member(body, "codeMsg");
    return common::fail(error(*code, msg ? *msg : "Zeptu business request failed", status));
  }
  auto data = body.find("data");
  if (data == body.end()) return common::fail(error("contract_error", "Missing business response data", status));
  return std::move(*data);
}

Json normalize_models(Json body) {
  const Json marker = Json{{"error", true}};
  if (body.is_object()) {
    if (body.contains("error")) return marker;
    if (auto c = body.find("code"); c != body.end()) {
      // Both "200" and 200 count as success; 200.0 is a float and does not.
      bool ok = (c->is_string() && *c == "200") ||
                (c->is_number_integer() && !c->is_number_float() && c->get<std::int64_t>() == 200);
      if (!ok) return marker;
    }
  }
  Json* list = nullptr;
  if (body.is_array()) {
    list = &body;
  } else if (body.is_object()) {
    // The first of the two keys that holds an array wins, so data comes before models, and a data
    // object does not hide a models array.
    for (const char* key : {"data", "models"}) {
      auto it = body.find(key);
      if (it != body.end() && it->is_array()) {
        list = &*it;
        break;
      }
    }
  }
  if (list == nullptr) return body;
  Json items = Json::array();
  for (Json& item : *list) {
    if (item.is_string()) {
      items.push_back(Json{{"id", std::move(item)}});
    } else if (item.is_object() && !item.contains("id")) {
      auto name = item.find("name");
      // The name is copied, not moved, so the item keeps it beside the new id; without a name the
      // id is null.
      Json id = name != item.end() ? *name : Json(nullptr);
      item["id"] = std::move(id);
      items.push_back(std::move(item));
    } else {
      items.push_back(std::move(item));
    }
  }
  Json out = Json::object();
  out["data"] = std::move(items);
  out["object"] = "list";
  return out;
}

std::optional<std::string> usable_retry_after(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  // One unsuited byte drops the whole value; an empty header passes and gives an empty text.
  for (unsigned char c : *header)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return std::nullopt;
  return std::string(*header);
}

std::string with_retry_after(const std::string& error_text, std::string_view retry_after) {
  auto parsed = common::parse_json(error_text);
  if (!parsed || !parsed->is_object()) return error_text;
  (*parsed)["retryAfter"] = std::string(retry_after);
  return write_error(*parsed);
}

bool authentication_code(std::uint16_t status, const Json& body) {
  // A 500 or a 401 status gives false whatever the body says.
  if (!(success(status) || status == 400 || status == 403)) return false;
  auto code = common::string_member(body, "code");
  return code && (*code == "AUTH_001" || *code == "401");
}

}  // namespace gateway
