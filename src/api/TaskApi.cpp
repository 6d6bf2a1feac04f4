// Exported functions: tasks and the profiler.
#include "quor/quor.h"

#include "api/ObjHandle.h"
#include "core/Profiler.h"
#include "core/TaskManager.h"

using namespace Quor;

extern "C"
{

    // The functions that reach the task system hold the pool for the duration of
    // the call. With no solver alive that creates a pool which is torn down again
    // when the call returns (tasks still queued in it are dropped); a task created
    // by a pool that is gone is ignored by every later pool.

    void Schedule(QuorHandle* task)
    {
        if (!task)
            return;
        std::shared_ptr<TaskManager> manager = TaskManager::GetInstance();
        manager->Schedule(ObjHandle<Task>::Shared(task));
    }

    void Complete(QuorHandle* task)
    {
        if (!task)
            return;
        std::shared_ptr<TaskManager> manager = TaskManager::GetInstance();
        manager->Complete(ObjHandle<Task>::Shared(task));
    }

    void CompleteAll(void)
    {
        std::shared_ptr<TaskManager> manager = TaskManager::GetInstance();
        manager->CompleteAll();
    }

    QuorHandle* CreateEmpty(void)
    {
        std::shared_ptr<TaskManager> manager = TaskManager::GetInstance();
        return ObjHandle<Task>::Create(manager->CreateTask(nullptr, "", false));
    }

    // Links two tasks only; it neither queues nor waits, so it does not need the pool.
    void AddChild(QuorHandle* parent, QuorHandle* child)
    {
        if (!parent || !child)
            return;
        Task* parentTask = ObjHandle<Task>::Get(parent);
        std::shared_ptr<Task> childTask = ObjHandle<Task>::Shared(child);
        if (!parentTask || !childTask)
            return;
        parentTask->AddChild(childTask);
    }

    int32_t GetMaxSystemConcurrency(void)
    {
        return static_cast<int32_t>(TaskManager::max_system_concurrency);
    }

    void EnableProfiler(bool enabled)
    {
        GetProfiler().SetEnabled(enabled);
    }

    void ClearProfiler(void)
    {
        GetProfiler().Clear();
    }

    void BeginSample(const char* name, uint8_t type)
    {
        GetProfiler().BeginSample(name, type);
    }

    void EndSample(void)
    {
        GetProfiler().EndSample();
    }

    int32_t GetProfilingInfoCount(void)
    {
        return GetProfiler().GetInfoCount();
    }

    void GetProfilingInfo(ProfileInfo* buffer, int32_t count)
    {
        GetProfiler().GetProfilingInfo(buffer, count);
    }

} // extern "C"
