#include "tallybridge/workers.h"

#include <exception>

namespace tallybridge {

Workers::Workers(int count, const Starter& start) {
  try {
    threads_.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
    for (int i = 0; i < count; ++i) {
      auto serve = [this] { this->serve(); };
      threads_.push_back(start ? start(serve) : std::jthread(serve));
    }
  } catch (const std::exception&) {
    // Fewer threads than asked: the ones started serve every task. Thrown out of here, the
    // destructor would never run and those threads would wait for work forever.
  }
}

Workers::~Workers() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
  for (std::jthread& thread : threads_) thread.join();
}

void Workers::Submit(std::function<void()> task) {
  if (threads_.empty()) {
    task();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void Workers::serve() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return closed_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace tallybridge
