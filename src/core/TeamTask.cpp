#include "core/TeamTask.h"

#include "core/Assert.h"
#include "core/TaskManager.h"

#include <algorithm>

namespace Quor
{
namespace
{
constexpr uint64_t kMemberMask = 0xFFFFu;
constexpr uint64_t kLeftUnit = uint64_t(1) << 16;
constexpr uint64_t kOver = uint64_t(1) << 32;
constexpr int kMaxMembers = 16;

int Members(uint64_t state)
{
    return __builtin_popcountll(state & kMemberMask);
}

int Left(uint64_t state)
{
    return static_cast<int>((state >> 16) & 0xFFFFu);
}

// Each thread prefers the same member index on every run, so that it takes the
// same share of a step's work each time and finds that share's particles in its
// cache. Handed out in join order, indices drifted: a thread whose index
// another held took the lowest free one, and a third of all joins changed
// member from one run to the next.
thread_local int t_preferredIndex = 0;
// The team task this thread is a member of right now, if any. A member that
// waits for other work inside the team's function (and so runs queued tasks)
// may meet the same team task in the queue; joining it a second time would
// wait for a share that this very thread holds further up its stack.
thread_local const TeamTask* t_memberOf = nullptr;
} // namespace

void SetPreferredTeamIndex(int index)
{
    t_preferredIndex = std::max(index, 0);
}

TeamTask::TeamTask(TaskManager* manager) : Task(manager, nullptr, "") {}

void TeamTask::Prepare(Function function, void* context, int size)
{
    QUOR_ASSERT(IsComplete() || !IsScheduled(), "a team task is rearmed while a run is still under way");
    // The thread that completed the last run may still be inside the
    // completion's critical section (queuing continuations, handing the
    // parent on); the lock waits for it to leave.
    m_lock.lock();
    Locker lock(m_lock);
    // A spent queue entry of the last run may reach Perform at any time. It
    // finds the run over (the last member set that bit before completing it)
    // until the state is reset below, and joins only on a state it read after
    // the reset, so the function and context it then calls are the new ones.
    m_function = function;
    m_context = context;
    m_size.store(std::clamp(size, 1, kMaxMembers), std::memory_order_relaxed);
    m_scheduled.store(false, std::memory_order_relaxed);
    m_isContinuation.store(false, std::memory_order_relaxed);
    m_parent.reset();
    m_continuations.clear();
    // Release: the fields above are published with the count, which Schedule
    // and Complete read with acquire loads, and with the state, which a
    // joining thread reads and replaces with an acquiring exchange.
    m_pendingWorkItems.store(1, std::memory_order_release);
    m_state.store(0, std::memory_order_release);
}

bool TeamTask::Attended()
{
    // A member that meets its own team task in the queue takes it off: it
    // will not join again, and left at the front the task would keep the
    // member from reaching the work queued behind it.
    if (t_memberOf == this)
        return true;
    const uint64_t state = m_state.load(std::memory_order_relaxed);
    return (state & kOver) != 0 || Members(state) + 1 >= Size();
}

void TeamTask::Perform()
{
    if (t_memberOf == this)
        return;

    // Join: take the preferred index if it is free, otherwise the lowest free one.
    uint64_t state = m_state.load(std::memory_order_acquire);
    int member;
    int size;
    for (;;)
    {
        // Read anew on every try: a spent entry may meet the task while it is
        // rearmed, and only a join that succeeds on the new state counts.
        size = Size();
        if ((state & kOver) != 0 || Members(state) >= size)
            return;
        const uint64_t free = ~state & ((uint64_t(1) << size) - 1);
        const int preferred = t_preferredIndex % size;
        member = (free >> preferred) & 1 ? preferred : __builtin_ctzll(free);
        if (m_state.compare_exchange_weak(state, state | (uint64_t(1) << member), std::memory_order_acq_rel,
                                          std::memory_order_acquire))
            break;
    }

    const TeamTask* outer = t_memberOf;
    t_memberOf = this;
    m_function(m_context, member, size);
    t_memberOf = outer;

    // Leave. The run is over once any member has returned (the function
    // returns only when all the work is done), so nobody joins after this, and
    // the last member to leave completes the task, exactly once.
    state = m_state.load(std::memory_order_relaxed);
    uint64_t next;
    do
        next = (state | kOver) + kLeftUnit;
    while (!m_state.compare_exchange_weak(state, next, std::memory_order_acq_rel, std::memory_order_relaxed));
    if (Left(next) == Members(next))
        WorkItemCompleted();
}
} // namespace Quor
