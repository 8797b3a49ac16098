// A fixed set of threads that run the tasks handed to them, in the order they are handed over.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tallybridge {

class Workers {
 public:
  // Starts one thread: throws what std::jthread throws when the system has none left.
  using Starter = std::function<std::jthread(std::function<void()>)>;

  // Up to `count` threads; fewer when the system refuses more (none at all: each task runs on
  // the thread that hands it over). `start` is for tests.
  explicit Workers(int count, const Starter& start = nullptr);
  // Waits until every task handed over is done.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void Submit(std::function<void()> task);
  // The threads that could be started.
  int Threads() const { return static_cast<int>(threads_.size()); }

 private:
  void serve();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool closed_ = false;
  // Last, so that the threads are joined before the queue goes.
  std::vector<std::jthread> threads_;
};

}  // namespace tallybridge
