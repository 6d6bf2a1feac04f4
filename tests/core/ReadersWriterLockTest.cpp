// The readers-writer lock: readers share it, a writer has it alone and waits
// for the readers inside, a shared hold may be released by another thread,
// and data written under it is seen whole by the next holder (the stress test
// is what ThreadSanitizer checks).
#include "core/ReadersWriterLock.h"

#include "TaskTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace Quor::Test
{
namespace
{
// Long enough that a thread which could get in would have done so; only a
// passing run pays it, and a broken lock fails whatever the machine's load.
constexpr std::chrono::milliseconds kSettle{30};

TEST(ReadersWriterLock, ReadersShareTheLock)
{
    ReadersWriterLock lock;
    lock.LockShared();
    std::atomic<bool> entered{false};
    std::thread second(
        [&]
        {
            lock.LockShared();
            entered = true;
            lock.UnlockShared();
        });
    EXPECT_TRUE(WaitWithoutHelping([&] { return entered.load(); })) << "a second reader waited for the first";
    lock.UnlockShared();
    second.join();
}

TEST(ReadersWriterLock, AWriterWaitsForTheReadersInsideAndReadersWaitForTheWriter)
{
    ReadersWriterLock lock;
    lock.LockShared();
    std::atomic<bool> writing{false}, written{false};
    std::thread writer(
        [&]
        {
            lock.Lock();
            writing = true;
            // Held until the test has seen a reader kept out.
            WaitWithoutHelping([&] { return written.load(); });
            lock.Unlock();
        });
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(writing.load()) << "the writer got in while a reader was inside";
    lock.UnlockShared();
    ASSERT_TRUE(WaitWithoutHelping([&] { return writing.load(); }));

    std::atomic<bool> reading{false};
    std::thread reader(
        [&]
        {
            lock.LockShared();
            reading = true;
            lock.UnlockShared();
        });
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(reading.load()) << "a reader got in while the writer was inside";
    written = true;
    EXPECT_TRUE(WaitWithoutHelping([&] { return reading.load(); }));
    writer.join();
    reader.join();
}

TEST(ReadersWriterLock, ASharedHoldMayBeReleasedByAnotherThread)
{
    ReadersWriterLock lock;
    std::thread([&] { lock.LockShared(); }).join();
    std::thread([&] { lock.UnlockShared(); }).join();
    std::atomic<bool> locked{false};
    std::thread writer(
        [&]
        {
            lock.Lock();
            locked = true;
            lock.Unlock();
        });
    EXPECT_TRUE(WaitWithoutHelping([&] { return locked.load(); }))
        << "the released hold still kept the writer out";
    writer.join();
}

TEST(ReadersWriterLock, WritersAreAloneAndReadersSeeTheirWritesWhole)
{
    // Writers keep the plain fields equal; readers must never see them differ,
    // nor anyone else inside with a writer. A gate starts every thread at once,
    // so that they really contend (thread start-up is slower than a round).
    // The bookkeeping counters are relaxed: ordered ones would themselves
    // carry the writes from holder to holder and hide a lock that does not.
    ReadersWriterLock lock;
    long first = 0, second = 0;
    std::atomic<int> readersInside{0}, writersInside{0}, waiting{0};
    std::atomic<long> overlaps{0}, tornReads{0};
    constexpr int kWriters = 3, kReaders = 6, kRounds = 20000;
    const auto gate = [&waiting]
    {
        waiting.fetch_add(1);
        while (waiting.load() < kWriters + kReaders)
            std::this_thread::yield();
    };

    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
    {
        threads.emplace_back(
            [&]
            {
                gate();
                for (int i = 0; i < kRounds; ++i)
                {
                    lock.Lock();
                    if (writersInside.fetch_add(1, std::memory_order_relaxed) != 0 ||
                        readersInside.load(std::memory_order_relaxed) != 0)
                        overlaps.fetch_add(1, std::memory_order_relaxed);
                    ++first;
                    std::this_thread::yield(); // widen the window a reader could wrongly enter
                    ++second;
                    writersInside.fetch_sub(1, std::memory_order_relaxed);
                    lock.Unlock();
                }
            });
    }
    for (int r = 0; r < kReaders; ++r)
    {
        threads.emplace_back(
            [&]
            {
                gate();
                for (int i = 0; i < kRounds; ++i)
                {
                    lock.LockShared();
                    readersInside.fetch_add(1, std::memory_order_relaxed);
                    if (writersInside.load(std::memory_order_relaxed) != 0)
                        overlaps.fetch_add(1, std::memory_order_relaxed);
                    if (first != second)
                        tornReads.fetch_add(1, std::memory_order_relaxed);
                    readersInside.fetch_sub(1, std::memory_order_relaxed);
                    lock.UnlockShared();
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(tornReads.load(), 0);
    EXPECT_EQ(first, long(kWriters) * kRounds);
    EXPECT_EQ(second, first);
}
} // namespace
} // namespace Quor::Test
