#pragma once
// One answer of a command invoked in a test, waited for with a bound.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "common/json.hpp"
#include "shell/shell.hpp"

namespace lib_testing {

struct Answer {
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
  bool resolved = false;
  std::string json;

  shell::Responder responder() {
    return shell::Responder([this](bool ok, const std::string& text) {
      std::lock_guard lock(mutex);
      done = true;
      resolved = ok;
      json = text;
      ready.notify_all();
    });
  }
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex);
    return ready.wait_for(lock, limit, [&] { return done; });
  }
  bool answered() {
    std::lock_guard lock(mutex);
    return done;
  }
  // The answer as {"ok": value} or {"error": value}.
  common::Json outcome() {
    std::lock_guard lock(mutex);
    auto value = common::parse_json(json);
    return common::Json{{resolved ? "ok" : "error", value ? *value : common::Json(json)}};
  }
};

}  // namespace lib_testing
