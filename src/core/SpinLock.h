#pragma once
#include <atomic>

namespace Quor
{
// A busy-wait lock for the very short critical sections of the task system and
// the profiler. One atomic byte; lock() exchanges true until it saw false.
class SpinLock
{
public:
    void lock() noexcept
    {
        // acquire pairs with the release store in unlock(), so writes made
        // under the lock are visible to the next holder. While the lock is
        // taken, waiters only read the flag (relaxed): repeated exchanges would
        // each pull the cache line away from the holder and from each other.
        while (m_flag.exchange(true, std::memory_order_acquire))
        {
            while (m_flag.load(std::memory_order_relaxed))
            {
            }
        }
    }
    bool try_lock() noexcept { return !m_flag.exchange(true, std::memory_order_acquire); }
    void unlock() noexcept { m_flag.store(false, std::memory_order_release); }

private:
    std::atomic<bool> m_flag{false};
};

// Scoped guard for a SpinLock that the caller has already locked.
class Locker
{
public:
    explicit Locker(SpinLock& lock) noexcept : m_lock(lock) {}
    ~Locker() { m_lock.unlock(); }
    Locker(const Locker&) = delete;
    Locker& operator=(const Locker&) = delete;

private:
    SpinLock& m_lock;
};
} // namespace Quor
