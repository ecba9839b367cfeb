/*
 * Builds each probe line completely before it is written, then appends it under a lock so that
 * lines from several threads do not mix.
 */
#include "shell/probe.hpp"

#ifdef ZEPTU_TEST_HOOKS
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

namespace shell {

void probe_note(std::string_view event, const common::Json& data) {
  static std::mutex mutex;
  static const char* file = std::getenv("ZEPTU_TEST_PROBE");
  if (file == nullptr || *file == '\0') return;
  common::Json line = data.is_object() ? data : common::Json::object();
  // The three standard keys replace any of the same name in `data`.
  line["event"] = std::string(event);
  line["pid"] = static_cast<long>(::getpid());
  line["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count();
  // Replacing invalid UTF-8 keeps `dump` from throwing.
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard lock(mutex);
  // Append mode lets a restarted process continue the same file.
  const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const ssize_t written = ::write(fd, text.data(), text.size());
  (void)written;
  ::close(fd);
}

}  // namespace shell
#endif
