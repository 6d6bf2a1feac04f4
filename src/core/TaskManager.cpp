#include "core/TaskManager.h"

#include "core/Assert.h"

#include <algorithm>

namespace Quor
{
namespace
{
unsigned int ReadHardwareConcurrency()
{
    const unsigned int reported = std::thread::hardware_concurrency();
    return reported == 0 ? 1u : reported;
}

// Both are constant-initialised, so GetInstance is safe to call from any
// other static initialiser.
std::mutex s_instanceMutex;
std::weak_ptr<TaskManager> s_instance;
std::atomic<int> s_workerCountOverride{-1};
std::atomic<uint64_t> s_nextSerial{1};

[[maybe_unused]] bool IsWorkerThread(const std::vector<std::thread>& workers)
{
    const std::thread::id self = std::this_thread::get_id();
    return std::any_of(workers.begin(), workers.end(),
                       [self](const std::thread& w) { return w.get_id() == self; });
}
} // namespace

unsigned int TaskManager::max_system_concurrency = ReadHardwareConcurrency();

void SetWorkerCountOverride(int workers)
{
    s_workerCountOverride.store(workers < 0 ? -1 : workers, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// TaskQueue

std::shared_ptr<Task> TaskQueue::NextTask()
{
    // Relaxed pre-check: a stale zero only costs this one poll. Every caller
    // polls again (workers, Complete) or, before sleeping, tests the queue
    // with Empty(), which takes the lock, so no queued task is overlooked for good.
    if (m_size.load(std::memory_order_relaxed) == 0)
        return nullptr;
    m_lock.lock();
    Locker lock(m_lock);
    if (m_tasks.empty())
        return nullptr;
    std::shared_ptr<Task> task = m_tasks.front();
    if (task->Attended())
    {
        m_tasks.pop_front();
        m_size.store(m_tasks.size(), std::memory_order_relaxed);
    }
    return task;
}

void TaskQueue::Push(std::shared_ptr<Task> task)
{
    m_lock.lock();
    Locker lock(m_lock);
    m_tasks.push_back(std::move(task));
    m_size.store(m_tasks.size(), std::memory_order_relaxed);
}

bool TaskQueue::Empty()
{
    m_lock.lock();
    Locker lock(m_lock);
    return m_tasks.empty();
}

void TaskQueue::Clear()
{
    std::deque<std::shared_ptr<Task>> dropped;
    {
        m_lock.lock();
        Locker lock(m_lock);
        dropped.swap(m_tasks);
        m_size.store(0, std::memory_order_relaxed);
    }
    // The tasks die here, outside the lock: their destructors may run any code
    // that their work captured.
}

// ---------------------------------------------------------------------------
// TaskManager

std::shared_ptr<TaskManager> TaskManager::GetInstance()
{
    // Every call takes the mutex, not only the creating one: the cached weak
    // reference is read and replaced as a whole, which is not safe without a
    // lock, and serialising creation means two host threads racing to create
    // the first pool share one pool instead of each building seven workers.
    std::lock_guard<std::mutex> lock(s_instanceMutex);
    if (std::shared_ptr<TaskManager> live = s_instance.lock())
        return live;
    const int overridden = s_workerCountOverride.load(std::memory_order_relaxed);
    const int workers =
        overridden >= 0 ? overridden : static_cast<int>(std::min(max_system_concurrency - 1, 7u));
    std::shared_ptr<TaskManager> created = std::make_shared<TaskManager>(workers);
    s_instance = created;
    return created;
}

TaskManager::TaskManager(int workerCount) : m_serial(s_nextSerial.fetch_add(1, std::memory_order_relaxed))
{
    QUOR_ASSERT(workerCount >= 0, "a worker pool needs a non-negative worker count");
    m_workers.reserve(static_cast<size_t>(std::max(workerCount, 0)));
    try
    {
        for (int i = 0; i < workerCount; ++i)
            m_workers.emplace_back(&TaskManager::WorkerLoop, this);
    }
    catch (...)
    {
        // The destructor does not run for a half-built pool: stop and join the
        // workers already started before the failure continues.
        {
            std::lock_guard<std::mutex> lock(m_sleepMutex);
            m_stopping.store(true, std::memory_order_release);
        }
        m_wakeUp.notify_all();
        for (std::thread& worker : m_workers)
            worker.join();
        throw;
    }
}

TaskManager::~TaskManager()
{
    // A worker cannot join itself: the last reference to the pool must not be
    // dropped by a task running on it.
    QUOR_ASSERT(!IsWorkerThread(m_workers),
                "the last reference to the worker pool was released on one of its own workers");
    {
        // Set under the mutex so that a worker between its predicate test and
        // its wait cannot miss it.
        std::lock_guard<std::mutex> lock(m_sleepMutex);
        m_stopping.store(true, std::memory_order_release);
    }
    m_wakeUp.notify_all();
    for (std::thread& worker : m_workers)
        worker.join();
    // Tasks still queued are dropped without running.
    m_queue.Clear();
}

std::shared_ptr<Task> TaskManager::CreateTask(std::function<void()> work, std::string name, bool schedule)
{
    std::shared_ptr<Task> task = std::make_shared<Task>(this, std::move(work), std::move(name));
    if (schedule)
        Schedule(task);
    return task;
}

std::shared_ptr<Task> TaskManager::CreateParallelTask(ParallelTask::Body body, int count, int grain,
                                                      std::string name, bool schedule)
{
    std::shared_ptr<Task> task =
        std::make_shared<ParallelTask>(this, std::move(body), count, grain, std::move(name));
    if (schedule)
        Schedule(task);
    return task;
}

void TaskManager::Schedule(const std::shared_ptr<Task>& task)
{
    if (!task || !Owns(*task))
        return;
    // The exchange makes "queued at most once" hold even when two threads
    // schedule the same task at once; acq_rel orders it with IsScheduled.
    if (task->m_scheduled.exchange(true, std::memory_order_acq_rel))
        return;
    // Counted before it is queued, so it cannot complete (and be counted
    // down) before it was counted up. acq_rel: pairs with the decrements so
    // CompleteAll's acquire load sees a consistent count.
    m_inFlightTasks.fetch_add(1, std::memory_order_acq_rel);
    const int wake = std::min(task->ShouldWakeOthersUp(), WorkerCount());
    m_queue.Push(task);
    if (wake > 0)
        WakeWorkers(wake);
}

void TaskManager::WakeWorkers(int count)
{
    // No lost wake-up. A worker going to sleep registers in m_sleepingWorkers
    // (an RMW, under sleepMutex) before it tests the queue. Here, after the
    // push, we read that counter with an RMW as well. RMWs on one atomic are
    // totally ordered and each reads the latest value, so one of two things holds:
    //  - our RMW comes first: the worker's later acq_rel RMW reads from our
    //    release RMW, so our push happens-before its queue test, which then
    //    finds the task (or finds that another thread already took it);
    //  - the worker's RMW comes first: we see a sleeper and take sleepMutex,
    //    which the worker holds from its registration until it is blocked in
    //    wait(), so our notify cannot fall between its test and its wait.
    // With no sleeper registered we skip the mutex, which keeps scheduling
    // cheap while the workers are spinning.
    if (m_sleepingWorkers.fetch_add(0, std::memory_order_acq_rel) == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(m_sleepMutex);
    }
    for (int i = 0; i < count; ++i)
        m_wakeUp.notify_one();
}

void TaskManager::Chain(const std::shared_ptr<Task>& first, const std::shared_ptr<Task>& next)
{
    if (!next)
        return;
    if (!first)
        Schedule(next);
    else
        first->AddContinuation(next);
}

void TaskManager::Complete(const std::shared_ptr<Task>& task)
{
    if (!task || !Owns(*task) || task->IsComplete())
        return;
    // A task that is not scheduled and not waiting in a continuation list
    // cannot be reached by any thread of the pool, so this wait would never
    // end. Both flags only ever go from false to true, so the check has no
    // false positive for a task that is a continuation of a running graph.
    // (A task scheduled later by another host thread breaks the contract that
    // a task is scheduled or linked before it is completed.)
    QUOR_ASSERT(
        task->IsScheduled() || task->IsContinuation(),
        "Complete on a task that is neither scheduled nor a continuation of another task: it can never "
        "complete");
    while (!task->IsComplete())
    {
        if (!DoTask())
            std::this_thread::yield();
    }
}

void TaskManager::CompleteAll()
{
    while (m_inFlightTasks.load(std::memory_order_acquire) > 0)
    {
        if (!DoTask())
            std::this_thread::yield();
    }
}

bool TaskManager::DoTask()
{
    if (m_stopping.load(std::memory_order_acquire))
        return false;
    std::shared_ptr<Task> task = m_queue.NextTask();
    if (!task)
        return false;
    task->Perform();
    return true;
}

void TaskManager::TaskCompleted()
{
    // Release: a CompleteAll that acquires zero sees every completed task's work.
    m_inFlightTasks.fetch_sub(1, std::memory_order_acq_rel);
}

void TaskManager::WorkerLoop()
{
    int idle = 0;      // consecutive empty polls
    int average = 100; // moving average of the polls it took before work arrived
    while (!m_stopping.load(std::memory_order_acquire))
    {
        std::shared_ptr<Task> task = m_queue.NextTask();
        if (task)
        {
            average = std::max(0, average + (idle - average) / 8);
            task->Perform();
            idle = 0;
            continue;
        }
        ++idle;
        // Spin (yielding) for an adaptive number of polls before sleeping: the
        // many short tasks of a step arrive faster than a sleep and wake-up.
        if (idle < std::min(2 * average + 250, 5000))
        {
            std::this_thread::yield();
            continue;
        }
        average = std::max(0, average + (idle - average) / 8);
        {
            std::unique_lock<std::mutex> lock(m_sleepMutex);
            m_sleepingWorkers.fetch_add(1, std::memory_order_acq_rel); // see WakeWorkers
            m_wakeUp.wait(lock,
                          [this] { return m_stopping.load(std::memory_order_acquire) || !m_queue.Empty(); });
            m_sleepingWorkers.fetch_sub(1, std::memory_order_relaxed);
        }
        idle = 0;
    }
}
} // namespace Quor
