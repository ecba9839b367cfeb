#pragma once
// Runs one task per index on a few threads and keeps each result in its slot, so that the caller can
// merge them in index order exactly as a serial loop would. Once a task fails, tasks of later indices are
// no longer started (a serial loop would have stopped there); every earlier one still runs.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/result.hpp"

namespace common {

inline std::size_t default_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(n == 0 ? 4 : n, 1, 16);
}

template <class T, class Task>
std::vector<std::optional<Result<T>>> run_ordered(std::size_t count, std::size_t threads, Task task) {
  std::vector<std::optional<Result<T>>> slots(count);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failure{std::numeric_limits<std::size_t>::max()};
  auto worker = [&] {
    for (;;) {
      std::size_t i = next.fetch_add(1);
      if (i >= count || i > first_failure.load()) return;
      try {
        slots[i].emplace(task(i));
      } catch (const std::exception& e) {
        slots[i].emplace(fail(std::string("internal_error: ") + e.what()));
      }
      if (!*slots[i]) {
        std::size_t seen = first_failure.load();
        while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
        }
      }
    }
  };
  std::size_t n = std::min(std::max<std::size_t>(threads, 1), count);
  if (n <= 1) {
    worker();
    return slots;
  }
  {
    std::vector<std::jthread> pool;
    pool.reserve(n - 1);
    for (std::size_t k = 1; k < n; ++k) {
      try {
        pool.emplace_back(worker);
      } catch (const std::system_error&) {
        break;  // fewer threads; the others take the remaining indices
      }
    }
    worker();
  }  // every thread has joined here
  return slots;
}

}  // namespace common
