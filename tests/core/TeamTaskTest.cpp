// A task that a team of threads runs together: who joins, how often, when it
// completes, and that it can be rearmed for the next run.
#include "core/TeamTask.h"

#include "TaskTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>

namespace Quor::Test
{
namespace
{
// Records which member indices ran and holds every member until `expected`
// have arrived (or a short while has passed), so that the team really forms.
struct Roll
{
    std::mutex mutex;
    std::multiset<int> members;
    std::atomic<int> arrived{0};
    std::atomic<int> nested{0};
    int expected = 1;

    static void Run(void* context, int member, int size)
    {
        Roll& roll = *static_cast<Roll*>(context);
        {
            std::lock_guard<std::mutex> lock(roll.mutex);
            roll.members.insert(member);
        }
        EXPECT_LT(member, size);
        roll.arrived.fetch_add(1);
        WaitWithoutHelping([&roll] { return roll.arrived.load() >= roll.expected; },
                           std::chrono::milliseconds(500));
    }
};

TEST(TeamTask, MembersTakeDistinctIndicesAndTheTaskCompletesWhenAllHaveLeft)
{
    auto manager = std::make_shared<TaskManager>(3);
    auto task = std::make_shared<TeamTask>(manager.get());
    for (int run = 0; run < 20; ++run)
    {
        Roll roll;
        roll.expected = 4;
        task->Prepare(&Roll::Run, &roll, 4);
        manager->Schedule(task);
        manager->Complete(task);
        ASSERT_TRUE(task->IsComplete());
        std::lock_guard<std::mutex> lock(roll.mutex);
        // Between one member (the waiting thread) and the whole team, each index once.
        ASSERT_GE(roll.members.size(), 1u);
        ASSERT_LE(roll.members.size(), 4u);
        EXPECT_EQ(std::set<int>(roll.members.begin(), roll.members.end()).size(), roll.members.size());
        EXPECT_EQ(roll.arrived.load(), static_cast<int>(roll.members.size()));
    }
}

// A member that waits for other work inside the team's function runs queued
// tasks, and the team task itself is still queued (the team is not full). It
// must not join a second time: it would wait on work it holds itself.
TEST(TeamTask, AMemberThatRunsQueuedTasksDoesNotJoinItsOwnTeamAgain)
{
    TaskManager manager(0);
    auto task = std::make_shared<TeamTask>(&manager);
    struct Context
    {
        TaskManager* manager;
        std::atomic<int> depth{0};
        std::atomic<int> deepest{0};
        std::atomic<int> runs{0};
    } context{&manager};
    const auto run = [](void* c, int, int)
    {
        Context& ctx = *static_cast<Context*>(c);
        const int depth = ctx.depth.fetch_add(1) + 1;
        ctx.deepest.store(std::max(ctx.deepest.load(), depth));
        ctx.runs.fetch_add(1);
        // Work queued behind the team task, waited for from inside the team.
        std::shared_ptr<Task> other = ctx.manager->CreateTask([] {}, "other", true);
        ctx.manager->Complete(other);
        ctx.depth.fetch_sub(1);
    };
    task->Prepare(run, &context, 3);
    manager.Schedule(task);
    manager.Complete(task);
    EXPECT_TRUE(task->IsComplete());
    EXPECT_EQ(context.deepest.load(), 1);
    EXPECT_EQ(context.runs.load(), 1);
}

// Rearmed after each run, the same task serves run after run; a spent queue
// entry of an earlier run that a thread reaches later joins the current run
// or, once it is over, does nothing.
TEST(TeamTask, RearmedTaskServesManyRuns)
{
    auto manager = std::make_shared<TaskManager>(2);
    auto task = std::make_shared<TeamTask>(manager.get());
    std::atomic<int> total{0};
    const auto count = [](void* c, int, int) { static_cast<std::atomic<int>*>(c)->fetch_add(1); };
    for (int run = 0; run < 200; ++run)
    {
        const int before = total.load();
        task->Prepare(count, &total, 3);
        manager->Schedule(task);
        manager->Complete(task);
        ASSERT_TRUE(task->IsComplete());
        ASSERT_GE(total.load() - before, 1);
        ASSERT_LE(total.load() - before, 3);
    }
    manager->CompleteAll();
    EXPECT_EQ(manager->InFlightTasks(), 0);
}
} // namespace
} // namespace Quor::Test
