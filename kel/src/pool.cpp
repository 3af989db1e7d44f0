#include <algorithm>
#include <vanta/kel/pool.hpp>

namespace vanta::kel {

std::size_t WorkerPool::default_size() {
    std::size_t processors = std::thread::hardware_concurrency();
    if (processors == 0) processors = 1;
    return std::min<std::size_t>(32, 2 * processors);
}

WorkerPool::WorkerPool(std::size_t max_threads)
    : max_threads_(std::max<std::size_t>(1, max_threads)) {}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
}

std::size_t WorkerPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

std::size_t WorkerPool::idle_threads() const {
    std::lock_guard lock(mutex_);
    return idle_;
}

void WorkerPool::enqueue(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    // A new worker only when every idle one already has a queued task waiting for it. While
    // the pool stops, a task queued by a running task is left to the workers already there.
    if (!stopping_ && queue_.size() > idle_ && threads_.size() < max_threads_) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (...) {
            // No thread could be made: with no worker at all the task would never run.
            if (threads_.empty()) {
                queue_.pop_back();
                throw;
            }
        }
    }
    lock.unlock();
    ready_.notify_one();
}

void WorkerPool::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            ++idle_;
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (queue_.empty()) return;  // stopping, and nothing is left to run
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // A task's own exception is kept by its packaged_task for the awaiting side; nothing
        // else may leave the worker, since that would end the process.
        try {
            job();
        } catch (...) {
        }
    }
}

}  // namespace vanta::kel
