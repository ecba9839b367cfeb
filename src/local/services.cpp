#include "local/services.hpp"

#include <mutex>

#include <fmt/format.h>

namespace local {
namespace {

struct Table {
  std::mutex mutex;
  std::shared_ptr<const Services> value = std::make_shared<const Services>();
};

Table& table() {
  static Table instance;
  return instance;
}

}  // namespace

void install_services(Services services) {
  auto next = std::make_shared<const Services>(std::move(services));
  auto& t = table();
  std::lock_guard lock(t.mutex);
  t.value = std::move(next);
}

std::shared_ptr<const Services> services() {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  return t.value;
}

std::string unavailable(std::string_view what) {
  return fmt::format("internal_error: {} is not available in this build", what);
}

const Family& family_for(const Services& table, const Json& payload) {
  if (const Json* id = common::member(payload, "agentId"); id != nullptr && id->is_string()) {
    const auto& text = id->get_ref<const std::string&>();
    if (text == "deepseek-harness") return table.harness;
    if (text == "workbuddy") return table.workbuddy;
  }
  return table.config;
}

Result<Json> detect(const Json& payload) {
  auto table = services();
  const auto& op = family_for(*table, payload).detect;
  if (!op) return common::fail(unavailable("detect"));
  return op(payload);
}

}  // namespace local
