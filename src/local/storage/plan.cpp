#include "local/storage/plan.hpp"

#include <fmt/format.h>

#include "common/uuid.hpp"
#include "local/error.hpp"
#include "local/storage/paths.hpp"
#include "local/storage/registry.hpp"

namespace storage {
namespace {

Json string_array(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

Plan new_plan(std::string kind, fs::path home) {
  Plan plan;
  plan.id = common::uuid_v4();
  plan.kind = std::move(kind);
  plan.home = std::move(home);
  plan.created = plan_now();
  plan.stats = local::empty_stats();
  return plan;
}

std::vector<fs::path> plan_targets(const Plan& plan) {
  std::vector<fs::path> targets;
  targets.reserve(plan.file_edits.size() + plan.db_edits.size());
  for (const auto& edit : plan.file_edits) targets.push_back(edit.path);
  for (const auto& edit : plan.db_edits) targets.push_back(edit.path);
  return targets;
}

Json PlanChange::to_json() const {
  return Json{{"after", after}, {"before", before}, {"kind", kind}, {"path", path}};
}

Json PlanPreview::to_json() const {
  Json list = Json::array();
  for (const auto& change : changes) list.push_back(change.to_json());
  return Json{{"agentId", agent_id ? Json(*agent_id) : Json(nullptr)},
              {"changes", std::move(list)},
              {"home", home},
              {"kind", kind},
              {"planId", plan_id},
              {"stats", stats},
              {"warnings", string_array(warnings)}};
}

common::Result<PlanPreview> plan_preview(const Plan& plan) {
  PlanPreview preview;
  ZEPTU_ASSIGN_OR_RETURN(std::string home, path_to_text(plan.home));
  preview.agent_id = plan.agent_id;
  preview.home = std::move(home);
  preview.kind = plan.kind;
  preview.plan_id = plan.id;
  preview.stats = plan.stats;
  preview.warnings = plan.warnings;
  preview.changes.reserve(plan.file_edits.size() + plan.db_edits.size());
  for (const auto& edit : plan.file_edits) {
    ZEPTU_ASSIGN_OR_RETURN(std::string path, path_to_text(edit.path));
    preview.changes.push_back(
        PlanChange{std::move(path), edit.hash_before ? "update" : "create", edit.before, edit.after});
  }
  for (const auto& edit : plan.db_edits) {
    ZEPTU_ASSIGN_OR_RETURN(std::string path, path_to_text(edit.path));
    preview.changes.push_back(PlanChange{std::move(path), "database",
                                         fmt::format("{} provider rows", edit.expected_rows),
                                         "model_provider \u2192 openai"});
  }
  return preview;
}

Json CancelResult::to_json() const { return Json{{"cancelled", cancelled}, {"planId", plan_id}}; }

}  // namespace storage
