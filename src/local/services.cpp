/*
 * Holds the process-wide service table and routes a payload's detect call to the client family
 * that its agentId selects.
 */
#include "local/services.hpp"

#include <fmt/format.h>

#include "common/installed.hpp"

namespace local {
namespace {

common::Installed<Services>& table() {
  static common::Installed<Services> instance;
  return instance;
}

}  // namespace

void install_services(Services services) { table().install(std::move(services)); }

std::shared_ptr<const Services> services() { return table().get(); }

std::string unavailable(std::string_view what) {
  return fmt::format("internal_error: {} is not available in this build", what);
}

// The result refers into the given table, so the caller must keep that table alive while using it.
const Family& family_for(const Services& table, const Json& payload) {
  if (const Json* id = common::member(payload, "agentId"); id != nullptr && id->is_string()) {
    const auto& text = id->get_ref<const std::string&>();
    if (text == "deepseek-harness") return table.harness;
    if (text == "workbuddy") return table.workbuddy;
  }
  return table.config;
}

Result<Json> detect(const Json& payload) {
  // Holding the pointer keeps op valid until it returns, even if another table is installed
  // meanwhile.
  auto table = services();
  const auto& op = family_for(*table, payload).detect;
  if (!op) return common::fail(unavailable("detect"));
  return op(payload);
}

}  // namespace local
