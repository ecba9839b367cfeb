/*
 * Forks the test program, runs the checks in the copy and carries their outcome back through two
 * channels: the failure text through a pipe, the verdict through the exit status. The parent turns
 * these into a pass, a failure or a skip of the calling test. Running as another user builds on
 * this, since a process that has given up root cannot take it back for later tests.
 */
#include "support/child_checks.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "common/fd.hpp"

namespace testing_support {
namespace {

constexpr int kCannotRun = 77;

// A single write may take only part of a long report, so the rest is sent in further rounds.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void run_checks_in_child(const std::function<std::optional<std::string>()>& body) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  common::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    testing::TestPartResultArray failures;
    std::optional<std::string> cannot_run;
    {
      // Takes the checks' failures in this thread away from the copied test's own reporter, and
      // must end before they are read below.
      testing::ScopedFakeTestPartResultReporter collect(&failures);
      cannot_run = body();
    }
    std::string report = cannot_run.value_or("");
    for (int i = 0; i < failures.size(); ++i) {
      const auto& failure = failures.GetTestPartResult(i);
      report += std::string(failure.file_name() != nullptr ? failure.file_name() : "?") + ":" +
                std::to_string(failure.line_number()) + ": " + failure.message() + "\n";
    }
    write_all(write_end.get(), report);
    // No destructor of the copied test state runs in the child: the parent's folders stay its own.
    ::_exit(failures.size() != 0 ? 1 : cannot_run ? kCannotRun : 0);
  }
  // While the parent holds a write end, the read loop below never meets the end of the pipe.
  write_end.reset();
  std::string report;
  char buffer[4096];
  // The pipe is drained before waiting: a child with a report larger than the pipe's buffer would
  // block in its write and never exit.
  for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotRun) GTEST_SKIP() << report;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status << "\n" << report;
}

void as_unprivileged_user(const std::filesystem::path& folder, const std::function<void()>& check) {
  if (::geteuid() != 0) return check();
  run_checks_in_child([&]() -> std::optional<std::string> {
    constexpr uid_t kNobody = 65534;
    std::error_code ec;
    bool handed = ::chown(folder.c_str(), kNobody, kNobody) == 0;
    // lchown changes a symbolic link itself, not what it points to outside the folder.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         handed && !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      handed = ::lchown(it->path().c_str(), kNobody, kNobody) == 0;
    // The user id goes last, because dropping it takes away the right to change the groups.
    if (!handed || ec || ::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
      return std::string("cannot run as another user: ") + std::strerror(errno);
    check();
    return std::nullopt;
  });
}

}  // namespace testing_support
