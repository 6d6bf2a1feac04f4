#pragma once
// Small helpers shared by the task-system tests.
#include "core/TaskManager.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace Quor::Test
{
// How long a test waits for something that must happen before it declares a
// hang. Generous, because it is only ever reached when the code is broken (or
// under a sanitizer on a loaded two-core machine); a correct run is far shorter.
constexpr std::chrono::seconds kHangTimeout{20};

// Runs queued tasks on the calling thread until the queue is empty; returns
// how many it ran.
inline int Drain(TaskManager& manager)
{
    int ran = 0;
    while (manager.DoTask())
        ++ran;
    return ran;
}

// Polls `done` from the calling thread without running any task, so only the
// pool's workers can make progress. Returns false on timeout.
template <typename Pred>
bool WaitWithoutHelping(Pred&& done, std::chrono::milliseconds timeout = kHangTimeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

// Like WaitWithoutHelping, but polls as fast as it can (yielding), to act in
// the narrowest window the condition opens.
template <typename Pred>
bool SpinWithoutHelping(Pred&& done, std::chrono::milliseconds timeout = kHangTimeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Restores the default worker count when the scope ends.
struct WorkerCountOverride
{
    explicit WorkerCountOverride(int workers) { SetWorkerCountOverride(workers); }
    ~WorkerCountOverride() { SetWorkerCountOverride(-1); }
    WorkerCountOverride(const WorkerCountOverride&) = delete;
    WorkerCountOverride& operator=(const WorkerCountOverride&) = delete;
};

// A start line for threads that should begin at (nearly) the same moment.
class StartLine
{
public:
    explicit StartLine(int threads) : m_waiting(threads) {}
    void ArriveAndWait()
    {
        m_waiting.fetch_sub(1, std::memory_order_acq_rel);
        while (m_waiting.load(std::memory_order_acquire) > 0)
            std::this_thread::yield();
    }

private:
    std::atomic<int> m_waiting;
};

// Runs body(t) for t = 0 .. threads - 1, each on its own thread, all released
// together from a start line so that they race; returns when all have ended.
template <typename Body> void RunTogether(int threads, Body&& body)
{
    StartLine start(threads);
    std::vector<std::thread> running;
    running.reserve(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t)
        running.emplace_back(
            [&start, &body, t]
            {
                start.ArriveAndWait();
                body(t);
            });
    for (auto& thread : running)
        thread.join();
}
} // namespace Quor::Test
