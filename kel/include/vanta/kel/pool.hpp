// A worker pool that lives as long as its owner: threads are made as tasks arrive, up to
// its limit, and then kept; a pool that never gets a task has no thread. A task's
// exception is caught on the worker and raised again where its result is awaited, so no
// exception ever leaves a worker thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace vanta::kel {

class WorkerPool {
public:
    // min(32, 2 x processors), a processor count that cannot be read counting as 1.
    static std::size_t default_size();

    explicit WorkerPool(std::size_t max_threads = default_size());
    ~WorkerPool();  // finishes queued tasks, then joins
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    template <typename Fn>
    auto submit(Fn&& fn) -> std::future<std::invoke_result_t<std::decay_t<Fn>>> {
        using R = std::invoke_result_t<std::decay_t<Fn>>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<Fn>(fn));
        auto result = task->get_future();
        enqueue([task] { (*task)(); });
        return result;
    }

    std::size_t max_threads() const { return max_threads_; }
    std::size_t threads() const;       // threads made so far
    std::size_t idle_threads() const;  // workers waiting for a task at this moment

private:
    void enqueue(std::function<void()> job);
    void work();

    std::size_t max_threads_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace vanta::kel
