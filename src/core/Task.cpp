#include "core/Task.h"

#include "core/Assert.h"
#include "core/Profiler.h"
#include "core/TaskManager.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

namespace Quor
{
Task::Task(TaskManager* manager, std::function<void()> work, std::string name)
    : m_manager(manager), m_managerSerial(manager ? manager->Serial() : 0), m_name(std::move(name)),
      m_work(std::move(work))
{
}

void Task::Perform()
{
    if (m_work)
    {
        Profiler& profiler = GetProfiler();
        profiler.BeginSample(m_name, 0);
        m_work();
        profiler.EndSample();
    }
    WorkItemCompleted();
}

namespace
{
// Serialises every AddChild in the process. Linking is rare next to running
// (a few calls per graph), and one mutex around it buys two things that the
// per-task spin locks alone cannot give:
//  - AddChild(a, b) and AddChild(b, a) at the same time would take the two
//    task locks in opposite orders and deadlock;
//  - the ancestor walk below sees a parent chain that no other AddChild is
//    extending meanwhile, so two concurrent calls cannot close a cycle that
//    neither of them saw.
// While it is held, no other thread holds two task locks at once (only
// AddChild ever does), so the walk may take ancestors' locks in any order.
std::mutex s_linkMutex;
} // namespace

void Task::AddChild(const std::shared_ptr<Task>& child)
{
    // A task that waits for itself could never complete, and taking its own
    // lock twice would spin for ever: refuse it.
    if (!child || child.get() == this)
        return;

    std::lock_guard<std::mutex> link(s_linkMutex);
    // Parent first, then child. Nothing else ever holds two task locks, and
    // every AddChild holds the link mutex, so no order of calls can deadlock.
    m_lock.lock();
    Locker parentLock(m_lock);
    child->m_lock.lock();
    Locker childLock(child->m_lock);

    if (m_pendingWorkItems.load(std::memory_order_relaxed) < 1 ||
        child->m_pendingWorkItems.load(std::memory_order_relaxed) < 1)
        return;
    std::shared_ptr<Task> self = shared_from_this();
    if (child->m_parent == self)
        return;
    // Re-parenting is refused: the first parent already counts this child and
    // would never complete if the link moved, and a second parent that does
    // not count it returns from Complete while the child still runs. A checked
    // build stops here, because the host's second parent would not wait.
    QUOR_ASSERT(!child->m_parent,
                "AddChild: the child already has another parent; a task can wait for a child only if the "
                "child has no parent yet, so this parent would not wait for it");
    if (child->m_parent)
        return;
    // A child that is already this task's parent or further ancestor waits for
    // this task; linking it below would make each wait for the other, and the
    // parent links (a child holds its parent) would keep both alive for ever.
    // The chain above an incomplete task is stable here: each ancestor counts
    // the task below it, so none can complete (and drop its own link) while
    // this task is incomplete, which its lock guarantees, and only AddChild,
    // under the link mutex we hold, adds links.
    for (Task* up = m_parent.get(); up;)
    {
        if (up == child.get())
            return;
        up->m_lock.lock();
        Task* next = up->m_parent.get();
        up->m_lock.unlock();
        up = next;
    }
    child->m_parent = std::move(self);
    // Relaxed: the counter only changes under m_lock; Complete just needs to
    // see it stay positive, and it was positive before the increment.
    m_pendingWorkItems.fetch_add(1, std::memory_order_relaxed);
}

void Task::AddContinuation(const std::shared_ptr<Task>& next)
{
    if (!next || !m_manager)
        return;
    {
        m_lock.lock();
        Locker lock(m_lock);
        if (m_pendingWorkItems.load(std::memory_order_relaxed) != 0)
        {
            m_continuations.push_back(next);
            // Set once `next` is really in the list (push_back may throw): a
            // continuation counts as scheduled, so Schedule ignores it, and
            // Complete(next) before this task has completed is a legitimate
            // wait (see TaskManager::Complete).
            next->m_isContinuation.store(true, std::memory_order_release);
            return;
        }
    }
    m_manager->Schedule(next);
}

void Task::WorkItemCompleted()
{
    // Walks up the parent chain iteratively rather than recursively, so a
    // deep nesting of parents cannot exhaust the stack of the thread that
    // happens to finish the innermost child.
    Task* task = this;
    std::shared_ptr<Task> holder; // keeps the parent being processed alive
    while (task)
    {
        std::vector<std::shared_ptr<Task>> continuations;
        std::shared_ptr<Task> parent;
        TaskManager* manager = task->m_manager;
        {
            task->m_lock.lock();
            Locker lock(task->m_lock);
            // Release: everything the task's work (and its children's, ordered
            // before us through their own release decrements under this lock)
            // wrote is visible to a thread whose acquire load in Complete
            // sees the count reach zero.
            const int left = task->m_pendingWorkItems.fetch_sub(1, std::memory_order_acq_rel) - 1;
            QUOR_ASSERT(left >= 0, "a task counted more work items done than it had");
            if (left > 0 || !manager)
                return;
            // The task is complete and nothing will read these lists again
            // (AddContinuation schedules at once, AddChild refuses a complete
            // child), so they are moved out: the queue now holds the
            // continuations, and long chains are not torn down recursively
            // when the first task dies.
            continuations.swap(task->m_continuations);
            // Enqueue, not Schedule: Schedule ignores a task waiting as a
            // continuation, which is exactly what these are.
            for (const std::shared_ptr<Task>& next : continuations)
                manager->Enqueue(next);
            parent = std::move(task->m_parent);
        }
        // The continuations were scheduled (and counted in flight) before this
        // task stops counting, so CompleteAll never sees zero while they wait.
        // A parent that completes further up was itself scheduled (its own work
        // item ran), so it is still counted until its own TaskCompleted.
        manager->TaskCompleted();
        holder = std::move(parent);
        task = holder.get();
    }
}

ParallelTask::ParallelTask(TaskManager* manager, Body body, int count, int grain, std::string name)
    : Task(manager, nullptr, std::move(name)), m_grain(grain), m_count(count), m_body(std::move(body))
{
    QUOR_ASSERT(grain > 0, "a parallel task needs a positive grain");
    QUOR_ASSERT(count >= 0, "a parallel task needs a non-negative count");
    // 64-bit so that a count near INT_MAX does not overflow count + grain - 1.
    // Without checks (release), a negative count or a grain below one makes
    // an empty range, which completes, rather than a task that never could.
    m_chunkCount =
        grain > 0 && count > 0 ? static_cast<int>((static_cast<int64_t>(count) + grain - 1) / grain) : 0;
}

bool ParallelTask::Attended()
{
    // Relaxed: a stale (smaller) value only keeps the task at the front a
    // little longer; a value that says at most one chunk is left is real, and
    // the thread that took the task claims that chunk itself if it is still there.
    return m_nextChunk.load(std::memory_order_relaxed) + 1 >= m_chunkCount;
}

void ParallelTask::Perform()
{
    Profiler& profiler = GetProfiler();
    profiler.BeginSample(GetName(), 2);
    int claimed;
    int finished = 0;
    for (;;)
    {
        // Relaxed: the increment only has to hand out each index once; the
        // body's writes are published through finishedChunks below.
        claimed = m_nextChunk.fetch_add(1, std::memory_order_relaxed);
        if (claimed >= m_chunkCount)
            break;
        if (m_body)
        {
            const int begin = claimed * m_grain; // < count, so it fits
            const int end =
                static_cast<int>(std::min<int64_t>(static_cast<int64_t>(begin) + m_grain, m_count));
            m_body(begin, end);
        }
        ++finished;
    }
    // A thread adds the chunks it finished once, when no chunk is left to
    // claim, rather than once per chunk: that halves the atomic operations on
    // shared cache lines per chunk. The thread whose addition brings the total
    // to chunkCount has seen every chunk finish and completes the task, exactly
    // once. acq_rel: it acquires the body writes that the other threads
    // released with their additions before it publishes them by completing.
    if (finished > 0 &&
        m_finishedChunks.fetch_add(finished, std::memory_order_acq_rel) + finished == m_chunkCount)
        WorkItemCompleted();
    // An empty range has no chunk to finish: the thread whose increment moved
    // nextChunk from 0 to 1 completes it. This uses the value this thread's own
    // increment returned; re-reading nextChunk could see another thread's
    // later increment, and then no thread would complete the task.
    if (m_chunkCount == 0 && claimed == 0)
        WorkItemCompleted();
    profiler.EndSample();
}
} // namespace Quor
