#pragma once
#include "core/Profiler.h"
#include "core/SpinLock.h"
#include "core/Task.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Quor
{
// The single ready queue: first in, first out.
class TaskQueue
{
public:
    // The front task, or empty. A task whose Attended() is true is removed.
    std::shared_ptr<Task> NextTask();
    void Push(std::shared_ptr<Task> task);
    bool Empty();
    void Clear();

private:
    // A ring that grows by doubling and never shrinks: once it has held the
    // most tasks a frame queues at once, queuing allocates nothing (a deque
    // allocates and frees a block every few dozen tasks as it moves along).
    std::vector<std::shared_ptr<Task>> m_ring;
    size_t m_head = 0;
    size_t m_count = 0;
    SpinLock m_lock;
    // Length of m_tasks, written under m_lock. Idle threads poll it without the
    // lock, so that polling an empty queue does not bounce the lock's cache line.
    std::atomic<size_t> m_size{0};
};

// The process-wide worker pool and its one ready queue. Threads that wait
// (Complete, CompleteAll) run queued tasks. Sized by WorkerCountFor.
class TaskManager
{
public:
    // Hardware threads this process may run on: the CPUs in the affinity mask
    // of the thread that loads the library, or, where that cannot be read, the
    // number of hardware threads the platform reports (1 when it says 0).
    // Read once; safe to call from any static initialiser.
    static unsigned int AvailableThreads();
    // AvailableThreads(), as a field.
    static unsigned int max_system_concurrency;

    // The live instance, created on demand. Creation is serialised, so two
    // threads racing to create the first pool get the same one.
    static std::shared_ptr<TaskManager> GetInstance();

    explicit TaskManager(int workerCount);
    ~TaskManager();
    TaskManager(const TaskManager&) = delete;
    TaskManager& operator=(const TaskManager&) = delete;

    std::shared_ptr<Task> CreateTask(std::function<void()> work, std::string name, bool schedule);
    std::shared_ptr<Task> CreateParallelTask(ParallelTask::Body body, int count, int grain, std::string name,
                                             bool schedule);
    // Queues `task` once. Nothing for an empty task, a task of another pool, a
    // task already scheduled, or one waiting in a continuation list (its
    // predecessor queues it; queuing it now would run it before that).
    // If queuing fails (allocation), the task is left unscheduled and the
    // exception continues.
    void Schedule(const std::shared_ptr<Task>& task);
    // Runs `next` after `first` (at once when `first` is empty).
    void Chain(const std::shared_ptr<Task>& first, const std::shared_ptr<Task>& next);
    // Runs queued tasks on the calling thread until `task` is complete.
    void Complete(const std::shared_ptr<Task>& task);
    void CompleteAll();
    bool DoTask();
    void TaskCompleted();

    int WorkerCount() const { return static_cast<int>(m_workers.size()); }
    int InFlightTasks() const { return m_inFlightTasks.load(std::memory_order_acquire); }
    // Workers that are asleep on wakeUp (or about to be): for tests and diagnostics.
    int SleepingWorkers() const { return m_sleepingWorkers.load(std::memory_order_acquire); }
    // Unique for the process's lifetime; tells a new pool from a dead one at the same address.
    uint64_t Serial() const { return m_serial; }
    // Whether `task` was created by this pool.
    bool Owns(const Task& task) const { return task.m_manager == this && task.m_managerSerial == m_serial; }

private:
    friend class Task;

    // Schedule without the continuation test: how a completing task queues its
    // continuations.
    void Enqueue(const std::shared_ptr<Task>& task);
    // `index`: the worker's place in the pool, from 0.
    void WorkerLoop(int index);
    void WakeWorkers(int count);

    std::vector<std::thread> m_workers;
    TaskQueue m_queue;
    std::mutex m_sleepMutex;
    std::condition_variable m_wakeUp;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_inFlightTasks{0};
    // Registered under sleepMutex by a worker before it tests the queue and
    // waits; read by Schedule to skip the mutex when nobody can be asleep.
    std::atomic<int> m_sleepingWorkers{0};
    uint64_t m_serial;
};

// Environment variable that caps the total thread count of pools created from
// then on (the waiting host thread included).
constexpr const char* kThreadCapVariable = "QUOR_NUM_THREADS";

// Workers of a new pool: min(cap, availableThreads) - 1, at most 7, at least 0;
// the host thread that waits in Complete is the extra thread. `threadCap` is
// the text of QUOR_NUM_THREADS (null when unset); anything but a whole number
// >= 1, surrounding blanks allowed, is ignored.
int WorkerCountFor(unsigned int availableThreads, const char* threadCap);

// Test and benchmark hook (not exported): the worker count of pools created
// from now on, ahead of QUOR_NUM_THREADS; negative restores the default. Has
// no effect on a live pool.
void SetWorkerCountOverride(int workers);

// Turns a loop body into a task. count == 0: returns `after`. No `after` and
// count < grain: runs body(0, count) inline inside a type-2 sample, returns
// empty. Otherwise a parallel task chained after `after` (queued at once when
// there is none).
template <typename Body>
std::shared_ptr<Task> ParallelFor(Body&& body, int count, const char* name,
                                  const std::shared_ptr<Task>& after, int grain)
{
    if (count == 0)
        return after;
    if (!after && count < grain)
    {
        Profiler& profiler = GetProfiler();
        profiler.BeginSample(name, 2);
        body(0, count);
        profiler.EndSample();
        return nullptr;
    }
    std::shared_ptr<TaskManager> manager = TaskManager::GetInstance();
    std::shared_ptr<Task> task =
        manager->CreateParallelTask(ParallelTask::Body(std::forward<Body>(body)), count, grain, name, false);
    manager->Chain(after, task);
    return task;
}

// Like ParallelFor, but the task is neither scheduled nor chained: the caller
// links it into its graph. count == 0 returns `after`.
template <typename Body>
std::shared_ptr<Task> ParallelFor2(Body&& body, int count, const char* name,
                                   const std::shared_ptr<Task>& after, int grain)
{
    if (count == 0)
        return after;
    return TaskManager::GetInstance()->CreateParallelTask(ParallelTask::Body(std::forward<Body>(body)), count,
                                                          grain, name, false);
}
} // namespace Quor
