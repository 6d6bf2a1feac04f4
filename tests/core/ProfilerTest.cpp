// The sampling profiler, driven through the exported functions and read back
// through the C record: layout, units, nesting and thread numbering, sorting,
// name truncation, and what is recorded when.
#include "quor/quor.h"
#include "core/Profiler.h"
#include "core/TaskManager.h"
#include "TaskTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace Quor;
using namespace Quor::Test;

namespace
{
constexpr unsigned char kUntouched = 0xCD;

uint32_t TypeOf(const ProfileInfo& info)
{
    return info.info & 0xFFu;
}
uint32_t DepthOf(const ProfileInfo& info)
{
    return (info.info >> 8) & 0xFFu;
}
uint32_t ThreadOf(const ProfileInfo& info)
{
    return info.info >> 16;
}
std::string NameOf(const ProfileInfo& info)
{
    return std::string(info.name, strnlen(info.name, sizeof(info.name)));
}

// Every test starts from an empty, enabled profiler and leaves it disabled and
// empty: it is one object for the whole process.
class ProfilerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ClearProfiler();
        EnableProfiler(true);
    }
    void TearDown() override
    {
        EnableProfiler(false);
        ClearProfiler();
    }

    static std::vector<ProfileInfo> ReadAll()
    {
        std::vector<ProfileInfo> infos(static_cast<size_t>(GetProfilingInfoCount()));
        GetProfilingInfo(infos.data(), static_cast<int32_t>(infos.size()));
        return infos;
    }
};
} // namespace

// The host reads the record as 88 raw bytes: doubles at 0 and 8, the info
// word at 16, the name at 24. The reserved word and the bytes after the
// copied name are not written, and nothing beyond the stored records is.
TEST_F(ProfilerTest, RecordLayoutAsTheHostSeesIt)
{
    BeginSample("Layout", 7);
    EndSample();
    ASSERT_EQ(GetProfilingInfoCount(), 1);

    alignas(ProfileInfo) unsigned char bytes[2 * 88];
    std::memset(bytes, kUntouched, sizeof(bytes));
    GetProfilingInfo(reinterpret_cast<ProfileInfo*>(bytes), 2);

    double start, end;
    uint32_t info;
    std::memcpy(&start, bytes + 0, 8);
    std::memcpy(&end, bytes + 8, 8);
    std::memcpy(&info, bytes + 16, 4);
    EXPECT_GE(start, 0.0);
    EXPECT_GE(end, start);
    EXPECT_EQ(info, 7u); // type 7, depth 0, thread 0
    for (int i = 20; i < 24; ++i)
        EXPECT_EQ(bytes[i], kUntouched) << "reserved byte " << i;
    EXPECT_EQ(std::memcmp(bytes + 24, "Layout", 7), 0); // with its terminator
    for (int i = 24 + 7; i < 88; ++i)
        ASSERT_EQ(bytes[i], kUntouched) << "name byte " << i;
    for (int i = 88; i < 176; ++i)
        ASSERT_EQ(bytes[i], kUntouched) << "beyond the stored records, byte " << i;
}

// Times are microseconds since ClearProfiler. A 5 ms sleep inside a sample is
// at least 5000 units long; an interval read in nanoseconds would be a
// thousand times longer than the generous upper bound.
TEST_F(ProfilerTest, TimesAreMicrosecondsSinceClear)
{
    BeginSample("Sleep", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EndSample();
    const std::vector<ProfileInfo> infos = ReadAll();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_GE(infos[0].start, 0.0);
    EXPECT_GE(infos[0].end - infos[0].start, 5000.0);
    EXPECT_LT(infos[0].end - infos[0].start, 5.0e6);
}

// Two threads record nested samples at the same time; the result comes back
// grouped by thread (in the order the threads first recorded), each thread's
// outer samples (depth 0) before its inner ones (depth 1).
TEST_F(ProfilerTest, NestedSamplesOnTwoThreadsSortByThreadThenDepth)
{
    constexpr int kPairs = 100;
    std::atomic<int> turn{0};
    auto record = [&](int myTurn, const char* outer, const char* inner)
    {
        // Take thread indices in a fixed order, then record concurrently.
        SpinWithoutHelping([&] { return turn.load() == myTurn; });
        EXPECT_EQ(GetProfiler().GetThreadID(), myTurn);
        turn.fetch_add(1);
        SpinWithoutHelping([&] { return turn.load() == 2; });
        for (int i = 0; i < kPairs; ++i)
        {
            BeginSample(outer, 0);
            BeginSample(inner, 2);
            EndSample();
            EndSample();
        }
    };
    std::thread first(record, 0, "Outer0", "Inner0");
    std::thread second(record, 1, "Outer1", "Inner1");
    first.join();
    second.join();

    const std::vector<ProfileInfo> infos = ReadAll();
    ASSERT_EQ(infos.size(), 4u * kPairs);
    const char* expected[] = {"Outer0", "Inner0", "Outer1", "Inner1"};
    for (size_t i = 0; i < infos.size(); ++i)
    {
        const size_t group = i / kPairs;
        ASSERT_EQ(NameOf(infos[i]), expected[group]) << "record " << i;
        EXPECT_EQ(ThreadOf(infos[i]), group / 2);
        EXPECT_EQ(DepthOf(infos[i]), group % 2);
        EXPECT_EQ(TypeOf(infos[i]), group % 2 == 0 ? 0u : 2u);
        EXPECT_LE(infos[i].start, infos[i].end);
    }
}

// A name is copied as min(length + 1, 64) bytes.
TEST_F(ProfilerTest, NamesAreCopiedUpToSixtyFourBytes)
{
    for (size_t length : {0, 1, 63, 64, 70})
    {
        ClearProfiler();
        std::string name(length, ' ');
        for (size_t i = 0; i < length; ++i)
            name[i] = static_cast<char>('a' + i % 26);
        BeginSample(name.c_str(), 0);
        EndSample();

        ProfileInfo info;
        std::memset(&info, kUntouched, sizeof(info));
        GetProfilingInfo(&info, 1);
        const size_t stored = std::min<size_t>(length, 64);
        EXPECT_EQ(std::memcmp(info.name, name.data(), stored), 0) << "length " << length;
        if (length < 64)
        {
            EXPECT_EQ(info.name[length], '\0') << "length " << length;
            for (size_t i = length + 1; i < 64; ++i)
                ASSERT_EQ(static_cast<unsigned char>(info.name[i]), kUntouched) << "length " << length;
        }
        // 64 characters or more: all 64 bytes are characters, no terminator.
    }
}

TEST_F(ProfilerTest, ClearForgetsSamplesAndRestartsThreadNumbering)
{
    std::thread(
        []
        {
            BeginSample("Elsewhere", 0);
            EndSample();
        })
        .join();
    BeginSample("Here", 0);
    EndSample();
    BeginSample("LeftOpen", 0);
    {
        const std::vector<ProfileInfo> infos = ReadAll();
        ASSERT_EQ(infos.size(), 2u);
        EXPECT_EQ(ThreadOf(infos[1]), 1u);
        EXPECT_EQ(NameOf(infos[1]), "Here");
    }

    ClearProfiler();
    EXPECT_EQ(GetProfilingInfoCount(), 0);
    EndSample(); // the open sample was dropped too: nothing to close
    EXPECT_EQ(GetProfilingInfoCount(), 0);
    BeginSample("First", 0);
    EndSample();
    const std::vector<ProfileInfo> infos = ReadAll();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(ThreadOf(infos[0]), 0u); // the first thread to record after Clear
}

TEST_F(ProfilerTest, DisabledProfilerRecordsNothingAndKeepsWhatItHas)
{
    BeginSample("Kept", 0);
    EndSample();
    EnableProfiler(false);
    BeginSample("Ignored", 0);
    EndSample();
    EXPECT_EQ(GetProfilingInfoCount(), 1);

    // Opened while disabled: nothing to close once enabled again.
    BeginSample("NeverOpened", 0);
    EnableProfiler(true);
    EndSample();
    EndSample(); // and a close without any open sample is ignored
    const std::vector<ProfileInfo> infos = ReadAll();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(NameOf(infos[0]), "Kept");
}

// No exception may reach a C caller: a null name does nothing, and opens no
// sample that a later EndSample could close.
TEST_F(ProfilerTest, NullNameDoesNothing)
{
    BeginSample("Outer", 1);
    EXPECT_NO_THROW(BeginSample(nullptr, 0));
    EndSample();
    EndSample();
    const std::vector<ProfileInfo> infos = ReadAll();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(NameOf(infos[0]), "Outer");
    EXPECT_EQ(DepthOf(infos[0]), 0u);
    EnableProfiler(false);
    EXPECT_NO_THROW(BeginSample(nullptr, 0));
}

TEST_F(ProfilerTest, CopiesAtMostTheRequestedCountAfterSorting)
{
    for (uint8_t type : {3, 1, 2})
    {
        BeginSample("Typed", type);
        EndSample();
    }
    ProfileInfo out[3];
    std::memset(out, kUntouched, sizeof(out));
    GetProfilingInfo(out, 2);
    EXPECT_EQ(TypeOf(out[0]), 1u);
    EXPECT_EQ(TypeOf(out[1]), 2u);
    const auto* third = reinterpret_cast<const unsigned char*>(&out[2]);
    for (size_t i = 0; i < sizeof(ProfileInfo); ++i)
        ASSERT_EQ(third[i], kUntouched);
    GetProfilingInfo(out, 0);
    GetProfilingInfo(out, -1);
    EXPECT_EQ(GetProfilingInfoCount(), 3);
}

// The depth field is one byte: a nesting deeper than 255 wraps within it and
// never spills into the thread index.
TEST_F(ProfilerTest, DeepNestingStaysInsideTheDepthByte)
{
    constexpr int kDepth = 258;
    for (int i = 0; i < kDepth; ++i)
        BeginSample("Deep", 1);
    for (int i = 0; i < kDepth; ++i)
        EndSample();
    const std::vector<ProfileInfo> infos = ReadAll();
    ASSERT_EQ(infos.size(), static_cast<size_t>(kDepth));
    int wrapped = 0;
    for (const ProfileInfo& info : infos)
    {
        EXPECT_EQ(ThreadOf(info), 0u);
        EXPECT_EQ(TypeOf(info), 1u);
        wrapped += DepthOf(info) <= 1;
    }
    EXPECT_EQ(wrapped, 4); // depths 0, 1, 256 and 257
}

// What the task system records: a task with work gets a type-0 sample under
// its name, a task without work none, a parallel loop a type-2 sample per
// thread that performs it, and a loop ParallelFor runs inline a type-2 sample.
TEST_F(ProfilerTest, TasksAndLoopsRecordTheirSamples)
{
    WorkerCountOverride noWorkers(0);
    std::shared_ptr<TaskManager> pool = TaskManager::GetInstance();
    auto work = pool->CreateTask([] {}, "Work", true);
    auto empty = pool->CreateTask(nullptr, "NoWork", true);
    auto loop = pool->CreateParallelTask([](int, int) {}, 1000, 64, "Loop", true);
    EXPECT_EQ(ParallelFor([](int, int) {}, 10, "Inline", nullptr, 64), nullptr);
    pool->CompleteAll();

    std::vector<std::pair<std::string, uint32_t>> seen;
    for (const ProfileInfo& info : ReadAll())
        seen.emplace_back(NameOf(info), TypeOf(info));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, uint32_t>>{{"Inline", 2}, {"Loop", 2}, {"Work", 0}}));
}
