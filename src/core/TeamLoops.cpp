#include "core/TeamLoops.h"

#include "core/Assert.h"
#include "core/Profiler.h"
#include "core/TeamTask.h"

#include <algorithm>
#include <thread>

namespace Quor
{
void TeamLoops::Push(const Loop& loop)
{
    QUOR_ASSERT(m_count < max_loops, "a team's list of loops holds at most max_loops loops");
    if (m_count < max_loops)
        m_loops[static_cast<size_t>(m_count++)] = loop;
}

void TeamLoops::Add(Body body, Count count, void* context, int arg, int grain, const char* name,
                    uint8_t sampleType)
{
    Loop loop;
    loop.body = body;
    loop.count = count;
    loop.context = context;
    loop.arg = arg;
    loop.grain = std::max(grain, 1);
    loop.name = name;
    loop.sampleType = sampleType;
    Push(loop);
}

void TeamLoops::AddSerial(Body body, void* context, int arg, const char* name)
{
    Add(body, nullptr, context, arg, 1, name, 0);
}

void TeamLoops::AddBackground(Body body, Count count, void* context, int arg, int grain, const char* name)
{
    Add(body, count, context, arg, grain, name);
    m_loops[static_cast<size_t>(m_count - 1)].kind = Kind::Background;
}

void TeamLoops::AddJoin()
{
    Loop loop;
    loop.kind = Kind::Join;
    Push(loop);
}

void TeamLoops::Rearm()
{
    for (int i = 0; i < m_count; ++i)
    {
        LoopSync& sync = m_sync[static_cast<size_t>(i)];
        sync.length.store(-1, std::memory_order_relaxed);
        sync.next.store(0, std::memory_order_relaxed);
        sync.done.store(0, std::memory_order_relaxed);
    }
}

int TeamLoops::Length(int index)
{
    LoopSync& sync = m_sync[static_cast<size_t>(index)];
    const int length = sync.length.load(std::memory_order_acquire);
    if (length >= 0)
        return length;
    // One member reads the count, the one that marks the length as being
    // read (-2): while it is still unread (-1) the loops before this one are
    // done and this one cannot have started, so the state the count reads is
    // the one they left. A member that only found it unread and read the
    // count itself could be late: by then the loop may have run and a later
    // one be changing that state.
    int expected = -1;
    if (length == -1 && sync.length.compare_exchange_strong(expected, -2, std::memory_order_acq_rel,
                                                            std::memory_order_acquire))
    {
        const Loop& loop = m_loops[static_cast<size_t>(index)];
        const int computed = loop.count ? std::max(loop.count(loop.context, loop.arg), 0) : 1;
        sync.length.store(computed, std::memory_order_release);
        return computed;
    }
    SpinUntil([&sync] { return sync.length.load(std::memory_order_acquire) >= 0; });
    return sync.length.load(std::memory_order_acquire);
}

int TeamLoops::Chunks(int index)
{
    const int grain = m_loops[static_cast<size_t>(index)].grain;
    return static_cast<int>((static_cast<int64_t>(Length(index)) + grain - 1) / grain);
}

bool TeamLoops::RunChunk(int index)
{
    const Loop& loop = m_loops[static_cast<size_t>(index)];
    LoopSync& sync = m_sync[static_cast<size_t>(index)];
    const int chunks = Chunks(index);
    // A look first: members that wait poll the background loop, and claiming
    // on every poll would run the counter up without bound.
    if (sync.next.load(std::memory_order_relaxed) >= chunks)
        return false;
    // Relaxed: the claim only hands out indices; what the chunks of earlier
    // loops wrote was acquired when this member waited for them.
    const int chunk = sync.next.fetch_add(1, std::memory_order_relaxed);
    if (chunk >= chunks)
        return false;
    const int begin = static_cast<int>(static_cast<int64_t>(chunk) * loop.grain);
    const int end =
        static_cast<int>(std::min<int64_t>(static_cast<int64_t>(begin) + loop.grain, Length(index)));
    loop.body(loop.context, loop.arg, begin, end);
    // Release: the chunk's writes are visible to whoever sees the count.
    sync.done.fetch_add(1, std::memory_order_release);
    return true;
}

void TeamLoops::Work(int index)
{
    // One sample per member and loop, opened only by a member that gets a chunk.
    const char* name = m_loops[static_cast<size_t>(index)].name;
    bool opened = false;
    while (true)
    {
        if (!opened && name &&
            m_sync[static_cast<size_t>(index)].next.load(std::memory_order_relaxed) < Chunks(index))
        {
            GetProfiler().BeginSample(name, m_loops[static_cast<size_t>(index)].sampleType);
            opened = true;
        }
        if (!RunChunk(index))
            break;
    }
    if (opened)
        GetProfiler().EndSample();
}

void TeamLoops::Wait(int index, int background)
{
    const int chunks = Chunks(index);
    const LoopSync& sync = m_sync[static_cast<size_t>(index)];
    // Background chunks run while waiting count as one sample per wait.
    const char* name = background >= 0 ? m_loops[static_cast<size_t>(background)].name : nullptr;
    bool opened = false;
    int spins = 0;
    while (sync.done.load(std::memory_order_acquire) < chunks)
    {
        // A member with nothing left of this loop helps the background one.
        if (background >= 0 &&
            m_sync[static_cast<size_t>(background)].next.load(std::memory_order_relaxed) < Chunks(background))
        {
            if (!opened && name)
            {
                GetProfiler().BeginSample(name, m_loops[static_cast<size_t>(background)].sampleType);
                opened = true;
            }
            if (RunChunk(background))
            {
                spins = 0;
                continue;
            }
        }
        if (spins++ < 4096)
            CpuRelax();
        else
            std::this_thread::yield();
    }
    if (opened)
        GetProfiler().EndSample();
}

void TeamLoops::Run()
{
    int background = -1;
    for (int i = 0; i < m_count; ++i)
    {
        switch (m_loops[static_cast<size_t>(i)].kind)
        {
        case Kind::Background:
            background = i;
            // Its length is fixed now, while the state it is read from is
            // what the loops before it left.
            Chunks(i);
            break;
        case Kind::Join:
            if (background >= 0)
            {
                Work(background);
                Wait(background, -1);
                background = -1;
            }
            break;
        case Kind::Foreground:
            Work(i);
            Wait(i, background);
            break;
        }
    }
    if (background >= 0)
    {
        Work(background);
        Wait(background, -1);
    }
}
} // namespace Quor
