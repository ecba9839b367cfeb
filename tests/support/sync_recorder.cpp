/*
 * Interposes on three C library calls and logs them, with readable paths, into one state shared by
 * the process. A recorder object holds no data: its life switches the logging on and off, and
 * starting another one discards what was logged before. The log can then be checked against the
 * sequence of a durable file replacement.
 */
#include "support/sync_recorder.hpp"

#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <system_error>

namespace testing_support {
namespace {

struct State {
  std::mutex mutex;
  bool recording = false;
  std::vector<SyncCall> calls;
};

// Built on first use, so an interposed call made during static initialisation already finds a
// working mutex.
State& state() {
  static State s;
  return s;
}

void record(SyncCall call) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.recording) s.calls.push_back(std::move(call));
}

// Linux shows each open descriptor as a link under /proc/self/fd. If the link cannot be read, a
// text such as "fd 7" stands in.
std::string path_of(int fd) {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? "fd " + std::to_string(fd) : path.string();
}

// The C library's own definition, which the ones below hide.
template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

SyncRecorder::SyncRecorder() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.calls.clear();
  s.recording = true;
}

SyncRecorder::~SyncRecorder() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.recording = false;
}

std::vector<SyncCall> SyncRecorder::calls() const {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.calls;
}

std::filesystem::path expect_durable_replacement(const std::vector<SyncCall>& calls,
                                                 const std::filesystem::path& target,
                                                 const std::string& flush) {
  // The checks below index three entries, so any other count fails here first.
  if (calls.size() != 3) {
    ADD_FAILURE() << "expected a flush, a rename and a flush of the folder: "
                  << testing::PrintToString(calls);
    return {};
  }
  // The temporary name is not known beforehand, so it is taken from the first flush and the rename
  // must repeat it. For "/d/a", the calls might be a flush of "/d/t", a rename of "/d/t" to "/d/a"
  // and a flush of "/d".
  const std::filesystem::path temporary = calls[0].path;
  EXPECT_EQ(temporary.parent_path(), target.parent_path());
  EXPECT_EQ(calls[0], (SyncCall{flush, temporary.string(), ""}));
  EXPECT_EQ(calls[1], (SyncCall{"rename", temporary.string(), target.string()}));
  EXPECT_EQ(calls[2], (SyncCall{flush, target.parent_path().string(), ""}));
  return temporary;
}

}  // namespace testing_support

extern "C" int fsync(int fd) {
  static const auto real = testing_support::next<int (*)(int)>("fsync");
  // Logged before the real call runs, so a call that fails is in the log too.
  testing_support::record({"fsync", testing_support::path_of(fd), ""});
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static const auto real = testing_support::next<int (*)(int)>("fdatasync");
  testing_support::record({"fdatasync", testing_support::path_of(fd), ""});
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static const auto real = testing_support::next<int (*)(const char*, const char*)>("rename");
  testing_support::record({"rename", from, to});
  return real(from, to);
}
