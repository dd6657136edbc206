/*
 * Runs jobs one at a time on a dedicated thread: submit queues under the mutex and wakes loop,
 * which takes the oldest.
 */
#include "runtime/blocking_worker.hpp"

#include "runtime/thread_name.hpp"

namespace skerrow {

BlockingWorker::BlockingWorker(std::string name) : thread_([this, name = std::move(name)] { loop(name); }) {}

BlockingWorker::~BlockingWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void BlockingWorker::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void BlockingWorker::loop(std::string name) {
  name_current_thread(name.c_str());
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Tested before the queue is looked at, so jobs still waiting at destruction are never run.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The mutex is released here, so submit does not block behind a slow job.
    job();
  }
}

}  // namespace skerrow
