// What the benchmark programs share: wall-clock seconds, the median of a run of figures, the peak
// resident size of this process image, and a measured step run in a fresh image of the same program.
#pragma once

#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace bench_support {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The peak resident size of this process image: VmHWM, which starts again at exec (getrusage's maximum
// would carry the parent's over a fork).
inline long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  throw std::runtime_error("no VmHWM in /proc/self/status");
}

// Runs this program again with `args` (args[0] is the name it runs under) and reads the JSON report it
// writes on standard output; a child that fails or writes no JSON stops the benchmark.
inline common::Json child_report(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto report = common::parse_json(text);
  if (!report || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(args.front() + " child failed: " + text);
  return std::move(*report);
}

// A whole decimal number, all of `text`.
inline bool parse_number(const char* text, std::uint64_t& out) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') return false;
  out = v;
  return true;
}

// The command line as "--keep" and "--KEY VALUE" pairs: `take` judges each pair; false for an unknown
// key, a bad value or a key without its value.
inline bool read_options(int argc, char** argv, bool& keep,
                         const std::function<bool(std::string_view key, const char* value)>& take) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view key = argv[i];
    if (key == "--keep") {
      keep = true;
      continue;
    }
    if (i + 1 >= argc || !take(key, argv[i + 1])) return false;
    ++i;
  }
  return true;
}

// A temporary folder under `parent`, removed with everything in it unless it is to be kept.
struct Scratch {
  std::filesystem::path path;
  bool keep = false;
  Scratch(const std::filesystem::path& parent, const std::string& prefix, bool keep_it) : keep(keep_it) {
    std::string pattern = (parent / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = std::filesystem::canonical(pattern);
    if (keep) std::printf("kept at %s\n", path.c_str());
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    if (keep) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace bench_support
