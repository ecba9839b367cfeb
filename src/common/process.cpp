#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fd.hpp"

extern char** environ;

namespace common {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> child_environment(const ProcessRequest& r) {
  std::map<std::string, std::string> env;
  if (!r.clear_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  for (const auto& name : r.unset_env) env.erase(name);
  for (const auto& [k, v] : r.set_env) env[k] = v;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// How a child is placed: in the caller's process group, in a new group, or in a new session (which
// leads a new group as well).
enum class Placement { caller_group, own_group, own_session };

// Starts the child; out_fd/err_fd receive the parent's read ends when given, else the child's streams go
// to the null device.
Result<pid_t> spawn(const ProcessRequest& r, UniqueFd* out_read, UniqueFd* err_read, Placement placement) {
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (out_read != nullptr && ::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (err_read != nullptr && ::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_read != nullptr) posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (err_read != nullptr) posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  else posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (r.cwd) posix_spawn_file_actions_addchdir_np(&actions, r.cwd->c_str());
  // The child gets only its three standard streams: libraries of this process open descriptors without
  // close-on-exec (the GTK stack keeps /dev/urandom open), and none of them is the child's business.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGCHLD);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (placement == Placement::own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  } else if (placement == Placement::own_session) {
    // A session leader cannot change its group; its group is its own already.
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> args;
  args.push_back(r.program.string());
  args.insert(args.end(), r.args.begin(), r.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env = child_environment(r);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, r.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(std::strerror(rc));
  if (out_read != nullptr) *out_read = std::move(out_r);
  if (err_read != nullptr) *err_read = std::move(err_r);
  return pid;
}

// Reads what the pipe holds, at most 16 chunks per call, so that a child that writes without pause cannot
// keep the loop from comparing its deadline or from reading the other pipe.
void read_into(UniqueFd& fd, std::string& sink, std::size_t cap, bool& truncated) {
  char buf[16384];
  for (int chunk = 0; chunk < 16; ++chunk) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      fd.reset();
      return;
    }
    if (n == 0) {
      fd.reset();
      return;
    }
    std::size_t room = sink.size() < cap ? cap - sink.size() : 0;
    std::size_t take = std::min<std::size_t>(room, static_cast<std::size_t>(n));
    sink.append(buf, take);
    if (take < static_cast<std::size_t>(n)) truncated = true;
  }
}

}  // namespace

Result<ProcessOutcome> run_process(const ProcessRequest& r) {
  UniqueFd out_fd, err_fd;
  ZEPTU_ASSIGN_OR_RETURN(const pid_t pid,
                         spawn(r, &out_fd, &err_fd, r.own_session ? Placement::own_session : Placement::own_group));
  ::fcntl(out_fd.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_fd.get(), F_SETFL, O_NONBLOCK);

  ProcessOutcome outcome;
  const auto start = Clock::now();
  const auto deadline = start + r.deadline;
  bool child_done = false;
  Clock::time_point drain_until{};
  for (;;) {
    auto now = Clock::now();
    // The exit is looked for before the deadline is compared, so a child that ended just before its
    // deadline is not reported as timed out.
    if (!child_done) {
      siginfo_t info{};
      // WNOWAIT keeps the zombie, so the process group id cannot be reused before the group is killed.
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
        child_done = true;
        drain_until = std::min(now + r.drain, deadline);
      }
    }
    if (now >= deadline) {
      if (!child_done) outcome.timed_out = true;
      break;
    }
    if (child_done && (!out_fd && !err_fd)) break;
    if (child_done && now >= drain_until) break;
    auto limit = child_done ? drain_until : deadline;
    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now).count();
    if (!child_done) wait_ms = std::min<long long>(wait_ms, 10);
    pollfd fds[2];
    int nfds = 0;
    if (out_fd) fds[nfds++] = {out_fd.get(), POLLIN, 0};
    if (err_fd) fds[nfds++] = {err_fd.get(), POLLIN, 0};
    if (nfds == 0) {
      ::poll(nullptr, 0, static_cast<int>(std::max<long long>(wait_ms, 1)));
      continue;
    }
    int pr = ::poll(fds, static_cast<nfds_t>(nfds), static_cast<int>(std::max<long long>(wait_ms, 0)));
    if (pr < 0 && errno != EINTR) break;
    if (out_fd) read_into(out_fd, outcome.out, r.max_stdout, outcome.out_truncated);
    if (err_fd) read_into(err_fd, outcome.err, r.max_stderr, outcome.err_truncated);
  }
  ::kill(-pid, SIGKILL);
  // A child that moved to a group of its own is not reached by the group kill; the wait below must not
  // hang on it.
  if (!child_done) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    outcome.exited = true;
    outcome.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.term_signal = WTERMSIG(status);
  }
  return outcome;
}

Result<int> spawn_detached(const ProcessRequest& r) {
  ZEPTU_ASSIGN_OR_RETURN(const pid_t pid, spawn(r, nullptr, nullptr,
                                                r.detached_own_group ? Placement::own_group : Placement::caller_group));
  return static_cast<int>(pid);
}

int wait_process(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace common
