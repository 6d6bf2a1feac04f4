// Exported functions: tasks and the profiler.
#include "quor/quor.h"

#include "api/Boundary.h"
#include "api/ObjHandle.h"
#include "core/Profiler.h"
#include "core/TaskManager.h"

#include <memory>
#include <type_traits>
#include <utility>

using namespace Quor;

namespace
{
// What a box made by CreateEmpty owns: the task and the pool it belongs to.
// The pool must outlive the box; otherwise a parent made while no solver holds
// a pool would belong to a pool that is torn down when CreateEmpty returns,
// and would neither be queued nor waited for by the pool of the solver whose
// step it is later given as a child. Only the box (on the host's side) holds
// this; the task system itself is handed the task alone (TaskOf), so the last
// reference to a pool is never dropped by work running on one of its workers.
// The pool is declared first so that it dies after the task.
struct PooledTask
{
    std::shared_ptr<TaskManager> pool;
    std::shared_ptr<Task> task;
};

// The box's task as the task system's own reference (not the box's, which may
// also own the pool). Null for a null box, an empty box or a box of another kind.
std::shared_ptr<Task> TaskOf(const QuorHandle* box)
{
    Task* task = ObjHandle<Task>::Get(box);
    return task ? task->shared_from_this() : nullptr;
}
} // namespace

extern "C"
{

    // The functions that queue or wait hold the pool for the duration of the
    // call. A box made by CreateEmpty keeps its pool alive as well, so the pool
    // such a call obtains is the box's. A box of Step or CollisionDetection is
    // kept company by its solver, which holds the pool for its whole life.

    void Schedule(QuorHandle* task)
    {
        Guarded(
            [&]
            {
                std::shared_ptr<Task> scheduled = TaskOf(task);
                if (!scheduled)
                    return;
                std::shared_ptr<TaskManager> manager = TaskManager::GetInstance();
                manager->Schedule(scheduled);
            });
    }

    void Complete(QuorHandle* task)
    {
        // An exception from the work of a task that this thread runs while it
        // waits ends the wait here as well.
        Guarded(
            [&]
            {
                std::shared_ptr<Task> awaited = TaskOf(task);
                if (!awaited)
                    return;
                std::shared_ptr<TaskManager> manager = TaskManager::GetInstance();
                manager->Complete(awaited);
            });
    }

    void CompleteAll(void)
    {
        Guarded(
            []
            {
                std::shared_ptr<TaskManager> manager = TaskManager::GetInstance();
                manager->CompleteAll();
            });
    }

    QuorHandle* CreateEmpty(void)
    {
        return Guarded(
            []
            {
                std::shared_ptr<TaskManager> manager = TaskManager::GetInstance();
                std::shared_ptr<Task> task = manager->CreateTask(nullptr, "", false);
                auto owner = std::make_shared<PooledTask>(PooledTask{std::move(manager), std::move(task)});
                // Aliasing: the box's reference points at the task and owns both.
                Task* target = owner->task.get();
                return ObjHandle<Task>::Create(std::shared_ptr<Task>(std::move(owner), target));
            });
    }

    // Links two tasks only; it neither queues nor waits, so it does not need the pool.
    void AddChild(QuorHandle* parent, QuorHandle* child)
    {
        Guarded(
            [&]
            {
                Task* parentTask = ObjHandle<Task>::Get(parent);
                std::shared_ptr<Task> childTask = TaskOf(child);
                if (!parentTask || !childTask)
                    return;
                parentTask->AddChild(childTask);
            });
    }

    int32_t GetMaxSystemConcurrency(void)
    {
        return static_cast<int32_t>(TaskManager::AvailableThreads());
    }

    void EnableProfiler(bool enabled)
    {
        GetProfiler().SetEnabled(enabled);
    }

    void ClearProfiler(void)
    {
        Guarded([] { GetProfiler().Clear(); });
    }

    void BeginSample(const char* name, uint8_t type)
    {
        // A null name records nothing.
        if (!name)
            return;
        Guarded([&] { GetProfiler().BeginSample(name, type); });
    }

    void EndSample(void)
    {
        Guarded([] { GetProfiler().EndSample(); });
    }

    int32_t GetProfilingInfoCount(void)
    {
        return Guarded([] { return static_cast<int32_t>(GetProfiler().GetInfoCount()); });
    }

    void GetProfilingInfo(ProfileInfo* buffer, int32_t count)
    {
        Guarded([&] { GetProfiler().GetProfilingInfo(buffer, count); });
    }

} // extern "C"
