#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vanta/kel/pool.hpp>
#include <vector>

#include "testbed/eventually.hpp"

using vanta::kel::WorkerPool;

namespace {

// Holds tasks until opened; counts the tasks waiting in it.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        --waiting_;
    }
    void wait_for_waiting(int n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_ >= n; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

using vanta::kel::testbed::eventually;
// A worker goes idle within moments of its task's end: looked at every millisecond.
constexpr std::chrono::milliseconds kWait = std::chrono::seconds(30);
constexpr std::chrono::milliseconds kEvery{1};

}  // namespace

TEST(WorkerPool, DefaultSizeIsTwicePerProcessorUpTo32) {
    const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_EQ(WorkerPool::default_size(), std::min<std::size_t>(32, 2 * processors));
    WorkerPool pool;
    EXPECT_EQ(pool.max_threads(), WorkerPool::default_size());
}

TEST(WorkerPool, PoolWithoutTasksHasNoThread) {
    WorkerPool pool(8);
    EXPECT_EQ(pool.threads(), 0u);
    EXPECT_EQ(pool.idle_threads(), 0u);
}

TEST(WorkerPool, ThreadsAreMadeOnlyWhenNoWorkerIsIdle) {
    WorkerPool pool(8);
    EXPECT_EQ(pool.submit([] { return 1; }).get(), 1);
    EXPECT_EQ(pool.threads(), 1u);
    // One task at a time, each given to the worker waiting for it: no second thread.
    for (int i = 0; i < 50; ++i) {
        eventually([&] { return pool.idle_threads() == 1; }, kWait, kEvery);
        EXPECT_EQ(pool.submit([i] { return i; }).get(), i);
    }
    EXPECT_EQ(pool.threads(), 1u);

    // Three tasks that must run at the same time need three threads, and get them: the idle
    // worker takes one, two threads are added.
    eventually([&] { return pool.idle_threads() == 1; }, kWait, kEvery);
    Gate gate;
    std::vector<std::future<void>> held;
    for (int i = 0; i < 3; ++i) held.push_back(pool.submit([&] { gate.pass(); }));
    gate.wait_for_waiting(3);
    EXPECT_EQ(pool.threads(), 3u);
    gate.open();
    for (auto& f : held) f.get();
    EXPECT_EQ(pool.threads(), 3u);  // kept for the pool's life
}

TEST(WorkerPool, ThreadCountStopsAtTheLimit) {
    for (std::size_t limit : {1u, 3u, 8u}) {
        SCOPED_TRACE(limit);
        WorkerPool pool(limit);
        Gate gate;
        std::atomic<int> ran{0};
        std::vector<std::future<void>> results;
        for (int i = 0; i < 40; ++i)
            results.push_back(pool.submit([&] {
                gate.pass();
                ++ran;
            }));
        gate.wait_for_waiting(static_cast<int>(limit));
        EXPECT_EQ(pool.threads(), limit);
        gate.open();
        for (auto& f : results) f.get();
        EXPECT_EQ(ran.load(), 40);
        EXPECT_EQ(pool.threads(), limit);
    }
}

TEST(WorkerPool, ZeroLimitStillRunsTasks) {
    WorkerPool pool(0);
    EXPECT_EQ(pool.max_threads(), 1u);
    EXPECT_EQ(pool.submit([] { return 5; }).get(), 5);
}

TEST(WorkerPool, TaskExceptionIsRaisedWhereTheResultIsAwaited) {
    WorkerPool pool(2);
    auto failing = pool.submit([]() -> int { throw std::runtime_error("probe failed"); });
    auto odd = pool.submit([] { throw 42; });
    auto fine = pool.submit([] { return 7; });
    try {
        failing.get();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "probe failed");
    }
    EXPECT_THROW(odd.get(), int);
    EXPECT_EQ(fine.get(), 7);
    // The workers live on after a failing task.
    EXPECT_EQ(pool.submit([] { return 8; }).get(), 8);
    EXPECT_LE(pool.threads(), 2u);
}

TEST(WorkerPool, ManyTasksFromManySubmitters) {
    WorkerPool pool(6);
    constexpr int kSubmitters = 4;
    constexpr int kTasks = 5000;
    std::vector<std::thread> submitters;
    std::vector<long long> sums(kSubmitters);
    for (int s = 0; s < kSubmitters; ++s) {
        submitters.emplace_back([&, s] {
            std::vector<std::future<int>> results;
            for (int i = 0; i < kTasks; ++i) results.push_back(pool.submit([i] { return i; }));
            for (auto& f : results) sums[s] += f.get();
        });
    }
    for (auto& t : submitters) t.join();
    for (long long sum : sums) EXPECT_EQ(sum, static_cast<long long>(kTasks) * (kTasks - 1) / 2);
    EXPECT_LE(pool.threads(), 6u);
}

TEST(WorkerPool, DestructorFinishesQueuedTasks) {
    std::atomic<int> ran{0};
    Gate gate;  // outlives the pool, whose destructor still runs tasks that use it
    {
        WorkerPool pool(2);
        for (int i = 0; i < 100; ++i)
            (void)pool.submit([&] {
                gate.pass();
                ++ran;
            });
        gate.wait_for_waiting(2);
        gate.open();
        // Most tasks are still queued here; the destructor runs them all before joining.
    }
    EXPECT_EQ(ran.load(), 100);
}
