#pragma once
// One conversation with a "zeptu-driver local" child process: requests are written one line at a time
// and each answer line is read back (bounded by a deadline), so that a plan id of one answer can go into
// the next request. The child may be stopped by a fault point; its exit status is then read by finish().
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"

extern char** environ;

namespace crash_support {

namespace fs = std::filesystem;
using common::Json;

class DriverSession {
 public:
  DriverSession(const fs::path& data_dir, const fs::path& platform_file,
                const std::map<std::string, std::string>& env = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);

    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      if (env.contains(name) || name.starts_with("ZEPTU_FAULT") || name == "CODEX_HOME") continue;
      environment.push_back(entry);
    }
    for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> args = {ZEPTU_DRIVER, "local", "--data-dir", data_dir.string(), "--platform",
                                     platform_file.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, ZEPTU_DRIVER, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    if (rc != 0) throw std::runtime_error(std::string("cannot start the driver: ") + std::strerror(rc));
  }
  DriverSession(const DriverSession&) = delete;
  DriverSession& operator=(const DriverSession&) = delete;
  ~DriverSession() { finish(); }

  // Sends one request and answers the parsed answer line; none when the child ended (or went silent
  // past the deadline) before answering.
  std::optional<Json> ask(const std::string& operation, const Json& payload,
                          std::chrono::seconds deadline = std::chrono::seconds(30)) {
    if (to_child_ < 0) return std::nullopt;
    std::string line = Json{{"operation", operation}, {"payload", payload}}.dump() + "\n";
    ::signal(SIGPIPE, SIG_IGN);
    if (::write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      if (auto at = buffer_.find('\n'); at != std::string::npos) {
        std::string answer = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return Json::parse(answer);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_child_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(from_child_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The "ok" value of an answer, failing the test with its error otherwise.
  static Json ok(const std::optional<Json>& answer) {
    if (!answer || !answer->contains("ok")) throw std::runtime_error("no ok answer: " + (answer ? answer->dump() : "none"));
    return (*answer)["ok"];
  }

  // Closes the conversation and answers the child's exit status (128 + signal when it was killed).
  int finish() {
    if (pid_ <= 0) return status_;
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    pid_t done = 0;
    while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
      ::usleep(10'000);
    if (done == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    ::close(from_child_);
    from_child_ = -1;
    pid_ = 0;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

 private:
  pid_t pid_ = 0;
  int to_child_ = -1;
  int from_child_ = -1;
  int status_ = -1;
  std::string buffer_;
};

}  // namespace crash_support
