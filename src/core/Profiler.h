#pragma once
#include "quor/quor.h"
#include "core/SpinLock.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace Quor
{
// Records named, nested time intervals per thread for the host. One per
// process, created on first use, destroyed at exit.
class Profiler
{
public:
    void SetEnabled(bool enabled);
    bool IsEnabled() const;
    void BeginSample(const std::string& name, uint8_t type);
    void BeginSample(const char* name, uint8_t type);
    void EndSample();
    int GetInfoCount() const;
    // Sorts the finished samples by `info` (unsigned, ascending) and copies
    // min(count, stored) of them.
    void GetProfilingInfo(ProfileInfo* out, int count);
    void Clear();
    // The calling thread's small index, assigned on first use.
    int GetThreadID();

private:
    int ThreadIDLocked();
    void BeginSample(const char* name, size_t length, uint8_t type);

    std::vector<ProfileInfo> m_infos;
    int m_nextThreadIndex = 0;
    std::unordered_map<std::thread::id, int> m_threadIndices;
    std::unordered_map<int, std::vector<ProfileInfo>> m_stacks;
    // mutable: GetInfoCount is const but reads the list under the lock.
    mutable SpinLock m_lock;
    std::chrono::steady_clock::time_point m_startTime{};
    std::atomic<bool> m_enabled{false};
};

Profiler& GetProfiler();

// Opens a sample for the lifetime of the scope.
class ProfileScope
{
public:
    ProfileScope(const char* name, uint8_t type) { GetProfiler().BeginSample(name, type); }
    ~ProfileScope() { GetProfiler().EndSample(); }
    ProfileScope(const ProfileScope&) = delete;
    ProfileScope& operator=(const ProfileScope&) = delete;
};
} // namespace Quor
