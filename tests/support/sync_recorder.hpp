#pragma once
// Records the calls that make written bytes and a switched name durable — fsync, fdatasync and rename —
// with the paths they concern, while a SyncRecorder lives. The definitions take the place of the C
// library's in the whole test program and pass every call on, so only the suites that look at these
// calls link them (the "sync_recorder" object library).
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace testing_support {

struct SyncCall {
  std::string function;  // "fsync", "fdatasync" or "rename"
  std::string path;      // the descriptor's path at the time of the call, or the name renamed
  std::string to;        // the new name of a rename
  bool operator==(const SyncCall&) const = default;
};

inline void PrintTo(const SyncCall& call, std::ostream* out) {
  *out << call.function << "(" << call.path << (call.to.empty() ? "" : ", " + call.to) << ")";
}

class SyncRecorder {
 public:
  SyncRecorder();  // starts with no call recorded
  ~SyncRecorder();
  SyncRecorder(const SyncRecorder&) = delete;
  SyncRecorder& operator=(const SyncRecorder&) = delete;

  std::vector<SyncCall> calls() const;
};

// Expects `calls` to be one durable replacement of `target`: the new bytes flushed with `flush` under a
// temporary name in the same folder, that name renamed onto `target`, then the folder flushed. Answers
// the temporary name (empty when the calls are not of that form).
std::filesystem::path expect_durable_replacement(const std::vector<SyncCall>& calls,
                                                 const std::filesystem::path& target,
                                                 const std::string& flush);

}  // namespace testing_support
