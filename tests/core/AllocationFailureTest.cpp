// No C++ exception crosses the C interface of the task and profiler functions:
// when memory runs out, a creation function returns NULL and any other call
// does nothing, leaving the pool's bookkeeping as it was. Allocation failures
// are injected through a replacement of the global operator new that fails on
// the calling thread while a FailAllocations guard is alive; the pool's
// workers and every other test allocate normally.
#include "quor/quor.h"
#include "api/ObjHandle.h"
#include "core/TaskManager.h"
#include "TaskTestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <vector>

namespace
{
thread_local bool t_failAllocations = false;

struct FailAllocations
{
    FailAllocations() { t_failAllocations = true; }
    ~FailAllocations() { t_failAllocations = false; }
    FailAllocations(const FailAllocations&) = delete;
    FailAllocations& operator=(const FailAllocations&) = delete;
};

// Out of line, both: inlined into a caller next to its new-expression, the
// free() below would look to the compiler like a mismatched deallocation.
[[gnu::noinline]] void* Allocate(std::size_t size)
{
    if (t_failAllocations)
        throw std::bad_alloc();
    for (;;)
    {
        if (void* p = std::malloc(size == 0 ? 1 : size))
            return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler)
            throw std::bad_alloc();
        handler();
    }
}

[[gnu::noinline]] void Release(void* p) noexcept
{
    std::free(p);
}
} // namespace

// Every form that pairs with free(), so that a sanitizer sees malloc and free
// on both sides. The aligned forms keep their defaults, which pair with each other.
void* operator new(std::size_t size)
{
    return Allocate(size);
}
void* operator new[](std::size_t size)
{
    return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return Allocate(size);
    }
    catch (...)
    {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return Allocate(size);
    }
    catch (...)
    {
        return nullptr;
    }
}
void operator delete(void* p) noexcept
{
    Release(p);
}
void operator delete[](void* p) noexcept
{
    Release(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    Release(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    Release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    Release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    Release(p);
}

using namespace Quor;
using namespace Quor::Test;

namespace
{
class AllocationFailureTest : public ::testing::Test
{
protected:
    AllocationFailureTest() : noWorkers(0), pool(TaskManager::GetInstance()) {}

    WorkerCountOverride noWorkers; // nothing runs unless the test runs it
    std::shared_ptr<TaskManager> pool;
};
} // namespace

TEST(AllocationFailureWithoutPoolTest, CreateEmptyReturnsNullWhenThePoolCannotBeBuilt)
{
    QuorHandle* box = reinterpret_cast<QuorHandle*>(1);
    {
        FailAllocations failing;
        EXPECT_NO_THROW(box = CreateEmpty());
    }
    EXPECT_EQ(box, nullptr);
    // Nothing was left half made: the next call works.
    box = CreateEmpty();
    ASSERT_NE(box, nullptr);
    ReleaseHandle(box);
}

TEST_F(AllocationFailureTest, CreateEmptyReturnsNullAndLeavesNothingBehind)
{
    QuorHandle* box = reinterpret_cast<QuorHandle*>(1);
    {
        FailAllocations failing;
        EXPECT_NO_THROW(box = CreateEmpty());
    }
    EXPECT_EQ(box, nullptr);
    EXPECT_EQ(pool->InFlightTasks(), 0);
}

// The queue grows in blocks; once a block cannot be allocated, Schedule does
// nothing for the tasks that do not fit. Each task is then either queued and
// counted in flight or neither, so the count drains to zero, and a task that
// was not queued can be scheduled once memory is back.
TEST_F(AllocationFailureTest, ScheduleThatCannotQueueLeavesTheTaskUnscheduledAndUncounted)
{
    constexpr int kTasks = 300; // far more than one block of the queue
    std::vector<QuorHandle*> boxes;
    for (int i = 0; i < kTasks; ++i)
        boxes.push_back(CreateEmpty());
    {
        FailAllocations failing;
        for (QuorHandle* box : boxes)
            EXPECT_NO_THROW(Schedule(box));
    }
    int queued = 0;
    for (QuorHandle* box : boxes)
        queued += ObjHandle<Task>::Get(box)->IsScheduled() ? 1 : 0;
    EXPECT_LT(queued, kTasks) << "no allocation was refused: the test proves nothing";
    ASSERT_EQ(pool->InFlightTasks(), queued);
    EXPECT_EQ(Drain(*pool), queued);
    EXPECT_EQ(pool->InFlightTasks(), 0);

    for (QuorHandle* box : boxes)
        Schedule(box);
    CompleteAll();
    for (QuorHandle* box : boxes)
    {
        EXPECT_TRUE(ObjHandle<Task>::Get(box)->IsComplete());
        ReleaseHandle(box);
    }
}

// A sample that cannot be recorded is lost, and nothing else changes.
TEST_F(AllocationFailureTest, ProfilerCallsThatCannotRecordDoNothing)
{
    ClearProfiler();
    EnableProfiler(true);
    {
        // The first sample of a thread needs its thread entry and its stack.
        FailAllocations failing;
        EXPECT_NO_THROW(BeginSample("Lost", 0));
    }
    EndSample(); // nothing open
    EXPECT_EQ(GetProfilingInfoCount(), 0);

    // Storing finished samples makes their list grow now and then; a sample
    // whose storing fails is dropped, and its stack entry is closed all the same.
    constexpr int kSamples = 5000;
    for (int i = 0; i < kSamples; ++i)
    {
        BeginSample("Closed", 0);
        FailAllocations failing;
        EXPECT_NO_THROW(EndSample());
    }
    const int kept = GetProfilingInfoCount();
    EXPECT_LT(kept, kSamples) << "no allocation was refused: the test proves nothing";
    BeginSample("Kept", 0);
    EndSample();
    ASSERT_EQ(GetProfilingInfoCount(), kept + 1);
    std::vector<ProfileInfo> infos(static_cast<size_t>(kept + 1));
    GetProfilingInfo(infos.data(), kept + 1);
    for (const ProfileInfo& info : infos)
        EXPECT_EQ((info.info >> 8) & 0xFFu, 0u) << "a dropped sample was left open";
    EnableProfiler(false);
    ClearProfiler();
}

// An exception thrown by a task's work while the host runs it inside Complete
// or CompleteAll does not reach the host either.
TEST_F(AllocationFailureTest, FailingWorkRunByTheWaitingHostDoesNotEscape)
{
    std::shared_ptr<Task> failing = pool->CreateTask([] { throw std::bad_alloc(); }, "Fails", true);
    QuorHandle* box = ObjHandle<Task>::Create(failing);
    EXPECT_NO_THROW(Complete(box));
    pool->CreateTask([] { throw std::runtime_error("work failed"); }, "Fails", true);
    EXPECT_NO_THROW(CompleteAll());
    ReleaseHandle(box);
}
