// The exported task functions: null and empty boxes, a host-built graph, box
// release while in flight, and the pool's lifetime around the calls.
#include "quor/quor.h"
#include "api/ObjHandle.h"
#include "core/TaskManager.h"
#include "TaskTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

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
    EXPECT_TRUE(pool->Owns(*task));
    std::weak_ptr<Task> watch = task;
    task.reset();
    EXPECT_FALSE(watch.expired()); // the box holds it
    ReleaseHandle(box);
    EXPECT_TRUE(watch.expired());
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

// The boxes of a step are continuations of the stages before them: a host that
// schedules one anyway must not run it before those stages. Here the box holds
// the last of three chained stages, like the box of Step.
TEST(TaskApiScheduleTest, SchedulingAStepLikeBoxDoesNotRunItsLastStageEarly)
{
    WorkerCountOverride noWorkers(0); // nothing runs unless the test runs it
    std::shared_ptr<TaskManager> pool = TaskManager::GetInstance();
    std::vector<int> order;
    auto stage = [&](int i) { return pool->CreateTask([&order, i] { order.push_back(i); }, "Stage", false); };
    auto first = stage(0);
    auto middle = stage(1);
    auto last = stage(2);
    pool->Chain(nullptr, first);
    pool->Chain(first, middle);
    pool->Chain(middle, last);
    QuorHandle* box = ObjHandle<Task>::Create(last);

    Schedule(box);
    Complete(box);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(pool->InFlightTasks(), 0);
    ReleaseHandle(box);
}

// A box of another kind is treated like a null box by every task function.
TEST_F(TaskApiTest, BatchBoxIsTreatedLikeNull)
{
    QuorHandle* batch = CreateBatch(QuorConstraintDistance);
    ASSERT_NE(batch, nullptr);
    QuorHandle* box = CreateEmpty();
    Schedule(batch);
    Complete(batch);
    AddChild(batch, box);
    AddChild(box, batch);
    AddChild(batch, batch);
    Task* task = ObjHandle<Task>::Get(box);
    EXPECT_EQ(task->PendingWorkItems(), 1);
    EXPECT_FALSE(task->IsScheduled());
    EXPECT_EQ(pool->InFlightTasks(), 0);
    DestroyBatch(box);
    DestroyBatch(batch);
}

// Nothing holds a pool in these tests but what the calls create.
//
// A box made by CreateEmpty keeps its pool alive: with no solver, the parent
// belongs to the pool that a solver created later gets as well, so it is
// queued, and its Complete waits for a child added then. Without workers, only
// that Complete can run the child: returning at once would leave it unrun.
TEST(TaskApiWithoutPoolTest, CreateEmptyKeepsItsPoolForLaterChildren)
{
    WorkerCountOverride noWorkers(0);
    QuorHandle* parent = CreateEmpty();
    ASSERT_NE(parent, nullptr);

    std::shared_ptr<TaskManager> pool = TaskManager::GetInstance(); // as a solver made now would
    EXPECT_TRUE(pool->Owns(*ObjHandle<Task>::Get(parent)));
    std::atomic<bool> ran{false};
    QuorHandle* child = ObjHandle<Task>::Create(pool->CreateTask([&] { ran.store(true); }, "Step", true));
    AddChild(parent, child);
    Schedule(parent);
    Complete(parent);
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(ObjHandle<Task>::Get(child)->IsComplete());
    EXPECT_TRUE(ObjHandle<Task>::Get(parent)->IsComplete());
    ReleaseHandle(child);

    // The box is one owner of the pool among others; released, it lets go.
    std::weak_ptr<TaskManager> watch = pool;
    pool.reset();
    EXPECT_FALSE(watch.expired());
    ReleaseHandle(parent);
    EXPECT_TRUE(watch.expired());
}

// With a box as the only owner of the pool, a host-built graph runs on that
// pool's workers, and releasing the last box on the host thread tears the pool
// down there (never on one of its own workers, which cannot join themselves).
TEST(TaskApiWithoutPoolTest, BoxesAloneKeepTheirPoolWorking)
{
    WorkerCountOverride workers(2);
    QuorHandle* parent = CreateEmpty();
    std::vector<QuorHandle*> children;
    for (int i = 0; i < 20; ++i)
    {
        children.push_back(CreateEmpty());
        AddChild(parent, children.back());
    }
    Schedule(parent);
    for (QuorHandle* child : children)
        Schedule(child);
    Complete(parent);
    EXPECT_TRUE(ObjHandle<Task>::Get(parent)->IsComplete());
    for (QuorHandle* child : children)
        ReleaseHandle(child);
    ReleaseHandle(parent);
}

// A task of a pool that is gone (a plain box whose pool nobody holds) is
// ignored by later pools: Schedule does not adopt it and Complete returns.
TEST(TaskApiWithoutPoolTest, TaskOfAPoolThatIsGoneIsIgnored)
{
    std::shared_ptr<Task> orphan = TaskManager::GetInstance()->CreateTask(nullptr, "", false);
    QuorHandle* box = ObjHandle<Task>::Create(orphan);
    Schedule(box);
    Complete(box); // returns at once
    EXPECT_FALSE(orphan->IsScheduled());
    EXPECT_FALSE(TaskManager::GetInstance()->Owns(*orphan));
    ReleaseHandle(box);
}
