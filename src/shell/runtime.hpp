#pragma once
// The shell's asynchronous run time: a fixed set of worker threads for command tasks and a separate pool
// for blocking work (file-system work, child processes), so that blocking work never occupies a worker.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace shell {

class ThreadPool {
 public:
  explicit ThreadPool(std::size_t threads);
  ~ThreadPool();  // drops what has not started, waits for what runs
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  void post(std::function<void()> job);

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

class Runtime {
 public:
  Runtime();
  // A command task on a worker thread.
  void spawn(std::function<void()> task) { tasks_.post(std::move(task)); }
  // Blocking work on the blocking pool.
  void spawn_blocking(std::function<void()> work) { blocking_.post(std::move(work)); }

 private:
  ThreadPool tasks_;
  ThreadPool blocking_;
};

}  // namespace shell
