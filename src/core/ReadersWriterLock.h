#pragma once
#include <atomic>
#include <cstdint>
#include <thread>

namespace Quor
{
// Many readers or one writer. Unlike std::shared_mutex it belongs to no
// thread: a shared hold taken by one thread may be released by another, so
// a team of workers can read under one hold taken for their whole stage.
// Writers are rare (the host between frames) and wait for readers to leave;
// a waiting writer keeps new readers out so it is not starved.
class ReadersWriterLock
{
public:
    void LockShared() noexcept
    {
        for (;;)
        {
            uint32_t s = m_state.load(std::memory_order_relaxed);
            if ((s & kWriter) == 0 &&
                m_state.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed))
                return;
            std::this_thread::yield();
        }
    }
    void UnlockShared() noexcept { m_state.fetch_sub(1, std::memory_order_release); }

    void Lock() noexcept
    {
        // Claim the writer bit, then wait for the readers inside to leave.
        uint32_t s = m_state.load(std::memory_order_relaxed);
        for (;;)
        {
            if ((s & kWriter) == 0 && m_state.compare_exchange_weak(s, s | kWriter, std::memory_order_acquire,
                                                                    std::memory_order_relaxed))
                break;
            std::this_thread::yield();
            s = m_state.load(std::memory_order_relaxed);
        }
        while ((m_state.load(std::memory_order_acquire) & ~kWriter) != 0)
            std::this_thread::yield();
    }
    void Unlock() noexcept { m_state.fetch_and(~kWriter, std::memory_order_release); }

private:
    static constexpr uint32_t kWriter = 0x80000000u;
    std::atomic<uint32_t> m_state{0};
};
} // namespace Quor
