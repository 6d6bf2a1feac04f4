// The exported task functions: null and empty boxes, a host-built graph, box
// release while in flight, and the pool's lifetime around the calls.
#include "quor/quor.h"
#include "api/ObjHandle.h"
#include "core/TaskManager.h"
#include "TaskTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

using namespace Quor;
using namespace Quor::Test;

namespace
{
// Holds the pool for the test's duration, as a live solver would.
class TaskApiTest : public ::testing::Test
{
protected:
    std::shared_ptr<TaskManager> pool = TaskManager::GetInstance();
};
} // namespace

TEST_F(TaskApiTest, NullBoxesDoNothing)
{
    QuorHandle* box = CreateEmpty();
    Schedule(nullptr);
    Complete(nullptr);
    AddChild(nullptr, nullptr);
    AddChild(box, nullptr);
    AddChild(nullptr, box);
    std::shared_ptr<Task> task = ObjHandle<Task>::Shared(box);
    EXPECT_EQ(task->PendingWorkItems(), 1);
    EXPECT_FALSE(task->IsScheduled());
    EXPECT_EQ(pool->InFlightTasks(), 0);
    ReleaseHandle(box);
}

TEST_F(TaskApiTest, EmptyBoxesDoNothing)
{
    QuorHandle* empty = ObjHandle<Task>::Create(nullptr);
    QuorHandle* box = CreateEmpty();
    Schedule(empty);
    Complete(empty);
    AddChild(empty, box);
    AddChild(box, empty);
    std::shared_ptr<Task> task = ObjHandle<Task>::Shared(box);
    EXPECT_EQ(task->PendingWorkItems(), 1);
    EXPECT_EQ(pool->InFlightTasks(), 0);
    ReleaseHandle(empty);
    ReleaseHandle(box);
}

TEST_F(TaskApiTest, CreateEmptyGivesAnUnscheduledTaskWithoutWork)
{
    QuorHandle* box = CreateEmpty();
    ASSERT_NE(box, nullptr);
    std::shared_ptr<Task> task = ObjHandle<Task>::Shared(box);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->GetName(), "");
    EXPECT_FALSE(task->IsScheduled());
    EXPECT_EQ(task->PendingWorkItems(), 1);
    EXPECT_EQ(task.use_count(), 2); // the box's and ours
    EXPECT_TRUE(pool->Owns(*task));
    ReleaseHandle(box);
    EXPECT_EQ(task.use_count(), 1);
}

// A host builds a parent with many children through the exported functions
// and waits for it; Complete returns only when every child has completed.
TEST_F(TaskApiTest, HostBuiltGraphCompletes)
{
    constexpr int kChildren = 200;
    QuorHandle* parent = CreateEmpty();
    std::vector<QuorHandle*> children;
    for (int i = 0; i < kChildren; ++i)
    {
        children.push_back(CreateEmpty());
        AddChild(parent, children.back());
        AddChild(parent, children.back()); // counted once
    }
    EXPECT_EQ(ObjHandle<Task>::Get(parent)->PendingWorkItems(), kChildren + 1);
    Schedule(parent);
    for (QuorHandle* child : children)
        Schedule(child);
    Complete(parent);
    EXPECT_TRUE(ObjHandle<Task>::Get(parent)->IsComplete());
    for (QuorHandle* child : children)
        EXPECT_TRUE(ObjHandle<Task>::Get(child)->IsComplete());
    CompleteAll();
    EXPECT_EQ(pool->InFlightTasks(), 0);
    for (QuorHandle* child : children)
        ReleaseHandle(child);
    ReleaseHandle(parent);
}

// Releasing the box of a task in flight drops exactly the box's reference: the
// queue keeps the task alive, it runs, and it dies once it is done.
TEST_F(TaskApiTest, ReleasedBoxOfAnInFlightTaskStillCompletes)
{
    std::atomic<bool> ran{false};
    std::shared_ptr<Task> task = pool->CreateTask([&] { ran.store(true); }, "Released", false);
    std::weak_ptr<Task> watch = task;
    QuorHandle* box = ObjHandle<Task>::Create(std::move(task));
    Schedule(box);
    ReleaseHandle(box);
    CompleteAll();
    EXPECT_TRUE(ran.load());
    // The worker that ran it may still be dropping its reference.
    EXPECT_TRUE(WaitWithoutHelping([&] { return watch.expired(); }));
}

TEST_F(TaskApiTest, CompleteAllRunsEverythingScheduled)
{
    std::atomic<int> ran{0};
    for (int i = 0; i < 300; ++i)
        pool->CreateTask([&] { ran.fetch_add(1); }, "Queued", true);
    CompleteAll();
    EXPECT_EQ(ran.load(), 300);
}

TEST(TaskApiConcurrencyTest, MaxSystemConcurrencyIsTheHardwareThreadCount)
{
    const unsigned reported = std::thread::hardware_concurrency();
    EXPECT_EQ(GetMaxSystemConcurrency(), static_cast<int32_t>(reported == 0 ? 1 : reported));
}

// With no solver (or anything else) holding the pool, each call builds a pool
// that is torn down when the call returns. A task created that way belongs to
// a pool that is gone: later calls ignore it, and Complete does not wait for it.
TEST(TaskApiWithoutPoolTest, TaskOfAPoolThatIsGoneIsIgnored)
{
    QuorHandle* box = CreateEmpty();
    Schedule(box);
    Complete(box); // returns at once
    std::shared_ptr<Task> task = ObjHandle<Task>::Shared(box);
    EXPECT_FALSE(task->IsScheduled());
    EXPECT_FALSE(TaskManager::GetInstance()->Owns(*task));
    ReleaseHandle(box);
}
