// Parallel loops: every index exactly once in chunk-aligned ranges, the
// inline and chained paths of ParallelFor, several threads on one loop, the
// queue-front rule and how many sleeping workers a loop wakes.
#include "core/TaskManager.h"
#include "TaskTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

using namespace Quor;
using namespace Quor::Test;

namespace
{
// Counts the calls of each index and checks the shape of every range.
class LoopRecorder
{
public:
    LoopRecorder(int count, int grain) : m_count(count), m_grain(grain), m_hits(std::max(count, 0)) {}

    void operator()(int begin, int end)
    {
        m_calls.fetch_add(1, std::memory_order_relaxed);
        if (begin < 0 || begin % m_grain != 0 || end != std::min(begin + m_grain, m_count))
            m_badRanges.fetch_add(1, std::memory_order_relaxed);
        for (int i = begin; i < end && i < m_count; ++i)
            m_hits[i].fetch_add(1, std::memory_order_relaxed);
    }

    // Indices not run exactly once.
    int Misses() const
    {
        int misses = 0;
        for (const auto& h : m_hits)
            misses += h.load() != 1;
        return misses;
    }
    int Calls() const { return m_calls.load(); }
    int BadRanges() const { return m_badRanges.load(); }

private:
    int m_count;
    int m_grain;
    std::vector<std::atomic<int>> m_hits;
    std::atomic<int> m_calls{0};
    std::atomic<int> m_badRanges{0};
};

int ChunksOf(int count, int grain)
{
    return (count + grain - 1) / grain;
}
} // namespace

// ---------------------------------------------------------------------------
// ParallelFor over the process pool, for loop sizes around the chunk size and
// a large one, with workers and without (one hardware thread).

using LoopCase = std::tuple<int /*workers, -1 = default*/, int /*count*/, int /*grain*/>;

class ParallelForTest : public ::testing::TestWithParam<LoopCase>
{
protected:
    void SetUp() override
    {
        SetWorkerCountOverride(std::get<0>(GetParam()));
        pool = TaskManager::GetInstance();
        count = std::get<1>(GetParam());
        grain = std::get<2>(GetParam());
    }
    void TearDown() override
    {
        pool->CompleteAll();
        pool.reset();
        SetWorkerCountOverride(-1);
    }

    std::shared_ptr<TaskManager> pool;
    int count = 0;
    int grain = 1;
};

// Sizes around one chunk and a large loop with the solver's grain of 64, and
// the small sizes again with a grain of one (every index its own chunk).
std::vector<LoopCase> LoopCases()
{
    std::vector<LoopCase> cases;
    for (int workers : {-1, 0})
    {
        for (int count : {0, 1, 63, 64, 65, 130, 100000})
            cases.emplace_back(workers, count, 64);
        for (int count : {0, 1, 63, 64, 65, 130})
            cases.emplace_back(workers, count, 1);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Sizes, ParallelForTest, ::testing::ValuesIn(LoopCases()),
                         [](const ::testing::TestParamInfo<LoopCase>& info)
                         {
                             const int workers = std::get<0>(info.param);
                             return (workers < 0 ? std::string("DefaultPool") : "NoWorkers") + "_Count" +
                                    std::to_string(std::get<1>(info.param)) + "_Grain" +
                                    std::to_string(std::get<2>(info.param));
                         });

TEST_P(ParallelForTest, WithoutPredecessorEveryIndexRunsExactlyOnce)
{
    LoopRecorder recorder(count, grain);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> ranElsewhere{false};
    auto body = [&](int begin, int end)
    {
        if (std::this_thread::get_id() != caller)
            ranElsewhere.store(true);
        recorder(begin, end);
    };
    std::shared_ptr<Task> task = ParallelFor(body, count, "Loop", nullptr, grain);

    if (count == 0)
    {
        EXPECT_EQ(task, nullptr); // `after` unchanged
        EXPECT_EQ(recorder.Calls(), 0);
        return;
    }
    if (count < grain)
    {
        // Smaller than one chunk: run at once on this thread, no task.
        EXPECT_EQ(task, nullptr);
        EXPECT_EQ(recorder.Calls(), 1);
        EXPECT_FALSE(ranElsewhere.load());
    }
    else
    {
        ASSERT_NE(task, nullptr);
        EXPECT_TRUE(task->IsScheduled());
        pool->Complete(task);
        EXPECT_TRUE(task->IsComplete());
        EXPECT_EQ(recorder.Calls(), ChunksOf(count, grain));
        if (pool->WorkerCount() == 0)
        {
            EXPECT_FALSE(ranElsewhere.load());
        }
    }
    EXPECT_EQ(recorder.Misses(), 0);
    EXPECT_EQ(recorder.BadRanges(), 0);
}

// With a predecessor the loop is always a task, and no index runs before the
// predecessor's work has finished.
TEST_P(ParallelForTest, WithPredecessorRunsOnlyAfterIt)
{
    LoopRecorder recorder(count, grain);
    std::atomic<bool> predecessorDone{false};
    std::atomic<int> early{0};
    auto after = pool->CreateTask([&] { predecessorDone.store(true); }, "Before", false);
    auto body = [&](int begin, int end)
    {
        if (!predecessorDone.load())
            early.fetch_add(1);
        recorder(begin, end);
    };
    std::shared_ptr<Task> task = ParallelFor(body, count, "Loop", after, grain);
    if (count == 0)
    {
        EXPECT_EQ(task, after);
        pool->Schedule(after);
        pool->Complete(after);
        EXPECT_EQ(recorder.Calls(), 0);
        return;
    }
    ASSERT_NE(task, nullptr);
    ASSERT_NE(task, after);
    EXPECT_FALSE(task->IsScheduled());
    EXPECT_EQ(recorder.Calls(), 0);
    pool->Schedule(after);
    pool->Complete(task);
    EXPECT_EQ(early.load(), 0);
    EXPECT_EQ(recorder.Calls(), ChunksOf(count, grain));
    EXPECT_EQ(recorder.Misses(), 0);
    EXPECT_EQ(recorder.BadRanges(), 0);
}

// ParallelFor2 only builds the task; the caller links it.
TEST_P(ParallelForTest, ParallelFor2BuildsAnUnlinkedTask)
{
    LoopRecorder recorder(count, grain);
    auto after = pool->CreateTask(nullptr, "", false);
    std::shared_ptr<Task> task = ParallelFor2(std::ref(recorder), count, "Loop", after, grain);
    if (count == 0)
    {
        EXPECT_EQ(task, after);
        return;
    }
    ASSERT_NE(task, nullptr);
    EXPECT_FALSE(task->IsScheduled());
    EXPECT_FALSE(task->IsContinuation());
    EXPECT_EQ(recorder.Calls(), 0);
    pool->Schedule(task);
    pool->Complete(task);
    EXPECT_EQ(recorder.Calls(), ChunksOf(count, grain));
    EXPECT_EQ(recorder.Misses(), 0);
    EXPECT_EQ(recorder.BadRanges(), 0);
}

// ---------------------------------------------------------------------------
// ParallelTask itself.

TEST(ParallelTaskTest, RangeOf130InChunksOf64)
{
    TaskManager manager(3);
    std::mutex mutex;
    std::multiset<std::pair<int, int>> ranges;
    auto task = manager.CreateParallelTask(
        [&](int begin, int end)
        {
            std::lock_guard<std::mutex> lock(mutex);
            ranges.emplace(begin, end);
        },
        130, 64, "Loop", true);
    EXPECT_EQ(static_cast<ParallelTask&>(*task).ChunkCount(), 3);
    manager.Complete(task);
    EXPECT_EQ(ranges, (std::multiset<std::pair<int, int>>{{0, 64}, {64, 128}, {128, 130}}));
    manager.CompleteAll();
    EXPECT_EQ(manager.InFlightTasks(), 0);
}

// Ranges near the top of int: the chunk count and the end of the last chunk
// are computed without overflowing.
TEST(ParallelTaskTest, RangeUpToIntMaxDoesNotOverflow)
{
    constexpr int kMax = std::numeric_limits<int>::max();
    TaskManager manager(0);
    std::vector<std::pair<int, int>> ranges;
    auto task = manager.CreateParallelTask([&](int begin, int end) { ranges.emplace_back(begin, end); }, kMax,
                                           1 << 30, "Huge", true);
    EXPECT_EQ(static_cast<ParallelTask&>(*task).ChunkCount(), 2);
    manager.Complete(task);
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{{0, 1 << 30}, {1 << 30, kMax}}));
}

TEST(ParallelTaskTest, EmptyRangeCompletesWhenOneThreadPerformsIt)
{
    TaskManager manager(0);
    int calls = 0;
    auto task = manager.CreateParallelTask([&](int, int) { ++calls; }, 0, 64, "Empty", true);
    EXPECT_FALSE(task->IsComplete());
    EXPECT_TRUE(manager.DoTask());
    EXPECT_TRUE(task->IsComplete());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(manager.InFlightTasks(), 0);
    EXPECT_FALSE(manager.DoTask()); // and it left the queue
}

// Any number of threads may perform one parallel task at once; the task still
// completes exactly once (its continuation is queued once, the in-flight
// count drops by one), also for an empty range, where several threads arrive
// with nothing to claim.
TEST(ParallelTaskTest, ManyThreadsPerformingOneTaskCompleteItOnce)
{
    constexpr int kThreads = 6;
    for (int count : {0, 1, 130, 5000})
    {
        for (int round = 0; round < 30; ++round)
        {
            TaskManager manager(0);
            LoopRecorder recorder(count, 16);
            auto task = manager.CreateParallelTask(std::ref(recorder), count, 16, "Shared", false);
            std::atomic<int> continuationRuns{0};
            task->AddContinuation(manager.CreateTask([&] { continuationRuns.fetch_add(1); }, "After", false));
            manager.Schedule(task);

            RunTogether(kThreads, [&](int) { task->Perform(); });

            ASSERT_TRUE(task->IsComplete()) << "count " << count;
            ASSERT_EQ(task->PendingWorkItems(), 0) << "count " << count;
            // The queue still holds the task, which finds nothing left to claim,
            // and then the continuation, which must be there exactly once.
            Drain(manager);
            ASSERT_EQ(continuationRuns.load(), 1) << "count " << count;
            ASSERT_EQ(manager.InFlightTasks(), 0) << "count " << count;
            ASSERT_EQ(recorder.Misses(), 0) << "count " << count;
            ASSERT_EQ(recorder.BadRanges(), 0) << "count " << count;
        }
    }
}

// A parallel task stays at the queue's front, visible to every thread, until
// its last chunk has been claimed; then the queue drops it.
TEST(ParallelTaskTest, StaysAtTheQueueFrontUntilItsLastChunkIsClaimed)
{
    TaskQueue queue;
    std::shared_ptr<Task> task;
    std::vector<bool> stillQueued;
    std::vector<bool> sameTask;
    task = std::make_shared<ParallelTask>(
        nullptr,
        [&](int, int)
        {
            sameTask.push_back(queue.NextTask() == task);
            stillQueued.push_back(!queue.Empty());
        },
        130, 64, "Front");
    queue.Push(task);
    ASSERT_EQ(queue.NextTask(), task);
    ASSERT_FALSE(queue.Empty());
    task->Perform();
    // Chunk 0 is claimed: two left, it stays. Chunk 1 is claimed: one left,
    // the next taker claims it, so it is dropped. Chunk 2: already gone.
    EXPECT_EQ(sameTask, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(stillQueued, (std::vector<bool>{true, false, false}));
    EXPECT_TRUE(task->IsComplete());
}

// How many sleeping workers a parallel task wakes: one per four chunks.
TEST(ParallelTaskTest, WakesOneSleepingWorkerPerFourChunks)
{
    const std::pair<int, int> cases[] = {{0, 0},   {64, 0},  {130, 0}, {192, 0}, {256, 1},
                                         {448, 1}, {449, 2}, {512, 2}, {1024, 4}};
    for (const auto& [count, wakes] : cases)
    {
        ParallelTask task(nullptr, nullptr, count, 64, "");
        EXPECT_EQ(task.ShouldWakeOthersUp(), wakes) << "count " << count;
    }
    Task plain(nullptr, nullptr, "");
    EXPECT_EQ(plain.ShouldWakeOthersUp(), 1);
}

// A loop of fewer than four chunks does not wake a sleeping worker: the thread
// that waits for it runs it. A loop of four or more chunks does wake one, and
// completes while the scheduling thread does not help.
TEST(ParallelTaskTest, SmallLoopIsLeftToTheWaitingThreadWhileWorkersSleep)
{
    TaskManager manager(1);
    ASSERT_TRUE(WaitWithoutHelping([&] { return manager.SleepingWorkers() == 1; }));

    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> onWorker{0};
    auto small = manager.CreateParallelTask(
        [&](int, int)
        {
            if (std::this_thread::get_id() != caller)
                onWorker.fetch_add(1);
        },
        130, 64, "Small", true);
    EXPECT_EQ(manager.SleepingWorkers(), 1);
    manager.Complete(small);
    EXPECT_EQ(onWorker.load(), 0);

    ASSERT_TRUE(WaitWithoutHelping([&] { return manager.SleepingWorkers() == 1; }));
    auto large = manager.CreateParallelTask(
        [&](int, int)
        {
            if (std::this_thread::get_id() != caller)
                onWorker.fetch_add(1);
        },
        256, 64, "Large", true);
    ASSERT_TRUE(WaitWithoutHelping([&] { return large->IsComplete(); }));
    EXPECT_EQ(onWorker.load(), 4);
}

// On a machine with one hardware thread there are no workers: the waiting
// thread runs a large loop alone.
TEST(ParallelTaskTest, OneHardwareThreadRunsTheLoopOnTheWaitingThread)
{
    WorkerCountOverride oneHardwareThread(0);
    std::shared_ptr<TaskManager> pool = TaskManager::GetInstance();
    ASSERT_EQ(pool->WorkerCount(), 0);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> elsewhere{0};
    LoopRecorder recorder(100000, 64);
    auto task = ParallelFor(
        [&](int begin, int end)
        {
            if (std::this_thread::get_id() != caller)
                elsewhere.fetch_add(1);
            recorder(begin, end);
        },
        100000, "Loop", nullptr, 64);
    ASSERT_NE(task, nullptr);
    pool->Complete(task);
    EXPECT_EQ(elsewhere.load(), 0);
    EXPECT_EQ(recorder.Misses(), 0);
}
