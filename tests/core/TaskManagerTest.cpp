// The task graph and the worker pool: ordering, completion counting, edge cases
// of linking tasks, several host threads at once, and waking sleeping workers.
#include "quor/quor.h"
#include "core/Assert.h"
#include "core/TaskManager.h"
#include "TaskTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

using namespace Quor;
using namespace Quor::Test;

// ---------------------------------------------------------------------------
// Graphs under load, for pools of several sizes (0 = the waiting thread does
// all the work, as on a one-thread machine).

class TaskGraphTest : public ::testing::TestWithParam<int>
{
protected:
    void SetUp() override { manager = std::make_shared<TaskManager>(GetParam()); }
    void TearDown() override
    {
        // Whatever a test left in flight must finish: a stuck count here is a bug.
        manager->CompleteAll();
        EXPECT_EQ(manager->InFlightTasks(), 0);
    }

    std::shared_ptr<TaskManager> manager;
};

INSTANTIATE_TEST_SUITE_P(Workers, TaskGraphTest, ::testing::Values(0, 1, 3, 7),
                         [](const ::testing::TestParamInfo<int>& info)
                         { return std::to_string(info.param) + "Workers"; });

// Continuations run one after another in chain order, each exactly once. The
// first half of the chain is linked before anything runs; the second half is
// appended while the chain is already running, so some links land on tasks
// that have already completed (and must then be scheduled at once).
TEST_P(TaskGraphTest, LongChainRunsEveryTaskOnceInOrder)
{
    constexpr int kTasks = 3000;
    std::atomic<int> position{0};
    std::atomic<int> misordered{0};
    std::vector<std::shared_ptr<Task>> chain;
    chain.reserve(kTasks);
    auto make = [&](int i)
    {
        return manager->CreateTask(
            [&, i]
            {
                if (position.fetch_add(1, std::memory_order_relaxed) != i)
                    misordered.fetch_add(1, std::memory_order_relaxed);
            },
            "Link", false);
    };
    chain.push_back(make(0));
    for (int i = 1; i < kTasks / 2; ++i)
    {
        chain.push_back(make(i));
        manager->Chain(chain[i - 1], chain[i]);
    }
    manager->Schedule(chain.front());
    for (int i = kTasks / 2; i < kTasks; ++i)
    {
        chain.push_back(make(i));
        manager->Chain(chain[i - 1], chain[i]);
    }
    // The last task is usually not scheduled yet: completing a continuation of
    // a running chain is legitimate.
    manager->Complete(chain.back());

    EXPECT_EQ(position.load(), kTasks);
    EXPECT_EQ(misordered.load(), 0);
    for (const auto& task : chain)
        ASSERT_TRUE(task->IsComplete());
}

// A parent completes only after every child; its continuation sees all of
// their work.
TEST_P(TaskGraphTest, ParentWaitsForThousandsOfChildren)
{
    constexpr int kChildren = 2000;
    std::atomic<int> done{0};
    std::atomic<int> seenByContinuation{-1};
    std::shared_ptr<Task> parent = manager->CreateTask(nullptr, "", false);
    std::shared_ptr<Task> after =
        manager->CreateTask([&] { seenByContinuation.store(done.load()); }, "After", false);
    manager->Chain(parent, after);

    std::vector<std::shared_ptr<Task>> children;
    for (int i = 0; i < kChildren; ++i)
    {
        children.push_back(manager->CreateTask([&] { done.fetch_add(1); }, "Child", false));
        parent->AddChild(children.back());
    }
    EXPECT_EQ(parent->PendingWorkItems(), kChildren + 1);
    manager->Schedule(parent);
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        manager->Schedule(*it);

    manager->Complete(after);
    EXPECT_EQ(done.load(), kChildren);
    EXPECT_EQ(seenByContinuation.load(), kChildren);
    EXPECT_TRUE(parent->IsComplete());
}

// Completion travels up a very deep nesting of parents without exhausting the
// stack of the thread that finishes the innermost child.
TEST_P(TaskGraphTest, DeepNestingOfParentsCompletes)
{
    constexpr int kDepth = 20000;
    std::vector<std::shared_ptr<Task>> tasks;
    tasks.reserve(kDepth);
    std::atomic<int> ran{0};
    for (int i = 0; i < kDepth; ++i)
    {
        tasks.push_back(manager->CreateTask([&] { ran.fetch_add(1); }, "Nested", false));
        if (i > 0)
            tasks[i]->AddChild(tasks[i - 1]);
    }
    // Outermost first, so the completions cascade from the innermost task.
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it)
        manager->Schedule(*it);
    manager->Complete(tasks.back());
    EXPECT_EQ(ran.load(), kDepth);
    for (const auto& task : tasks)
        ASSERT_TRUE(task->IsComplete());
}

// Several host threads build and complete their own graphs at the same time,
// sharing the workers; each sees exactly its own work done.
TEST_P(TaskGraphTest, SeveralHostThreadsCompleteTheirOwnGraphs)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 20;
    constexpr int kChains = 10;
    constexpr int kChainLength = 5;
    constexpr int kLoop = 1000;
    std::atomic<int> failures{0};

    auto host = [&](int)
    {
        for (int round = 0; round < kRounds; ++round)
        {
            std::atomic<int> chainSteps{0};
            std::vector<std::atomic<int>> hits(kLoop);
            std::shared_ptr<Task> root = manager->CreateTask(nullptr, "", false);
            for (int c = 0; c < kChains; ++c)
            {
                std::shared_ptr<Task> previous;
                for (int k = 0; k < kChainLength; ++k)
                {
                    auto link = manager->CreateTask([&] { chainSteps.fetch_add(1); }, "Link", false);
                    if (previous)
                        manager->Chain(previous, link);
                    previous = link;
                    // Every link is a child, so the root waits for the whole chain.
                    root->AddChild(link);
                    if (k == 0)
                        manager->Schedule(link);
                }
            }
            auto loop = manager->CreateParallelTask(
                [&](int begin, int end)
                {
                    for (int i = begin; i < end; ++i)
                        hits[i].fetch_add(1, std::memory_order_relaxed);
                },
                kLoop, 16, "Loop", false);
            root->AddChild(loop);
            manager->Schedule(loop);
            manager->Schedule(root);
            manager->Complete(root);

            if (chainSteps.load() != kChains * kChainLength)
                failures.fetch_add(1);
            for (const auto& h : hits)
                if (h.load() != 1)
                    failures.fetch_add(1);
        }
    };
    RunTogether(kThreads, host);
    EXPECT_EQ(failures.load(), 0);
}

// CompleteAll returns only when nothing scheduled is left in flight,
// including continuations queued by tasks that finished meanwhile.
TEST_P(TaskGraphTest, CompleteAllWaitsForEveryScheduledTask)
{
    constexpr int kIndependent = 500;
    constexpr int kChained = 200;
    std::atomic<int> ran{0};
    for (int i = 0; i < kIndependent; ++i)
        manager->CreateTask([&] { ran.fetch_add(1); }, "Task", true);
    std::shared_ptr<Task> previous = manager->CreateTask([&] { ran.fetch_add(1); }, "Head", true);
    for (int i = 1; i < kChained; ++i)
    {
        auto next = manager->CreateTask([&] { ran.fetch_add(1); }, "Link", false);
        manager->Chain(previous, next);
        previous = next;
    }
    manager->CompleteAll();
    EXPECT_EQ(ran.load(), kIndependent + kChained);
    EXPECT_EQ(manager->InFlightTasks(), 0);
}

// ---------------------------------------------------------------------------
// Single-threaded edge cases: a pool without workers, so nothing runs unless
// the test runs it.

TEST(TaskScheduleTest, SchedulingTwiceQueuesAndCountsOnce)
{
    TaskManager manager(0);
    int ran = 0;
    auto task = manager.CreateTask([&] { ++ran; }, "Once", false);
    manager.Schedule(task);
    manager.Schedule(task);
    EXPECT_TRUE(task->IsScheduled());
    EXPECT_EQ(manager.InFlightTasks(), 1);
    EXPECT_EQ(Drain(manager), 1);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(manager.InFlightTasks(), 0);
}

// A task waiting as a continuation counts as scheduled: scheduling it again
// must not queue it ahead of its predecessor. The chain first -> middle -> last
// is the shape of a step; `last` is what a host holds.
TEST(TaskScheduleTest, ContinuationIsNotQueuedAheadOfItsPredecessor)
{
    TaskManager manager(0);
    std::vector<int> order;
    auto stage = [&](int i)
    { return manager.CreateTask([&order, i] { order.push_back(i); }, "Stage", false); };
    auto first = stage(0);
    auto middle = stage(1);
    auto last = stage(2);
    manager.Chain(nullptr, first);
    manager.Chain(first, middle);
    manager.Chain(middle, last);

    manager.Schedule(last);
    manager.Schedule(middle);
    EXPECT_FALSE(last->IsScheduled());
    EXPECT_EQ(manager.InFlightTasks(), 1);
    EXPECT_EQ(Drain(manager), 3);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(manager.InFlightTasks(), 0);
}

TEST(TaskScheduleTest, ConcurrentSchedulesOfOneTaskQueueItOnce)
{
    constexpr int kThreads = 8;
    TaskManager manager(0);
    for (int round = 0; round < 50; ++round)
    {
        auto task = manager.CreateTask([] {}, "Raced", false);
        RunTogether(kThreads, [&](int) { manager.Schedule(task); });
        ASSERT_EQ(manager.InFlightTasks(), 1);
        ASSERT_EQ(Drain(manager), 1);
        ASSERT_EQ(manager.InFlightTasks(), 0);
    }
}

TEST(TaskScheduleTest, TaskOfAnotherPoolIsIgnored)
{
    TaskManager owner(0);
    TaskManager other(0);
    auto task = owner.CreateTask([] {}, "Foreign", false);
    other.Schedule(task);
    other.Chain(nullptr, task);
    EXPECT_FALSE(task->IsScheduled());
    EXPECT_EQ(other.InFlightTasks(), 0);
    other.Complete(task); // returns at once instead of waiting for ever
    EXPECT_FALSE(task->IsComplete());
}

// A pool torn down and rebuilt at the very same address must not adopt the
// tasks of the dead one (the host may still hold their boxes).
TEST(TaskScheduleTest, NewPoolAtTheAddressOfADeadOneIgnoresItsTasks)
{
    alignas(TaskManager) unsigned char storage[sizeof(TaskManager)];
    auto* first = new (storage) TaskManager(0);
    auto orphan = first->CreateTask([] {}, "Orphan", false);
    first->~TaskManager();

    auto* second = new (storage) TaskManager(0);
    ASSERT_EQ(static_cast<void*>(second), static_cast<void*>(first));
    second->Schedule(orphan);
    EXPECT_FALSE(orphan->IsScheduled());
    EXPECT_EQ(second->InFlightTasks(), 0);
    second->~TaskManager();
}

TEST(TaskScheduleTest, DestroyingThePoolDropsQueuedTasksUnrun)
{
    auto manager = std::make_shared<TaskManager>(0);
    bool ran = false;
    auto task = manager->CreateTask([&] { ran = true; }, "Dropped", true);
    EXPECT_EQ(task.use_count(), 2); // ours and the queue's
    manager.reset();
    EXPECT_FALSE(ran);
    EXPECT_EQ(task.use_count(), 1);
}

// Exceptions thrown by a task's work are not caught by the task system: they
// reach the thread that performed the task, here the one waiting in Complete.
TEST(TaskScheduleTest, ExceptionFromWorkReachesTheThreadThatRanIt)
{
    TaskManager manager(0);
    auto task = manager.CreateTask([] { throw std::runtime_error("work failed"); }, "Throws", true);
    EXPECT_THROW(manager.Complete(task), std::runtime_error);
}

TEST(TaskScheduleTest, WithoutWorkersTheWaitingThreadRunsTheWholeGraph)
{
    WorkerCountOverride oneHardwareThread(0);
    std::shared_ptr<TaskManager> manager = TaskManager::GetInstance();
    ASSERT_EQ(manager->WorkerCount(), 0);

    const std::thread::id self = std::this_thread::get_id();
    std::atomic<int> elsewhere{0};
    std::atomic<int> ran{0};
    auto note = [&]
    {
        ran.fetch_add(1);
        if (std::this_thread::get_id() != self)
            elsewhere.fetch_add(1);
    };
    auto root = manager->CreateTask(note, "Root", false);
    std::shared_ptr<Task> previous;
    for (int i = 0; i < 50; ++i)
    {
        auto link = manager->CreateTask(note, "Link", false);
        root->AddChild(link);
        manager->Chain(previous, link);
        previous = link;
    }
    auto loop = manager->CreateParallelTask([&](int, int) { note(); }, 1000, 64, "Loop", false);
    root->AddChild(loop);
    manager->Schedule(loop);
    manager->Schedule(root);
    manager->Complete(root);
    EXPECT_EQ(ran.load(), 1 + 50 + 16);
    EXPECT_EQ(elsewhere.load(), 0);
}

// ---------------------------------------------------------------------------
// Linking: AddChild and continuations.

class TaskLinkTest : public ::testing::Test
{
protected:
    std::shared_ptr<Task> Make() { return manager.CreateTask(nullptr, "", false); }
    std::shared_ptr<Task> MakeComplete()
    {
        auto task = Make();
        manager.Schedule(task);
        Drain(manager);
        EXPECT_TRUE(task->IsComplete());
        return task;
    }

    TaskManager manager{0};
};

TEST_F(TaskLinkTest, AddChildToCompleteParentDoesNothing)
{
    auto parent = MakeComplete();
    auto child = Make();
    parent->AddChild(child);
    EXPECT_EQ(parent->PendingWorkItems(), 0);
    // The child was not taken: another parent can still adopt it.
    auto other = Make();
    other->AddChild(child);
    EXPECT_EQ(other->PendingWorkItems(), 2);
}

TEST_F(TaskLinkTest, AddingACompleteChildDoesNothing)
{
    auto parent = Make();
    parent->AddChild(MakeComplete());
    EXPECT_EQ(parent->PendingWorkItems(), 1);
}

TEST_F(TaskLinkTest, SameChildTwiceCountsOnce)
{
    auto parent = Make();
    auto child = Make();
    parent->AddChild(child);
    parent->AddChild(child);
    EXPECT_EQ(parent->PendingWorkItems(), 2);
    manager.Schedule(parent);
    manager.Schedule(child);
    Drain(manager);
    EXPECT_TRUE(parent->IsComplete());
}

TEST_F(TaskLinkTest, TaskCannotBeItsOwnChild)
{
    auto task = Make();
    task->AddChild(task);
    task->AddChild(nullptr);
    EXPECT_EQ(task->PendingWorkItems(), 1);
    manager.Schedule(task);
    Drain(manager);
    EXPECT_TRUE(task->IsComplete());
}

#if QUOR_ASSERTS_ENABLED
// A second parent would not wait for the child: a checked build stops there.
TEST(TaskLinkDeathTest, AddingAChildThatHasAnotherParentAsserts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            TaskManager manager(0);
            auto first = manager.CreateTask(nullptr, "", false);
            auto second = manager.CreateTask(nullptr, "", false);
            auto child = manager.CreateTask(nullptr, "", false);
            first->AddChild(child);
            second->AddChild(child);
        },
        "the child already has another parent");
}
#else
// Without checks the second link is refused: the child keeps its first parent,
// the second parent does not count it, and both parents still complete.
TEST_F(TaskLinkTest, ReparentingIsRefusedAndBothParentsComplete)
{
    auto first = Make();
    auto second = Make();
    auto child = Make();
    first->AddChild(child);
    second->AddChild(child);
    EXPECT_EQ(first->PendingWorkItems(), 2);
    EXPECT_EQ(second->PendingWorkItems(), 1);

    manager.Schedule(first);
    manager.Schedule(second);
    Drain(manager);
    EXPECT_TRUE(second->IsComplete());
    EXPECT_FALSE(first->IsComplete());
    manager.Schedule(child);
    Drain(manager);
    EXPECT_TRUE(child->IsComplete());
    EXPECT_TRUE(first->IsComplete());
    EXPECT_EQ(manager.InFlightTasks(), 0);
}
#endif

// A child that is already an ancestor of the parent is refused: linking it
// would make the two wait for each other (Complete would never return) and
// the parent links would keep every task of the loop alive for ever.
TEST_F(TaskLinkTest, ChildThatIsAnAncestorOfTheParentIsRefused)
{
    // chain[i] is the parent of chain[i + 1]; the last AddChild would close the loop.
    for (int length : {2, 3, 6})
    {
        SCOPED_TRACE("loop of " + std::to_string(length));
        std::vector<std::shared_ptr<Task>> chain;
        for (int i = 0; i < length; ++i)
            chain.push_back(Make());
        for (int i = 0; i + 1 < length; ++i)
            chain[i]->AddChild(chain[i + 1]);
        chain.back()->AddChild(chain.front());
        EXPECT_EQ(chain.back()->PendingWorkItems(), 1);
        EXPECT_EQ(chain.front()->PendingWorkItems(), 2);

        std::vector<std::weak_ptr<Task>> watch(chain.begin(), chain.end());
        for (const auto& task : chain)
            manager.Schedule(task);
        Drain(manager);
        for (const auto& task : chain)
            EXPECT_TRUE(task->IsComplete());
        EXPECT_EQ(manager.InFlightTasks(), 0);
        chain.clear();
        for (const auto& w : watch)
            EXPECT_TRUE(w.expired()) << "a task of the refused loop was kept alive";
    }
}

// Two threads link the same pair in opposite directions at once. Exactly one
// link is made, neither thread deadlocks on the other's lock, and both tasks
// complete.
TEST(TaskLinkRaceTest, OppositeLinksAtOnceMakeExactlyOne)
{
    TaskManager manager(0);
    for (int round = 0; round < 200; ++round)
    {
        auto a = manager.CreateTask(nullptr, "", false);
        auto b = manager.CreateTask(nullptr, "", false);
        RunTogether(2, [&](int t) { t == 0 ? a->AddChild(b) : b->AddChild(a); });
        ASSERT_EQ(a->PendingWorkItems() + b->PendingWorkItems(), 3) << "round " << round;
        manager.Schedule(a);
        manager.Schedule(b);
        Drain(manager);
        ASSERT_TRUE(a->IsComplete() && b->IsComplete()) << "round " << round;
    }
}

TEST_F(TaskLinkTest, ContinuationOfACompleteTaskIsScheduledAtOnce)
{
    auto done = MakeComplete();
    auto next = Make();
    done->AddContinuation(next);
    EXPECT_TRUE(next->IsScheduled());
    EXPECT_EQ(manager.InFlightTasks(), 1);
    Drain(manager);
    EXPECT_TRUE(next->IsComplete());
}

TEST_F(TaskLinkTest, ContinuationsAreQueuedInTheOrderTheyWereAdded)
{
    std::vector<int> order;
    auto first = Make();
    for (int i = 0; i < 3; ++i)
        first->AddContinuation(manager.CreateTask([&order, i] { order.push_back(i); }, "Next", false));
    // Nothing is queued before the task completes.
    EXPECT_EQ(manager.InFlightTasks(), 0);
    manager.Schedule(first);
    EXPECT_EQ(Drain(manager), 4);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST_F(TaskLinkTest, ChainWithoutPredecessorSchedulesAtOnceAndWithoutNextDoesNothing)
{
    auto next = Make();
    manager.Chain(nullptr, next);
    EXPECT_TRUE(next->IsScheduled());
    auto first = Make();
    manager.Chain(first, nullptr);
    manager.Schedule(first);
    EXPECT_EQ(Drain(manager), 2);
    EXPECT_EQ(manager.InFlightTasks(), 0);
}

// A parent completes its continuations before it informs its own parent, and
// the in-flight count never reaches zero while any of them is still due.
TEST_F(TaskLinkTest, CompletionQueuesContinuationsAndInformsParent)
{
    auto grandparent = Make();
    auto parent = Make();
    auto child = Make();
    auto next = Make();
    grandparent->AddChild(parent);
    parent->AddChild(child);
    parent->AddContinuation(next);
    manager.Schedule(grandparent);
    manager.Schedule(parent);
    manager.Schedule(child);
    EXPECT_EQ(manager.InFlightTasks(), 3);
    EXPECT_EQ(Drain(manager), 4);
    EXPECT_TRUE(grandparent->IsComplete());
    EXPECT_TRUE(next->IsComplete());
    EXPECT_EQ(manager.InFlightTasks(), 0);
}

#if QUOR_ASSERTS_ENABLED
TEST(TaskCompleteDeathTest, CompletingATaskThatCanNeverCompleteAsserts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            TaskManager manager(0);
            auto lonely = manager.CreateTask(nullptr, "", false);
            manager.Complete(lonely);
        },
        "neither scheduled nor a continuation");
}
#endif

// ---------------------------------------------------------------------------
// The process-wide instance.

TEST(TaskManagerInstanceTest, InstanceLivesWhileHeldAndIsRebuiltAfterwards)
{
    WorkerCountOverride workers(1);
    std::shared_ptr<TaskManager> first = TaskManager::GetInstance();
    EXPECT_EQ(TaskManager::GetInstance(), first);
    const uint64_t serial = first->Serial();
    std::weak_ptr<TaskManager> watch = first;
    first.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_NE(TaskManager::GetInstance()->Serial(), serial);
}

TEST(TaskManagerInstanceTest, ThreadsRacingToCreateThePoolShareOne)
{
    WorkerCountOverride workers(1);
    constexpr int kThreads = 8;
    for (int round = 0; round < 10; ++round)
    {
        std::vector<std::shared_ptr<TaskManager>> seen(kThreads);
        RunTogether(kThreads, [&](int t) { seen[t] = TaskManager::GetInstance(); });
        for (const auto& m : seen)
            ASSERT_EQ(m, seen.front());
    }
}

// ---------------------------------------------------------------------------
// Sizing the pool: from the CPUs the process may run on, capped by
// QUOR_NUM_THREADS, leaving one thread to the caller, at most seven workers.

TEST(PoolSizingTest, WorkersFromAvailableThreadsAndCap)
{
    struct Case
    {
        unsigned available;
        const char* cap;
        int workers;
    };
    const Case cases[] = {
        {1, nullptr, 0},
        {2, nullptr, 1},
        {8, nullptr, 7},
        {15, nullptr, 7},
        {64, nullptr, 7},
        // The cap counts the caller's thread too.
        {16, "1", 0},
        {16, "2", 1},
        {16, "4", 3},
        {16, "8", 7},
        {16, "100", 7},
        // A cap above the available threads changes nothing.
        {2, "4", 1},
        {1, "8", 0},
        // Blanks around the number are allowed.
        {16, " 3", 2},
        {16, "3 ", 2},
        {16, "\t5\n", 4},
        // Ignored: below 1, not a whole number, empty.
        {16, "0", 7},
        {16, "-2", 7},
        {4, "abc", 3},
        {4, "2x", 3},
        {4, "2.5", 3},
        {4, "", 3},
        {4, " ", 3},
        {4, "0x2", 3},
        // Too large for a long: still a number, and no cap at all.
        {4, "99999999999999999999999", 3},
        // A platform that reports no thread at all counts as one.
        {0, nullptr, 0},
        {0, "4", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WorkerCountFor(c.available, c.cap), c.workers)
            << "available " << c.available << ", cap \"" << (c.cap ? c.cap : "(unset)") << "\"";
}

#if defined(__linux__)
namespace
{
constexpr const char* kSizingChildVariable = "QUOR_TEST_POOL_SIZING";

std::vector<int> CpusOf(const cpu_set_t& set)
{
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            cpus.push_back(cpu);
    return cpus;
}
} // namespace

// Runs this test binary again, restricted to `cpus` CPUs and with
// QUOR_NUM_THREADS set to `cap` (unset when null), as a host started under
// taskset would be. The child is this same test in child mode: it checks what
// it reports against the expectation passed to it, and its exit code says
// whether it agreed. The affinity is inherited from the spawning thread.
TEST(PoolSizingTest, ProcessRestrictedToFewerCpusSizesItsPoolToThem)
{
    if (const char* expected = std::getenv(kSizingChildVariable))
    {
        int concurrency = -1;
        int workers = -1;
        ASSERT_EQ(std::sscanf(expected, "%d %d", &concurrency, &workers), 2);
        EXPECT_EQ(GetMaxSystemConcurrency(), concurrency);
        EXPECT_EQ(TaskManager::GetInstance()->WorkerCount(), workers);
        return;
    }

    cpu_set_t original;
    ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
    const std::vector<int> cpus = CpusOf(original);
    ASSERT_FALSE(cpus.empty());
    const int all = static_cast<int>(cpus.size());
    const int two = std::min(all, 2);

    char exe[4096];
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(length, 0);
    exe[length] = '\0';
    std::string filter = std::string("--gtest_filter=") +
                         ::testing::UnitTest::GetInstance()->current_test_suite()->name() + "." +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name();

    struct Case
    {
        int cpus;
        const char* cap;
        int concurrency;
        int workers;
    };
    const Case cases[] = {
        {1, nullptr, 1, 0},                       // taskset -c 0: no workers
        {two, nullptr, two, two - 1},             // taskset -c 0-1
        {two, "8", two, two - 1},                 // a cap above the CPUs changes nothing
        {all, "1", all, 0},                       // everything on the waiting thread
        {all, "3", all, std::min(all, 3) - 1},    // the cap counts the caller too
        {all, "junk", all, std::min(all - 1, 7)}, // ignored
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.cpus) + " CPUs, QUOR_NUM_THREADS=" + (c.cap ? c.cap : "(unset)"));
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "QUOR_NUM_THREADS=", 17) != 0 && std::strncmp(*e, "QUOR_TEST_", 10) != 0)
                env.emplace_back(*e);
        if (c.cap)
            env.push_back(std::string(kThreadCapVariable) + "=" + c.cap);
        env.push_back(std::string(kSizingChildVariable) + "=" + std::to_string(c.concurrency) + " " +
                      std::to_string(c.workers));
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        char* argv[] = {exe, filter.data(), nullptr};

        cpu_set_t restricted;
        CPU_ZERO(&restricted);
        for (int i = 0; i < c.cpus; ++i)
            CPU_SET(cpus[static_cast<size_t>(i)], &restricted);
        ASSERT_EQ(sched_setaffinity(0, sizeof(restricted), &restricted), 0);
        pid_t child = -1;
        const int spawned = posix_spawn(&child, exe, nullptr, nullptr, argv, envp.data());
        ASSERT_EQ(sched_setaffinity(0, sizeof(original), &original), 0);
        ASSERT_EQ(spawned, 0);

        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "the child's pool was not sized as expected (its output is above)";
    }
}
#endif

// ---------------------------------------------------------------------------
// Waking sleeping workers. The test thread never runs a task: if a worker
// sleeps through the arrival of work, the task is never run and the bounded
// wait fails. The rounds schedule at three moments: at once (worker awake or
// spinning), the instant a worker registers to sleep (the narrow window
// between its last look at the queue and its wait), and once every worker is
// fully asleep.

class WorkerWakeUpTest : public ::testing::TestWithParam<int>
{
};

INSTANTIATE_TEST_SUITE_P(Workers, WorkerWakeUpTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info)
                         { return std::to_string(info.param) + "Workers"; });

// Each round waits for workers to fall asleep, which takes thousands of yields;
// under ThreadSanitizer every yield is slow, so that build runs fewer rounds
// (the plain build keeps the full count that caught a missing lock).
#if defined(__SANITIZE_THREAD__)
constexpr int kWakeUpRounds = 100;
#else
constexpr int kWakeUpRounds = 300;
#endif

TEST_P(WorkerWakeUpTest, WorkScheduledByANonHelpingThreadAlwaysRuns)
{
    const int workers = GetParam();
    TaskManager manager(workers);
    for (int round = 0; round < kWakeUpRounds; ++round)
    {
        // Created up front so that Schedule follows the observation at once.
        auto task = manager.CreateTask([] {}, "Wake", false);
        switch (round % 5)
        {
        case 0:
            break;
        case 4:
            WaitWithoutHelping([&] { return manager.SleepingWorkers() == workers; });
            break;
        default: // the narrow window, most often: it is where a lost wake-up hides
            SpinWithoutHelping([&] { return manager.SleepingWorkers() > 0; });
            break;
        }
        manager.Schedule(task);
        ASSERT_TRUE(WaitWithoutHelping([&] { return task->IsComplete(); }))
            << "round " << round << ": a worker slept while a task was queued";
    }
}

// Same, with the new task scheduled by a worker (as a continuation) while the
// other workers sleep, and with a waiting host thread that does not help.
TEST_P(WorkerWakeUpTest, ContinuationQueuedByAWorkerRuns)
{
    const int workers = GetParam();
    TaskManager manager(workers);
    for (int round = 0; round < kWakeUpRounds / 5; ++round)
    {
        WaitWithoutHelping([&] { return manager.SleepingWorkers() == workers; });
        auto first = manager.CreateTask([] {}, "First", false);
        auto second = manager.CreateTask([] {}, "Second", false);
        manager.Chain(first, second);
        manager.Schedule(first);
        ASSERT_TRUE(WaitWithoutHelping([&] { return second->IsComplete(); })) << "round " << round;
    }
}

// Once the work is done, idle workers end their back-off asleep on the
// condition variable rather than spinning or yielding for ever, so an idle
// host costs nothing; and they still wake for the next burst of work.
TEST_P(WorkerWakeUpTest, IdleWorkersFallAsleepBetweenBursts)
{
    const int workers = GetParam();
    TaskManager manager(workers);
    for (int round = 0; round < 5; ++round)
    {
        std::atomic<int> chunks{0};
        auto loop =
            manager.CreateParallelTask([&](int, int) { chunks.fetch_add(1); }, 64 * 16, 64, "Burst", true);
        ASSERT_TRUE(WaitWithoutHelping([&] { return loop->IsComplete(); })) << "round " << round;
        EXPECT_EQ(chunks.load(), 16);
        ASSERT_TRUE(WaitWithoutHelping([&] { return manager.SleepingWorkers() == workers; }))
            << "round " << round << ": a worker never went to sleep";
    }
}
