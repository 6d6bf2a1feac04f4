#pragma once
#include "core/Task.h"

#include <atomic>
#include <cstdint>
#include <thread>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace Quor
{
// A hint to the core that this thread is busy-waiting: on x86 it stops the
// pipeline from filling with speculative loads of the flag and lets a sibling
// hyper-thread run.
inline void CpuRelax()
{
#if defined(__SSE2__) || defined(_M_X64)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// Busy-waits until `done(...)` holds: a short spin on the pause instruction,
// which is what the waits between the stages of one step need, then yielding,
// so that a wait that lasts (a member descheduled by the OS) gives its core away.
template <typename Done> inline void SpinUntil(Done&& done)
{
    for (int spins = 0; !done(); ++spins)
    {
        if (spins < 4096)
            CpuRelax();
        else
            std::this_thread::yield();
    }
}

// The member index the calling thread asks for whenever it joins a team:
// the pool gives each worker its own, so that a thread takes the same share
// of a step in every run. Threads that never set one ask for 0.
void SetPreferredTeamIndex(int index);

// A task that a team of threads (a TeamTask) runs together: every thread that takes it from
// the queue joins as a member with an index in [0, size) and runs the same
// function with that index, until the team is full. It completes when its
// function has returned on every member that joined. The function decides how
// members share the work and must cope with members that never join (a worker
// busy elsewhere): it lets any member take any share.
//
// One object serves many runs (a solver keeps one for its steps): Prepare
// rearms it, so a step allocates nothing.
class TeamTask : public Task
{
public:
    using Function = void (*)(void* context, int member, int size);

    explicit TeamTask(TaskManager* manager);

    // Rearms the task for a run of `function` on up to `size` members (at least
    // 1). Only for a task whose last run is complete (or that never ran):
    // anyone who still holds it (a box, a spent queue entry) then reaches the
    // new run, and a spent entry that joins it is just one more member.
    void Prepare(Function function, void* context, int size);

    void Perform() override;
    // Enough workers to fill the team.
    int ShouldWakeOthersUp() const override { return Size() - 1; }
    // Off the queue once the team is full or the run is over.
    bool Attended() override;

    int Size() const { return m_size.load(std::memory_order_relaxed); }

private:
    // Bits 0-15: the member indices taken. Bits 16-31: members that have left.
    // Bit 32: the run is over (some member has returned), so nobody joins.
    std::atomic<uint64_t> m_state{0};
    Function m_function = nullptr;
    void* m_context = nullptr;
    std::atomic<int> m_size{1};
};
} // namespace Quor
