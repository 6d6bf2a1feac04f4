#include "core/TaskManager.h"

#include "core/Assert.h"
#include "core/TeamTask.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#if defined(__linux__)
#include <sched.h>
#endif

namespace Quor
{
namespace
{
// At most this many workers, whatever the machine: beyond it the short stages
// of a step spend more on claiming chunks than they gain.
constexpr int kMaxWorkers = 7;

unsigned int ReadAvailableThreads()
{
#if defined(__linux__)
    // The affinity mask, not the machine: under taskset, a cgroup cpuset or a
    // container limit the process may run on fewer CPUs than the hardware
    // has, and workers beyond them only take turns on the same CPUs. A mask
    // wider than cpu_set_t (over 1024 CPUs) fails to read; the hardware count
    // stands in for it.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
    {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return static_cast<unsigned int>(count);
    }
#endif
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

// The cap in QUOR_NUM_THREADS, or 0 when it is unset or not a whole number >= 1.
long ParseThreadCap(const char* text)
{
    if (!text)
        return 0;
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10); // skips leading blanks
    if (end == text)
        return 0;
    while (std::isspace(static_cast<unsigned char>(*end)))
        ++end;
    if (*end != '\0')
        return 0;
    // An overflow is still a number >= 1 when it is positive (LONG_MAX): a cap
    // above any machine, so no cap at all.
    if (errno == ERANGE)
        return value > 0 ? LONG_MAX : 0;
    return value >= 1 ? value : 0;
}
} // namespace

unsigned int TaskManager::AvailableThreads()
{
    // A function-local static rather than a plain one, so that a static
    // initialiser elsewhere (GetInstance from a global) never reads it unset.
    static const unsigned int available = ReadAvailableThreads();
    return available;
}

unsigned int TaskManager::max_system_concurrency = TaskManager::AvailableThreads();

int WorkerCountFor(unsigned int availableThreads, const char* threadCap)
{
    long threads = static_cast<long>(std::max(availableThreads, 1u));
    if (const long cap = ParseThreadCap(threadCap))
        threads = std::min(threads, cap);
    return static_cast<int>(std::min<long>(threads - 1, kMaxWorkers));
}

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
    if (m_count == 0)
        return nullptr;
    std::shared_ptr<Task>& front = m_ring[m_head];
    if (!front->Attended())
        return front;
    std::shared_ptr<Task> task = std::move(front);
    m_head = (m_head + 1) & (m_ring.size() - 1);
    --m_count;
    m_size.store(m_count, std::memory_order_relaxed);
    return task;
}

void TaskQueue::Push(std::shared_ptr<Task> task)
{
    m_lock.lock();
    Locker lock(m_lock);
    if (m_count == m_ring.size())
    {
        // Grown before anything changes, so a failed allocation leaves the
        // queue as it was. Sizes stay powers of two for the index mask.
        std::vector<std::shared_ptr<Task>> grown(m_ring.empty() ? 64 : 2 * m_ring.size());
        for (size_t i = 0; i < m_count; ++i)
            grown[i] = std::move(m_ring[(m_head + i) & (m_ring.size() - 1)]);
        m_ring.swap(grown);
        m_head = 0;
    }
    m_ring[(m_head + m_count) & (m_ring.size() - 1)] = std::move(task);
    ++m_count;
    m_size.store(m_count, std::memory_order_relaxed);
}

bool TaskQueue::Empty()
{
    m_lock.lock();
    Locker lock(m_lock);
    return m_count == 0;
}

void TaskQueue::Clear()
{
    std::vector<std::shared_ptr<Task>> dropped;
    {
        m_lock.lock();
        Locker lock(m_lock);
        dropped.swap(m_ring);
        m_head = 0;
        m_count = 0;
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
    // Read at each creation, not once, so that a host may set the variable
    // before its first solver. getenv is not safe against a concurrent setenv;
    // a host that changes its environment does so before using the library.
    const int workers =
        overridden >= 0 ? overridden : WorkerCountFor(AvailableThreads(), std::getenv(kThreadCapVariable));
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
            m_workers.emplace_back(&TaskManager::WorkerLoop, this, i);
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
    // A continuation counts as scheduled: its predecessor queues it when it
    // completes. Queuing it now as well would run it before its predecessor,
    // which is what a host that schedules the task of Step would get.
    if (!task || task->IsContinuation())
        return;
    Enqueue(task);
}

void TaskManager::Enqueue(const std::shared_ptr<Task>& task)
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
    try
    {
        m_queue.Push(task);
    }
    catch (...)
    {
        // The queue could not grow: undo the count and the flag, so that
        // CompleteAll does not wait for a task that is not queued and a later
        // Schedule may still queue it.
        m_inFlightTasks.fetch_sub(1, std::memory_order_acq_rel);
        task->m_scheduled.store(false, std::memory_order_release);
        throw;
    }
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
    // end. Both flags only ever go from false to true (but for a Schedule that
    // failed to allocate and undid itself), so the check has no false
    // positive for a task that is a continuation of a running graph.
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

void TaskManager::WorkerLoop(int index)
{
    // Worker i of the pool is member i + 1 of every team it joins, the
    // thread that waits on a team member 0, so that each thread takes the
    // same share of every step and finds its particles in its own cache.
    SetPreferredTeamIndex(index + 1);
    // Back-off of an idle worker, in polls of the queue. It first spins with a
    // pause, which costs no system call and catches the next stage of a step
    // within nanoseconds; then it yields, which lets other threads of the
    // machine run while it still answers within a time slice; then it sleeps
    // on wakeUp, so that an idle host costs nothing. The polls before sleeping
    // follow a moving average of how long it recently waited for work, between
    // 250 and 5000; the first kSpinPolls of them spin.
    constexpr int kSpinPolls = 128;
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
        if (idle < kSpinPolls)
        {
            // NextTask reads the queue's size without the lock first, so these
            // polls leave the lock's cache line alone.
            CpuRelax();
            continue;
        }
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
