#pragma once
// A short list of loops that a team of threads (a TeamTask) runs one after
// another: each loop is split into fixed chunks that members claim with one
// atomic increment, and the next loop starts when every chunk of the last one
// is done. One loop may run in the background: its chunks are taken by members
// that would otherwise wait between loops, until a later join.
//
// The list lives in fixed storage and a run only rearms counters, so once a
// list is built a run allocates nothing. Chunks are [k grain, (k + 1) grain)
// whoever runs them, so a loop whose chunks write places of their own gives
// the same result with any number of members.
#include <array>
#include <atomic>
#include <cstdint>

namespace Quor
{
class TeamLoops
{
public:
    // body(context, arg, begin, end) runs one chunk; count(context, arg) is the
    // loop's length, read once per run by the first member that reaches the
    // loop, when every loop before it is done.
    using Body = void (*)(void* context, int arg, int begin, int end);
    using Count = int (*)(void* context, int arg);

    static constexpr int max_loops = 32;

    // Forgets every loop.
    void Clear() { m_count = 0; }
    // A loop over [0, count(context, arg)) in chunks of `grain` (at least 1).
    // `name`, if not null, is the profiler sample (of `sampleType`) that each
    // member opens around its share.
    void Add(Body body, Count count, void* context, int arg, int grain, const char* name,
             uint8_t sampleType = 2);
    // One call of body(context, arg, 0, 1) on one member.
    void AddSerial(Body body, void* context, int arg, const char* name);
    // A loop that later loops need not wait for. Its chunks are claimed by
    // members that wait between the foreground loops after it, and by all of
    // them at the next AddJoin (or at the end of the list). At most one
    // background loop is open at a time.
    void AddBackground(Body body, Count count, void* context, int arg, int grain, const char* name);
    // Waits until the open background loop is done, helping with its chunks.
    void AddJoin();

    int LoopCount() const { return m_count; }

    // Resets the counters for the next run. Only when no member of the last
    // run is left (its team task completed) and before the run is published.
    void Rearm();

    // Runs the list as one member of a team. Any member may take any chunk, so
    // members that never join are covered by those that do; a member returns
    // only when every loop, the background one included, is done.
    void Run();
    static void RunMember(void* loops, int /*member*/, int /*size*/)
    {
        static_cast<TeamLoops*>(loops)->Run();
    }

private:
    enum class Kind : uint8_t
    {
        Foreground,
        Background,
        Join,
    };

    struct Loop
    {
        Body body = nullptr;
        Count count = nullptr;
        void* context = nullptr;
        const char* name = nullptr;
        int arg = 0;
        int grain = 1;
        uint8_t sampleType = 2;
        Kind kind = Kind::Foreground;
    };

    // Counters of one loop, on a cache line of their own: every member hits them.
    struct alignas(64) LoopSync
    {
        std::atomic<int32_t> length{-1}; // -1 until read, -2 while one member reads the count
        std::atomic<int32_t> next{0};
        std::atomic<int32_t> done{0};
    };

    void Push(const Loop& loop);
    int Length(int index);
    int Chunks(int index);
    // Claims and runs one chunk of loop `index`; false when none was left.
    bool RunChunk(int index);
    // Claims and runs chunks of loop `index` until none is left.
    void Work(int index);
    void Wait(int index, int background);

    std::array<Loop, max_loops> m_loops{};
    std::array<LoopSync, max_loops> m_sync{};
    int m_count = 0;
};
} // namespace Quor
