#pragma once
// The process-wide plan registry: registered plans (at most 32, each for at most 900 seconds), the table
// of applied results, and the write lock that serialises every operation changing plans, client files
// or backups. Lock order: write lock, applied results (briefly), plans, home lock files, harness lock
// files, applied results again only to store a result.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local/storage/locks.hpp"
#include "local/storage/plan.hpp"

namespace storage {

inline constexpr std::size_t kMaxPlans = 32;
inline constexpr std::chrono::seconds kPlanLifetime{900};

using PlanMap = std::map<std::string, Plan, std::less<>>;
using AppliedResults = std::map<std::string, Json, std::less<>>;

// Broken: "internal_error: Write lock".
BreakableMutex<NoData>& write_lock();
// Broken: "internal_error: Plan lock".
BreakableMutex<PlanMap>& plan_registry();
// Broken: "internal_error: Result lock". Plan id to the ApplyResult of every plan applied since start.
BreakableMutex<AppliedResults>& applied_results();

// The registry clock's present moment.
PlanClock::time_point plan_now();
// Replaces the registry clock (an empty function restores the steady clock); answers the previous one.
// For tests.
std::function<PlanClock::time_point()> set_plan_clock(std::function<PlanClock::time_point()> clock);
// Age of a plan on the registry clock (zero for a creation time in the future).
PlanClock::duration plan_age(const Plan& plan);

// Registers the plan (taking ownership) and answers its PlanPreview JSON. Plans 900 whole seconds old
// or older are purged first; with 32 plans left the registration is refused.
common::Result<Json> register_plan(Plan plan);

// Checks a registered plan right before the apply writes: age, target paths, running processes and
// every recorded hash. Called with the plan registry held.
common::Result<void> verify_plan(const Plan& plan);

// Drops the plan of exactly this id if it is registered; waits for a running apply, restore or
// disconnect (write lock).
common::Result<CancelResult> cancel_plan(std::string_view plan_id);
// cancel_plan answered as JSON, in the form of the dispatcher's connection_cancel slot.
common::Result<Json> cancel_plan_json(const std::string& plan_id);

}  // namespace storage
