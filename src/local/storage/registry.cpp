/*
 * Keeps previewed plans in a process-wide map until they are cancelled or purged for age, and
 * checks a plan against the disk again before it is applied. register_plan renders the preview
 * first and stores the plan afterwards; verify_plan then compares the recorded hashes with the
 * present files. Shared state sits in function-local statics, each reached under a lock. Where
 * locks nest, the order is write lock, plan lock, clock mutex.
 */
#include "local/storage/registry.hpp"

#include <exception>
#include <mutex>

#include "common/parallel.hpp"
#include "local/error.hpp"
#include "local/storage/guard.hpp"
#include "local/storage/paths.hpp"

namespace storage {
namespace {

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}

// Touched only with clock_mutex held. An empty function means that the steady clock is used.
std::function<PlanClock::time_point()>& clock_function() {
  static std::function<PlanClock::time_point()> f;
  return f;
}

// A replaced clock may stand before the plan's creation: created at 100 s and read at 90 s gives
// an age of 0, not -10 s.
PlanClock::duration age_at(const Plan& plan, PlanClock::time_point now) {
  return now > plan.created ? now - plan.created : PlanClock::duration::zero();
}

std::string internal(const std::exception& e) { return local::error("internal_error", e.what()); }

}  // namespace

BreakableMutex<NoData>& write_lock() {
  static BreakableMutex<NoData> m("internal_error: Write lock");
  return m;
}

BreakableMutex<PlanMap>& plan_registry() {
  static BreakableMutex<PlanMap> m("internal_error: Plan lock");
  return m;
}

BreakableMutex<AppliedResults>& applied_results() {
  static BreakableMutex<AppliedResults> m("internal_error: Result lock");
  return m;
}

// The replacement runs with clock_mutex held, so it must not call plan_now or set_plan_clock
// itself: the mutex is not recursive.
PlanClock::time_point plan_now() {
  std::lock_guard lock(clock_mutex());
  const auto& f = clock_function();
  return f ? f() : PlanClock::now();
}

// Hands back the previous clock so that the caller can restore it; passing an empty function
// returns to the steady clock.
std::function<PlanClock::time_point()> set_plan_clock(std::function<PlanClock::time_point()> clock) {
  std::lock_guard lock(clock_mutex());
  return std::exchange(clock_function(), std::move(clock));
}

PlanClock::duration plan_age(const Plan& plan) { return age_at(plan, plan_now()); }

// Size check and rendering come before the plan lock, so a refused plan leaves the registry
// untouched and long texts are not converted while others wait.
common::Result<Json> register_plan(Plan plan) {
  try {
    // What a plan writes whole is configuration, read back through read_small by detection, restore and
    // disconnect: a content over that bound would be written and then refused by its own reader, and the
    // change could no longer be undone.
    for (const auto& edit : plan.file_edits) {
      // Patches give a null pointer here and are not bounded. A whole content of exactly 4194304
      // bytes still passes.
      const auto* whole = std::get_if<WholeBytes>(&edit.content);
      if (whole != nullptr && whole->size() > kMaxConfigBytes) return common::fail(std::string(kConfigTooLarge));
    }
    ZEPTU_ASSIGN_OR_RETURN(PlanPreview preview, take_plan_preview(plan));
    Json answer = std::move(preview).to_json();

    ZEPTU_ASSIGN_OR_RETURN(auto plans, plan_registry().lock());
    // Read once, after the lock is held, so that every entry is judged against the same moment.
    const auto now = plan_now();
    // The purge counts whole seconds of age.
    std::erase_if(*plans, [&](const auto& entry) {
      // The cast drops fractions: an age of 59.9 s counts as 59 s.
      return std::chrono::duration_cast<std::chrono::seconds>(age_at(entry.second, now)) >= kPlanLifetime;
    });
    // Tested after the purge, so that expired plans do not use up places. A full registry refuses
    // the new plan and evicts none of the others.
    if (plans->size() >= kMaxPlans) return common::fail("too_many_plans: Close old previews and retry");
    // The key is copied out first because the plan that owns the text is moved in the same call.
    std::string id = plan.id;
    plans->insert_or_assign(std::move(id), std::move(plan));
    return answer;
  } catch (const std::exception& e) {
    return common::fail(internal(e));
  }
}

// Runs from the cheap checks to the costly ones: age, paths, process guard, then the hashes of
// files, databases and related files. The first failure ends it. It takes neither the write lock
// nor the plan lock itself.
common::Result<void> verify_plan(const Plan& plan) {
  try {
    // The verification measures the exact age.
    if (plan_age(plan) > kPlanLifetime) return common::fail("plan_expired: Scan again");

    const auto targets = plan_targets(plan);
    for (const auto& target : targets) {
      // Done before any hashing, so that no target is opened until its path is known to lie in the
      // home.
      ZEPTU_TRY(validate_restore_path(target, plan.home));
    }
    ZEPTU_TRY(guard_process(plan.home, targets));

    // A target that is no longer a regular file (a FIFO swapped in) changed like one with other bytes.
    const auto stale = [](const std::string& error, std::string_view text) {
      // Only the exact kHashedNotRegular text is replaced; other errors, such as a failed read,
      // reach the caller unchanged.
      return common::fail(error == kHashedNotRegular ? std::string(text) : error);
    };
    constexpr std::string_view kFileStale = "plan_stale: A source file changed; preview again";
    constexpr std::string_view kDatabaseStale = "plan_stale: A source database changed; preview again";
    constexpr std::string_view kRelatedStale = "plan_stale: A related configuration file changed; preview again";
    // Hashed side by side (a history plan has thousands of logs); the first failing edit in plan order
    // is the one reported.
    auto checked = common::run_ordered<void>(plan.file_edits.size(), common::default_threads(),
                                             [&](std::size_t i) -> common::Result<void> {
                                               auto hash = file_hash(plan.file_edits[i].path);
                                               if (!hash) return stale(hash.error(), kFileStale);
                                               // Both sides are optional: for a file to be created,
                                               // none must equal none, so a file that has appeared
                                               // there since the preview makes the plan stale.
                                               if (*hash != plan.file_edits[i].hash_before)
                                                 return common::fail(std::string(kFileStale));
                                               return {};
                                             });
    for (auto& slot : checked) {
      if (slot && !*slot) return common::fail(slot->error());
    }
    for (const auto& edit : plan.db_edits) {
      // The fingerprint covers the "-wal" file too, so a commit that has only reached the log also
      // counts as a change.
      auto hash = db_hash(edit.path);
      if (!hash) return stale(hash.error(), kDatabaseStale);
      if (*hash != edit.hash_before) return common::fail(std::string(kDatabaseStale));
    }
    for (const auto& related : plan.related_files) {
      auto hash = file_hash(related.path);
      if (!hash) return stale(hash.error(), kRelatedStale);
      // A related file recorded as absent must still be absent, by the same comparison of
      // optionals.
      if (*hash != related.hash) return common::fail(std::string(kRelatedStale));
    }
    return {};
  } catch (const std::exception& e) {
    return common::fail(internal(e));
  }
}

// Waits for the write lock first, so a plan is not removed while another holder of that lock is at
// work. An unknown id is no error: the answer then has cancelled false.
common::Result<CancelResult> cancel_plan(std::string_view plan_id) {
  try {
    ZEPTU_ASSIGN_OR_RETURN(auto write, write_lock().lock());
    bool removed = false;
    {
      ZEPTU_ASSIGN_OR_RETURN(auto plans, plan_registry().lock());
      // Looking up by string_view without building a string relies on PlanMap having a transparent
      // comparison.
      if (auto it = plans->find(plan_id); it != plans->end()) {
        plans->erase(it);
        removed = true;
      }
    }
    return CancelResult{removed, std::string(plan_id)};
  } catch (const std::exception& e) {
    return common::fail(internal(e));
  }
}

common::Result<Json> cancel_plan_json(const std::string& plan_id) {
  ZEPTU_ASSIGN_OR_RETURN(const CancelResult result, cancel_plan(plan_id));
  return result.to_json();
}

}  // namespace storage
