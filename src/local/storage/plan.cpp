/*
 * Starts plans, lists the paths they write and turns them into the JSON a preview answers with. A
 * plan begins in new_plan, is filled by its builder, and reaches take_plan_preview through
 * register_plan, which renders the answer before storing the plan. The large before and after
 * texts travel by move from the plan's edits into PlanPreview and on into the JSON, so each of
 * these conversions can be done once per object.
 */
#include "local/storage/plan.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/uuid.hpp"
#include "local/error.hpp"
#include "local/storage/paths.hpp"
#include "local/storage/registry.hpp"

namespace storage {
namespace {

// An empty list gives [] and not null, because the value is made an array before anything is
// added.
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

// Related files are left out, since the plan only reads them; verify_plan hashes those separately.
std::vector<fs::path> plan_targets(const Plan& plan) {
  std::vector<fs::path> targets;
  targets.reserve(plan.file_edits.size() + plan.db_edits.size());
  for (const auto& edit : plan.file_edits) targets.push_back(edit.path);
  for (const auto& edit : plan.db_edits) targets.push_back(edit.path);
  return targets;
}

Json PlanChange::to_json() && {
  // Member by member, so that the texts are moved rather than copied through an initializer list.
  Json out = Json::object();
  out["after"] = std::move(after);
  out["before"] = std::move(before);
  out["kind"] = std::move(kind);
  out["path"] = std::move(path);
  return out;
}

Json PlanPreview::to_json() && {
  Json list = Json::array();
  // The JSON type offers no reserve of its own, so the underlying array is reached through
  // get_ref.
  list.get_ref<Json::array_t&>().reserve(changes.size());
  for (auto& change : changes) list.push_back(std::move(change).to_json());
  Json out = Json::object();
  // The key is present even without an agent, with null as its value.
  out["agentId"] = agent_id ? Json(std::move(*agent_id)) : Json(nullptr);
  out["changes"] = std::move(list);
  out["home"] = std::move(home);
  out["kind"] = std::move(kind);
  out["planId"] = std::move(plan_id);
  out["stats"] = std::move(stats);
  out["warnings"] = string_array(warnings);
  return out;
}

common::Result<PlanPreview> take_plan_preview(Plan& plan) {
  PlanPreview preview;
  ZEPTU_ASSIGN_OR_RETURN(std::string home, path_to_text(plan.home));
  // These fields are copied because the plan keeps needing them: its id becomes the registry key,
  // and its home is checked again by verify_plan.
  preview.agent_id = plan.agent_id;
  preview.home = std::move(home);
  preview.kind = plan.kind;
  preview.plan_id = plan.id;
  preview.stats = plan.stats;
  preview.warnings = plan.warnings;
  // Every path is checked before any text is moved, so that a refused preview leaves the plan whole.
  std::vector<std::string> paths;
  paths.reserve(plan.file_edits.size());
  for (const auto& edit : plan.file_edits) {
    ZEPTU_ASSIGN_OR_RETURN(std::string path, path_to_text(edit.path));
    paths.push_back(std::move(path));
  }
  std::vector<std::string> db_paths;
  db_paths.reserve(plan.db_edits.size());
  for (const auto& edit : plan.db_edits) {
    ZEPTU_ASSIGN_OR_RETURN(std::string path, path_to_text(edit.path));
    db_paths.push_back(std::move(path));
  }
  preview.changes.reserve(plan.file_edits.size() + plan.db_edits.size());
  for (std::size_t i = 0; i < plan.file_edits.size(); ++i) {
    FileEdit& edit = plan.file_edits[i];
    // No hash_before means the target was absent, hence "create". The exchange leaves a definitely
    // empty string, where a plain move would leave an unspecified one.
    preview.changes.push_back(PlanChange{std::move(paths[i]), edit.hash_before ? "update" : "create",
                                         std::exchange(edit.before, {}), std::exchange(edit.after, {})});
  }
  for (std::size_t i = 0; i < plan.db_edits.size(); ++i) {
    const DbEdit& edit = plan.db_edits[i];
    // An edit with expected_rows 12 shows "12 provider rows" as its old text; the new text is
    // fixed.
    preview.changes.push_back(PlanChange{std::move(db_paths[i]), "database",
                                         fmt::format("{} provider rows", edit.expected_rows),
                                         "model_provider \u2192 openai"});
  }
  return preview;
}

Json CancelResult::to_json() const { return Json{{"cancelled", cancelled}, {"planId", plan_id}}; }

}  // namespace storage
