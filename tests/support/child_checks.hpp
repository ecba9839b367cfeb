#pragma once
// Checks run in a forked child process, for what must not touch the test program itself: another user's
// ids, a private mount namespace.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace testing_support {

// Runs `body` in a forked child process. The failures of its checks are collected there and reported in
// the calling test; `body` answers nothing when it ran its checks, or why they cannot run on this
// machine, which skips the test.
void run_checks_in_child(const std::function<std::optional<std::string>()>& body);

// Runs `check` as a user other than root, for whom a file's mode counts: in this process when it is not
// root, else in a child process that hands `folder` (and all below it) to the user "nobody" and takes that
// user's ids.
void as_unprivileged_user(const std::filesystem::path& folder, const std::function<void()>& check);

}  // namespace testing_support
