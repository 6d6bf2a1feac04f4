#pragma once
#include "core/SpinLock.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Quor
{
class TaskManager;

// A unit of work in a task graph. Complete when its own work and all children
// have finished; completion queues its continuations and informs its parent.
// Always owned through std::shared_ptr (queue, boxes, parent links, continuation lists).
class Task : public std::enable_shared_from_this<Task>
{
public:
    Task(TaskManager* manager, std::function<void()> work, std::string name);
    virtual ~Task() = default;

    // Runs the work inside a profiler sample of type 0, then accounts for it.
    virtual void Perform();
    // How many sleeping workers to wake when this task is queued.
    virtual int ShouldWakeOthersUp() const { return 1; }
    // Whether the queue may drop the task from its front once a thread took it.
    virtual bool Attended() { return true; }

    // Makes this task wait for `child`. Nothing for an empty child, the task
    // itself, a complete task or child, or a child already counted. Refused:
    // a child that already has another parent (a checked build asserts; the
    // first parent keeps waiting for it), and a child that is this task's
    // parent or further ancestor (the two would wait for each other for ever).
    void AddChild(const std::shared_ptr<Task>& child);
    // Queues `next` when this task completes (at once if it already has).
    void AddContinuation(const std::shared_ptr<Task>& next);
    // Counts one work item down; the last one completes the task.
    void WorkItemCompleted();

    bool IsComplete() const { return m_pendingWorkItems.load(std::memory_order_acquire) < 1; }
    int PendingWorkItems() const { return m_pendingWorkItems.load(std::memory_order_acquire); }
    bool IsScheduled() const { return m_scheduled.load(std::memory_order_acquire); }
    // Whether the task sits in another task's continuation list, so that the
    // completion of that task will schedule it. Such a task counts as scheduled:
    // TaskManager::Schedule ignores it.
    bool IsContinuation() const { return m_isContinuation.load(std::memory_order_acquire); }
    const std::string& GetName() const { return m_name; }
    TaskManager* GetManager() const { return m_manager; }

protected:
    friend class TaskManager;

    TaskManager* m_manager;
    // Identity of the creating pool. A pool may be torn down and a new one
    // created at the same address; the serial tells them apart, so a task of a
    // pool that is gone is never taken for one of the live pool.
    uint64_t m_managerSerial;
    std::atomic<bool> m_scheduled{false};
    std::atomic<bool> m_isContinuation{false};
    std::string m_name;
    // Changed only under m_lock; read without it by Complete, hence atomic.
    std::atomic<int> m_pendingWorkItems{1};
    // Set only by AddChild (under the process-wide link mutex and both locks),
    // moved out only when the task completes.
    std::shared_ptr<Task> m_parent;
    std::function<void()> m_work;
    std::vector<std::shared_ptr<Task>> m_continuations;
    SpinLock m_lock;
};

// A task that splits [0, count) into chunks of `grain` that any number of
// threads claim with one atomic increment each.
class ParallelTask : public Task
{
public:
    using Body = std::function<void(int, int)>;

    ParallelTask(TaskManager* manager, Body body, int count, int grain, std::string name);

    void Perform() override;
    int ShouldWakeOthersUp() const override { return m_chunkCount / 4; }
    // Stays at the queue's front, visible to every thread, until the last chunk is claimed.
    bool Attended() override;

    int ChunkCount() const { return m_chunkCount; }
    int Grain() const { return m_grain; }
    int Count() const { return m_count; }

private:
    int m_chunkCount;
    int m_grain;
    int m_count;
    // Each on its own cache line: every thread on the loop hammers both, and
    // they must not drag the read-only fields above (or each other) along.
    alignas(64) std::atomic<int> m_nextChunk{0};
    alignas(64) std::atomic<int> m_finishedChunks{0};
    Body m_body;
};
} // namespace Quor
