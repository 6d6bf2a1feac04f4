// A list of loops run by a team: every chunk once, each loop after the one
// before it has finished everywhere, a loop's length read once when it starts,
// the background loop finished at its join, and the same list rearmed for run
// after run, whatever the team and however many of its members turn up.
#include "core/Profiler.h"
#include "core/TeamLoops.h"
#include "core/TeamTask.h"

#include "TaskTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

namespace Quor::Test
{
namespace
{
// What the loops of one run see and leave.
struct Ledger
{
    static constexpr int first_count = 1000;
    static constexpr int background_count = 301;

    std::vector<std::atomic<int>> firstVisits = std::vector<std::atomic<int>>(first_count);
    std::atomic<int> firstDone{0};
    // The second loop's length: set by the first loop, raised by the second
    // loop's own chunks while it runs.
    std::atomic<int> secondLength{0};
    std::vector<std::atomic<int>> secondVisits = std::vector<std::atomic<int>>(2 * first_count);
    std::atomic<int> secondDone{0};
    std::vector<std::atomic<int>> backgroundVisits = std::vector<std::atomic<int>>(background_count);
    std::atomic<int> backgroundDone{0};
    std::atomic<int> faults{0};
    int serialRuns = 0;
    int backgroundAtJoin = -1;
    int secondAtSerial = -1;
};

void First(void* c, int, int begin, int end)
{
    Ledger& l = *static_cast<Ledger*>(c);
    for (int i = begin; i < end; ++i)
        l.firstVisits[static_cast<size_t>(i)].fetch_add(1);
    // The second loop is as long as what the first one did, which the
    // last chunk to finish sets.
    if (l.firstDone.fetch_add(end - begin) + (end - begin) == Ledger::first_count)
        l.secondLength.store(Ledger::first_count);
}

int Second(void* c, int)
{
    return static_cast<Ledger*>(c)->secondLength.load();
}

void SecondBody(void* c, int, int begin, int end)
{
    Ledger& l = *static_cast<Ledger*>(c);
    // Every chunk of the first loop has finished, on every member.
    if (l.firstDone.load() != Ledger::first_count)
        l.faults.fetch_add(1);
    for (int i = begin; i < end; ++i)
        l.secondVisits[static_cast<size_t>(i)].fetch_add(1);
    l.secondDone.fetch_add(end - begin);
    // Changing what the count reads must not change the loop under way.
    l.secondLength.fetch_add(end - begin);
}

void Background(void* c, int, int begin, int end)
{
    Ledger& l = *static_cast<Ledger*>(c);
    for (int i = begin; i < end; ++i)
        l.backgroundVisits[static_cast<size_t>(i)].fetch_add(1);
    l.backgroundDone.fetch_add(end - begin);
}

int BackgroundCount(void*, int)
{
    return Ledger::background_count;
}

int FirstCount(void*, int)
{
    return Ledger::first_count;
}

void SerialAfterSecond(void* c, int, int begin, int end)
{
    Ledger& l = *static_cast<Ledger*>(c);
    if (begin != 0 || end != 1)
        l.faults.fetch_add(1);
    ++l.serialRuns;
    l.secondAtSerial = l.secondDone.load();
}

void SerialAfterJoin(void* c, int, int, int)
{
    Ledger& l = *static_cast<Ledger*>(c);
    l.backgroundAtJoin = l.backgroundDone.load();
}

void Build(TeamLoops& loops, Ledger& ledger)
{
    loops.Clear();
    loops.AddBackground(Background, BackgroundCount, &ledger, 0, 3, nullptr);
    loops.Add(First, FirstCount, &ledger, 0, 7, "First");
    loops.Add(SecondBody, Second, &ledger, 0, 5, nullptr);
    loops.AddSerial(SerialAfterSecond, &ledger, 0, nullptr);
    loops.AddJoin();
    loops.AddSerial(SerialAfterJoin, &ledger, 0, nullptr);
}

void ExpectEachOnce(const std::vector<std::atomic<int>>& visits, int count)
{
    int wrong = 0;
    for (int i = 0; i < static_cast<int>(visits.size()); ++i)
        wrong += visits[static_cast<size_t>(i)].load() != (i < count ? 1 : 0);
    EXPECT_EQ(wrong, 0);
}

void ExpectRunDone(const Ledger& l)
{
    EXPECT_EQ(l.faults.load(), 0);
    ExpectEachOnce(l.firstVisits, Ledger::first_count);
    // The second loop ran over the length the first one left, not over the
    // length its own chunks raised it to.
    ExpectEachOnce(l.secondVisits, Ledger::first_count);
    EXPECT_EQ(l.serialRuns, 1);
    EXPECT_EQ(l.secondAtSerial, Ledger::first_count);
    ExpectEachOnce(l.backgroundVisits, Ledger::background_count);
    EXPECT_EQ(l.backgroundAtJoin, Ledger::background_count);
}

TEST(TeamLoops, OneThreadRunsTheWholeList)
{
    TeamLoops loops;
    for (int run = 0; run < 3; ++run)
    {
        Ledger ledger;
        Build(loops, ledger);
        loops.Rearm();
        loops.Run();
        ExpectRunDone(ledger);
    }
}

// Teams larger and smaller than the pool: members that never join (a team of
// eight on two threads) leave their shares to those that do.
TEST(TeamLoops, ATeamRunsEveryChunkOnceInLoopOrderRunAfterRun)
{
    struct Case
    {
        int workers;
        int team;
    };
    for (const Case c : {Case{3, 4}, Case{3, 2}, Case{1, 8}, Case{0, 3}})
    {
        SCOPED_TRACE(testing::Message() << c.workers << " workers, team of " << c.team);
        auto manager = std::make_shared<TaskManager>(c.workers);
        auto task = std::make_shared<TeamTask>(manager.get());
        TeamLoops loops;
        for (int run = 0; run < 30; ++run)
        {
            Ledger ledger;
            Build(loops, ledger);
            loops.Rearm();
            task->Prepare(&TeamLoops::RunMember, &loops, c.team);
            manager->Schedule(task);
            manager->Complete(task);
            ASSERT_TRUE(task->IsComplete());
            ExpectRunDone(ledger);
            if (HasFailure())
                return;
        }
    }
}

// A list without a join finishes its background loop before any member returns.
TEST(TeamLoops, AnOpenBackgroundLoopIsFinishedAtTheEnd)
{
    auto manager = std::make_shared<TaskManager>(2);
    auto task = std::make_shared<TeamTask>(manager.get());
    TeamLoops loops;
    for (int run = 0; run < 20; ++run)
    {
        Ledger ledger;
        loops.Clear();
        loops.Add(First, FirstCount, &ledger, 0, 7, nullptr);
        loops.AddBackground(Background, BackgroundCount, &ledger, 0, 2, nullptr);
        loops.Rearm();
        task->Prepare(&TeamLoops::RunMember, &loops, 3);
        manager->Schedule(task);
        manager->Complete(task);
        ExpectEachOnce(ledger.firstVisits, Ledger::first_count);
        ExpectEachOnce(ledger.backgroundVisits, Ledger::background_count);
    }
}

TEST(TeamLoops, AnEmptyLoopAndAnEmptyListFinishAtOnce)
{
    TeamLoops loops;
    loops.Rearm();
    loops.Run();
    EXPECT_EQ(loops.LoopCount(), 0);

    int calls = 0;
    loops.Add([](void* c, int, int, int) { ++*static_cast<int*>(c); }, [](void*, int) { return 0; }, &calls,
              0, 4, nullptr);
    loops.Add([](void* c, int, int, int) { ++*static_cast<int*>(c); }, [](void*, int) { return -5; }, &calls,
              0, 4, nullptr);
    loops.Rearm();
    loops.Run();
    EXPECT_EQ(calls, 0);
}
// A profiled run records a loop's work as one sample per member and wait,
// not one per chunk: the background loop's 151 chunks leave at most a
// sample for each member at each of the waits it could help in, and its join.
TEST(TeamLoops, SamplesArePerMemberNotPerChunk)
{
    auto manager = std::make_shared<TaskManager>(3);
    auto task = std::make_shared<TeamTask>(manager.get());
    Profiler& profiler = GetProfiler();
    profiler.Clear();
    profiler.SetEnabled(true);
    Ledger ledger;
    TeamLoops loops;
    loops.AddBackground(Background, BackgroundCount, &ledger, 0, 2, "Background");
    loops.Add(First, FirstCount, &ledger, 0, 7, "First");
    loops.Add(SecondBody, Second, &ledger, 0, 5, "Second");
    loops.Rearm();
    task->Prepare(&TeamLoops::RunMember, &loops, 4);
    manager->Schedule(task);
    manager->Complete(task);
    profiler.SetEnabled(false);
    std::vector<ProfileInfo> infos(static_cast<size_t>(profiler.GetInfoCount()));
    profiler.GetProfilingInfo(infos.data(), static_cast<int>(infos.size()));
    profiler.Clear();
    int background = 0, first = 0;
    for (const ProfileInfo& info : infos)
    {
        background += std::strcmp(info.name, "Background") == 0;
        first += std::strcmp(info.name, "First") == 0;
    }
    ExpectEachOnce(ledger.backgroundVisits, Ledger::background_count);
    EXPECT_GE(background, 1);
    // Four members, each helping in at most the two waits and the final join.
    EXPECT_LE(background, 4 * 3);
    EXPECT_GE(first, 1);
    EXPECT_LE(first, 4);
}
} // namespace
} // namespace Quor::Test
