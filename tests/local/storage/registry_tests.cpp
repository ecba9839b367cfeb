/*
 * Checks the life of a plan: registration answers with a JSON preview and keeps the plan under its
 * id, verification compares the recorded hashes with the disk, and cancelling removes it. The
 * plans, the applied results and the write lock are process-wide, so the fixture empties both maps
 * around each test and puts a settable clock in place of the real one. The mutex wrapper behind
 * these locks stays unusable once an exception has left a locked section. Its own tests use
 * private instances, while the shared locks are broken only in child processes.
 */
#include "local/storage/registry.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "common/uuid.hpp"
#include "local/error.hpp"
#include "local/storage/paths.hpp"
#include "support/check.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using storage::Plan;
using storage::PlanClock;
using testing_support::TempDir;
using testing_support::error_of;

// The time the fixture's clock reports. It starts well above zero so that tests can also step
// back. SetUp does not reset it, so a test must count from the current value or from a plan's
// creation time.
PlanClock::time_point g_now = PlanClock::time_point{} + 1000h;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the clock that was in place, so that TearDown can put it back for the tests that
    // follow.
    previous_ = storage::set_plan_clock([] { return g_now; });
    clear();
  }
  void TearDown() override {
    clear();
    if (auto results = storage::applied_results().lock()) (*results)->clear();
    storage::set_plan_clock(previous_);
  }
  // The guard lives until the end of the if statement, so the map is emptied under its lock. If
  // the lock is broken, nothing is cleared and no failure is raised.
  static void clear() {
    if (auto plans = storage::plan_registry().lock()) (*plans)->clear();
  }
  // Answers 0 for a broken lock as well, so a 0 shows an empty registry only while the lock works.
  static std::size_t registered() {
    auto plans = storage::plan_registry().lock();
    return plans ? (*plans)->size() : 0;
  }
  static bool is_registered(const std::string& id) {
    auto plans = storage::plan_registry().lock();
    return plans && (*plans)->contains(id);
  }
  Plan plan() { return storage::new_plan("connection", home); }

  TempDir dir{"zeptu-registry"};
  // Must stay declared after dir, whose path it uses when it is initialised. The directory itself
  // is not created here; tests that need files in it write them.
  fs::path home = dir.path() / "home";
  std::function<PlanClock::time_point()> previous_;
};

TEST_F(RegistryTest, PreviewListsFileEditsThenDatabaseEdits) {
  Plan p = plan();
  p.agent_id = "codex-cli";
  p.warnings = {"first", "second"};
  p.stats["changedFiles"] = 2;
  // The third field is the hash of the content to be replaced. A value there makes the change an
  // "update", none makes it a "create", as the next edit shows.
  p.file_edits.push_back({home / "config.toml", storage::WholeBytes("new"), "aa", "bb", "old text", "new text"});
  p.file_edits.push_back({home / "auth.json", storage::WholeBytes("{}"), std::nullopt, "cc", "(new file)", "{}"});
  // The closing 3 is the row count that appears as "3 provider rows". It is independent of the
  // list before it, which holds one entry.
  p.db_edits.push_back({home / "state_5.sqlite", "dd", {"threads"}, {"t1"}, 3});
  // Copied now because the plan is moved into the registry below.
  const std::string id = p.id;
  EXPECT_EQ(p.created, g_now);
  // Parsing and comparing shows that the id is already in the form the parser returns, so lookups
  // by text work.
  ASSERT_TRUE(common::parse_uuid(id) && *common::parse_uuid(id) == id);

  auto preview = storage::register_plan(std::move(p));
  ASSERT_TRUE(preview) << preview.error();
  // The stats repeat what the plan carries and are not worked out from the edits: sqliteRows stays
  // 0 despite the database edit with 3 rows. The recorded hashes do not appear, and comparing the
  // whole object would reveal an extra member.
  const common::Json expected = {
      {"agentId", "codex-cli"},
      {"changes",
       {{{"after", "new text"}, {"before", "old text"}, {"kind", "update"}, {"path", (home / "config.toml").string()}},
        {{"after", "{}"}, {"before", "(new file)"}, {"kind", "create"}, {"path", (home / "auth.json").string()}},
        {{"after", "model_provider \u2192 openai"},
         {"before", "3 provider rows"},
         {"kind", "database"},
         {"path", (home / "state_5.sqlite").string()}}}},
      {"home", home.string()},
      {"kind", "connection"},
      {"planId", id},
      {"stats",
       {{"candidateSessions", 0}, {"changedFiles", 2}, {"scannedFiles", 0}, {"skippedFiles", 0}, {"sqliteRows", 0}}},
      {"warnings", {"first", "second"}}};
  EXPECT_EQ(*preview, expected);
  EXPECT_TRUE(is_registered(id));

  // No agent: null; a plan without edits is registered all the same.
  auto bare = storage::register_plan(plan());
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_TRUE((*bare)["agentId"].is_null());
  EXPECT_EQ((*bare)["changes"], common::Json::array());
  EXPECT_EQ(registered(), 2u);
}

TEST_F(RegistryTest, PathThatIsNotTextIsRefused) {
  Plan p = plan();
  p.file_edits.push_back({home / "bad\xff.toml", storage::WholeBytes("x"), std::nullopt, "h", "", ""});
  EXPECT_EQ(error_of(storage::register_plan(std::move(p))), "unsafe_path: Path is not valid UTF-8");
  // A failed preview must leave no entry, since the caller never received an id to cancel it with.
  EXPECT_EQ(registered(), 0u);
}

TEST_F(RegistryTest, SameIdReplacesTheEntry) {
  Plan a = plan();
  Plan b = plan();
  b.id = a.id;
  b.warnings = {"second"};
  ASSERT_TRUE(storage::register_plan(std::move(a)));
  ASSERT_TRUE(storage::register_plan(std::move(b)));
  // This guard holds the plan lock to the end of the test, so no call that takes the same lock,
  // such as register_plan, may follow it.
  auto plans = storage::plan_registry().lock();
  ASSERT_TRUE(plans);
  ASSERT_EQ((*plans)->size(), 1u);
  EXPECT_EQ((*plans)->begin()->second.warnings, std::vector<std::string>{"second"});
}

// With 32 young plans a 33rd is refused; once the oldest is 900 whole seconds old the next registration
// purges it and succeeds.
TEST_F(RegistryTest, ThirtyTwoPlansAndThePurge) {
  const auto start = g_now;
  Plan oldest = plan();
  const std::string oldest_id = oldest.id;
  ASSERT_TRUE(storage::register_plan(std::move(oldest)));
  // Makes the first plan 10 seconds older than the rest. When it reaches 900 seconds the others
  // are at 890, so the purge takes just one.
  g_now += 10s;
  // Plans 1 to 31 join the oldest, which fills the registry to its limit of 32.
  for (int i = 1; i < 32; ++i) ASSERT_TRUE(storage::register_plan(plan()));
  ASSERT_EQ(registered(), 32u);

  struct Step {
    PlanClock::duration oldest_age;
    const char* expected;
  };
  // At 899.999 seconds the age still counts as 899 whole seconds and the plan stays. The 0s step
  // sets the clock to before the other 31 were created, and such a negative age must not purge
  // them.
  for (const Step& step : {Step{0s, "too_many_plans: Close old previews and retry"},
                           Step{899s + 999ms, "too_many_plans: Close old previews and retry"},
                           Step{900s, "ok"}}) {
    g_now = start + step.oldest_age;
    Plan extra = plan();
    const std::string id = extra.id;
    EXPECT_EQ(error_of(storage::register_plan(std::move(extra))), step.expected);
    EXPECT_EQ(is_registered(id), std::string(step.expected) == "ok");
    // The count is 32 after each step: a refusal adds nothing, and the success trades the purged
    // plan for the new one.
    EXPECT_EQ(registered(), 32u);
  }
  EXPECT_FALSE(is_registered(oldest_id));
}

// The purge counts whole seconds, the verification the exact age.
TEST_F(RegistryTest, VerificationExpiresStrictlyAfterNineHundredSeconds) {
  // Without edits or related files there is nothing to compare, so age alone decides. The plan is
  // not registered either: verification works on the plan it is given.
  const Plan p = plan();
  struct Case {
    PlanClock::duration age;
    const char* expected;
  };
  // At exactly 900 seconds a plan still verifies, although a registration at that moment would
  // purge it; one nanosecond more and it is expired. A clock behind the creation time counts as
  // young.
  for (const Case& c : {Case{0s, "ok"}, Case{900s, "ok"}, Case{900s + 1ns, "plan_expired: Scan again"},
                        Case{901s, "plan_expired: Scan again"}, Case{-5s, "ok"}}) {
    g_now = p.created + c.age;
    EXPECT_EQ(error_of(storage::verify_plan(p)), c.expected) << c.age.count();
  }
}

class VerifyTest : public RegistryTest {
 protected:
  // A plan over existing files whose recorded hashes match them.
  Plan matching() {
    Plan p = plan();
    auto config = dir.write("home/config.toml", "model = 1\n");
    auto db = dir.write("home/state.sqlite", "db bytes");
    auto related = dir.write("home/profile.json", "{}");
    // Hash of the present content first, then of the content to be written. Verification has to
    // find the first one on disk.
    p.file_edits.push_back({config, storage::WholeBytes("model = 2\n"), storage::sha("model = 1\n"),
                            storage::sha("model = 2\n"), "", ""});
    // No recorded hash means that the file must still be absent when the plan is verified.
    p.file_edits.push_back({home / "new.json", storage::WholeBytes("{}"), std::nullopt, storage::sha("{}"), "", ""});
    // Recorded through db_hash, which covers the log too, so a log that appears later makes the
    // plan stale.
    p.db_edits.push_back({db, *storage::db_hash(db), {"threads"}, {"a"}, 1});
    p.related_files.push_back({related, storage::sha("{}")});
    p.related_files.push_back({home / "absent.toml", std::nullopt});
    return p;
  }
};

TEST_F(VerifyTest, EveryRecordedHashIsCompared) {
  struct Case {
    const char* name;
    std::function<void(Plan&)> change;
    const char* expected;
  };
  // The changes are made after the hashes were recorded. A removed database keeps the error of
  // db_hash instead of becoming "plan_stale", and an empty file where none was recorded already
  // counts as a change. The target outside the home has the recorded content, so only its location
  // can be the reason for refusal.
  const Case cases[] = {
      {"Unchanged", [](Plan&) {}, "ok"},
      {"TargetEdited", [&](Plan&) { dir.write("home/config.toml", "model = 3\n"); },
       "plan_stale: A source file changed; preview again"},
      {"TargetRemoved", [&](Plan&) { fs::remove(home / "config.toml"); },
       "plan_stale: A source file changed; preview again"},
      {"NewTargetAppeared", [&](Plan&) { dir.write("home/new.json", "{}"); },
       "plan_stale: A source file changed; preview again"},
      {"DatabaseWritten", [&](Plan&) { dir.write("home/state.sqlite", "other"); },
       "plan_stale: A source database changed; preview again"},
      {"DatabaseLogAppeared", [&](Plan&) { dir.write("home/state.sqlite-wal", "log"); },
       "plan_stale: A source database changed; preview again"},
      {"DatabaseRemoved", [&](Plan&) { fs::remove(home / "state.sqlite"); }, "read_failed: Database disappeared"},
      {"RelatedEdited", [&](Plan&) { dir.write("home/profile.json", "{\"a\":1}"); },
       "plan_stale: A related configuration file changed; preview again"},
      {"AbsentRelatedAppeared", [&](Plan&) { dir.write("home/absent.toml", ""); },
       "plan_stale: A related configuration file changed; preview again"},
      {"TargetOutsideHome",
       [&](Plan& p) { p.file_edits[0].path = dir.write("elsewhere/config.toml", "model = 1\n"); },
       "unsafe_backup: Backup target escapes its home"},
      // Related files are neither path-checked nor guarded.
      {"RelatedOutsideHome",
       [&](Plan& p) { p.related_files[0] = {dir.write("elsewhere/x.json", "x"), storage::sha("x")}; }, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left behind. Otherwise its new.json or database log would
    // still be there and make the next case fail for the wrong reason.
    fs::remove_all(home);
    fs::remove_all(dir.path() / "elsewhere");
    Plan p = matching();
    c.change(p);
    EXPECT_EQ(error_of(storage::verify_plan(p)), c.expected);
  }
}

TEST_F(RegistryTest, CancelAnswersWhetherAPlanWasRemoved) {
  Plan p = plan();
  const std::string id = p.id;
  ASSERT_TRUE(storage::register_plan(std::move(p)));

  struct Case {
    std::string id;
    bool cancelled;
  };
  // The order matters. The id with blanks comes first, while the plan is still there, and would
  // remove it if ids were trimmed. Then the exact id succeeds once, and repeating it finds
  // nothing.
  for (const Case& c : {Case{" " + id + " ", false}, Case{id, true}, Case{id, false},
                        Case{common::uuid_v4(), false}}) {
    auto result = storage::cancel_plan_json(c.id);
    ASSERT_TRUE(result) << result.error();
    // The answer repeats the id exactly as it was passed, blanks included, and an unknown id is a
    // normal answer, not an error.
    EXPECT_EQ(*result, (common::Json{{"cancelled", c.cancelled}, {"planId", c.id}}));
  }
  EXPECT_EQ(registered(), 0u);

  // An applied plan's stored result is not touched.
  {
    // Held in a block of its own, so the result lock is free again before the cancel below.
    auto results = storage::applied_results().lock();
    ASSERT_TRUE(results);
    (**results)["applied-id"] = common::Json{{"backupId", "b"}};
  }
  auto result = storage::cancel_plan("applied-id");
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->cancelled);
  auto results = storage::applied_results().lock();
  ASSERT_TRUE(results);
  EXPECT_EQ((*results)->at("applied-id"), (common::Json{{"backupId", "b"}}));
}

// A cancel waits for a running change that holds the write lock.
TEST_F(RegistryTest, CancelWaitsForTheWriteLock) {
  Plan p = plan();
  const std::string id = p.id;
  ASSERT_TRUE(storage::register_plan(std::move(p)));
  std::atomic<bool> done{false};
  // Declared outside the block so that it can be joined after the write lock is released. Joining
  // while the lock is held would wait forever.
  std::thread canceller;
  {
    auto write = storage::write_lock().lock();
    ASSERT_TRUE(write);
    canceller = std::thread([&] {
      auto r = storage::cancel_plan(id);
      done = r && r->cancelled;
    });
    // Gives the thread time to reach the lock. A thread that starts late cannot make the test
    // fail, since it has cancelled nothing by then either.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done.load());
    // This takes the plan lock, so it also shows that the waiting cancel does not hold that lock.
    EXPECT_TRUE(is_registered(id));
  }
  canceller.join();
  EXPECT_TRUE(done.load());
}

// The mutex wrapper itself, on private instances.
TEST(BreakableMutex, BreaksOnlyWhenAnExceptionUnwindsThroughTheSection) {
  // The text given here is the error that lock() returns once the mutex is broken.
  storage::BreakableMutex<int> m("internal_error: Test lock");
  {
    auto g = m.lock();
    ASSERT_TRUE(g);
    **g = 5;
  }
  EXPECT_FALSE(m.broken());

  // A section entered while another exception unwinds (a destructor during unwinding) ends normally.
  struct LocksInDestructor {
    storage::BreakableMutex<int>& m;
    ~LocksInDestructor() {
      if (auto g = m.lock()) **g += 1;
    }
  };
  try {
    // Its destructor runs while the exception thrown below unwinds, so the section begins and ends
    // with one exception already in flight. A wrapper that asked only whether some exception is
    // active would wrongly break here.
    LocksInDestructor d{m};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.broken());
  {
    auto g = m.lock();
    ASSERT_TRUE(g);
    // The 5 stored above plus 1 from the destructor, which proves that the destructor did get the
    // lock.
    EXPECT_EQ(**g, 6);
  }

  try {
    auto g = m.lock();
    ASSERT_TRUE(g);
    // Now the guard itself is destroyed by the unwinding: the exception began inside the section,
    // and the data may be half changed.
    throw std::runtime_error("fault inside the section");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.broken());
  // Asked twice, because a failed attempt must not repair the mutex.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(error_of(m.lock()), "internal_error: Test lock");
}

TEST(BreakableMutex, WaiterLearnsThatTheHolderBrokeIt) {
  storage::BreakableMutex<storage::NoData> m("internal_error: Test lock");
  std::string waiter_saw;
  // Lives outside the try block: unwinding past a thread that has not been joined would end the
  // process.
  std::thread waiter;
  try {
    auto g = m.lock();
    ASSERT_TRUE(g);
    waiter = std::thread([&] { waiter_saw = error_of(m.lock()); });
    // Lets the other thread queue up behind the holder. If it comes later it finds the mutex
    // already broken, and the expected text is the same.
    std::this_thread::sleep_for(30ms);
    throw std::runtime_error("fault");
  } catch (const std::runtime_error&) {
  }
  // The join also makes reading waiter_saw valid, since the other thread writes it without a lock.
  waiter.join();
  EXPECT_EQ(waiter_saw, "internal_error: Test lock");
}

// The process-wide locks, each broken in a child process of its own so that the rest of the suite keeps
// working ones.
void break_lock(auto& mutex) {
  try {
    // The guard must still be alive at the throw, because its destruction during unwinding is what
    // breaks the lock. On a lock that is already broken this does nothing.
    auto g = mutex.lock();
    if (g) throw std::runtime_error("fault while holding");
  } catch (const std::runtime_error&) {
  }
}

// Runs the body in a child process. Failures recorded there are invisible to the parent, so they
// are turned into exit code 1, while 0 means that all held. The body is a single macro argument
// and may contain no comma outside parentheses.
#define EXPECT_IN_CHILD(body)                                                                  \
  EXPECT_EXIT(                                                                                 \
      {                                                                                        \
        body;                                                                                  \
        std::exit(::testing::Test::HasFailure() ? 1 : 0);                                      \
      },                                                                                       \
      ::testing::ExitedWithCode(0), "")

TEST_F(RegistryTest, BrokenPlanLockStaysBroken) {
  // In this style the child starts the test program afresh and runs this test up to the statement,
  // so SetUp has run there too and no threads or locks are inherited from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_IN_CHILD({
    Plan p = plan();
    const std::string id = p.id;
    break_lock(storage::plan_registry());
    EXPECT_EQ(error_of(storage::register_plan(plan())), "internal_error: Plan lock");
    EXPECT_EQ(error_of(storage::register_plan(plan())), "internal_error: Plan lock");
    EXPECT_EQ(error_of(storage::cancel_plan(id)), "internal_error: Plan lock");
    // The write lock is untouched: the failed cancel released it.
    EXPECT_EQ(error_of(storage::write_lock().lock()), "ok");
  });
}

// Registration does not need the write lock and still works. Cancelling takes it before it touches
// the registry, so the plan is still there after the failure.
TEST_F(RegistryTest, BrokenWriteLockFailsCancelButNotRegistration) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_IN_CHILD({
    Plan p = plan();
    const std::string id = p.id;
    break_lock(storage::write_lock());
    EXPECT_EQ(error_of(storage::register_plan(std::move(p))), "ok");
    EXPECT_EQ(error_of(storage::cancel_plan(id)), "internal_error: Write lock");
    EXPECT_TRUE(is_registered(id));
  });
}

// The result lock is separate as well: with it broken, a plan can still be registered.
TEST_F(RegistryTest, BrokenResultLockStaysBroken) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_IN_CHILD({
    break_lock(storage::applied_results());
    EXPECT_EQ(error_of(storage::applied_results().lock()), "internal_error: Result lock");
    EXPECT_EQ(error_of(storage::applied_results().lock()), "internal_error: Result lock");
    EXPECT_EQ(error_of(storage::register_plan(plan())), "ok");
  });
}

}  // namespace
